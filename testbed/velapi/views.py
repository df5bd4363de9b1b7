"""The node API: REST framework views over the node models, written as the site
writes its serializers, so that velapi.hacks renders them when it is loaded."""
from rest_framework import generics, serializers
from rest_framework.reverse import reverse

from velnode.models import Node, NodeStatus


class NodeStatusSerializer(serializers.ModelSerializer):
    # Through the reverse one-to-one: a status row that no node points at has
    # no node, so both fields are null there.
    node = serializers.CharField(source="node.name")
    node_id = serializers.IntegerField(source="node.id", read_only=True)

    class Meta:
        model = NodeStatus
        fields = ["id", "openvpn_connected", "node", "node_id"]


class NodeSerializer(serializers.ModelSerializer):
    # The status row's id as text, null for a node without a status row.
    node_status = serializers.PrimaryKeyRelatedField(read_only=True, pk_field=serializers.CharField())
    status_url = serializers.SerializerMethodField()

    class Meta:
        model = Node
        fields = ["id", "name", "node_status", "status_url"]

    def get_status_url(self, node):
        if node.node_status_id is None:
            return None
        return reverse("api-node-status", args=[node.node_status_id])


class NodeDetail(generics.RetrieveAPIView):
    queryset = Node.objects.all()
    serializer_class = NodeSerializer


class NodeStatusDetail(generics.RetrieveAPIView):
    queryset = NodeStatus.objects.all()
    serializer_class = NodeStatusSerializer
