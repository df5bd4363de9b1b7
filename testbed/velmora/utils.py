"""Small services of the web application used by the companion programs."""
import os
import socket

from django.conf import settings


def systemd_notify(state):
    """Send `state` to the service manager; False when not run under one."""
    address = os.environ.get("NOTIFY_SOCKET")
    if not address:
        return False
    if address.startswith("@"):
        address = "\0" + address[1:]
    if isinstance(state, str):
        state = state.encode()
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC) as sock:
        sock.connect(address)
        sock.sendall(state)
    return True


def _meminfo_megabytes(field):
    with open(settings.MEMINFO_PATH, encoding="ascii") as meminfo:
        for line in meminfo:
            name, _, rest = line.partition(":")
            if name == field:
                return int(rest.split()[0]) // 1024
    raise LookupError("{} not found in {}".format(field, settings.MEMINFO_PATH))


def get_memory():
    """Total memory of the machine in MB."""
    return _meminfo_megabytes("MemTotal")


def get_swap():
    """Total swap of the machine in MB."""
    return _meminfo_megabytes("SwapTotal")
