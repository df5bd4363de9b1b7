"""The stand-in web application against the real PostgreSQL."""
import json
import shutil
import socket

import psycopg
import pytest

from sandbox import ACTIVATE_THIS, run_django


def django_json(code, **kwargs):
    """Run `code` in a web application process; it prints one JSON value."""
    proc = run_django(code, **kwargs)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


@pytest.mark.parametrize(
    "table, columns",
    [
        ("velnode_node", {"id", "node_status_id", "openvpn_ip", "openvpn_ipv6"}),
        (
            "velnode_nodestatus",
            {"id", "openvpn_connected", "openvpn_client_connected",
             "openvpn_client_disconnected", "openvpn_client_addr"},
        ),
    ],
)
def test_tables_are_migrated(postgres, table, columns):
    rows = postgres.sql(
        "SELECT column_name FROM information_schema.columns WHERE table_name = %s", (table,)
    )
    assert columns <= {name for (name,) in rows}


def test_systemd_notify_reaches_the_notify_socket(postgres, notify_socket):
    sent = django_json(
        "import json\nfrom velmora.utils import systemd_notify\n"
        "print(json.dumps(systemd_notify('READY=1')))"
    )
    assert sent is True
    assert notify_socket.receive() == b"READY=1"
    assert notify_socket.receive(timeout=0) is None


def test_systemd_notify_to_abstract_socket(postgres):
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as receiver:
        receiver.bind("\0velmora-test-notify")
        receiver.settimeout(10)
        assert django_json(
            "import json\nfrom velmora.utils import systemd_notify\n"
            "print(json.dumps(systemd_notify('READY=1')))",
            env={"NOTIFY_SOCKET": "@velmora-test-notify"},
        ) is True
        assert receiver.recv(100) == b"READY=1"


def test_systemd_notify_without_socket(postgres):
    assert django_json(
        "import json\nfrom velmora.utils import systemd_notify\n"
        "print(json.dumps(systemd_notify('READY=1')))",
        env={"NOTIFY_SOCKET": None},
    ) is False


def test_memory_sizes_come_from_meminfo(postgres, settings_overrides, tmp_path):
    meminfo = tmp_path / "meminfo"
    meminfo.write_text(
        "MemTotal:         819200 kB\nMemFree:          1024 kB\n"
        "SwapTotal:        205823 kB\nSwapFree:         0 kB\n"
    )
    settings_overrides["MEMINFO_PATH"] = str(meminfo)
    assert django_json(
        "import json\nfrom velmora.utils import get_memory, get_swap\n"
        "print(json.dumps([get_memory(), get_swap()]))"
    ) == [800, 200]


def test_overrides_replace_and_delete_settings(postgres, settings_overrides):
    settings_overrides.set(
        OPENVPN_NETWORK="10.9.0.0/16", IO_WEIGHT_PERCENTAGE=0.29, INFLUX_DATABASES=[]
    )
    settings_overrides.delete("MEMORY_LIMIT_PERCENTAGE")
    assert django_json(
        "import json\nfrom django.conf import settings as s\n"
        "print(json.dumps([type(s.OPENVPN_NETWORK).__name__, str(s.OPENVPN_NETWORK[1]),\n"
        "  s.IO_WEIGHT_PERCENTAGE, s.INFLUX_DATABASES, hasattr(s, 'MEMORY_LIMIT_PERCENTAGE'),\n"
        "  str(s.OPENVPN_IPV6_NETWORK)]))"
    ) == ["IPv4Network", "10.9.0.1", 0.29, [], False, "fd00:8::/64"]


@pytest.mark.parametrize("stored, expected", [(None, 1), (7, 7)])
def test_settings_row(postgres, stored, expected):
    postgres.sql("DELETE FROM velsettings_settings")
    if stored is not None:
        postgres.sql("INSERT INTO velsettings_settings (id, repository_version) VALUES (1, %s)", (stored,))
    assert django_json(
        "import json\nfrom velsettings.models import Settings\n"
        "print(json.dumps([Settings.get().repository_version, Settings.objects.count()]))"
    ) == [expected, 1]


def test_node_dns_servers_and_key_pairs(postgres):
    (node_id,) = postgres.sql(
        "INSERT INTO velnode_node (name, dns_servers) VALUES ('n1', '9.9.9.9, 2620:fe::fe') RETURNING id"
    )[0]
    postgres.sql(
        "INSERT INTO velnode_sshkey (node_id, key_type, key, deleted) VALUES"
        " (%(n)s, 'ssh-ed25519', 'a', false), (%(n)s, 'ssh-rsa', 'b', true),"
        " (%(n)s, 'ssh-rsa', 'c', false), (%(n)s, 'ssh-ed25519', 'd', false)",
        {"n": node_id},
    )
    result = django_json(
        "import json\n"
        "from velnode.models import Node\n"
        "from velnode.saltstate import get_valid_keys_for_node, get_invalid_keys_for_node\n"
        "servers = list(Node.objects.get(pk={0}).get_dns_servers())\n"
        "print(json.dumps([[str(s) for s in servers], [type(s).__name__ for s in servers],\n"
        "  list(get_valid_keys_for_node({0})), list(get_invalid_keys_for_node({0}))]))".format(node_id)
    )
    assert result == [
        ["9.9.9.9", "2620:fe::fe"],
        ["IPv4Address", "IPv6Address"],
        [["ssh-ed25519", "a"], ["ssh-rsa", "c"], ["ssh-ed25519", "d"]],
        [["ssh-rsa", "b"]],
    ]


@pytest.mark.parametrize("with_site_packages", [False, True])
def test_activation_script(postgres, with_site_packages):
    environment = ACTIVATE_THIS.parent.parent
    site_packages = environment / "lib" / "python3.11" / "site-packages"
    if with_site_packages:
        site_packages.mkdir(parents=True)
    try:
        code = (
            "import json, os, sys\n"
            "before = list(sys.path)\n"
            "path = {!r}\n"
            "exec(compile(open(path).read(), path, 'exec'), {{'__file__': path}})\n"
            "print(json.dumps([os.environ['VIRTUAL_ENV'], sys.path[len(before):], sys.path[:len(before)] == before]))"
        ).format(str(ACTIVATE_THIS))
        added = [str(site_packages)] if with_site_packages else []
        assert django_json(code) == [str(environment), added, True]
    finally:
        shutil.rmtree(environment / "lib", ignore_errors=True)


def test_postgres_stops_and_starts_again(postgres):
    postgres.stop()
    with pytest.raises(psycopg.OperationalError):
        postgres.sql("SELECT 1")
    postgres.start()
    assert postgres.sql("SELECT count(*) FROM velnode_nodestatus") is not None


def test_pillar_route_carries_the_node_id_as_text(postgres):
    assert django_json(
        "import json\nfrom django.urls import resolve, reverse\n"
        "match = resolve('/api/v1/nodes/42/pillar/')\n"
        "print(json.dumps([match.url_name, match.kwargs, reverse('node-pillar', args=['{x}'])]))"
    ) == ["node-pillar", {"node_id": "42"}, "/api/v1/nodes/%7Bx%7D/pillar/"]
