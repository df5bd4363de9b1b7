"""PostgreSQL 15: the web application's database, and the node rows tests put in it."""
import os
import shutil
import subprocess
from pathlib import Path

import psycopg
import pytest

import sandbox


class PostgresServer:
    """One PostgreSQL 15 cluster on a private socket directory, no TCP.

    Stop and start it as often as a test needs: it stays the same cluster."""

    BIN = Path("/usr/lib/postgresql/15/bin")
    OWNER = "postgres"

    def __init__(self, base_dir):
        self.base_dir = Path(base_dir)
        self.data_dir = self.base_dir / "data"
        self.socket_dir = self.base_dir / "socket"
        self.log_path = self.base_dir / "postgres.log"
        self.host = str(self.socket_dir)
        self.dbname = "velmora"
        self.user = "velmora"

    @property
    def dsn(self):
        return "dbname={} user={} host={}".format(self.dbname, self.user, self.host)

    def _as_owner(self, *command):
        proc = subprocess.run(
            ["runuser", "-u", self.OWNER, "--", *map(str, command)],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=120,
        )
        if proc.returncode != 0:
            raise RuntimeError(
                "{} failed ({}):\n{}{}\n{}".format(
                    command[0], proc.returncode, proc.stdout, proc.stderr, sandbox.log_tail(self.log_path)
                )
            )
        return proc

    def init(self):
        self.base_dir.mkdir(parents=True, exist_ok=True)
        self.socket_dir.mkdir(exist_ok=True)
        for path in (self.base_dir, self.socket_dir):
            shutil.chown(path, self.OWNER, self.OWNER)
            path.chmod(0o755)
        self._as_owner(
            self.BIN / "initdb", "-D", self.data_dir, "-A", "trust", "-U", "postgres",
            "-E", "UTF8", "--locale=C.UTF-8", "--no-sync",
        )

    def start(self):
        options = "-c listen_addresses='' -k {} -c fsync=off -c full_page_writes=off".format(
            self.socket_dir
        )
        self._as_owner(
            self.BIN / "pg_ctl", "-D", self.data_dir, "-l", self.log_path, "-o", options,
            "-w", "-t", "60", "start",
        )

    def stop(self, mode="fast"):
        self._as_owner(self.BIN / "pg_ctl", "-D", self.data_dir, "-m", mode, "-w", "-t", "60", "stop")

    def is_running(self):
        proc = subprocess.run(
            ["runuser", "-u", self.OWNER, "--", str(self.BIN / "pg_ctl"), "-D", str(self.data_dir), "status"],
            stdin=subprocess.DEVNULL,
            capture_output=True,
        )
        return proc.returncode == 0

    def connect(self, dbname=None, user=None, **kwargs):
        """A new psycopg connection (autocommit unless told otherwise)."""
        kwargs.setdefault("autocommit", True)
        return psycopg.connect(
            dbname=dbname or self.dbname, user=user or self.user, host=self.host, **kwargs
        )

    def sql(self, query, params=None, dbname=None, user=None):
        """Run one statement; the rows as a list of tuples, or None without a result."""
        with self.connect(dbname=dbname, user=user) as conn:
            cur = conn.execute(query, params)
            return cur.fetchall() if cur.description is not None else None

    def create_application_database(self):
        with self.connect(dbname="postgres", user="postgres") as conn:
            conn.execute('CREATE ROLE "{}" LOGIN CREATEDB'.format(self.user))
            conn.execute('CREATE DATABASE "{}" OWNER "{}"'.format(self.dbname, self.user))

    APPLICATION_TABLES = ("velnode_sshkey", "velnode_node", "velnode_nodestatus", "velsettings_settings")

    def reset(self):
        """Empty the web application's tables (ids start again at 1)."""
        self.sql("TRUNCATE {} RESTART IDENTITY CASCADE".format(", ".join(self.APPLICATION_TABLES)))

    def migrate(self):
        proc = subprocess.run(
            [sandbox.PYTHON, "-P", "-m", "django", "migrate", "--noinput", "-v", "0"],
            env=sandbox.django_env({"PGHOST": self.host}),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=300,
        )
        if proc.returncode != 0:
            raise RuntimeError("migrate failed:\n" + proc.stdout + proc.stderr)


@pytest.fixture(scope="session")
def postgres():
    """The web application's PostgresServer: database and role "velmora", migrated.

    PGHOST is exported for every later child process; .stop() and .start() stop
    and restart the same server, .sql(query, params) runs a statement."""
    server = PostgresServer(sandbox.short_tempdir("pg-"))
    server.init()
    server.start()
    try:
        server.create_application_database()
        os.environ["PGHOST"] = server.host
        server.migrate()
        yield server
    finally:
        if server.is_running():
            server.stop()


@pytest.fixture(autouse=True)
def _postgres_running_again(request):
    """A test that stopped the server leaves it running for the next one."""
    yield
    if "postgres" in request.fixturenames:
        server = request.getfixturevalue("postgres")
        if not server.is_running():
            server.start()


class Nodes:
    """Rows of velnode_node and velnode_nodestatus, made through SQL."""

    def __init__(self, postgres):
        self.postgres = postgres

    def add(self, openvpn_ip="10.8.0.10", openvpn_ipv6="fd00:8::10", with_status=True):
        """A new node (and its status row); the node id."""
        status_id = None
        if with_status:
            [(status_id,)] = self.postgres.sql(
                "INSERT INTO velnode_nodestatus (openvpn_connected) VALUES (false) RETURNING id"
            )
        [(node_id,)] = self.postgres.sql(
            "INSERT INTO velnode_node (name, node_status_id, openvpn_ip, openvpn_ipv6, dns_servers)"
            " VALUES (%s, %s, %s, %s, '') RETURNING id",
            ("node", status_id, openvpn_ip, openvpn_ipv6),
        )
        return node_id

    def add_many(self, count):
        """`count` nodes with addresses 10.8.x.y / fd00:8::x:y; their ids."""
        rows = self.postgres.sql(
            "WITH s AS (INSERT INTO velnode_nodestatus (openvpn_connected)"
            " SELECT false FROM generate_series(1, %s) RETURNING id)"
            " INSERT INTO velnode_node (name, node_status_id, openvpn_ip, openvpn_ipv6, dns_servers)"
            " SELECT 'node', id, ('10.8.0.0'::inet + 256 + id), ('fd00:8::'::inet + id), '' FROM s"
            " RETURNING id",
            (count,),
        )
        return [node_id for (node_id,) in rows]

    def status(self, node_id):
        """(openvpn_connected, connected is set, disconnected is set, client address text)."""
        [row] = self.postgres.sql(
            "SELECT s.openvpn_connected, s.openvpn_client_connected IS NOT NULL,"
            " s.openvpn_client_disconnected IS NOT NULL, host(s.openvpn_client_addr)"
            " FROM velnode_nodestatus s JOIN velnode_node n ON n.node_status_id = s.id WHERE n.id = %s",
            (node_id,),
        )
        return row

    def statuses(self):
        """{node id: (openvpn_connected, client address text)} for every node with a status row."""
        rows = self.postgres.sql(
            "SELECT n.id, s.openvpn_connected, host(s.openvpn_client_addr)"
            " FROM velnode_node n JOIN velnode_nodestatus s ON n.node_status_id = s.id"
        )
        return {node_id: (connected, addr) for node_id, connected, addr in rows}


@pytest.fixture
def nodes(postgres):
    """A Nodes maker on emptied application tables (ids start again at 1)."""
    postgres.reset()
    return Nodes(postgres)
