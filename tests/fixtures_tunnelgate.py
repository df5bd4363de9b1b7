"""tunnelgate: the running service on its fixed socket, and a client that
speaks the socket protocol (exchange, exchange_async)."""
import asyncio
import os
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

import sandbox

SOCKET_PATH = "/run/velmora/mgmtvpn-event.sock"


def exchange(payload, shutdown=False, timeout=60.0, path=SOCKET_PATH):
    """One connection: send `payload` (bytes) in one piece, read the whole reply.

    With `shutdown` the client ends its side of the stream after sending."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(timeout)
        sock.connect(path)
        if payload:
            sock.sendall(payload)
        if shutdown:
            sock.shutdown(socket.SHUT_WR)
        chunks = []
        while True:
            try:
                chunk = sock.recv(65536)
            except ConnectionResetError:
                # The service closed with request bytes it never read: the
                # kernel then reports a reset after the reply.
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)


async def connect_unix(path=SOCKET_PATH):
    """A connected socket. While the listen queue is full the kernel refuses a
    non-blocking connect (EAGAIN); wait for room as a blocking connect does."""
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.setblocking(False)
        try:
            sock.connect(path)
            return sock
        except BlockingIOError:
            sock.close()
            await asyncio.sleep(0.001)
        except BaseException:
            sock.close()
            raise


async def exchange_async(payload, timeout=60.0, path=SOCKET_PATH):
    """exchange() on the running event loop: send, read to the end; the reply bytes."""
    reader, writer = await asyncio.open_unix_connection(sock=await connect_unix(path))
    try:
        if payload:
            writer.write(payload)
        else:
            # Nothing to send: end the stream, as a client that closes at once.
            writer.write_eof()
        try:
            return await asyncio.wait_for(reader.read(), timeout)
        except ConnectionResetError:
            return b""
    finally:
        writer.close()


class Service:
    """A running tunnelgate process; its standard output and error go to files."""

    def __init__(self, proc, stdout_path, stderr_path):
        self.proc = proc
        self.stdout_path = stdout_path
        self.stderr_path = stderr_path

    def stdout(self):
        return self.stdout_path.read_bytes()

    def stderr(self):
        return self.stderr_path.read_bytes()

    def log_lines(self):
        return self.stdout().decode(errors="replace").splitlines()

    def wait_for_log(self, line, timeout=10.0):
        return sandbox.wait_for(lambda: line in self.log_lines(), timeout=timeout)

    def request(self, payload, **kwargs):
        return exchange(payload, **kwargs)

    def interrupt(self, timeout=60):
        """SIGINT; the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(timeout=timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def start_tunnelgate(program, directory, args=(), env=None, notify=None, umask=None, wrapper=(), ready_timeout=30.0):
    """Start the service and wait until it accepts on its socket.

    `wrapper` is a command prefix that ends by exec'ing the program."""
    directory = Path(directory)
    stdout_path = directory / "tunnelgate.stdout"
    stderr_path = directory / "tunnelgate.stderr"
    if os.path.lexists(SOCKET_PATH):
        os.unlink(SOCKET_PATH)

    def preexec():
        if umask is not None:
            os.umask(umask)

    with open(stdout_path, "wb") as out, open(stderr_path, "wb") as err:
        proc = subprocess.Popen(
            [*wrapper, str(program("tunnelgate")), *args],
            stdin=subprocess.DEVNULL,
            stdout=out,
            stderr=err,
            env=sandbox.merged_env(env),
            preexec_fn=preexec,
        )
    service = Service(proc, stdout_path, stderr_path)
    if notify is not None:
        # Sent once the socket listens with its final mode.
        deadline = time.monotonic() + ready_timeout
        datagram = None
        while datagram is None and proc.poll() is None and time.monotonic() < deadline:
            datagram = notify.receive(timeout=0.2)
        assert datagram == b"READY=1", (datagram, proc.poll(), service.stderr().decode())
        return service
    # Without a notification socket: wait until the socket file is there. A
    # probe connection would itself be answered (and its closed end reported).
    if not sandbox.wait_for(lambda: proc.poll() is not None or os.path.exists(SOCKET_PATH), timeout=ready_timeout):
        raise AssertionError("tunnelgate did not create its socket")
    if proc.poll() is not None:
        raise AssertionError("tunnelgate ended with {}:\n{}".format(proc.returncode, service.stderr().decode()))
    return service


@pytest.fixture
def tunnelgate(program, postgres, tmp_path, notify_socket):
    """tunnelgate(args=(), env=None, umask=None, wrapper=()) -> a started Service, killed after the test."""
    started = []

    def start(args=(), env=None, umask=None, wrapper=()):
        service = start_tunnelgate(program, tmp_path, args=args, env=env, notify=notify_socket, umask=umask,
                                   wrapper=wrapper)
        started.append(service)
        return service

    yield start
    for service in started:
        service.kill()


@pytest.fixture(scope="class")
def shared_tunnelgate(program, postgres, tmp_path_factory):
    """One service for the tests of a class (the socket path is fixed: no other
    service may run meanwhile)."""
    directory = tmp_path_factory.mktemp("tunnelgate")
    notify_dir = sandbox.short_tempdir("notify-")
    notify = sandbox.NotifySocket(notify_dir / "notify")
    service = start_tunnelgate(program, directory, env={"NOTIFY_SOCKET": notify.path}, notify=notify)
    yield service
    service.kill()
    notify.close()
