"""The test sandbox's set-up and the fixtures every suite shares.

The real peers on loopback have fixture files of their own, one per peer,
listed here.  Run the tests with tests/run only.
"""
import os
import shutil

import pytest

import sandbox

pytest_plugins = (
    "fixtures_postgres",
    "fixtures_influxdb",
    "fixtures_systemctl",
    "fixtures_nginx",
    "fixtures_responder",
    "fixtures_influx",
    "fixtures_catchup",
    "fixtures_tunnelgate",
    "fixtures_web",
    "fixtures_web_server",
)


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


def pytest_report_teststatus(report, config):
    """The demo's steps leave no progress mark: its output is what the
    programs did, step by step (a failure still shows)."""
    if report.nodeid.startswith("demo_stack.py") and report.when == "call" and report.passed:
        return "passed", "", "PASSED"
    return None


def pytest_terminal_summary(terminalreporter, config):
    refusal = config.stash.get(LEAK_CHECK_REFUSAL, None)
    if refusal is not None:
        terminalreporter.write_line(
            "LeakSanitizer cannot run here, so this run checked no leaks: " + refusal
        )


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
    """run_program(name, *args, env=, cwd=, timeout=, input=, preexec_fn=) -> (status, stdout, stderr)."""

    def run(name, *args, **kwargs):
        program(name)
        return sandbox.run_program(name, *args, **kwargs)

    return run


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
