"""tsdbsetup against the sandbox's InfluxDB behind nginx HTTPS.

Real peers throughout (fixtures_influx.py); the crafted responder stands behind
nginx only for replies that InfluxDB cannot be made to give.
"""
import base64
import collections
import contextlib
import json
import os
import re
import resource
import signal
import socket
import stat
import struct
import subprocess
import threading
from pathlib import Path

import pytest
import requests

import sandbox
from fixtures_influxdb import ADMIN, GRAPH, INFLUX_HOST, INFLUX_PORT, quote_name
from fixtures_nginx import DEFAULT_PROXY_LINE, PROXY_INCLUDE, proxy_line
from fixtures_systemctl import STUB_DIR
from fixtures_responder import in_place_of_nginx

TELEMETRY = {
    "name": "telemetry",
    "retention_policies": [
        {"name": "raw", "duration": "7d", "replication": 1, "default": True},
        {"name": "1h", "duration": "90d"},
        {"name": "1d"},
    ],
    "continuous_queries": [
        {
            "name": "mean",
            "aggregation": "mean",
            "measurements": [["cpu", ["user", "system"]], ["memory", ["used"]]],
            "intervals": [["1h", "30m", "2h"], ["1d", "12h", "2d"]],
        }
    ],
}
EVENTS = {"name": "events", "retention_policies": [], "continuous_queries": []}

PHASES_HEAD = "Setting up database proxy host\nCreating root user: "
OK_REPLY = {"results": [{"statement_id": 0}]}

FIRST_RUN = (
    "Setting up database proxy host\n"
    "Creating root user: OK.\n"
    "Creating databases.\n"
    "Updating retention policies.\n"
    "    Updating retention policy telemetry.raw\n"
    "    Updating retention policy telemetry.1h\n"
    "    Updating retention policy telemetry.1d\n"
    "Updating continuous queries.\n"
    "    Dropping old continuous queries for telemetry\n"
    "    Creating cpu_mean_1h\n"
    "    Creating cpu_mean_1d\n"
    "    Creating memory_mean_1h\n"
    "    Creating memory_mean_1d\n"
    "    Dropping old continuous queries for events\n"
    "Creating users.\n"
)


def stored_cq(measurement, fields, interval, every, span):
    """A continuous query's text as InfluxDB stores it (its own normal form)."""
    select = ", ".join("mean({0}) AS {0}".format('"user"' if f == "user" else f) for f in fields)
    return (
        "CREATE CONTINUOUS QUERY {m}_mean_{i} ON telemetry RESAMPLE EVERY {e} FOR {s} BEGIN SELECT {sel} "
        'INTO telemetry."{i}".{m} FROM telemetry.raw.{m} GROUP BY time({i}), * END'
    ).format(m=measurement, i=interval, e=every, s=span, sel=select)


def run_setup(run_program, *args, **kwargs):
    status, out, err = run_program("tsdbsetup", *args, **kwargs)
    return status, out.decode(), err.decode()


def describe(settings_overrides, *databases, **more):
    settings_overrides.set(INFLUX_DATABASES=list(databases), **more)


def behind_front_end(responder, settings_overrides):
    """Points the stand-in's upstream settings at `responder` (nginx proxies to it)."""
    settings_overrides.set(INFLUX_SERVER="127.0.0.1", INFLUX_HTTP_PORT=responder.port)
    return responder


def secrets_in_logs(stack, *secrets):
    logs = {
        "nginx access log": stack.nginx.access_log.read_text(),
        "nginx error log": stack.nginx.error_log.read_text(),
        "influxd log": stack.influxdb.log_text(),
    }
    return [(name, s) for name, text in logs.items() for s in secrets if s in text]


def test_first_run_provisions_what_the_settings_describe(influx_stack, run_program, settings_overrides):
    describe(settings_overrides, TELEMETRY, EVENTS)
    db = influx_stack.influxdb

    assert run_setup(run_program) == (0, FIRST_RUN, "")

    assert db.users() == {"admin": True, "graph": False}
    assert db.grants("graph") == {"telemetry": "READ", "events": "READ"}
    assert db.databases() == ["telemetry", "events"]
    assert db.retention_policies("telemetry") == {
        "autogen": ("0s", 1, False),
        "raw": ("168h0m0s", 1, True),
        "1h": ("2160h0m0s", 1, False),
        "1d": ("0s", 1, False),
    }
    assert db.retention_policies("events") == {"autogen": ("0s", 1, True)}
    assert db.continuous_queries() == {
        "telemetry": {
            "cpu_mean_1h": stored_cq("cpu", ["user", "system"], "1h", "30m", "2h"),
            "cpu_mean_1d": stored_cq("cpu", ["user", "system"], "1d", "12h", "2d"),
            "memory_mean_1h": stored_cq("memory", ["used"], "1h", "30m", "2h"),
            "memory_mean_1d": stored_cq("memory", ["used"], "1d", "12h", "2d"),
        },
        "events": {},
    }
    # The include file already held this text: nginx was left alone.
    assert influx_stack.systemctl.calls() == []
    assert secrets_in_logs(influx_stack, ADMIN[1], GRAPH[1]) == []


def test_second_run_brings_the_database_in_line(influx_stack, run_program, settings_overrides):
    describe(settings_overrides, TELEMETRY)
    db = influx_stack.influxdb
    assert run_setup(run_program)[0] == 0
    db.query("CREATE DATABASE other")
    db.query('CREATE CONTINUOUS QUERY by_hand ON telemetry BEGIN SELECT max(idle) AS idle '
             'INTO telemetry."1h".cpu_max FROM cpu GROUP BY time(1h) END')
    db.query('CREATE CONTINUOUS QUERY keep_me ON other BEGIN SELECT max(idle) AS idle '
             'INTO other.autogen.cpu_max FROM cpu GROUP BY time(1h) END')

    changed = json.loads(json.dumps(TELEMETRY))
    changed["retention_policies"][1]["duration"] = "30d"
    changed["continuous_queries"][0]["intervals"] = [["1h", "30m", "2h"]]
    describe(settings_overrides, changed, INFLUX_GRAPH_PASSWORD="new-graph-secret")

    status, out, err = run_setup(run_program)

    assert (status, err) == (0, "")
    assert out == (
        "Setting up database proxy host\n"
        "Creating root user: root already exists.\n"
        "Creating databases.\n"
        "Updating retention policies.\n"
        "    Updating retention policy telemetry.raw\n"
        "    Updating retention policy telemetry.1h\n"
        "    Updating retention policy telemetry.1d\n"
        "Updating continuous queries.\n"
        "    Dropping old continuous queries for telemetry\n"
        "    Creating cpu_mean_1h\n"
        "    Creating memory_mean_1h\n"
        "Creating users.\n"
    )
    assert db.retention_policies("telemetry")["1h"] == ("720h0m0s", 1, False)
    cqs = db.continuous_queries()
    assert set(cqs["telemetry"]) == {"cpu_mean_1h", "memory_mean_1h"}
    assert set(cqs["other"]) == {"keep_me"}
    assert db.request("SHOW DATABASES", auth=("graph", "new-graph-secret")).status_code == 200
    assert db.request("SHOW DATABASES", auth=GRAPH).status_code == 401


@pytest.mark.parametrize("args, status, usage, error", [
    (["--help"], 0, True, ""),
    (["-h"], 0, True, ""),
    (["extra", "--help"], 0, True, ""),
    # An option the program does not know is refused, not ignored: a dry run
    # asked for must not provision for real.
    (["--dry-run"], 2, False, "usage: tsdbsetup\ntsdbsetup: error: unrecognized arguments: --dry-run\n"),
    (["extra", "-x"], 2, False, "usage: tsdbsetup\ntsdbsetup: error: unrecognized arguments: extra -x\n"),
])
def test_command_line_provisions_nothing(influx_stack, run_program, settings_overrides, args, status, usage, error):
    describe(settings_overrides, TELEMETRY, INFLUX_SERVER="localhost")
    found = file_state(PROXY_INCLUDE)
    requests_before = influx_stack.nginx.access_log.read_text()

    ran = run_setup(run_program, *args)

    assert ran[::2] == (status, error)
    if usage:
        assert ran[1].startswith("usage: tsdbsetup\n\nProvisions the metrics database ")
        assert "Takes no arguments." in ran[1]
        assert "  2  a metrics database error, or an argument other than -h or --help\n" in ran[1]
    else:
        assert ran[1] == ""
    assert file_state(PROXY_INCLUDE) == found
    assert influx_stack.systemctl.calls() == []
    assert influx_stack.nginx.access_log.read_text() == requests_before


def test_settings_are_read_at_each_use(influx_stack, run_program, settings_overrides):
    """The module's `settings` rebound while the run goes on: the graph user
    step reads the settings object the module holds by then."""
    describe(settings_overrides, TELEMETRY)
    rebind = (
        "\nimport builtins, sys\n"
        "_print = builtins.print\n"
        "class _Moved:\n"
        "    INFLUX_GRAPH_USERNAME = 'moved-graph'\n"
        "    def __init__(self, settings):\n"
        "        self.settings = settings\n"
        "    def __getattr__(self, name):\n"
        "        return getattr(self.settings, name)\n"
        "def _rebinding_print(*args, **kwargs):\n"
        "    if args == ('Creating users.',):\n"
        "        main = sys.modules['executables.tsdbsetup']\n"
        "        main.settings = _Moved(main.settings)\n"
        "    _print(*args, **kwargs)\n"
        "builtins.print = _rebinding_print\n"
    )
    with sandbox.activation_script_extended(rebind):
        status, out, err = run_setup(run_program)
    assert status == 0, (out, err)

    assert influx_stack.influxdb.users() == {"admin": True, "moved-graph": False}


def odd_description(db, policy, measurement, key):
    return {
        "name": db,
        "retention_policies": [{"name": policy, "duration": "7d", "default": True}, {"name": "1h"}],
        "continuous_queries": [{"name": "mean", "aggregation": "mean", "measurements": [[measurement, [key]]],
                                "intervals": [["1h", "30m", "2h"]]}],
    }


@pytest.mark.parametrize(
    "admin, graph, description, reads_and_writes",
    [
        pytest.param(("adm\"in", "ad'm\"in\\pw \u20ac\u00e4"), ("graph", "x' WITH ALL PRIVILEGES;--"),
                     odd_description("my-db", "raw", "net.io", "rx"),
                     'SELECT mean(rx) AS rx INTO "my-db"."1h"."net.io" FROM "my-db".raw."net.io"',
                     id="quotes, backslashes, injection"),
        pytest.param(("admin", "p\u00e4ssw\u00f6rd\u20ac"), ("gr\u00e4ph user", "ab\\cd ef"),
                     odd_description("m\u00e9triques 1", 'keep "all"', 'disk "sda"', 'used"pct'),
                     'SELECT mean("used\\"pct") AS "used\\"pct" INTO "m\u00e9triques 1"."1h"."disk \\"sda\\"" '
                     'FROM "m\u00e9triques 1"."keep \\"all\\""."disk \\"sda\\""',
                     id="non-ASCII and blanks"),
        pytest.param(("admin", "ab'secretpart"), ("graph", "read from a file\n"),
                     odd_description("o'clock", "raw", "cpu\\load", "user"),
                     'SELECT mean("user") AS "user" INTO "o\'clock"."1h"."cpu\\\\load" '
                     'FROM "o\'clock".raw."cpu\\\\load"',
                     id="line feed"),
    ],
)
def test_names_and_passwords_reach_influxdb_as_themselves(influx_stack, run_program, settings_overrides, admin,
                                                          graph, description, reads_and_writes):
    describe(settings_overrides, description, INFLUX_ADMIN_USERNAME=admin[0], INFLUX_ADMIN_PASSWORD=admin[1],
             INFLUX_GRAPH_USERNAME=graph[0], INFLUX_GRAPH_PASSWORD=graph[1])
    db, name = influx_stack.influxdb, description["name"]
    admin_auth, graph_auth = [(user.encode(), password.encode()) for user, password in (admin, graph)]
    measurement = description["continuous_queries"][0]["measurements"][0][0]
    policy = description["retention_policies"][0]["name"]
    expected_out = (
        "Creating databases.\n"
        "Updating retention policies.\n"
        "    Updating retention policy {0}.{1}\n"
        "    Updating retention policy {0}.1h\n"
        "Updating continuous queries.\n"
        "    Dropping old continuous queries for {0}\n"
        "    Creating {2}_mean_1h\n"
        "Creating users.\n"
    ).format(name, policy, measurement)

    assert run_setup(run_program) == (0, PHASES_HEAD + "OK.\n" + expected_out, "")
    # A query of the same odd kind made by hand: the second run drops it by the name it is listed under.
    by_hand = "CREATE CONTINUOUS QUERY {} ON {} BEGIN SELECT max(x) AS x INTO {}.{} FROM {} GROUP BY time(1d) END"
    db.query(by_hand.format(quote_name(measurement + ' by "hand"'), quote_name(name), quote_name(policy),
                            quote_name(measurement + "_max"), quote_name(measurement)), auth=admin_auth, db=name)
    assert run_setup(run_program) == (0, PHASES_HEAD + "root already exists.\n" + expected_out, "")

    assert db.users(auth=admin_auth) == {admin[0]: True, graph[0]: False}
    assert db.request("SHOW DATABASES", auth=graph_auth).status_code == 200
    assert db.grants(graph[0], auth=admin_auth) == {name: "READ"}
    assert db.retention_policies(name, auth=admin_auth) == {
        "autogen": ("0s", 1, False), policy: ("168h0m0s", 1, True), "1h": ("0s", 1, False)}
    cqs = db.continuous_queries(auth=admin_auth)[name]
    assert list(cqs) == [measurement + "_mean_1h"]
    # As InfluxDB stores it: the measurement read whole from the default policy, written under the interval's.
    assert reads_and_writes in cqs[measurement + "_mean_1h"]
    assert secrets_in_logs(influx_stack, admin[1], graph[1]) == []


ADMIN_EXISTS = "CREATE USER admin WITH PASSWORD '{}' WITH ALL PRIVILEGES".format(ADMIN[1])
DEFAULT_ELSEWHERE = (ADMIN_EXISTS, "CREATE DATABASE telemetry",
                     "CREATE RETENTION POLICY raw ON telemetry DURATION 7d REPLICATION 1",
                     "CREATE RETENTION POLICY other ON telemetry DURATION 1d REPLICATION 1 DEFAULT")
SAME_NAME_OTHER_QUERY = {"name": "mean", "aggregation": "max", "measurements": [["cpu", ["user"]]],
                         "intervals": [["1h", "30m", "2h"]]}


def with_default(description, policy):
    """`description` with the default mark on `policy` only."""
    changed = json.loads(json.dumps(description))
    for entry in changed["retention_policies"]:
        entry["default"] = entry["name"] == policy
    return changed


def test_the_default_policy_moves_with_the_settings(influx_stack, run_program, settings_overrides):
    db = influx_stack.influxdb
    for statement in DEFAULT_ELSEWHERE:
        db.query(statement, auth=None if statement == ADMIN_EXISTS else ADMIN)

    # A policy the settings do not name holds the default, then each of two that they name.
    for default in ("raw", "1h", "raw"):
        describe(settings_overrides, with_default(TELEMETRY, default))
        assert run_setup(run_program)[0] == 0
        policies = db.retention_policies("telemetry")
        assert [name for name, (_, _, is_default) in policies.items() if is_default] == [default]
        assert policies["1h"][:2] == ("2160h0m0s", 1)
    assert policies["other"] == ("24h0m0s", 1, False)


@pytest.mark.parametrize(
    "prepared, settings, entry_changes, last_line",
    [
        pytest.param(
            [ADMIN_EXISTS], {"INFLUX_ADMIN_PASSWORD": "changed-admin-secret"}, {},
            "\tError creating database telemetry: 401 - authorization failed.",
            id="administrator password changed",
        ),
        pytest.param(
            [], {}, {"retention_policies": [{"name": "raw", "duration": "7x"}]},
            "\tError updating retention policy raw for db telemetry: 400 - "
            "error parsing query: invalid duration at line 2, char 10.",
            id="retention policy refused",
        ),
        pytest.param(
            [], {"INFLUX_ADMIN_USERNAME": ""}, {},
            "Creating root user: \tError creating root user: 200 - username required.",
            id="administrator refused in a status-200 reply",
        ),
        pytest.param(
            [], {}, {"name": "back\\slash"},
            "\tError creating database back\\slash: 200 - invalid name.",
            id="database refused in a status-200 reply",
        ),
        pytest.param(
            [], {}, {"retention_policies": [{"name": "raw", "duration": "30m"}]},
            "\tError updating retention policy raw for db telemetry: 200 - "
            "retention policy duration must be at least 1h0m0s.",
            id="retention policy refused in a status-200 reply",
        ),
        pytest.param(
            [], {}, {"continuous_queries": [dict(TELEMETRY["continuous_queries"][0],
                                                 measurements=[["cpu", []], ["memory", ["used"]]])]},
            "\tError updating continuous query cpu_mean_1h for db telemetry: 400 - "
            "error parsing query: found INTO, expected identifier, string, number, bool at line 5, char 21.",
            id="continuous query refused",
        ),
        pytest.param(
            [], {}, {"continuous_queries": TELEMETRY["continuous_queries"] + [SAME_NAME_OTHER_QUERY]},
            "\tError updating continuous query cpu_mean_1h for db telemetry: 200 - "
            "continuous query already exists.",
            id="continuous query refused in a status-200 reply",
        ),
    ],
)
def test_refused_by_influxdb(influx_stack, run_program, settings_overrides, prepared, settings, entry_changes,
                             last_line):
    describe(settings_overrides, dict(TELEMETRY, **entry_changes), **settings)
    for statement in prepared:
        influx_stack.influxdb.query(statement, auth=None if statement == ADMIN_EXISTS else ADMIN)

    status, out, err = run_setup(run_program)

    assert (status, err) == (2, "")
    # The refusal ends the run: nothing after the refused statement is printed.
    assert out.endswith("\n" + last_line + "\n")
    secrets = [ADMIN[1], GRAPH[1], "changed-admin-secret"]
    assert secrets_in_logs(influx_stack, *secrets) == []
    assert not any(s in out for s in secrets)


@pytest.mark.parametrize(
    "before, reloaded",
    [
        pytest.param(None, True, id="no file"),
        pytest.param("proxy_pass http://127.0.0.1:8086/;\n", False, id="same text"),
        pytest.param("proxy_pass http://127.0.0.1:8086/; \n", True, id="trailing blank"),
        pytest.param("proxy_pass http://127.0.0.1:8086/;", True, id="no line feed"),
        pytest.param("proxy_pass http://127.0.0.1:8086/;\r\n", False, id="carriage return line end"),
    ],
)
def test_proxy_include_file(influx_stack, run_program, settings_overrides, before, reloaded):
    describe(settings_overrides, TELEMETRY)
    if before is None:
        PROXY_INCLUDE.unlink()
        umask = os.umask(0)
        os.umask(umask)
        kept = (0o666 & ~umask, 0, 0)
    else:
        PROXY_INCLUDE.write_bytes(before.encode())
        PROXY_INCLUDE.chmod(0o640)
        os.chown(PROXY_INCLUDE, 4321, 8765)
        kept = (0o640, 4321, 8765)
        found_inode = file_state(PROXY_INCLUDE)["inode"]

    assert run_setup(run_program)[0] == 0

    assert PROXY_INCLUDE.read_bytes() == b"proxy_pass http://127.0.0.1:8086/;\n"
    assert influx_stack.systemctl.calls() == (["reload nginx"] if reloaded else [])
    # The same file with the mode and owner it had, and nothing else beside it.
    state = file_state(PROXY_INCLUDE)
    assert (state["mode"], *state["owner"]) == kept
    if before is not None:
        assert state["inode"] == found_inode
    assert os.listdir(PROXY_INCLUDE.parent) == [PROXY_INCLUDE.name]


def file_state(path):
    """What a site may rely on of the file at `path`, or None when there is none:
    bytes, mode bits, owner, group, extended attributes, inode, modification time."""
    if not path.exists():
        return None
    info = path.stat()
    return {
        "bytes": path.read_bytes(), "mode": stat.S_IMODE(info.st_mode), "owner": (info.st_uid, info.st_gid),
        "attributes": {name: os.getxattr(path, name) for name in os.listxattr(path)},
        "inode": (info.st_dev, info.st_ino), "mtime": info.st_mtime_ns,
    }


def entry_state(path):
    """file_state of a regular file; the kind and inode of anything else at `path`."""
    if path.is_file() or not os.path.lexists(path):
        return file_state(path)
    info = path.lstat()
    return {"kind": stat.S_IFMT(info.st_mode), "inode": (info.st_dev, info.st_ino)}


def no_room_for_files():
    """A file size limit of 0 bytes, as on a full disk: every write fails."""
    resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))


@pytest.mark.parametrize("held", ["no file", "link to no file"])
def test_failed_create_leaves_no_text_behind(influx_stack, run_program, settings_overrides, tmp_path, held):
    """The file that the run made is removed; one made at a link's end, which
    the run cannot tell from a file that someone else made, is left empty."""
    describe(settings_overrides, TELEMETRY)
    PROXY_INCLUDE.unlink()
    end = tmp_path / "end.conf"
    if held == "link to no file":
        PROXY_INCLUDE.symlink_to(end)
    listing = os.listdir(PROXY_INCLUDE.parent)
    requests_before = influx_stack.nginx.access_log.read_text()

    assert run_setup(run_program, preexec_fn=no_room_for_files) == (3, "Setting up database proxy host\n"
                                               "Could not update /etc/velmora/influxdb_proxy.conf: "
                                               "[Errno 27] File too large\n", "")
    assert os.listdir(PROXY_INCLUDE.parent) == listing
    if held == "link to no file":
        assert end.read_bytes() == b""
    assert influx_stack.systemctl.calls() == []
    assert influx_stack.nginx.access_log.read_text() == requests_before


# --- The include file as sites hold it -------------------------------------------
# Each layout yields a Site: the paths that show the include file's bytes, and
# whether a changed text cannot be written at all (no room). The file is
# written in place in every layout: whatever shows it, and whatever it carries
# (mode, owner, attributes, an ACL), stays as it is.

SITE_MODE, SITE_OWNER = 0o640, (4321, 8765)


def access_acl(user):
    """A POSIX access ACL as the kernel stores it: owner rw, `user` r, group r,
    mask r, others nothing (mode 0640 and one named user)."""
    undefined = 0xFFFFFFFF
    entries = [(0x01, 6, undefined), (0x02, 4, user), (0x04, 4, undefined), (0x10, 4, undefined),
               (0x20, 0, undefined)]
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)


SITE_ATTRIBUTES = {"user.site": b"kept by the site", "security.site": b"label",
                   "system.posix_acl_access": access_acl(1234)}


class Site:
    def __init__(self, names, no_room=None, preexec_fn=None):
        self.names, self.no_room, self.preexec_fn = names, no_room, preexec_fn

    def states(self):
        return {str(name): file_state(name) for name in self.names}


def hold(path, text=DEFAULT_PROXY_LINE):
    """Puts `text` in `path` with a mode, owner, extended attributes and ACL of the site's."""
    path.write_bytes(text.encode())
    path.chmod(SITE_MODE)
    os.chown(path, *SITE_OWNER)
    for name, value in SITE_ATTRIBUTES.items():
        os.setxattr(path, name, value)


def mount(*args):
    subprocess.run(["mount", *map(str, args)], check=True)


def umount(path):
    subprocess.run(["umount", str(path)], check=True)


@contextlib.contextmanager
def plain_file(tmp_path):
    hold(PROXY_INCLUDE)
    yield Site([PROXY_INCLUDE])


@contextlib.contextmanager
def bind_mounted_into_read_only_directory(tmp_path):
    """A unit's ProtectSystem= with ReadWritePaths= on the one file, or a
    container that mounts just the file: /etc/velmora read-only, the file a
    writable mount of its own."""
    mounted = tmp_path / "mounted.conf"
    hold(mounted)
    mount("--bind", PROXY_INCLUDE.parent, PROXY_INCLUDE.parent)
    try:
        mount("-o", "remount,bind,ro", PROXY_INCLUDE.parent)
        mount("--bind", mounted, PROXY_INCLUDE)
        try:
            yield Site([PROXY_INCLUDE, mounted])
        finally:
            umount(PROXY_INCLUDE)
    finally:
        umount(PROXY_INCLUDE.parent)


@contextlib.contextmanager
def bind_mounted_on_its_own(tmp_path):
    """The file a mount point of its own in a writable directory."""
    mounted = tmp_path / "mounted.conf"
    hold(mounted)
    mount("--bind", mounted, PROXY_INCLUDE)
    try:
        yield Site([PROXY_INCLUDE, mounted])
    finally:
        umount(PROXY_INCLUDE)


@contextlib.contextmanager
def viewed_from_another_mount_namespace(tmp_path):
    """nginx's unit with BindReadOnlyPaths= on the file: in nginx's own mount
    namespace the path is a read-only view of the inode that the file had when
    the unit started, seen here through /proc/<pid>/root."""
    hold(PROXY_INCLUDE)
    holder = subprocess.Popen(
        ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
         'mount --bind -o ro "$1" "$1" && echo ready && exec sleep 600', "sh", str(PROXY_INCLUDE)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "ready\n"
        yield Site([PROXY_INCLUDE, Path("/proc/{}/root{}".format(holder.pid, PROXY_INCLUDE))])
    finally:
        holder.kill()
        holder.wait()
        holder.stdout.close()


@contextlib.contextmanager
def second_hard_link(tmp_path):
    hold(PROXY_INCLUDE)
    other = PROXY_INCLUDE.parent / "upstream.saved"
    os.link(PROXY_INCLUDE, other)
    yield Site([PROXY_INCLUDE, other])


@contextlib.contextmanager
def full_filesystem(tmp_path):
    """A file system of one page, which the include file fills: the new line
    fits in the file's own page."""
    mount("-t", "tmpfs", "-o", "size=4k", "tmpfs", PROXY_INCLUDE.parent)
    try:
        hold(PROXY_INCLUDE)
        yield Site([PROXY_INCLUDE])
    finally:
        umount(PROXY_INCLUDE.parent)


@contextlib.contextmanager
def file_size_limit(tmp_path):
    hold(PROXY_INCLUDE)
    yield Site([PROXY_INCLUDE], no_room="[Errno 27] File too large", preexec_fn=no_room_for_files)


LAYOUTS = {
    "plain file": plain_file,
    "bind mount, read-only directory": bind_mounted_into_read_only_directory,
    "bind mount, writable directory": bind_mounted_on_its_own,
    "view in another mount namespace": viewed_from_another_mount_namespace,
    "second hard link": second_hard_link,
    "full file system": full_filesystem,
    "file size limit": file_size_limit,
}


@pytest.mark.parametrize("changed", [False, True], ids=["same text", "changed text"])
@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_include_file_layouts(influx_stack, run_program, settings_overrides, responder, tmp_path, layout, changed):
    describe(settings_overrides, TELEMETRY)
    if changed:
        peer = behind_front_end(responder(), settings_overrides)
    requests_before = influx_stack.nginx.access_log.read_text()

    with layout(tmp_path) as site:
        found = site.states()
        listing = sorted(os.listdir(PROXY_INCLUDE.parent))
        status, out, err = run_setup(run_program, preexec_fn=site.preexec_fn)
        assert sorted(os.listdir(PROXY_INCLUDE.parent)) == listing

        if not changed:
            # Nothing to change: nothing written, not even the modification time.
            assert (status, err) == (0, "")
            assert site.states() == found
            assert influx_stack.systemctl.calls() == []
        elif site.no_room:
            assert (status, out, err) == (3, "Setting up database proxy host\nCould not update "
                                             "/etc/velmora/influxdb_proxy.conf: " + site.no_room + "\n", "")
            assert site.states() == found
            assert influx_stack.systemctl.calls() == []
            assert influx_stack.nginx.access_log.read_text() == requests_before
        else:
            assert (status, err) == (0, "")
            assert peer.statements()[0].startswith('CREATE USER "admin"')
            changed_states = site.states()
            # And back: each time the same inode takes the line, seen by every name.
            settings_overrides.set(INFLUX_SERVER=INFLUX_HOST, INFLUX_HTTP_PORT=INFLUX_PORT)
            assert run_setup(run_program, preexec_fn=site.preexec_fn)[0] == 0
            for line, states in [(proxy_line("127.0.0.1", peer.port), changed_states),
                                 (DEFAULT_PROXY_LINE, site.states())]:
                for name, state in states.items():
                    assert {**state, "mtime": None} == {**found[name], "bytes": line.encode(), "mtime": None}
            assert influx_stack.systemctl.calls() == ["reload nginx"] * 2
            assert sorted(os.listdir(PROXY_INCLUDE.parent)) == listing


def size_limit(size):
    """A preexec function: a file size limit of `size` bytes."""
    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return limit


# A page and more: it fits in no file system of one page, nor in the limit below.
LONG_SERVER = "metrics-database." * 256 + "invalid"


@pytest.mark.parametrize(
    "layout, preexec_fn, error",
    [
        (plain_file, size_limit(len(DEFAULT_PROXY_LINE) + 8), "[Errno 27] File too large"),
        (bind_mounted_into_read_only_directory, size_limit(len(DEFAULT_PROXY_LINE) + 8), "[Errno 27] File too large"),
        (second_hard_link, size_limit(len(DEFAULT_PROXY_LINE) + 8), "[Errno 27] File too large"),
        (full_filesystem, None, "[Errno 28] No space left on device"),
    ],
    ids=["plain file", "bind mount, read-only directory", "second hard link", "full file system"],
)
def test_failed_write_in_place_puts_the_old_bytes_back(influx_stack, run_program, settings_overrides, tmp_path,
                                                        layout, preexec_fn, error):
    describe(settings_overrides, TELEMETRY, INFLUX_SERVER=LONG_SERVER)
    requests_before = influx_stack.nginx.access_log.read_text()

    with layout(tmp_path) as site:
        found = site.states()
        listing = sorted(os.listdir(PROXY_INCLUDE.parent))
        assert run_setup(run_program, preexec_fn=preexec_fn) == (
            3, "Setting up database proxy host\n"
               "Could not update /etc/velmora/influxdb_proxy.conf: " + error + "\n", "")
        # Written part way and put back: as found but for the modification time.
        for name, state in site.states().items():
            assert {**state, "mtime": None} == {**found[name], "mtime": None}
        assert sorted(os.listdir(PROXY_INCLUDE.parent)) == listing
    assert influx_stack.systemctl.calls() == []
    assert influx_stack.nginx.access_log.read_text() == requests_before


def strace_works():
    try:
        return subprocess.run(["strace", "-o", "/dev/null", "true"], capture_output=True, timeout=60).returncode == 0
    except FileNotFoundError:
        return False


# The update's system calls in their order (the reload comes between the
# first fsync and the ftruncate), and what the file holds when the program is
# killed on entering each: the old line; the new line with the rest of the old
# one's length covered by line feeds; the new line alone.
KILL_POINTS = [("pwrite64", 1, "old"), ("fsync", 1, "covered"), ("ftruncate", 1, "covered"), ("fsync", 2, "new")]
LONGER_LINE = proxy_line("metrics-database.example.com", 8086)


@pytest.mark.skipif(not strace_works(), reason="strace cannot trace here (not installed, or ptrace refused)")
@pytest.mark.parametrize("call, when, holds", KILL_POINTS,
                         ids=["{} {}".format(call, when) for call, when, _ in KILL_POINTS])
def test_a_kill_during_the_update_leaves_a_line_nginx_reads(influx_stack, program, settings_overrides, call, when,
                                                           holds):
    describe(settings_overrides, TELEMETRY)
    PROXY_INCLUDE.write_text(LONGER_LINE)
    old, new = LONGER_LINE.encode(), DEFAULT_PROXY_LINE.encode()

    killed = subprocess.run(
        ["strace", "-qq", "-o", "/dev/null", "-e", "trace=" + call,
         "-e", "inject={}:signal=SIGKILL:when={}".format(call, when), str(program("tsdbsetup"))],
        env=sandbox.merged_env(), stdin=subprocess.DEVNULL, capture_output=True, timeout=60)

    assert killed.returncode == -signal.SIGKILL
    assert PROXY_INCLUDE.read_bytes() == {"old": old, "covered": new + b"\n" * (len(old) - len(new)), "new": new}[holds]
    assert os.listdir(PROXY_INCLUDE.parent) == [PROXY_INCLUDE.name]
    if holds != "old":
        # nginx loads it as the new line (the stand-in's reload tests the configuration first).
        influx_stack.nginx.reload()


# --- A run that ends part way leaves the reload to the next run ------------------
# The upstream moves from a relay of ours in front of InfluxDB (the old line) to
# InfluxDB itself (the stand-in's default line), so that a request through nginx
# tells which of the two nginx has loaded.

def on_the_old_upstream(stack, relay):
    """The include file holds the relay's line and nginx has loaded it."""
    PROXY_INCLUDE.write_text(proxy_line(INFLUX_HOST, relay.port))
    stack.nginx.reload()
    stack.systemctl.clear()


def nginx_upstream(relay):
    """Which upstream a request through nginx reaches: "relay" or "InfluxDB"."""
    before = relay.connections
    response = requests.get("https://localhost/metrics_api/ping", timeout=30)
    assert response.status_code == 204 and "X-Influxdb-Version" in response.headers
    return "relay" if relay.connections > before else "InfluxDB"


def traced_setup(program, log, *strace_args, preexec_fn=None):
    """tsdbsetup under strace, every system call of its own logged to `log`.
    On the sanitizer build, without the leak check at exit: LeakSanitizer
    traces the process itself, which strace already does."""
    env = None
    if "ASAN_OPTIONS" in os.environ:
        env = {"ASAN_OPTIONS": os.environ["ASAN_OPTIONS"] + ":detect_leaks=0"}
    return subprocess.run(["strace", "-qq", "-o", str(log), *strace_args, str(program("tsdbsetup"))],
                          env=sandbox.merged_env(env), stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                          preexec_fn=preexec_fn)


def update_calls(log):
    """The system calls of an strace log from the first write of the include
    file to the close of the file (or the log's end): (name, how many calls of
    that name the run had made by then)."""
    counted, window, fd = collections.Counter(), [], None
    for line in log.read_text().splitlines():
        match = re.match(r"(\w+)\(([^,)]*)", line)
        if match is None:
            continue
        name, first_argument = match.groups()
        counted[name] += 1
        if fd is None and name == "pwrite64":
            fd = first_argument
        if fd is not None:
            window.append((name, counted[name]))
            if name == "close" and first_argument == fd:
                break
    return window


def reloads_running():
    """Whether a systemctl stand-in is still running (one that a killed run started)."""
    stub = str(STUB_DIR / "systemctl").encode()
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and stub in (entry / "cmdline").read_bytes():
                return True
        except OSError:
            pass
    return False


def after_a_plain_run(run_program, relay):
    """The next run with the same settings: its status, the include file's
    bytes, and the upstream nginx serves afterwards."""
    sandbox.wait_until(lambda: not reloads_running(), what="the killed run's reload to end")
    status = run_setup(run_program)[0]
    return status, PROXY_INCLUDE.read_bytes(), nginx_upstream(relay)


MENDED = (0, DEFAULT_PROXY_LINE.encode(), "InfluxDB")


@pytest.mark.nosan
@pytest.mark.skipif(not strace_works(), reason="strace cannot trace here (not installed, or ptrace refused)")
def test_a_run_ended_at_any_call_of_the_update_leaves_the_reload_to_the_next(influx_stack, program, run_program,
                                                                             settings_overrides, influx_relay,
                                                                             tmp_path):
    describe(settings_overrides, TELEMETRY)
    # A run first, so that the traced one counts its calls as every later run makes them.
    on_the_old_upstream(influx_stack, influx_relay)
    assert nginx_upstream(influx_relay) == "relay"
    assert run_setup(run_program)[0] == 0
    on_the_old_upstream(influx_stack, influx_relay)
    log = tmp_path / "strace.log"
    assert traced_setup(program, log).returncode == 0
    window = update_calls(log)
    assert window[-1][0] == "close" and ("ftruncate", 1) in window

    ends = [(call, "SIGKILL") for call in window] + [(window[window.index(("fsync", 1))], "SIGTERM")]
    outcomes = {}
    for (name, when), signal_name in ends:
        label = "{} at {} {}".format(signal_name, name, when)
        on_the_old_upstream(influx_stack, influx_relay)
        ended = traced_setup(program, log, "-e", "inject={}:signal={}:when={}".format(name, signal_name, when))
        assert ended.returncode == -getattr(signal, signal_name), label
        # It ended on entering that very call of the update.
        step = window.index((name, when))
        assert update_calls(log) == window[:step + 1], label
        outcomes[label] = after_a_plain_run(run_program, influx_relay)

    assert outcomes == {label: MENDED for label in outcomes}


# Faults at the include file's own calls, counted from the run's start
# (strace -P): after a failed reload, the put-back's write (the third
# pwrite64: the relay's line is the shorter, so the file first grows) and
# cut; after a reload that took, the cut. Each row: whether the reload fails,
# and which upstream nginx serves once the run has ended.
FILE_FAULTS = [
    ("pwrite64", 3, "error=EIO", True, "relay"),
    ("pwrite64", 3, "signal=SIGKILL", True, "relay"),
    ("fsync", 2, "signal=SIGKILL", True, "relay"),
    ("ftruncate", 1, "signal=SIGKILL", True, "relay"),
    ("fsync", 3, "signal=SIGKILL", True, "relay"),
    ("ftruncate", 1, "error=EIO", False, "InfluxDB"),
]


@pytest.mark.skipif(not strace_works(), reason="strace cannot trace here (not installed, or ptrace refused)")
@pytest.mark.parametrize("call, when, fault, reload_fails, serving", FILE_FAULTS,
                         ids=["{} {} {}{}".format(*row[:3], ", reload failing" if row[3] else "")
                              for row in FILE_FAULTS])
def test_a_put_back_or_cut_cut_short_leaves_the_next_run_to_finish(influx_stack, program, run_program,
                                                                    settings_overrides, influx_relay, tmp_path,
                                                                    call, when, fault, reload_fails, serving):
    describe(settings_overrides, TELEMETRY)
    on_the_old_upstream(influx_stack, influx_relay)
    influx_stack.systemctl.fail(reload_fails)

    ended = traced_setup(program, tmp_path / "strace.log", "-P", str(PROXY_INCLUDE),
                         "-e", "inject={}:{}:when={}".format(call, fault, when))

    if fault == "error=EIO":
        assert (ended.returncode, ended.stdout.decode()) == (
            3, "Setting up database proxy host\n"
               "Could not update /etc/velmora/influxdb_proxy.conf: [Errno 5] Input/output error\n")
    else:
        assert ended.returncode == -signal.SIGKILL
    # Whatever the file holds, not the new line alone: the next run writes and reloads.
    assert PROXY_INCLUDE.read_bytes() != DEFAULT_PROXY_LINE.encode()
    assert influx_stack.systemctl.calls() == ["reload nginx"]
    assert nginx_upstream(influx_relay) == serving
    influx_stack.systemctl.fail(False)
    assert after_a_plain_run(run_program, influx_relay) == MENDED


@pytest.mark.skipif(not strace_works(), reason="strace cannot trace here (not installed, or ptrace refused)")
def test_a_write_cut_short_at_the_new_line_s_length_leaves_a_difference(influx_stack, program, run_program,
                                                                         settings_overrides, influx_relay):
    """A file size limit of exactly the new line's length stops the growing
    file there; the run is killed on its next write."""
    describe(settings_overrides, TELEMETRY)
    on_the_old_upstream(influx_stack, influx_relay)

    ended = traced_setup(program, "/dev/null", "-P", str(PROXY_INCLUDE), "-e", "inject=pwrite64:signal=SIGKILL:when=2",
                         preexec_fn=size_limit(len(DEFAULT_PROXY_LINE)))

    assert ended.returncode == -signal.SIGKILL
    assert PROXY_INCLUDE.read_bytes() != DEFAULT_PROXY_LINE.encode()
    assert after_a_plain_run(run_program, influx_relay) == MENDED

@pytest.mark.parametrize("device", [(1, 3), (1, 5)], ids=["null", "zero"])
def test_device_at_the_end_of_the_link_stays_a_device(influx_stack, run_program, settings_overrides, tmp_path,
                                                       device):
    """A link to a device (a site's /dev/null) is written through, never
    replaced by a file; so is the put-back after a failed reload. A device
    without end (/dev/zero) is read no further than the new line needs."""
    describe(settings_overrides, TELEMETRY)
    devices = tmp_path / "dev"
    devices.mkdir()
    node = devices / "node"
    os.mknod(node, stat.S_IFCHR | 0o666, os.makedev(*device))
    PROXY_INCLUDE.unlink()
    PROXY_INCLUDE.symlink_to(node)
    influx_stack.systemctl.fail()

    status, out, _ = run_setup(run_program)

    assert (status, out) == (3, "Setting up database proxy host\n" + RELOAD_FAILED + "\n")
    assert stat.S_ISCHR(node.lstat().st_mode) and os.listdir(devices) == ["node"]
    assert PROXY_INCLUDE.is_symlink()


def test_a_link_chain_the_kernel_cannot_follow_is_not_written(influx_stack, run_program, settings_overrides,
                                                              tmp_path):
    """41 links to a file: the kernel follows 40. The run neither takes it for
    no file nor writes the file at the chain's end, before or after the failed
    reload."""
    describe(settings_overrides, TELEMETRY, INFLUX_SERVER="localhost")
    end = tmp_path / "end.conf"
    end.write_text(DEFAULT_PROXY_LINE)
    target = end
    for number in range(40):
        link = tmp_path / "link{}".format(number)
        link.symlink_to(target)
        target = link
    PROXY_INCLUDE.unlink()
    PROXY_INCLUDE.symlink_to(target)
    listing = sorted(os.listdir(tmp_path))
    influx_stack.systemctl.fail()

    assert run_setup(run_program) == (3, "Setting up database proxy host\nCould not get contents of "
                                         "/etc/velmora/influxdb_proxy.conf: [Errno 40] Too many levels of "
                                         "symbolic links: '/etc/velmora/influxdb_proxy.conf'\n", "")
    assert end.read_text() == DEFAULT_PROXY_LINE and sorted(os.listdir(tmp_path)) == listing
    assert os.listdir(PROXY_INCLUDE.parent) == [PROXY_INCLUDE.name] and PROXY_INCLUDE.is_symlink()
    assert influx_stack.systemctl.calls() == []


@contextlib.contextmanager
def held_by_a_link(tmp_path):
    """The include file is a link to a file in a directory of its own; yields that file."""
    kept = PROXY_INCLUDE.parent / "kept" / "metrics.conf"
    kept.parent.mkdir()
    kept.write_text(DEFAULT_PROXY_LINE)
    PROXY_INCLUDE.unlink()
    PROXY_INCLUDE.symlink_to(kept)
    yield kept
    assert PROXY_INCLUDE.is_symlink() and PROXY_INCLUDE.resolve() == kept
    assert sorted(os.listdir(PROXY_INCLUDE.parent)) == ["influxdb_proxy.conf", "kept"]
    assert os.listdir(kept.parent) == ["metrics.conf"]


@contextlib.contextmanager
def mounted_on_its_own(tmp_path):
    """A file bind-mounted over the include file, as into a container; yields that file."""
    mounted = tmp_path / "mounted.conf"
    mounted.write_text(DEFAULT_PROXY_LINE)
    subprocess.run(["mount", "--bind", str(mounted), str(PROXY_INCLUDE)], check=True)
    try:
        yield mounted
        assert os.listdir(PROXY_INCLUDE.parent) == [PROXY_INCLUDE.name]
    finally:
        subprocess.run(["umount", str(PROXY_INCLUDE)], check=True)


@pytest.mark.parametrize("held", [held_by_a_link, mounted_on_its_own], ids=["link", "bind mount"])
def test_include_file_held_by_the_site(influx_stack, run_program, settings_overrides, responder, tmp_path, held):
    describe(settings_overrides, TELEMETRY)
    peer = behind_front_end(responder(), settings_overrides)

    with held(tmp_path) as real_file:
        assert run_setup(run_program)[0] == 0

        # The site's file has the new line, and nginx serves it.
        assert real_file.read_text() == proxy_line("127.0.0.1", peer.port)
        assert influx_stack.systemctl.calls() == ["reload nginx"]
        assert peer.statements()[0].startswith('CREATE USER "admin"')


def test_changed_upstream_is_reloaded_and_reached(influx_stack, run_program, settings_overrides, responder):
    describe(settings_overrides, TELEMETRY)
    peer = behind_front_end(responder(), settings_overrides)

    assert run_setup(run_program)[0] == 0

    assert PROXY_INCLUDE.read_text() == "proxy_pass http://127.0.0.1:{}/;\n".format(peer.port)
    assert influx_stack.systemctl.calls() == ["reload nginx"]
    # Every statement reached the new upstream through nginx, byte for byte,
    # in the body of a POST and never in the URL.
    blanks16, blanks20 = " " * 16, " " * 20

    def cq(measurement, fields, interval, every, span):
        select = ",".join('mean("{0}") AS "{0}"'.format(f) for f in fields)
        return "\n".join([
            "",
            blanks16 + 'CREATE CONTINUOUS QUERY "{}_mean_{}" ON "telemetry"'.format(measurement, interval),
            blanks16 + "RESAMPLE EVERY {} FOR {}".format(every, span),
            blanks16 + "BEGIN",
            blanks20 + "SELECT " + select,
            blanks20 + 'INTO "telemetry"."{}"."{}"'.format(interval, measurement),
            blanks20 + 'FROM "{}"'.format(measurement),
            blanks20 + "GROUP BY time({}), *".format(interval),
            blanks16 + "END",
        ])

    assert peer.statements() == [
        "CREATE USER \"admin\" WITH PASSWORD 'demo-admin-password' WITH ALL PRIVILEGES",
        'CREATE DATABASE "telemetry"',
        '\nCREATE RETENTION POLICY "raw" on "telemetry"\nDURATION 7d\nREPLICATION 1\nDEFAULT',
        '\nCREATE RETENTION POLICY "1h" on "telemetry"\nDURATION 90d\nREPLICATION 1\n',
        '\nCREATE RETENTION POLICY "1d" on "telemetry"\nDURATION INF\nREPLICATION 1\n',
        "SHOW CONTINUOUS QUERIES",
        cq("cpu", ["user", "system"], "1h", "30m", "2h"),
        cq("cpu", ["user", "system"], "1d", "12h", "2d"),
        cq("memory", ["used"], "1h", "30m", "2h"),
        cq("memory", ["used"], "1d", "12h", "2d"),
        "CREATE USER \"graph\" WITH PASSWORD 'demo-graph-password'",
        "SET PASSWORD FOR \"graph\" = 'demo-graph-password'",
        'GRANT READ ON "telemetry" TO "graph"',
    ]
    basic = "Basic " + base64.b64encode("{}:{}".format(*ADMIN).encode()).decode()
    assert [(r["method"], r["path"], r["query"]) for r in peer.requests] == [("POST", "/query", "")] * 13
    assert [r["authorization"] for r in peer.requests] == [None] + [basic] * 12


def run_without_config_directory(tmp_path):
    """tsdbsetup in a mount namespace of its own in which /etc/velmora does not exist."""
    script = (
        'umount /etc/velmora && mkdir "$1/upper" "$1/work" && '
        'mount -t overlay overlay -o lowerdir=/etc,upperdir="$1/upper",workdir="$1/work" /etc && '
        'rmdir /etc/velmora && exec "$2"'
    )
    proc = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh",
         str(tmp_path), str(sandbox.program_path("tsdbsetup"))],
        env=sandbox.merged_env(), stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
    )
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


# An include file written by hand in Latin-1: its bytes are no UTF-8 text.
LATIN_1_INCLUDE = b"# caf\xe9\nproxy_pass http://127.0.0.1:8086/;\n"


@pytest.mark.parametrize(
    "case, message",
    [
        ("directory missing",
         "Could not update /etc/velmora/influxdb_proxy.conf: "
         "[Errno 2] No such file or directory: '/etc/velmora/influxdb_proxy.conf'"),
        ("directory at the path",
         "Could not get contents of /etc/velmora/influxdb_proxy.conf: "
         "[Errno 21] Is a directory: '/etc/velmora/influxdb_proxy.conf'"),
        # Neither waits for a peer.
        ("FIFO at the path",
         "Could not get contents of /etc/velmora/influxdb_proxy.conf: "
         "neither a regular file nor a character device"),
        ("socket at the path",
         "Could not get contents of /etc/velmora/influxdb_proxy.conf: "
         "[Errno 6] No such device or address: '/etc/velmora/influxdb_proxy.conf'"),
        ("file edited in another encoding",
         "Could not get contents of /etc/velmora/influxdb_proxy.conf: "
         "'utf-8' codec can't decode byte 0xe9 in position 5: invalid continuation byte"),
        ("upstream the encoding cannot hold",
         "Could not update /etc/velmora/influxdb_proxy.conf: "
         "'utf-8' codec can't encode character '\\udcff' in position 18: surrogates not allowed"),
    ],
)
def test_proxy_step_failures(influx_stack, run_program, settings_overrides, tmp_path, case, message):
    # Another upstream text than the file holds, so a reload is due.
    describe(settings_overrides, TELEMETRY, INFLUX_SERVER="localhost")
    requests_before = influx_stack.nginx.access_log.read_text()
    if case == "directory at the path":
        PROXY_INCLUDE.unlink()
        PROXY_INCLUDE.mkdir()
    if case == "FIFO at the path":
        PROXY_INCLUDE.unlink()
        os.mkfifo(PROXY_INCLUDE)
    if case == "socket at the path":
        PROXY_INCLUDE.unlink()
        with socket.socket(socket.AF_UNIX) as listening:
            listening.bind(str(PROXY_INCLUDE))
    if case == "file edited in another encoding":
        PROXY_INCLUDE.write_bytes(LATIN_1_INCLUDE)
    if case == "upstream the encoding cannot hold":
        settings_overrides.set(INFLUX_SERVER="\udcff")
    found = entry_state(PROXY_INCLUDE)

    if case == "directory missing":
        status, out, err = run_without_config_directory(tmp_path)
    else:
        status, out, err = run_setup(run_program)

    assert (status, out, err) == (3, "Setting up database proxy host\n" + message + "\n", "")
    # Nothing was sent to the metrics database.
    assert influx_stack.nginx.access_log.read_text() == requests_before
    assert influx_stack.systemctl.calls() == []
    assert entry_state(PROXY_INCLUDE) == found


RELOAD_FAILED = "Could not reload nginx: Command '['systemctl', 'reload', 'nginx']' returned non-zero exit status 1."


@pytest.mark.parametrize("file_before", ["default line", "no file"])
@pytest.mark.parametrize("cause", ["service manager", "nginx refuses the file", "nginx not running"])
def test_failed_reload_is_done_again_by_the_next_run(influx_stack, run_program, settings_overrides, responder,
                                                     file_before, cause):
    describe(settings_overrides, TELEMETRY)
    peer = responder()
    if file_before == "no file":
        PROXY_INCLUDE.unlink()
    before = PROXY_INCLUDE.read_text() if PROXY_INCLUDE.exists() else ""
    upstream = "127.0.0.1"
    if cause == "service manager":
        influx_stack.systemctl.fail()
    elif cause == "nginx refuses the file":
        upstream = "127.0.0.1 extra"  # nginx's own configuration test refuses the line
    else:
        influx_stack.nginx.stop()
    settings_overrides.set(INFLUX_SERVER=upstream, INFLUX_HTTP_PORT=peer.port)

    status, out, _ = run_setup(run_program)

    assert (status, out) == (3, "Setting up database proxy host\n" + RELOAD_FAILED + "\n")
    # The include file is as the run found it, or empty where there was none:
    # nginx still serves the old text, or can start again.
    assert PROXY_INCLUDE.read_text() == before
    if cause == "nginx not running":
        influx_stack.nginx.start()
    assert peer.statements() == []

    influx_stack.systemctl.fail(False)
    behind_front_end(peer, settings_overrides)
    assert run_setup(run_program)[0] == 0

    assert PROXY_INCLUDE.read_text() == proxy_line("127.0.0.1", peer.port)
    assert influx_stack.systemctl.calls() == ["reload nginx"] * 2
    # The second reload took: every statement reached the new upstream.
    assert peer.statements()[0].startswith('CREATE USER "admin"')


@pytest.mark.skipif(not sandbox.has_ipv6_loopback(), reason="no IPv6 loopback address in this sandbox")
@pytest.mark.parametrize("server", ["::1", "[::1]"])
def test_ipv6_upstream(influx_stack, run_program, settings_overrides, responder, server):
    describe(settings_overrides, TELEMETRY)
    peer = responder(host="::1")
    settings_overrides.set(INFLUX_SERVER=server, INFLUX_HTTP_PORT=peer.port)

    assert run_setup(run_program)[0] == 0

    assert PROXY_INCLUDE.read_text() == "proxy_pass http://[::1]:{}/;\n".format(peer.port)
    assert influx_stack.systemctl.calls() == ["reload nginx"]
    assert peer.statements()[0].startswith('CREATE USER "admin"')


def break_front_end(stack, responder, how):
    """The front end stops listening; "wrong certificate": a crafted HTTPS peer
    takes its place with a certificate of the same CA for another host."""
    if how == "wrong certificate":
        in_place_of_nginx(stack.nginx, responder, "wrong")
    else:
        stack.nginx.quit_listening()


@pytest.mark.parametrize("how, cause", [("down", "Connection refused"),
                                        ("wrong certificate", "hostname 'localhost' doesn't match 'wrong.invalid'")])
@pytest.mark.parametrize("when", ["administrator request", "later request"])
def test_transport_failures(influx_stack, run_program, settings_overrides, responder, how, cause, when):
    describe(settings_overrides, TELEMETRY)
    if when == "administrator request":
        break_front_end(influx_stack, responder, how)
        # The administrator request does not pass through the query client: no line of its own.
        assert run_setup(run_program) == (2, PHASES_HEAD + "No response from server\n", "")
        return

    peer = behind_front_end(responder(), settings_overrides)
    peer.rule('CREATE USER "admin"', 200, OK_REPLY, action=lambda: break_front_end(influx_stack, responder, how))
    status, out, err = run_setup(run_program)

    assert (status, err) == (2, "")
    head = PHASES_HEAD + "OK.\nCreating databases.\n"
    assert out.startswith(head)
    line, last = out[len(head):].splitlines()
    assert last == "No response from server"
    match = re.fullmatch(
        r"Received error when making GET request to Influxdb: HTTPSConnectionPool\(host='localhost', port=443\): "
        r"Max retries exceeded with url: /metrics_api/query \(Caused by (.*)\)\.", line)
    assert match and cause in match.group(1), line
    assert ADMIN[1] not in out


LISTING_WITH_ONE = {"results": [{"statement_id": 0, "series": [
    {"name": "telemetry", "columns": ["name", "query"], "values": [["old", "..."]]}]}]}


@pytest.mark.parametrize("statement", [
    "\nCREATE RETENTION POLICY", "SHOW CONTINUOUS QUERIES", "DROP CONTINUOUS QUERY",
    "\n                CREATE CONTINUOUS QUERY", "SET PASSWORD", "GRANT READ",
])
def test_connection_dropped_at_a_statement(influx_stack, crafted_front_end, run_program, settings_overrides,
                                           statement):
    describe(settings_overrides, TELEMETRY)
    crafted_front_end.rule(statement, None, None)
    crafted_front_end.rule("SHOW CONTINUOUS QUERIES", 200, LISTING_WITH_ONE)

    status, out, err = run_setup(run_program)

    assert (status, err) == (2, "")
    *_, line, last = out.splitlines()
    assert line.startswith("Received error when making GET request to Influxdb: ") and "Connection aborted" in line
    assert last == "No response from server"
    # The run ended at the statement without a reply.
    assert crafted_front_end.statements()[-1].startswith(statement)



def refused(error):
    """A status-200 body whose one statement was refused."""
    return {"results": [{"statement_id": 0, "error": error}]}


def telemetry_run(root="OK."):
    return FIRST_RUN.replace("OK.", root).replace("    Dropping old continuous queries for events\n", "")


def until(line):
    """The output of a TELEMETRY run up to and including `line`."""
    return telemetry_run().split(line)[0] + line


@pytest.mark.parametrize(
    "rules, upstream_port, status, out",
    [
        pytest.param([], 9, 2, PHASES_HEAD + "\tError creating root user: 502 - bad gateway.\n",
                     id="nginx bad gateway"),
        pytest.param([('CREATE USER "admin"', 500, b"x" * 30 + b"ok\n")], None, 2,
                     PHASES_HEAD + "\tError creating root user: 500 - b'ok\\n'.\n", id="33 bytes not JSON"),
        pytest.param([('CREATE USER "admin"', 503, b"Internal")], None, 2,
                     PHASES_HEAD + "\tError creating root user: 503 - b''.\n", id="short body not JSON"),
        pytest.param([('CREATE USER "admin"', 401, b"")], None, 0, telemetry_run("root already exists."),
                     id="administrator exists"),
        pytest.param([("CREATE DATABASE", 400, {"error": "database telemetry exists"}),
                      ('CREATE USER "graph"', 400, {"error": "user already exists"})], None, 0, telemetry_run(),
                     id="tolerated errors"),
        pytest.param([("CREATE DATABASE", 400, {"error": "database other exists"})], None, 2,
                     until("Creating databases.\n") + "\tError creating database telemetry: 400 - database other exists.\n",
                     id="tolerated text of another database"),
        pytest.param([("\nCREATE RETENTION POLICY", 200, b'{"results": [{"statement_id": 0}')], None, 2,
                     until("    Updating retention policy telemetry.raw\n")
                     + "\tError updating retention policy raw for db telemetry: 200 - b'0}'.\n",
                     id="retention policy reply not JSON"),
        pytest.param([("GRANT READ", 500, {"error": "boom"})], None, 2,
                     telemetry_run() + "\tError updating user graph: 500 - boom.\n", id="grant refused"),
        # Refusals inside status-200 replies end the run like error statuses.
        pytest.param([('CREATE USER "admin"', 200, refused("user already exists"))], None, 0,
                     telemetry_run("root already exists."), id="administrator exists, no authentication"),
        pytest.param([("CREATE DATABASE", 200, refused("database telemetry exists")),
                      ('CREATE USER "graph"', 200, refused("user already exists"))], None, 0, telemetry_run(),
                     id="tolerated errors in status-200 replies"),
        pytest.param([("\nCREATE RETENTION POLICY", 200, refused("shard duration out of range"))], None, 2,
                     until("    Updating retention policy telemetry.raw\n")
                     + "\tError updating retention policy raw for db telemetry: 200 - shard duration out of range.\n",
                     id="other retention policy error"),
        pytest.param([("\nCREATE RETENTION POLICY", 200, refused("retention policy already exists")),
                      ("\nALTER RETENTION POLICY", 200, refused("retention policy duration must be at least 1h0m0s"))],
                     None, 2, until("    Updating retention policy telemetry.raw\n")
                     + "\tError updating retention policy raw for db telemetry: 200 - "
                       "retention policy duration must be at least 1h0m0s.\n",
                     id="alter refused"),
        pytest.param([("\nCREATE RETENTION POLICY", 200, {"results": []})], None, 2,
                     until("    Updating retention policy telemetry.raw\n")
                     + '\tError updating retention policy raw for db telemetry: 200 - {"results": []}.\n',
                     id="retention policy reply without a result"),
        pytest.param([("SHOW CONTINUOUS QUERIES", 200, refused("boom"))], None, 2,
                     until("Updating continuous queries.\n")
                     + "\tError removing continuous queries for db telemetry: 200 - boom.\n",
                     id="listing refused"),
        pytest.param([("SHOW CONTINUOUS QUERIES", 200, {"results": [{"statement_id": 0, "series": [
                          {"name": "telemetry", "columns": ["name", "query"], "values": [["old", "..."]]}]}]}),
                      ("DROP CONTINUOUS QUERY", 200, refused("boom"))], None, 2,
                     until("    Dropping old continuous queries for telemetry\n")
                     + "\tError removing continuous queries for db telemetry: 200 - boom.\n",
                     id="drop refused"),
        pytest.param([("SET PASSWORD", 200, refused("user not found"))], None, 2,
                     telemetry_run() + "\tError updating user graph: 200 - user not found.\n",
                     id="password refused"),
        pytest.param([("GRANT READ", 200, refused("database not found: telemetry"))], None, 2,
                     telemetry_run() + "\tError updating user graph: 200 - database not found: telemetry.\n",
                     id="grant refused in a status-200 reply"),
    ],
)
def test_crafted_replies(influx_stack, run_program, settings_overrides, responder, rules, upstream_port, status, out):
    describe(settings_overrides, TELEMETRY)
    if upstream_port is None:
        peer = behind_front_end(responder(), settings_overrides)
        for rule in rules:
            peer.rule(*rule)
    else:
        settings_overrides.set(INFLUX_HTTP_PORT=upstream_port)

    assert run_setup(run_program) == (status, out, "")


@pytest.mark.parametrize(
    "databases, reply, out, last_line",
    [
        pytest.param([TELEMETRY], {"results": []}, None, "KeyError: 'error'", id="error reply without error text"),
        pytest.param([{"retention_policies": []}], None, PHASES_HEAD + "OK.\nCreating databases.\n",
                     "KeyError: 'name'", id="database entry without name"),
    ],
)
def test_unexpected_errors(influx_stack, run_program, settings_overrides, responder, databases, reply, out, last_line):
    describe(settings_overrides, *databases)
    if reply is not None:
        behind_front_end(responder(), settings_overrides).rule('CREATE USER "admin"', 500, reply)

    status, stdout, err = run_setup(run_program)

    assert status == 1
    assert err.startswith("Traceback (most recent call last):\n")
    assert err.endswith("\n" + last_line + "\n")
    if out is not None:
        assert stdout == out


def test_empty_description(influx_stack, run_program, settings_overrides):
    describe(settings_overrides)

    assert run_setup(run_program) == (0, (
        "Setting up database proxy host\n"
        "Creating root user: OK.\n"
        "Creating databases.\n"
        "Updating retention policies.\n"
        "Updating continuous queries.\n"
        "Creating users.\n"
    ), "")
    assert influx_stack.influxdb.users() == {"admin": True, "graph": False}
    assert influx_stack.influxdb.grants("graph") == {}


def test_listing_is_read_by_its_name_column(influx_stack, run_program, settings_overrides, responder):
    describe(settings_overrides, dict(TELEMETRY, continuous_queries=[]))
    peer = behind_front_end(responder(), settings_overrides)
    peer.rule("SHOW CONTINUOUS QUERIES", 200, {"results": [{"statement_id": 0, "series": [
        {"name": "other", "columns": ["name", "query"], "values": [["other_cq", "..."]]},
        {"name": "TELEMETRY", "columns": ["name", "query"], "values": [["upper_cq", "..."]]},
        {"name": "telemetry", "columns": ["query", "name"],
         "values": [["...", "cq b"], ["...", "cq_a"], ["...", 'n"q\\x']]},
    ]}]})

    assert run_setup(run_program)[0] == 0

    statements = peer.statements()
    start = statements.index("SHOW CONTINUOUS QUERIES") + 1
    # Listed names are dropped as quoted identifiers, whatever they hold.
    assert statements[start:start + 4] == [
        'DROP CONTINUOUS QUERY "cq b" ON "telemetry"',
        'DROP CONTINUOUS QUERY "cq_a" ON "telemetry"',
        'DROP CONTINUOUS QUERY "n\\"q\\\\x" ON "telemetry"',
        "CREATE USER \"graph\" WITH PASSWORD 'demo-graph-password'",
    ]


def test_interrupt_during_a_step(influx_stack, settings_overrides, responder, program):
    describe(settings_overrides, TELEMETRY)
    arrived, release = threading.Event(), threading.Event()

    def hold():
        arrived.set()
        release.wait(60)

    behind_front_end(responder(), settings_overrides).rule("CREATE DATABASE", 200, OK_REPLY, action=hold)
    proc = subprocess.Popen([program("tsdbsetup")], env=sandbox.merged_env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert arrived.wait(60)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        release.set()
        if proc.poll() is None:
            proc.kill()
            proc.wait()

    assert (proc.returncode, out.decode(), err.decode()) == (1, until("Creating databases.\n"), "")


MODULE_NAMES = [
    "os", "subprocess", "sys", "requests", "HTTPBasicAuth",
    "activate_this_file", "django", "settings",
    "INFLUX_API_URL", "INFLUX_PROXY_CONFIG", "RETENTION_POLICY_CMD",
    "BadResponseException", "ProxyUpdateException",
    "update_proxy_host", "influx_request", "is_influx_error", "handle_response_error",
    "create_root_user", "create_db", "update_retention_policy", "update_retention_policies",
    "update_continuous_queries", "create_user", "main",
]


def test_program_namespace(influx_stack, run_program, settings_overrides, tmp_path):
    describe(settings_overrides, TELEMETRY)
    classes = ("BadResponseException", "ProxyUpdateException")
    values = ("INFLUX_API_URL", "INFLUX_PROXY_CONFIG", "RETENTION_POLICY_CMD")

    status, seen = sandbox.program_namespace(run_program, tmp_path, "tsdbsetup", classes, values)

    assert status == 0
    assert seen["names"] == MODULE_NAMES
    assert seen["values"] == [
        "https://localhost/metrics_api/query",
        "/etc/velmora/influxdb_proxy.conf",
        '\n{method} RETENTION POLICY "{policy_name}" on "{db_name}"\nDURATION {duration}\nREPLICATION {replication}\n{default}',
    ]
    assert seen["classes"] == {name: [["Exception"], None, []] for name in classes}
