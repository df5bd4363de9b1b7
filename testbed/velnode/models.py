import ipaddress
import re

from django.db import models


class NodeStatus(models.Model):
    """Tunnel state of a node, kept up to date by the VPN event service."""

    openvpn_connected = models.BooleanField(default=False)
    openvpn_client_connected = models.DateTimeField(null=True, blank=True)
    openvpn_client_disconnected = models.DateTimeField(null=True, blank=True)
    openvpn_client_addr = models.GenericIPAddressField(null=True, blank=True)


class Node(models.Model):
    name = models.CharField(max_length=255)
    node_status = models.OneToOneField(
        NodeStatus, null=True, blank=True, on_delete=models.SET_NULL, related_name="node"
    )
    openvpn_ip = models.GenericIPAddressField(protocol="IPv4", null=True, blank=True)
    openvpn_ipv6 = models.GenericIPAddressField(protocol="IPv6", null=True, blank=True)
    # Addresses separated by blanks or commas.
    dns_servers = models.TextField(blank=True, default="")

    def get_dns_servers(self):
        """The node's DNS servers as address values, in the order stored."""
        for item in re.split(r"[\s,]+", self.dns_servers):
            if item:
                yield ipaddress.ip_address(item)


class SSHKey(models.Model):
    node = models.ForeignKey(Node, on_delete=models.CASCADE, related_name="ssh_keys")
    key_type = models.CharField(max_length=64)
    key = models.TextField()
    deleted = models.BooleanField(default=False)
