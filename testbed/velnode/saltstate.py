"""What the configuration management learns about a node's SSH keys."""
from velnode.models import SSHKey


def _keys(node_id, deleted):
    keys = SSHKey.objects.filter(node_id=node_id, deleted=deleted).order_by("id")
    for key_type, key in keys.values_list("key_type", "key"):
        yield key_type, key


def get_valid_keys_for_node(node_id):
    """(key type, key) of every key the node should accept, oldest first."""
    return _keys(node_id, False)


def get_invalid_keys_for_node(node_id):
    """(key type, key) of every deleted key the node must drop, oldest first."""
    return _keys(node_id, True)
