"""Session fixtures of the test sandbox: real peers on loopback.

Fixture files of their own (tests/fixtures_*.py) are loaded as plugins, so a
new one needs no change here.  Run the tests with tests/run only.
"""
import os
import shutil
from pathlib import Path

import pytest

import sandbox

pytest_plugins = sorted(path.stem for path in Path(__file__).parent.glob("fixtures_*.py"))


LEAK_CHECK_REFUSAL = pytest.StashKey[str]()


def pytest_configure(config):
    if not sandbox.inside_sandbox():
        raise pytest.UsageError(
            "these tests run only inside the sandbox: start them with tests/run [pytest args]"
        )
    if sandbox.asan_runtime():
        set_up_leak_checks(config)


def set_up_leak_checks(config):
    """ASAN_OPTIONS for every program this run starts; leak checks off for the
    whole run where LeakSanitizer cannot work at all (said in the summary), so
    that no test fails for it and no run seems to have checked what it did not.
    Options given by hand come after the run's own and so win over them."""
    options = ":".join(filter(None, [sandbox.PROGRAM_ASAN_OPTIONS, os.environ.get("ASAN_OPTIONS")]))
    refusal = sandbox.leak_check_refusal(options)
    if refusal is not None:
        options += ":detect_leaks=0"
        config.stash[LEAK_CHECK_REFUSAL] = refusal
    os.environ["ASAN_OPTIONS"] = options


def pytest_terminal_summary(terminalreporter, config):
    refusal = config.stash.get(LEAK_CHECK_REFUSAL, None)
    if refusal is not None:
        terminalreporter.write_line(
            "LeakSanitizer cannot run here, so this run checked no leaks: " + refusal
        )


@pytest.fixture(scope="session")
def build_dir():
    return sandbox.BUILD_DIR


@pytest.fixture(scope="session")
def program():
    """program(name) -> path of build/bin/<name>; skips when it is not built."""

    def find(name):
        path = sandbox.program_path(name)
        if not os.access(path, os.X_OK):
            pytest.skip(
                "{} is not built: no {} (build it, or point VELMORA_BUILD at a build)".format(name, path)
            )
        return path

    return find


@pytest.fixture(scope="session")
def run_program(program):
    """run_program(name, *args, env=, cwd=, timeout=, input=) -> (status, stdout, stderr)."""

    def run(name, *args, **kwargs):
        program(name)
        return sandbox.run_program(name, *args, **kwargs)

    return run


@pytest.fixture(scope="session")
def postgres():
    """The web application's PostgreSQL: database and role "velmora", migrated.

    PGHOST is exported for every later child process; .stop() and .start() stop
    and restart the same server, .sql(query, params) runs a statement."""
    server = sandbox.PostgresServer(sandbox.short_tempdir("pg-"))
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


@pytest.fixture
def settings_overrides(tmp_path, monkeypatch):
    """Settings of the stand-in replaced for this test's child processes.

    overrides["NAME"] = value, overrides.set(NAME=value, ...), overrides.delete("NAME")."""
    overrides = sandbox.SettingsOverrides(tmp_path / "settings_overrides.json")
    monkeypatch.setenv("VELMORA_SETTINGS_OVERRIDES", str(overrides.path))
    return overrides


@pytest.fixture
def notify_socket(monkeypatch):
    """A datagram socket exported as NOTIFY_SOCKET; .receive(timeout) reads one."""
    directory = sandbox.short_tempdir("notify-")
    notify = sandbox.NotifySocket(directory / "notify")
    monkeypatch.setenv("NOTIFY_SOCKET", notify.path)
    yield notify
    notify.close()
    shutil.rmtree(directory, ignore_errors=True)
