"""Settings of the stand-in web application (test and demo use only).

Overrides without editing this file: when VELMORA_SETTINGS_OVERRIDES names a
JSON file, the members of its object replace the settings of the same name;
its member "__delete__" lists settings to remove entirely.  OPENVPN_NETWORK and
OPENVPN_IPV6_NETWORK given as texts become network values.
"""
import ipaddress
import json
import os
import secrets

# A deployment sets its own key; a demo or test process gets a fresh random one.
SECRET_KEY = os.environ.get("VELMORA_SECRET_KEY") or secrets.token_urlsafe(50)

DEBUG = False
ALLOWED_HOSTS = ["localhost", "127.0.0.1", "[::1]", "testserver"]

INSTALLED_APPS = [
    "django.contrib.contenttypes",
    "django.contrib.auth",
    "rest_framework",
    "velnode",
    "velsettings",
    "velapi",
]
MIDDLEWARE = []
ROOT_URLCONF = "velmora.urls"
WSGI_APPLICATION = "velmora.wsgi.application"

DATABASES = {
    "default": {
        "ENGINE": "django.db.backends.postgresql",
        "NAME": "velmora",
        "USER": "velmora",
        # A socket directory; the database trusts local connections.
        "HOST": os.environ.get("PGHOST", ""),
    }
}
DEFAULT_AUTO_FIELD = "django.db.models.AutoField"

# The companion programs take django.utils.timezone.now() as a naive local
# date-time in this zone, as the web application runs it.
TIME_ZONE = "UTC"
USE_TZ = False
USE_I18N = False

# Metrics database.  Each continuous query writes into the retention policy
# named like its interval and reads the database's default policy.
INFLUX_DATABASES = [
    {
        "name": "telemetry",
        "retention_policies": [
            {"name": "raw", "duration": "7d", "replication": 1, "default": True},
            {"name": "1h", "duration": "90d"},
            {"name": "1d", "duration": "INF"},
        ],
        "continuous_queries": [
            {
                "name": "mean",
                "aggregation": "mean",
                "measurements": [
                    ("cpu", ["user", "system", "idle"]),
                    ("memory", ["used", "free"]),
                ],
                "intervals": [
                    ("1h", "30m", "2h"),
                    ("1d", "12h", "2d"),
                ],
            },
        ],
    },
]
INFLUX_ADMIN_USERNAME = "admin"
INFLUX_ADMIN_PASSWORD = os.environ.get("VELMORA_INFLUX_ADMIN_PASSWORD", "demo-admin-password")
INFLUX_GRAPH_USERNAME = "graph"
INFLUX_GRAPH_PASSWORD = os.environ.get("VELMORA_INFLUX_GRAPH_PASSWORD", "demo-graph-password")
INFLUX_SERVER = "127.0.0.1"
INFLUX_HTTP_PORT = 8086

# Management VPN.
OPENVPN_NETWORK = ipaddress.IPv4Network("10.8.0.0/24")
OPENVPN_IPV6_NETWORK = ipaddress.IPv6Network("fd00:8::/64")

# Shares of the machine that the metrics database service may use.
MEMORY_LIMIT_PERCENTAGE = 0.5
SWAP_LIMIT_PERCENTAGE = 0.5
IO_WEIGHT_PERCENTAGE = 0.5

# Where velmora.utils reads the machine's memory sizes.
MEMINFO_PATH = "/proc/meminfo"

_NETWORK_SETTINGS = {
    "OPENVPN_NETWORK": ipaddress.IPv4Network,
    "OPENVPN_IPV6_NETWORK": ipaddress.IPv6Network,
}


def _apply_overrides(namespace):
    path = os.environ.get("VELMORA_SETTINGS_OVERRIDES")
    if not path:
        return
    with open(path, encoding="utf-8") as overrides_file:
        overrides = json.load(overrides_file)
    deleted = overrides.pop("__delete__", [])
    for name, value in overrides.items():
        if name in _NETWORK_SETTINGS and isinstance(value, str):
            value = _NETWORK_SETTINGS[name](value)
        namespace[name] = value
    for name in deleted:
        namespace.pop(name, None)


_apply_overrides(globals())
