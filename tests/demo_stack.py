"""The local stack, shown: scripts/demo runs this file (it is not a test suite).

Each step starts the real peers it needs through the sandbox's fixtures and
runs a program against them, printing what the program prints.
"""
import json
import subprocess
import time

import sandbox
from test_pillar import pillar_nodes  # noqa: F401 (fixture)
from test_tsdb_quota import CGROUP_TMPFS_RUNNER, meminfo


def show(title, status, out, err=b"", what="exit status"):
    print("\n=== {} ({} {})".format(title, what, status))
    for stream in (out, err):
        text = stream.decode("utf-8", "replace") if isinstance(stream, bytes) else stream
        if text:
            print(text, end="" if text.endswith("\n") else "\n")


def test_tsdb_quota(program, settings_overrides, tmp_path):
    settings_overrides.set(MEMINFO_PATH=meminfo(tmp_path / "meminfo", 16000, 4000))
    group = "system.slice/influxdb.service"
    layout = {
        "memory/{}/memory.limit_in_bytes".format(group): "",
        "memory/{}/memory.memsw.limit_in_bytes".format(group): "",
        "blkio/{}/blkio.bfq.weight".format(group): "",
    }
    proc = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "--", sandbox.PYTHON, "-c", CGROUP_TMPFS_RUNNER,
         json.dumps(layout), json.dumps([str(program("tsdb-quota")), group]), "pipe"],
        env=sandbox.merged_env(), capture_output=True, text=True, check=True,
    )
    result = json.loads(proc.stdout)
    show("tsdb-quota {} (a 16000 MB machine with 4000 MB swap, shares 0.5)".format(group),
         result["status"], result["stdout"], result["stderr"])
    for path, content in result["files"].items():
        print("    /sys/fs/cgroup/{} = {}".format(path, content))


def test_tsdbsetup(influx_stack, influxdb, run_program):
    """Provisioning twice against InfluxDB behind the nginx HTTPS front end."""
    for title in ("first run", "second run"):
        show("tsdbsetup, " + title, *run_program("tsdbsetup"))
    print("    what InfluxDB now holds: users", influxdb.users(), "databases", influxdb.databases())
    for db, queries in influxdb.continuous_queries().items():
        for name, text in queries.items():
            print("    {}: {}".format(name, text))


def test_pillar(web_server, pillar_nodes):
    """A node's pillar from the stand-in web application, asked from loopback and from elsewhere."""
    from test_pillar import PILLAR

    path = PILLAR.format(pillar_nodes["full"])
    for listener, source in (("v4", None), ("v6", None), ("v4", "127.0.0.2")):
        status, _, body = web_server.get(path, listener=listener, source=source)
        caller = source or web_server.listeners[listener][0]
        show("GET {} from {}".format(path, caller), status, body or b"(empty body)", what="HTTP status")


def test_tsdbcatchup(influx_stack, influxdb, run_program):
    """Backfill of the downsampled measurements from raw points written over the last five days."""
    from test_tsdbcatchup import NS, write_points

    run_program("tsdbsetup")
    for names in influxdb.continuous_queries().values():  # only the backfill writes the targets here
        for name in names:
            influxdb.query('DROP CONTINUOUS QUERY "{}" ON "telemetry"'.format(name))
    now = int(time.time())
    lines = []
    for step, t in enumerate(range(now - 5 * 86400, now - 600, 600)):
        for host in ("node-1", "node-2"):
            lines.append("cpu,host={} user={},system={},idle={} {}".format(
                host, 40 + step % 17, 5 + step % 3, 55 - step % 17, t * NS))
            lines.append("memory,host={} used={}i,free={}i {}".format(host, 1000 + step % 50, 3000 - step % 50, t * NS))
    write_points(influxdb, lines)
    print("\n    wrote {} raw points (10-minute steps over 5 days, 2 hosts)".format(len(lines)))

    for title in ("first run", "second run (resumes from each target's newest point)"):
        show("tsdbcatchup, " + title, *run_program("tsdbcatchup"))
    for interval in ("1h", "1d"):
        for measurement in ("cpu", "memory"):
            rows = influxdb.rows('SELECT * FROM "telemetry"."{}"."{}" WHERE host = \'node-1\''.format(
                interval, measurement))
            values = next(iter(rows.values()), [])
            print("    telemetry.{}.{} for node-1: {} buckets, newest {}".format(
                interval, measurement, len(values), values[-1] if values else None))
    show("tsdbcatchup -d 5W (no unit letter it knows)", *run_program("tsdbcatchup", "-d", "5W"))


def test_tunnelgate(tunnelgate, nodes, postgres):
    """The management-VPN event service: a connect and a disconnect for a node of the stand-in."""
    node = nodes.add(openvpn_ip="10.8.0.10", openvpn_ipv6="fd00:8::10")
    service = tunnelgate()
    status_row = (
        "SELECT s.openvpn_connected, s.openvpn_client_connected, s.openvpn_client_disconnected,"
        " host(s.openvpn_client_addr) FROM velnode_nodestatus s JOIN velnode_node n ON n.node_status_id = s.id"
        " WHERE n.id = %s"
    )
    for request in (
        {"event": "connect", "id": node, "client_addr": "203.0.113.7"},
        {"event": "disconnect", "id": node},
        {"event": "connect", "id": 9999, "client_addr": "203.0.113.8"},
    ):
        payload = json.dumps(request).encode()
        reply = service.request(payload)
        print("\n=== {} -> {}".format(payload.decode(), reply.decode()))
        (row,) = postgres.sql(status_row, (node,))
        print("    status row of node {}: connected={} connected_at={} disconnected_at={} client_addr={}".format(
            node, *row))
    status = service.interrupt()
    show("tunnelgate's log, then interrupted", status, service.stdout(), service.stderr())
