"""A sanitizer run on a machine where LeakSanitizer cannot work at all.

Its check at exit needs ptrace; container profiles often deny it.  Such a run
must neither fail every program test nor look as if it had checked for leaks.
"""
import subprocess

import pytest

import sandbox

pytestmark = pytest.mark.skipif(not sandbox.asan_runtime(), reason="not a sanitizer build")

REFUSAL_LINE = (
    "LeakSanitizer cannot run here, so this run checked no leaks: LeakSanitizer has encountered "
    "a fatal error. HINT: LeakSanitizer does not work under ptrace (strace, gdb, etc)\n"
)


@pytest.mark.parametrize("restriction, refused", [(None, False), (sandbox.refusing("ptrace"), True)])
def test_a_run_says_when_it_cannot_check_leaks(restriction, refused):
    # A run of its own, of one test whose program must end with nothing on
    # standard error.
    proc = subprocess.run(
        [sandbox.PYTHON, "-B", "-m", "pytest", "-p", "no:cacheprovider", "-q",
         "test_entry.py::test_inherited_settings_module_is_replaced"],
        cwd=sandbox.TESTS_DIR, env=sandbox.merged_env({"ASAN_OPTIONS": None}), preexec_fn=restriction,
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "1 passed" in proc.stdout
    assert (REFUSAL_LINE in proc.stdout) == refused, proc.stdout
