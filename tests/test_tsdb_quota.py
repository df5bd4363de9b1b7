"""tsdb-quota: control-group limits from the machine's size and the settings.

Exact paths and values run the program in a mount namespace of its own with a
tmpfs at /sys/fs/cgroup, laid out per case; the kernel's own cgroup v1
hierarchy is used where the machine has one.
"""
import json
import os
import subprocess
import uuid
from pathlib import Path

import pytest

import sandbox

MB = 1024 * 1024
MEMORY = "memory/{}/memory.limit_in_bytes"
SWAP = "memory/{}/memory.memsw.limit_in_bytes"
IO = "blkio/{}/blkio.bfq.weight"

# Runs inside `unshare --mount`: a private tmpfs at /sys/fs/cgroup holding the
# given files (a value of None makes a directory at that path), then the
# program, then a JSON report of what the files hold afterwards.
CGROUP_TMPFS_RUNNER = r"""
import json, os, subprocess, sys
layout = json.loads(sys.argv[1])
subprocess.run(["mount", "-t", "tmpfs", "cgroup-standin", "/sys/fs/cgroup"], check=True)
for rel, content in layout.items():
    path = os.path.join(b"/sys/fs/cgroup", os.fsencode(rel))
    if content is None:
        os.makedirs(path, exist_ok=True)
        continue
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(content)
argv = [os.fsencode(a) for a in json.loads(sys.argv[2])]
stdout = sys.argv[3]  # "pipe", "closed" or "full"
with open("/dev/full", "wb") as full:
    proc = subprocess.run(
        argv, stderr=subprocess.PIPE,
        stdout={"pipe": subprocess.PIPE, "full": full, "closed": None}[stdout],
        preexec_fn=(lambda: os.close(1)) if stdout == "closed" else None,
    )
files = {}
for rel in layout:
    path = os.path.join(b"/sys/fs/cgroup", os.fsencode(rel))
    files[rel] = None if os.path.isdir(path) else open(path).read()
print(json.dumps({"status": proc.returncode, "stdout": (proc.stdout or b"").decode("utf-8", "surrogateescape"),
                  "stderr": proc.stderr.decode("utf-8", "surrogateescape"), "files": files}))
"""


def meminfo(path, memory_mb, swap_mb):
    path.write_text(
        "MemTotal:       {} kB\nMemFree:         1024 kB\nSwapTotal:      {} kB\nSwapFree:       0 kB\n".format(
            memory_mb * 1024, swap_mb * 1024
        )
    )
    return str(path)


@pytest.fixture
def machine(tmp_path, settings_overrides):
    """machine(memory_mb, swap_mb, memory=, swap=, io=): machine size and shares for the next run."""

    def configure(memory_mb, swap_mb, memory=0.5, swap=0.5, io=0.5):
        settings_overrides.set(
            MEMINFO_PATH=meminfo(tmp_path / "meminfo", memory_mb, swap_mb),
            MEMORY_LIMIT_PERCENTAGE=memory,
            SWAP_LIMIT_PERCENTAGE=swap,
            IO_WEIGHT_PERCENTAGE=io,
        )

    return configure


@pytest.fixture
def quota_in_tmpfs(program):
    """Run tsdb-quota with these arguments over a tmpfs cgroup tree with `layout`,
    its standard output a pipe, closed or /dev/full (`stdout`)."""
    path = program("tsdb-quota")

    def run(layout, *args, env=None, stdout="pipe"):
        argv = [os.fsdecode(path)] + [os.fsdecode(a) for a in args]
        proc = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "--", sandbox.PYTHON, "-c",
             CGROUP_TMPFS_RUNNER, json.dumps(layout), json.dumps(argv, ensure_ascii=True), stdout],
            env=sandbox.merged_env(env), capture_output=True, timeout=60,
            stdin=subprocess.DEVNULL,
        )
        assert proc.returncode == 0, proc.stderr.decode()
        return json.loads(proc.stdout)

    return run


def all_files(group):
    return {MEMORY.format(group): "", SWAP.format(group): "", IO.format(group): ""}


@pytest.mark.parametrize(
    "memory_mb, swap_mb, shares, memory_limit, swap_limit, io_shares",
    [
        (800, 200, (0.5, 0.5, 0.5), 400, 400, 50),  # swap share below memory: memory wins
        (800, 0, (0.5, 0.5, 0.5), 400, 400, 50),  # no swap at all
        (400, 800, (0.5, 0.5, 0.5), 200, 400, 50),
        (1000, 1000, (0.29, 0.3, 0.29), 290, 300, 28),  # 100 * 0.29 lies just below 29
        (3, 3, (1, 2, 1), 3, 6, 100),  # integer shares
        (1001, 0, (0.333, 0.5, 0), 333, 333, 0),
    ],
)
def test_limits_written(machine, quota_in_tmpfs, memory_mb, swap_mb, shares, memory_limit, swap_limit, io_shares):
    machine(memory_mb, swap_mb, *shares)
    result = quota_in_tmpfs(all_files("influxdb.service"), "influxdb.service")
    assert result["status"] == 0, result["stderr"]
    assert result["stdout"] == (
        "Setting memory limit to {}MB.\nSetting swap limit to {}MB.\nSetting IO shares = {}.\n".format(
            memory_limit, swap_limit, io_shares
        )
    )
    assert result["files"] == {
        MEMORY.format("influxdb.service"): str(memory_limit * MB),
        SWAP.format("influxdb.service"): str(swap_limit * MB),
        IO.format("influxdb.service"): str(io_shares),
    }


@pytest.mark.parametrize(
    "argument, group_dir",
    [
        ("system.slice/influxdb.service", "system.slice/influxdb.service"),
        ("/influxdb.service", "/influxdb.service"),  # used unchanged: a doubled slash
    ],
)
def test_argument_inserted_unchanged(machine, quota_in_tmpfs, argument, group_dir):
    machine(800, 200)
    result = quota_in_tmpfs({"memory/x": None}, argument)
    assert result["status"] == 0
    assert result["stdout"] == (
        "No memory file /sys/fs/cgroup/memory/{0}/memory.limit_in_bytes\n"
        "No swap file /sys/fs/cgroup/memory/{0}/memory.memsw.limit_in_bytes\n"
        "No io file /sys/fs/cgroup/blkio/{0}/blkio.bfq.weight\n".format(group_dir)
    )


def test_missing_memory_file_is_skipped(machine, quota_in_tmpfs):
    machine(400, 200)
    layout = all_files("g")
    del layout[MEMORY.format("g")]
    result = quota_in_tmpfs(layout, "g")
    assert result["status"] == 0
    assert result["stdout"] == (
        "No memory file /sys/fs/cgroup/memory/g/memory.limit_in_bytes\n"
        "Setting swap limit to 200MB.\nSetting IO shares = 50.\n"
    )
    assert result["files"] == {SWAP.format("g"): str(200 * MB), IO.format("g"): "50"}


def test_refused_write_stops_the_run(machine, quota_in_tmpfs):
    machine(800, 200)
    layout = all_files("g")
    layout[MEMORY.format("g")] = None  # a directory: opening it for writing fails
    result = quota_in_tmpfs(layout, "g")
    assert result["status"] == 2
    assert result["stdout"] == (
        "Setting memory limit to 400MB.\n"
        "Unable to write limit {} to file /sys/fs/cgroup/memory/g/memory.limit_in_bytes: "
        "[Errno 21] Is a directory: '/sys/fs/cgroup/memory/g/memory.limit_in_bytes'\n".format(400 * MB)
    )
    assert result["stderr"] == ""
    assert result["files"][SWAP.format("g")] == ""
    assert result["files"][IO.format("g")] == ""


@pytest.mark.parametrize("stdout", ["closed", "full"])
@pytest.mark.parametrize(
    "memory_file, args, status, memory_after, swap_after",
    [
        ("", ("g",), 0, str(400 * MB), str(400 * MB)),
        (None, ("g",), 2, None, ""),  # the memory limit refused: its message cannot be shown either
        ("", (), 1, "", ""),  # usage
    ],
    ids=["done", "refused", "usage"],
)
def test_standard_output_closed_or_full(machine, quota_in_tmpfs, stdout, memory_file, args, status, memory_after,
                                        swap_after):
    """Output that cannot be written changes neither the work nor the status."""
    machine(800, 200)
    layout = all_files("g")
    layout[MEMORY.format("g")] = memory_file
    result = quota_in_tmpfs(layout, *args, stdout=stdout)
    assert (result["status"], result["stdout"]) == (status, ""), result["stderr"]
    assert result["files"][MEMORY.format("g")] == memory_after
    assert result["files"][SWAP.format("g")] == swap_after


def test_only_first_argument_is_used(machine, quota_in_tmpfs):
    machine(800, 200)
    layout = all_files("first")
    result = quota_in_tmpfs(layout, "first", "second", "third")
    assert result["status"] == 0
    assert result["files"][MEMORY.format("first")] == str(400 * MB)


def test_undecodable_argument_bytes_reach_the_path(machine, quota_in_tmpfs):
    """Bytes that do not decode pass through sys.argv as surrogate escapes."""
    machine(800, 200)
    group = b"grp\xff\xfe".decode("utf-8", "surrogateescape")
    result = quota_in_tmpfs(all_files(group), os.fsencode(group), env={"LC_ALL": "C.UTF-8"})
    assert result["status"] == 0, result["stderr"]
    assert result["files"][MEMORY.format(group)] == str(400 * MB)


def test_usage_without_argument(run_program, machine):
    machine(800, 200)
    status, out, err = run_program("tsdb-quota")
    assert (status, out, err) == (1, b"Usage: tsdb-quota <control group path>\n", b"")


@pytest.mark.parametrize(
    "setting, value, error, printed",
    [
        ("MEMORY_LIMIT_PERCENTAGE", None, "AttributeError: 'Settings' object has no attribute 'MEMORY_LIMIT_PERCENTAGE'", ""),
        # The lines printed before the error still reach the pipe.
        ("SWAP_LIMIT_PERCENTAGE", "half", "TypeError: must be real number, not str", "Setting memory limit to 400MB.\n"),
        ("IO_WEIGHT_PERCENTAGE", "half", "TypeError: must be real number, not str",
         "Setting memory limit to 400MB.\nSetting swap limit to 400MB.\n"),
    ],
)
def test_bad_setting_is_an_unexpected_error(machine, quota_in_tmpfs, settings_overrides, setting, value, error, printed):
    machine(800, 200)
    if value is None:
        settings_overrides.delete(setting)
    else:
        settings_overrides[setting] = value
    result = quota_in_tmpfs(all_files("g"), "g")
    assert result["status"] == 1
    assert result["stdout"] == printed
    assert result["stderr"].startswith("Traceback (most recent call last):\n")
    assert result["stderr"].splitlines()[-1].startswith(error)


def test_machine_size_is_taken_before_the_setting(machine, quota_in_tmpfs, settings_overrides, tmp_path):
    """math.floor(get_memory() * settings.MEMORY_LIMIT_PERCENTAGE): with both
    failing, the error is get_memory's."""
    machine(800, 200)
    settings_overrides.set(MEMINFO_PATH=str(tmp_path / "no-meminfo"))
    settings_overrides.delete("MEMORY_LIMIT_PERCENTAGE")
    result = quota_in_tmpfs(all_files("g"), "g")
    assert result["status"] == 1
    assert result["stderr"].splitlines()[-1].startswith("FileNotFoundError:")


# --- the kernel's own cgroup v1 hierarchy -----------------------------------

CGROUP_ROOT = Path("/sys/fs/cgroup")


def cgroup_v1_memory_available():
    memory = CGROUP_ROOT / "memory"
    return (memory / "memory.limit_in_bytes").exists() and (memory / "memory.memsw.limit_in_bytes").exists()


@pytest.fixture
def kernel_group():
    """The name of a new group in the kernel's memory and blkio hierarchies, removed after the test."""
    if not cgroup_v1_memory_available():
        pytest.skip("no cgroup v1 memory controller with memsw under /sys/fs/cgroup on this machine")
    name = "velmora-test-{}".format(uuid.uuid4().hex[:12])
    made = []
    for controller in ("memory", "blkio"):
        if (CGROUP_ROOT / controller).is_dir():
            path = CGROUP_ROOT / controller / name
            path.mkdir()
            made.append(path)
    yield name
    for path in made:
        path.rmdir()


def kernel_value(group, template):
    return int((CGROUP_ROOT / template.format(group)).read_text())


def test_kernel_cgroup_takes_the_limits_on_repeated_runs(run_program, machine, kernel_group):
    """What an operator does: run it, then again after the settings grew or shrank."""
    bfq = (CGROUP_ROOT / IO.format(kernel_group)).exists()
    for memory_share, swap_share in [(0.1, 0.2), (0.3, 0.6), (0.05, 0.1), (0.4, 0.4)]:
        machine(1000, 500, memory=memory_share, swap=swap_share)
        status, out, err = run_program("tsdb-quota", kernel_group)
        memory_limit = int(1000 * memory_share)
        swap_limit = max(memory_limit, int(500 * swap_share))
        assert status == 0, out + err
        lines = out.decode().splitlines()
        assert lines[:2] == [
            "Setting memory limit to {}MB.".format(memory_limit),
            "Setting swap limit to {}MB.".format(swap_limit),
        ]
        assert kernel_value(kernel_group, MEMORY) == memory_limit * MB
        assert kernel_value(kernel_group, SWAP) == swap_limit * MB
        if bfq:
            assert kernel_value(kernel_group, IO) == int(100 * 0.5)
        else:
            assert lines[2] == "No io file /sys/fs/cgroup/blkio/{}/blkio.bfq.weight".format(kernel_group)


def test_kernel_refusal_that_a_raised_swap_limit_cannot_cure(program, machine, kernel_group):
    """The memory limit grows above the group's memory-plus-swap limit, which
    cannot be raised first (its file is read-only here): the refusal of the
    memory limit is what is reported, and nothing changes."""
    memory_path, swap_path = (CGROUP_ROOT / template.format(kernel_group) for template in (MEMORY, SWAP))
    memory_path.write_text(str(100 * MB))
    swap_path.write_text(str(100 * MB))
    machine(1000, 500, memory=0.3, swap=0.6)
    proc = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
         'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && exec "$0" "$2"',
         str(program("tsdb-quota")), str(swap_path), kernel_group],
        env=sandbox.merged_env(), capture_output=True, timeout=60, stdin=subprocess.DEVNULL,
    )
    assert (proc.returncode, proc.stderr) == (2, b"")
    assert proc.stdout.decode() == (
        "Setting memory limit to 300MB.\n"
        "Unable to write limit {} to file {}: [Errno 22] Invalid argument\n".format(300 * MB, memory_path)
    )
    assert kernel_value(kernel_group, MEMORY) == kernel_value(kernel_group, SWAP) == 100 * MB


def test_kernel_refusal_below_the_swap_limit_is_not_retried(run_program, machine, kernel_group):
    """A memory limit the kernel refuses for another reason (here a negative
    one) while the memory-plus-swap limit is above it: the refusal ends the
    run, and the memory-plus-swap limit stays what it was."""
    (CGROUP_ROOT / MEMORY.format(kernel_group)).write_text(str(100 * MB))
    (CGROUP_ROOT / SWAP.format(kernel_group)).write_text(str(1000 * MB))
    machine(1000, 500, memory=-0.1, swap=0.5)
    status, out, err = run_program("tsdb-quota", kernel_group)
    assert (status, err) == (2, b"")
    assert out.decode() == (
        "Setting memory limit to -100MB.\n"
        "Unable to write limit {} to file {}: [Errno 22] Invalid argument\n".format(
            -100 * MB, CGROUP_ROOT / MEMORY.format(kernel_group))
    )
    assert (kernel_value(kernel_group, MEMORY), kernel_value(kernel_group, SWAP)) == (100 * MB, 1000 * MB)
