"""InfluxQL durations, bucket alignment and quoting (executables/influx)
driven from the runtime's side through the test-only module _influxtest of
the build (<build>/testmods).

The tables below say what InfluxDB itself makes of each case; the tests
marked nosan hold the real InfluxDB to them (they run nothing of ours, so
the sanitizer round leaves them out), the others hold our helpers to them."""
import pytest
import requests

import sandbox
from fixtures_influxdb import ADMIN

t, in_process, test_under_sanitizers = sandbox.test_module_suite("_influxtest", __file__)


NS = 1
US = 1000 * NS
MS = 1000 * US
S = 1000 * MS
M = 60 * S
H = 60 * M
D = 24 * H
W = 7 * D
LONGEST = 2**63 - 1

# text: its length in nanoseconds, or None where it is no InfluxQL duration
# literal longer than zero.
DURATIONS = {
    "1ns": 1, "1u": US, "1µ": US, "1ms": MS, "1s": S, "1m": M, "1h": H, "1d": D, "1w": W,
    "250ms": 250 * MS, "90s": 90 * S, "007d": 7 * D,
    "1h30m": H + 30 * M, "2w3d": 2 * W + 3 * D, "10s500ms": 10 * S + 500 * MS, "1m1ms": M + MS, "1h1h": 2 * H,
    "0s1ns": 1, "106751d": 106751 * D, "9223372036854775807ns": LONGEST,
    # Too long for the database's 64 bits.
    "106752d": None, "9223372036854775808ns": None, "99999999999999999999s": None,
    # Zero.
    "0s": None, "0ns": None, "0h0m": None,
    # Not a duration literal.
    "": None, "0": None, "1": None, "s": None, "h1": None, "1x": None, "1H": None, "1y": None, "1mo": None,
    "1.5h": None, "1e3s": None, "-1h": None, "+1h": None, " 1h": None, "1h ": None, "1 h": None, "1hh": None,
    "1µs": None, "1us": None, "1μ": None, "1ns2": None, "INF": None,
}

# InfluxDB takes a zero length in GROUP BY time() (one bucket for everything),
# and a sign or blanks around a literal; none of them is a bucket width that
# the backfill could align windows to.
INFLUX_TAKES_MORE = {"0s", "0ns", "0h0m", "-1h", "+1h", " 1h", "1h "}


@in_process
@pytest.mark.parametrize("text", list(DURATIONS))
def test_parse_influx_duration(text):
    assert t.parse_influx_duration(text) == DURATIONS[text]


# (value, step): the start of the GROUP BY time(step) bucket that holds value.
ALIGNMENTS = {
    (0, H): 0, (1, H): 0, (H - 1, H): 0, (H, H): H, (H + 1, H): H,
    (-1, H): -H, (-H, H): -H, (-H - 1, H): -2 * H,
    (1_700_000_123 * S, D): 19675 * D, (-1_700_000_123 * S, D): -19676 * D,
    (7, 3): 6, (-7, 3): -9, (LONGEST, W): LONGEST // W * W, (-LONGEST, W): -(LONGEST // W + 1) * W,
    # Past 64 bits: a far start plus a long window.
    (2**80 + 5, 2**10): 2**80, (-(2**80) - 5, 2**10): -(2**80) - 2**10,
}


@in_process
@pytest.mark.parametrize("value, step", list(ALIGNMENTS))
def test_align_down(value, step):
    assert t.align_down(value, step) == ALIGNMENTS[value, step] == value // step * step


# value: (as a quoted identifier, as a quoted string literal)
QUOTED = {
    "metrics": ('"metrics"', "'metrics'"),
    "net.io-2": ('"net.io-2"', "'net.io-2'"),
    "user": ('"user"', "'user'"),
    'say "hi"': (r'"say \"hi\""', """'say "hi"'"""),
    "it's": (""""it's\"""", r"'it\'s'"),
    "a\\b": (r'"a\\b"', r"'a\\b'"),
    "ends in \\": ('"ends in \\\\"', "'ends in \\\\'"),
    "\\\"": (r'"\\\""', r"""'\\"'"""),
    "two\nlines": (r'"two\nlines"', r"'two\nlines'"),
    "tab\there": ('"tab\there"', "'tab\there'"),
    "€ä 😀": ('"€ä 😀"', "'€ä 😀'"),
}


@in_process
@pytest.mark.parametrize("value", list(QUOTED))
def test_quoting(value):
    identifier, string = QUOTED[value]
    assert t.quoted_identifier(value) == identifier
    assert t.escaped_identifier(value) == identifier[1:-1]
    assert t.quoted_string(value) == string


@in_process
def test_quoting_takes_the_text_form():
    assert (t.quoted_identifier(5), t.quoted_string(None)) == ('"5"', "'None'")


@in_process
def test_downsample_target_and_source():
    measurement = 'cpu "x"'
    assert t.downsample_target("my db", "1h", measurement) == r'"my db"."1h"."cpu \"x\""'
    assert t.downsample_source("my db", measurement) == r'"my db".."cpu \"x\""'


class Counting(dict):
    """A continuous-query entry that counts the reads of its items."""

    reads = 0

    def __getitem__(self, key):
        self.reads += 1
        return super().__getitem__(key)


@in_process
@pytest.mark.parametrize("keys, expected", [
    ([], ""),
    (["usage"], 'mean("usage") AS "usage"'),
    (["user", 'a"b', "€"], r'mean("user") AS "user",mean("a\"b") AS "a\"b",mean("€") AS "€"'),
], ids=["no keys", "one key", "three keys"])
def test_aggregations(keys, expected):
    entry = Counting(aggregation="mean")
    assert t.aggregations(entry, iter(keys)) == expected
    assert entry.reads == len(keys)


# ---------------------------------------------------------------- InfluxDB


@pytest.fixture(scope="module")
def influx(influxdb):
    """The session's InfluxServer emptied, with the administrator ADMIN and a database "probe"."""
    influxdb.reset()
    influxdb.query("CREATE USER {} WITH PASSWORD '{}' WITH ALL PRIVILEGES".format(*ADMIN), auth=None)
    influxdb.query("CREATE DATABASE probe")
    return influxdb


def bucket_starts(influx, measurement, points, interval):
    """Writes a point at each time (nanoseconds) into `measurement`, then
    groups them by time(interval): the start of each bucket, or the error."""
    lines = "".join("{} v=1 {}\n".format(measurement, point) for point in points)
    written = requests.post(influx.url + "/write", params={"db": "probe", "precision": "ns"}, data=lines,
                            auth=ADMIN, timeout=30)
    assert written.status_code == 204, written.text
    statement = "SELECT count(v) FROM {} WHERE time >= {} AND time <= {} GROUP BY time({}) fill(none)".format(
        measurement, min(points), max(points), interval)
    reply = requests.post(influx.url + "/query", data={"q": statement, "db": "probe", "epoch": "ns"},
                          auth=ADMIN, timeout=30)
    body = reply.json()
    error = body.get("error") or body["results"][0].get("error")
    if error:
        return error
    return [row[0] for row in body["results"][0]["series"][0]["values"]]


# The latest time InfluxDB stores.
INFLUX_MAX_TIME = 2**63 - 2


@pytest.mark.nosan
def test_influxdb_reads_the_durations_so(influx):
    differences = []
    for number, (text, length) in enumerate(DURATIONS.items()):
        if length is None:
            starts = bucket_starts(influx, "d{}".format(number), [0], text)
            accepted = isinstance(starts, list)
            if accepted != (text in INFLUX_TAKES_MORE):
                differences.append((text, starts))
            continue
        points = [point for point in (0, length - 1, length) if point <= INFLUX_MAX_TIME]
        starts = bucket_starts(influx, "d{}".format(number), points, text)
        if starts != sorted({point // length * length for point in points}):
            differences.append((text, starts))
    assert not differences


@pytest.mark.nosan
def test_influxdb_aligns_buckets_so(influx):
    differences = []
    for number, ((value, step), start) in enumerate(ALIGNMENTS.items()):
        if abs(value) <= INFLUX_MAX_TIME:
            starts = bucket_starts(influx, "a{}".format(number), [value], "{}ns".format(step))
            if starts != [start]:
                differences.append((value, step, starts))
    assert not differences


@pytest.mark.nosan
def test_influxdb_reads_the_quoted_forms_back(influx):
    """Each value made a user's name and password; the user logs in with them."""
    differences = []
    for value, (identifier, string) in QUOTED.items():
        influx.query("CREATE USER {} WITH PASSWORD {}".format(identifier, string))
        created = value in influx.users()
        # Basic authentication compares UTF-8 bytes.
        reply = influx.request("SHOW DATABASES", auth=(value.encode(), value.encode()))
        influx.query("DROP USER " + identifier)
        if not created or reply.status_code != 200:
            differences.append((value, created, reply.status_code))
    assert not differences
