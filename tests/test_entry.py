"""The program entry and the start-up preamble, seen through a real program.

The activation script is the first code of the product environment that a
program runs, so a replacement script (installed in a mount namespace of the
test's own) can look at the runtime the entry built and steer what follows.
"""
import json
import os
import subprocess

import pytest

import sandbox

ACTIVATE_DIR = os.path.dirname(sandbox.ACTIVATE_THIS)

# A script installed as the activation script: reports what the runtime looks
# like at the first statement of the product environment, then does what the
# real script does.
PROBE = r"""
initial_globals = sorted(k for k in globals() if k != "__builtins__")
import json, os, sys
main = sys.modules.get("executables.tsdb_quota")
report = {
    "globals": initial_globals,
    "file": __file__,
    "argv": sys.argv,
    "path": sys.path,
    "cwd": os.getcwd(),
    "main_name": getattr(main, "__name__", None),
    "main_has_file": hasattr(main, "__file__"),
    "main_spec": repr((main.__package__, main.__loader__, main.__spec__)) if main else None,
    "runtime_main_replaced": sys.modules["__main__"] is main,
    "main_globals": sorted(k for k in vars(main) if not k.startswith("__")) if main else None,
}
with open(os.environ["PROBE_REPORT"], "w") as f:
    json.dump(report, f)

# The code directory already on the path, ahead of everything.
sys.path.insert(0, "/usr/lib/velmora")

def report_at_exit():
    with open(os.environ["PROBE_REPORT"] + ".exit", "w") as f:
        json.dump({
            "path_head_tail": [sys.path[0], sys.path[-1]],
            "code_dir_entries": sys.path.count("/usr/lib/velmora"),
            "settings_module": os.environ["DJANGO_SETTINGS_MODULE"],
            "main_globals": [k for k in vars(main) if not k.startswith("__")],
        }, f)

import atexit
atexit.register(report_at_exit)
exec(open(os.environ["REAL_ACTIVATE"]).read(), {"__file__": __file__})
"""


@pytest.fixture
def with_activation_script(program, tmp_path):
    """run(script or None, *args, cwd=, env=): tsdb-quota with this activation
    script in place (None: no script at all). Returns (status, stdout, stderr)."""
    path = program("tsdb-quota")
    real = tmp_path / "real_activate_this.py"
    real.write_bytes(sandbox.ACTIVATE_THIS.read_bytes())

    def run(script, *args, cwd=None, env=None, stdout=subprocess.PIPE):
        setup = "mount -t tmpfs probe {dir}".format(dir=ACTIVATE_DIR)
        if script is not None:
            source = tmp_path / "activate_this.py"
            source.write_text(script)
            setup += " && cp {} {}/activate_this.py".format(source, ACTIVATE_DIR)
        proc = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
             setup + ' && exec "$0" "$@"', str(path), *args],
            env=sandbox.merged_env({"REAL_ACTIVATE": str(real), **(env or {})}),
            cwd=cwd, stdout=stdout, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=60,
        )
        return proc.returncode, proc.stdout, proc.stderr

    return run


@pytest.mark.parametrize("args", [(), ("--help",), ("some.group",)])
def test_missing_activation_script(with_activation_script, args):
    status, out, err = with_activation_script(None, *args)
    assert status == 1
    assert out == b""
    assert err.startswith(b"Traceback (most recent call last):\n")
    assert err.rstrip().endswith(
        b"FileNotFoundError: [Errno 2] No such file or directory: "
        b"'/var/lib/velmora/environment/bin/activate_this.py'"
    )


def test_runtime_as_the_main_module_sees_it(with_activation_script, tmp_path, settings_overrides):
    report_path = tmp_path / "report.json"
    workdir = tmp_path / "work"
    workdir.mkdir()
    status, out, err = with_activation_script(
        PROBE, "first", "se cond", cwd=workdir, env={"PROBE_REPORT": str(report_path)}
    )
    assert status == 0, err
    report = json.loads(report_path.read_text())
    assert report["globals"] == ["__file__"]
    assert report["file"] == str(sandbox.ACTIVATE_THIS)
    assert report["argv"] == [str(sandbox.program_path("tsdb-quota")), "first", "se cond"]
    # Neither the program's directory nor the working directory is searched.
    for entry in report["path"]:
        assert entry not in ("", ".", str(workdir), str(sandbox.program_path("tsdb-quota").parent))
    assert "/usr/lib/velmora" not in report["path"]  # appended only after the script
    assert report["main_name"] == "__main__"
    assert report["main_has_file"] is False
    assert report["main_spec"] == "(None, None, None)"
    assert report["runtime_main_replaced"] is False
    # The preamble runs right after the module's first imports.
    assert report["main_globals"] == ["activate_this_file", "math", "os", "sys"]
    # At the end: the code directory appended once more, and the module's
    # names bound in the order of its body.
    assert json.loads((tmp_path / "report.json.exit").read_text()) == {
        "path_head_tail": ["/usr/lib/velmora", "/usr/lib/velmora"],
        "code_dir_entries": 2,
        "settings_module": "velmora.settings",
        "main_globals": [
            "os", "math", "sys", "activate_this_file", "django", "settings",
            "OstrelException", "get_memory", "get_swap",
            "SYSTEMD_CGROUP_MEMORY_FILE", "SYSTEMD_CGROUP_SWAP_FILE", "SYSTEMD_CGROUP_IO_FILE",
            "DEFAULT_IO_SHARES", "write_limit", "setup_influx_resource_limits",
        ],
    }


def test_working_directory_modules_do_not_shadow(with_activation_script, tmp_path, settings_overrides):
    for name in ("math.py", "requests.py", "velmora.py"):
        (tmp_path / name).write_text("raise SystemExit('shadow module imported')\n")
    (tmp_path / "django").mkdir()
    (tmp_path / "django" / "__init__.py").write_text("raise SystemExit('shadow django imported')\n")
    status, out, err = with_activation_script(sandbox.ACTIVATE_THIS.read_text(), cwd=tmp_path)
    assert (status, out, err) == (1, b"Usage: tsdb-quota <control group path>\n", b"")


def test_inherited_settings_module_is_replaced(run_program):
    status, out, err = run_program("tsdb-quota", env={"DJANGO_SETTINGS_MODULE": "no.such.settings"})
    assert (status, out, err) == (1, b"Usage: tsdb-quota <control group path>\n", b"")


@pytest.mark.parametrize(
    "script, status, stdout, stderr_end",
    [
        ("raise SystemExit(7)\n", 7, b"", None),  # an exit request keeps its status, nothing printed
        ("raise SystemExit('going')\n", 1, b"", b"going\n"),
        ("print('partial', end='')\nraise SystemExit(3)\n", 3, b"partial", None),  # flushed on the way out
        ("1/0\n", 1, b"", b"ZeroDivisionError: division by zero\n"),
        # What was printed before an unexpected error still reaches the pipe.
        ("print('before the error')\n1/0\n", 1, b"before the error\n", b"ZeroDivisionError: division by zero\n"),
        ("def broken(:\n", 1, b"", b"SyntaxError: invalid syntax\n"),
    ],
)
def test_outcome_of_the_module_body(with_activation_script, script, status, stdout, stderr_end):
    got_status, out, err = with_activation_script(script)
    assert (got_status, out) == (status, stdout)
    if stderr_end is None:
        assert err == b""
    else:
        assert err.endswith(stderr_end)
        if script.startswith("1/0"):
            assert b'File "/var/lib/velmora/environment/bin/activate_this.py", line 1, in <module>' in err


def test_normal_end_when_standard_output_cannot_be_flushed(with_activation_script, tmp_path, settings_overrides):
    with open("/dev/full", "wb") as full:
        status, _, err = with_activation_script(
            sandbox.ACTIVATE_THIS.read_text(), "no-such-group", stdout=full,
            env={"PYTHONUNBUFFERED": None},  # the output stays buffered until finalisation
        )
    assert status == 0, err


@pytest.mark.parametrize("env", [{"PYTHONDEVMODE": "1"}, {"PYTHONMALLOC": "debug"}], ids=["devmode", "debug-malloc"])
@pytest.mark.parametrize("args, status", [(("no-such-group",), 0), ((), 1), (("no-such-group", "x" * 5000), 0)])
def test_runtime_debug_allocator(run_program, env, args, status):
    """The decoded arguments outlive the runtime's switch to its debug allocator."""
    got, out, err = run_program("tsdb-quota", *args, env=env)
    assert got == status, err.decode(errors="replace")[-2000:]
    assert out.startswith(b"No memory file" if args else b"Usage: tsdb-quota")
    assert b"ResourceWarning" not in err  # the development mode's warnings stay quiet


@pytest.mark.parametrize(
    "argument, shown",
    [
        (b"gr\xc3p", "gr\udcc3p"),
        (b"caf\xc3", "caf\udcc3"),  # a sequence cut off by the end of the argument
        (b"caf\xe2\x82", "caf\udce2\udc82"),
        (b"caf\xc3\xa9", "caf\xe9"),
    ],
)
def test_arguments_decode_as_the_runtime_decodes_them(with_activation_script, tmp_path, argument, shown):
    report = tmp_path / "report.json"
    status, _, err = with_activation_script(PROBE, argument, env={"PROBE_REPORT": str(report), "LC_ALL": "C.UTF-8"})
    assert status == 0, err
    assert json.loads(report.read_text())["argv"][1] == shown
    assert shown == argument.decode("utf-8", "surrogateescape")


@pytest.fixture(scope="module")
def big5hkscs_locale(tmp_path_factory):
    """LOCPATH holding zh_HK.BIG5-HKSCS, where some byte pairs stand for two characters."""
    locales = tmp_path_factory.mktemp("locales")
    subprocess.run(["localedef", "-c", "-f", "BIG5-HKSCS", "-i", "zh_HK", str(locales / "zh_HK.BIG5-HKSCS")],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert (locales / "zh_HK.BIG5-HKSCS" / "LC_CTYPE").exists()
    return {"LOCPATH": str(locales), "LC_ALL": "zh_HK.BIG5-HKSCS"}


# \x88\x62 is U+00CA U+0304: the C library gives out the second character
# on a call that reads no byte.
@pytest.mark.parametrize("argument", [b"ab\x88\x62cd", b"ab\x88\x62", b"\x88\x62\x88\x62"])
def test_arguments_decode_where_one_sequence_stands_for_two_characters(
        with_activation_script, tmp_path, big5hkscs_locale, argument):
    report = tmp_path / "report.json"
    status, _, err = with_activation_script(PROBE, argument, env={"PROBE_REPORT": str(report), **big5hkscs_locale})
    assert status == 0, err
    assert json.loads(report.read_text())["argv"][1] == argument.decode("big5hkscs")


NO_LOCALE = {"LANG": None, "LANGUAGE": None, "LC_ALL": None, "LC_CTYPE": None}


@pytest.mark.parametrize("locale_env", [NO_LOCALE, {**NO_LOCALE, "LC_ALL": "C"}, {**NO_LOCALE, "LC_ALL": "POSIX"}],
                         ids=["no-locale", "C", "POSIX"])
def test_text_outside_ascii_in_the_c_locale(with_activation_script, locale_env):
    """Under cron or a bare service manager (no locale set, or C), text outside
    ASCII is written in UTF-8, as the runtime's own command writes it."""
    script = "print('temp\\u00e9rature \\u20ac')\n" + sandbox.ACTIVATE_THIS.read_text()
    status, out, err = with_activation_script(script, env=locale_env)
    assert (status, err) == (1, b"")
    assert out == "température €\nUsage: tsdb-quota <control group path>\n".encode()
