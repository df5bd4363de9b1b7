"""Benchmark: tunnelgate against its pure-Python asyncio twin (tunnelgate_twin.py).

Events per second and p50/p99 latency at 1, 50 and 200 concurrent clients,
both services in turn against the same PostgreSQL, several rounds, medians and
ratios. Not a test: run it inside the sandbox with the test fixtures,

    VELMORA_BUILD=build tests/run --noconftest -p conftest -s ../bench/bench_tunnelgate.py

Clients run in separate processes (so they do not share the service's core
budget with the measuring process) and send alternating connect and
disconnect events for nodes of their own, on the service's UNIX socket only.
TUNNELGATE_BENCH_ROUNDS (default 3) sets the number of rounds.
"""
import asyncio
import json
import multiprocessing
import os
import re
import statistics
import subprocess
import time
from pathlib import Path

import sandbox
from fixtures_tunnelgate import SOCKET_PATH, exchange_async, start_tunnelgate

TWIN = Path(__file__).resolve().parent / "tunnelgate_twin.py"
LEVELS = [(1, 2_000), (50, 10_000), (200, 10_000)]  # (concurrent clients, requests)
ROUNDS = int(os.environ.get("TUNNELGATE_BENCH_ROUNDS", "3"))


def payloads(node_ids, count, offset):
    """Alternating connect/disconnect for one client's nodes."""
    events = []
    for serial in range(count):
        node = node_ids[(serial // 2) % len(node_ids)]
        if serial % 2 == 0:
            addr = "100.64.{}.{}".format((offset + serial) >> 8 & 255, (offset + serial) & 255)
            events.append(json.dumps({"event": "connect", "id": node, "client_addr": addr}).encode())
        else:
            events.append(json.dumps({"event": "disconnect", "id": node}).encode())
    return events


def client_process(work, barrier, results):
    """Runs its clients' requests concurrently once every process is ready."""

    async def client(requests, latencies, failures):
        for payload in requests:
            started = time.perf_counter()
            reply = await exchange_async(payload)
            latencies.append(time.perf_counter() - started)
            if not reply or reply.startswith(b'{"error"'):
                failures.append(reply)

    async def run():
        latencies, failures = [], []
        await asyncio.gather(*(client(requests, latencies, failures) for requests in work))
        return latencies, failures

    barrier.wait()
    try:
        latencies, failures = asyncio.run(run())
    except Exception as e:  # noqa: BLE001 -- handed to the parent, which fails
        results.put(([], [repr(e)], time.perf_counter()))
        return
    results.put((latencies, failures, time.perf_counter()))


def measure(node_ids, clients, requests):
    """(events per second, p50 ms, p99 ms) for `requests` spread over `clients`."""
    context = multiprocessing.get_context("fork")
    processes = min(clients, 5)
    per_client = requests // clients
    mine = [node_ids[k::clients] for k in range(clients)]
    work = [[payloads(mine[k], per_client, k * per_client) for k in range(p, clients, processes)]
            for p in range(processes)]
    barrier = context.Barrier(processes + 1)
    results = context.Queue()
    children = [context.Process(target=client_process, args=(work[p], barrier, results)) for p in range(processes)]
    for child in children:
        child.start()
    barrier.wait()
    started = time.perf_counter()
    collected = [results.get(timeout=600) for _ in children]
    for child in children:
        child.join()
    latencies = sorted(latency for part, _, _ in collected for latency in part)
    failures = [failure for _, part, _ in collected for failure in part]
    assert failures == [], failures[:5]
    elapsed = max(end for _, _, end in collected) - started
    p50 = latencies[len(latencies) // 2] * 1000
    p99 = latencies[int(len(latencies) * 0.99)] * 1000
    return len(latencies) / elapsed, p50, p99


def start_twin(directory, notify):
    stdout = open(directory / "twin.stdout", "wb")
    proc = subprocess.Popen(
        [sandbox.PYTHON, "-P", str(TWIN)], stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.STDOUT,
        env=sandbox.merged_env({"NOTIFY_SOCKET": notify.path}),
    )
    stdout.close()
    assert notify.receive(timeout=60) == b"READY=1"
    return proc


def test_tunnelgate_against_asyncio_twin(program, postgres, nodes, notify_socket, tmp_path):
    node_ids = nodes.add_many(1000)
    runs = {"tunnelgate": {}, "twin": {}}
    for round_number in range(ROUNDS):
        order = ["twin", "tunnelgate"] if round_number % 2 == 0 else ["tunnelgate", "twin"]
        for side in order:
            if os.path.lexists(SOCKET_PATH):
                os.unlink(SOCKET_PATH)
            if side == "twin":
                proc = start_twin(tmp_path, notify_socket)
            else:
                service = start_tunnelgate(program, tmp_path, env={"NOTIFY_SOCKET": notify_socket.path},
                                           notify=notify_socket)
                proc = service.proc
            try:
                measure(node_ids, 50, 1_000)  # warm-up: pool filled, code paths hot
                for clients, requests in LEVELS:
                    runs[side].setdefault(clients, []).append(measure(node_ids, clients, requests))
            finally:
                proc.terminate()
                proc.wait()

    print("\ntunnelgate vs asyncio twin, medians of {} rounds".format(ROUNDS))
    print("{:>8} {:>12} {:>14} {:>14} {:>10} {:>10}".format(
        "clients", "side", "events/s", "p50 ms", "p99 ms", ""))
    for clients, _ in LEVELS:
        medians = {}
        for side in ("twin", "tunnelgate"):
            samples = runs[side][clients]
            medians[side] = [statistics.median(sample[i] for sample in samples) for i in range(3)]
            eps, p50, p99 = medians[side]
            print("{:>8} {:>12} {:>14.0f} {:>14.2f} {:>10.2f}".format(clients, side, eps, p50, p99))
        ratio = medians["tunnelgate"][0] / medians["twin"][0]
        p99_ratio = medians["tunnelgate"][2] / medians["twin"][2]
        print("{:>8} {:>12} {:>14} events/s x{:.2f}, p99 x{:.2f}".format(clients, "ratio", "", ratio, p99_ratio))


def test_where_the_twin_spends_its_time(postgres, nodes, notify_socket, tmp_path):
    """The twin under cProfile at 50 clients: own time per library, largest first.

    The service calls the same library code (streams, pool, driver, logging,
    ipaddress, json) from C++; only the handler functions' own share differs."""
    import pstats
    from collections import Counter
    import signal

    node_ids = nodes.add_many(1000)
    profile = tmp_path / "twin.prof"
    proc = subprocess.Popen(
        [sandbox.PYTHON, "-P", "-m", "cProfile", "-o", str(profile), str(TWIN)], stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, env=sandbox.merged_env({"NOTIFY_SOCKET": notify_socket.path}),
    )
    assert notify_socket.receive(timeout=60) == b"READY=1"
    measure(node_ids, 50, 1_000)
    measure(node_ids, 50, 10_000)
    proc.send_signal(signal.SIGINT)
    proc.wait()
    shares = Counter()
    for (path, _, name), (_, _, own, _, _) in pstats.Stats(str(profile)).stats.items():
        if path == str(TWIN):
            shares["the handlers (" + name + ")" if name.startswith("handle_") else "twin, other"] += own
        elif path == "~":
            # "<method 'poll' of 'select.epoll' objects>", "<function socket.close at 0x...>"
            shares["built-in " + re.sub(r"^<(?:built-in )?(?:method|function) '?([\w.]+)'?.*$", r"\1", name)] += own
        else:
            part = path.split("dist-packages/")[-1].split("python3.11/")[-1]
            shares[part.split("/")[0] if "/" in part else part] += own
    total = sum(shares.values())
    print("\ntwin at 50 clients, own time by library (cProfile):")
    for name, own in shares.most_common(20):
        print("{:7.2f}%  {}".format(100 * own / total, name))
