"""The metrics-database stack: InfluxDB behind the nginx HTTPS front end, with
the systemctl stand-in that reloads it, reset for one test.

Everything listens on loopback inside the sandbox's own network namespace and
dies with it.  The peers have files of their own: fixtures_influxdb.py,
fixtures_nginx.py (and its TLS files), fixtures_systemctl.py.
"""
import pytest

from fixtures_nginx import DEFAULT_PROXY_LINE


class InfluxStack:
    """The four peers of one test: .influxdb, .nginx, .systemctl, .tls."""

    def __init__(self, tls, influxdb, nginx, systemctl):
        self.tls, self.influxdb, self.nginx, self.systemctl = tls, influxdb, nginx, systemctl

    def reset(self):
        """The stand-in succeeding with no calls recorded, nginx running and
        serving the default include file, InfluxDB empty (a restart on wiped
        directories, about a second)."""
        reloaded = bool(self.systemctl.calls())
        self.systemctl.clear()
        self.nginx.serve(DEFAULT_PROXY_LINE, reload=reloaded)
        self.influxdb.reset()


@pytest.fixture
def influx_stack(influx_tls, influxdb, nginx_front, systemctl_stub):
    """The InfluxStack reset for this test; a test that changes the include file,
    stops nginx or makes the stand-in fail needs no clean-up."""
    stack = InfluxStack(influx_tls, influxdb, nginx_front, systemctl_stub)
    stack.reset()
    return stack
