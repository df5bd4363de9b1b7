"""The systemctl stand-in: tests/bin/systemctl, put first on PATH.

"systemctl reload nginx" reloads the sandbox nginx for real and returns once
the old workers are gone; the files its environment names make it fail or
record its calls.
"""
import os
from pathlib import Path

import pytest

import sandbox

STUB_DIR = sandbox.TESTS_DIR / "bin"


class SystemctlStub:
    """Controls tests/bin/systemctl through the files its environment names.

    .fail(True/False) makes it fail (status 1) or succeed; .calls() lists the
    argument lines it was run with; .clear() forgets both."""

    def __init__(self, directory):
        self.dir = Path(directory)
        self.log = self.dir / "calls"
        self.fail_flag = self.dir / "fail"

    def environment(self):
        return {"VELMORA_SYSTEMCTL_LOG": str(self.log), "VELMORA_SYSTEMCTL_FAIL": str(self.fail_flag)}

    def fail(self, failing=True):
        if failing:
            self.fail_flag.touch()
        elif self.fail_flag.exists():
            self.fail_flag.unlink()

    def calls(self):
        try:
            return self.log.read_text().splitlines()
        except FileNotFoundError:
            return []

    def clear(self):
        self.fail(False)
        if self.log.exists():
            self.log.unlink()


@pytest.fixture(scope="session")
def systemctl_stub():
    """The SystemctlStub, first on PATH for the test process and every child."""
    stub = SystemctlStub(sandbox.short_tempdir("systemctl-"))
    os.environ["PATH"] = "{}:{}".format(STUB_DIR, os.environ.get("PATH", "/usr/bin:/bin"))
    os.environ.update(stub.environment())
    return stub
