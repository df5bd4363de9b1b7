"""tsdbcatchup: command line, time probes and the backfill walk.

The backfill is checked against InfluxDB itself: provisioned by tsdbsetup,
filled with raw points through /write, backfilled through nginx, and every
downsampled bucket compared with the same aggregation computed directly over
the raw data.  Replies InfluxDB cannot be made to give come from the crafted
responder behind the same nginx.
"""
import calendar
import datetime
import os
import re
import signal
import subprocess
import time

import pytest
import requests

import sandbox
from fixtures_influxdb import ADMIN
from fixtures_nginx import DEFAULT_PROXY_LINE, proxy_line
from fixtures_responder import Responder

NS = 10 ** 9
MINUTE, HOUR, DAY, WEEK = 60, 3600, 86400, 7 * 86400
BLANKS = " " * 28
WINDOW_STATEMENT = (
    "SELECT {aggregations}\n"
    + BLANKS + 'INTO "{db}"."{interval}"."{measurement}"\n'
    + BLANKS + 'FROM "{db}".."{measurement}"\n'
    + BLANKS + "WHERE time > {start} AND time < {end}\n"
    + BLANKS + "GROUP BY time({interval}), *\n"
    + BLANKS
)
WHERE = re.compile(r"WHERE time > (-?\d+) AND time < (-?\d+)\n")
INVALID_DURATION = (
    "Invalid duration format. Please use (m)inutes, (h)ours, (d)ays, or (w)eeks. e.g. 5w for 5 weeks\n"
)
INVALID_INTERVAL = (
    "Invalid interval format. Please use (m)inutes, (h)ours, (d)ays, or (w)eeks. e.g. 5w for 5 weeks\n"
)
DURATION_REFUSED = "tsdbcatchup: error: argument -d/--default-backfill-duration: " + INVALID_DURATION[:-1] + ": {!r}\n"
INTERVAL_REFUSED = "tsdbcatchup: error: argument -i/--default-backfill-interval: " + INVALID_INTERVAL[:-1] + ": {!r}\n"
OK_REPLY = {"results": [{"statement_id": 0}]}
ZONES = [("UTC", True), ("Etc/GMT+5", False), ("America/Denver", True)]


def align(ns, bucket):
    return ns - ns % bucket


def time_text(seconds, fraction=""):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds)) + fraction + "Z"


def windows(statements):
    """[(inclusive lower bound, exclusive upper bound)] of the window statements, in sending order."""
    found = []
    for statement in statements:
        match = WHERE.search(statement)
        if match:
            found.append((int(match[1]) + 1, int(match[2])))
    return found


def check_walk(walk, before, after, oldest, bucket, length):
    """The windows cover [oldest, now) newest first, each bucket in exactly one.

    before/after: epoch seconds around the run; oldest: the aligned start, or
    a (low, high) range of it; bucket and length in nanoseconds."""
    assert walk, "no window was sent"
    assert before * NS <= walk[0][1] <= after * NS
    for (lower, _), (_, upper) in zip(walk, walk[1:]):
        assert upper == lower
    assert all(lower % bucket == 0 and lower < upper for lower, upper in walk)
    assert walk[0][0] == max(align(walk[0][1] - length, bucket), walk[-1][0])
    assert all(upper - lower == length for lower, upper in walk[1:-1])
    low, high = oldest if isinstance(oldest, tuple) else (oldest, oldest)
    assert low <= walk[-1][0] <= high


def run_catchup(run_program, *args, **kwargs):
    before = int(time.time())
    status, out, err = run_program("tsdbcatchup", *args, **kwargs)
    return status, out.decode(), err.decode(), before, int(time.time()) + 1


# ---------------------------------------------------------------------------
# Against InfluxDB: the backfilled buckets are InfluxDB's own aggregation.

RAW_STEP = 600
DATABASES = [
    {
        "name": "telemetry",
        "retention_policies": [
            {"name": "raw", "duration": "INF", "default": True},
            {"name": "1h", "duration": "INF"},
            {"name": "1d", "duration": "INF"},
        ],
        "continuous_queries": [
            {
                "name": "mean",
                "aggregation": "mean",
                "measurements": [["cpu", ["user", "system"]], ["memory", ["used"]]],
                "intervals": [["1h", "30m", "2h"], ["1d", "12h", "2d"]],
            },
            {
                "name": "peak",
                "aggregation": "max",
                "measurements": [["disk", ["io"]]],
                "intervals": [["1h", "30m", "2h"]],
            },
        ],
    }
]
# (measurement, continuous query name, aggregation, keys, interval) in walk order.
COMBINATIONS = [
    ("cpu", "mean", "mean", ["user", "system"], "1h"),
    ("cpu", "mean", "mean", ["user", "system"], "1d"),
    ("memory", "mean", "mean", ["used"], "1h"),
    ("memory", "mean", "mean", ["used"], "1d"),
    ("disk", "peak", "max", ["io"], "1h"),
]
BUCKETS = {"1h": HOUR * NS, "1d": DAY * NS}
PROGRESS = "".join("    Backfilling telemetry_{}_{}_{}\n".format(m, n, i) for m, n, _, _, i in COMBINATIONS)


def raw_points(first, last):
    """Line protocol on a 10-minute grid from `first` to `last` (epoch seconds),
    plus points one nanosecond either side of every sixth hour."""
    lines = []
    for t in range(first, last + 1, RAW_STEP):
        i = t // RAW_STEP
        for host in ("a", "b"):
            lines.append("cpu,host={} user={},system={} {}".format(host, i % 97, (i * 7) % 13, t * NS))
            lines.append("memory,host={} used={} {}".format(host, (i * 3) % 101, t * NS))
        lines.append("disk,dev=sda io={} {}".format((i * 11) % 89, t * NS))
        if t % (6 * HOUR) == 0 and t > first:
            for edge, value in ((t * NS - 1, 500), (t * NS + 1, 700)):
                lines.append("cpu,host=a user={},system=0 {}".format(value, edge))
                lines.append("disk,dev=sda io={} {}".format(value, edge))
    return lines


def write_points(influxdb, lines):
    reply = requests.post(
        influxdb.url + "/write", params={"db": "telemetry", "precision": "ns"},
        data="\n".join(lines).encode(), auth=ADMIN, timeout=60,
    )
    assert reply.status_code == 204, reply.text


def series_rows(influxdb, statement, keys):
    """{(tags, time): values} of a statement's result."""
    found = {}
    for series in influxdb.query(statement, db="telemetry").get("series", []):
        tags = tuple(sorted((series.get("tags") or {}).items()))
        columns = series["columns"]
        for row in series.get("values", []):
            named = dict(zip(columns, row))
            found[(tags, named["time"])] = tuple(named[key] for key in keys)
    return found


def direct_aggregation(influxdb, measurement, aggregation, keys, interval, since):
    select = ",".join('{}("{}") AS "{}"'.format(aggregation, key, key) for key in keys)
    return series_rows(influxdb, 'SELECT {} FROM "telemetry".."{}" WHERE time >= {} GROUP BY time({}), * '
                       "fill(none)".format(select, measurement, since, interval), keys)


def backfilled(influxdb, measurement, keys, interval):
    fields = ",".join('"{}"'.format(key) for key in keys)
    return series_rows(influxdb, 'SELECT {} FROM "telemetry"."{}"."{}" GROUP BY *'.format(
        fields, interval, measurement), keys)


def newest_bucket(influxdb, measurement, interval):
    rows = influxdb.rows('SELECT * FROM "telemetry"."{}"."{}" ORDER BY desc LIMIT 1'.format(interval, measurement),
                         db="telemetry")
    (row,) = rows[measurement]
    return calendar.timegm(time.strptime(row["time"], "%Y-%m-%dT%H:%M:%SZ")) * NS


def per_combination(statements):
    """The statements of each combination, split at its target probe or first window."""
    groups, current = [], None
    for statement in statements:
        if statement.startswith('SELECT * FROM "telemetry"."') or current is None:
            current = []
            groups.append(current)
        current.append(statement)
    return groups


def check_statements(statements, before, after, oldest_of, probes_of):
    groups = per_combination(statements)
    assert len(groups) == len(COMBINATIONS)
    for group, (measurement, _, aggregation, keys, interval) in zip(groups, COMBINATIONS):
        target = '"telemetry"."{}"."{}"'.format(interval, measurement)
        source = '"telemetry".."{}"'.format(measurement)
        probes = ["SELECT * FROM {} order by desc limit 1".format(target),
                  "SELECT * FROM {} order by asc limit 1".format(source)][:probes_of]
        assert group[:probes_of] == probes
        walk = windows(group[probes_of:])
        assert len(walk) == len(group) - probes_of
        aggregations = ",".join('{}("{}") AS "{}"'.format(aggregation, key, key) for key in keys)
        assert group[probes_of:] == [
            WINDOW_STATEMENT.format(aggregations=aggregations, db="telemetry", interval=interval,
                                    measurement=measurement, start=lower - 1, end=upper)
            for lower, upper in walk
        ]
        check_walk(walk, before, after, oldest_of(measurement, interval), BUCKETS[interval], WEEK * NS)


def check_buckets(influxdb, since):
    for measurement, _, aggregation, keys, interval in COMBINATIONS:
        expected = direct_aggregation(influxdb, measurement, aggregation, keys, interval, since)
        got = backfilled(influxdb, measurement, keys, interval)
        assert len(expected) > 20
        assert got == expected, (measurement, interval)


@pytest.mark.parametrize("zone, use_tz", ZONES)
def test_backfill_equals_influxdb_aggregation_first_and_resumed(
    run_program, influx_stack, recording_influx, settings_overrides, zone, use_tz
):
    influxdb = influx_stack.influxdb
    settings_overrides.set(INFLUX_DATABASES=DATABASES, TIME_ZONE=zone, USE_TZ=use_tz,
                           INFLUX_HTTP_PORT=recording_influx.port)
    status, out, err = run_program("tsdbsetup")
    assert status == 0, (out, err)
    # Only the backfill writes the targets here.
    for names in influxdb.continuous_queries().values():
        for name in names:
            influxdb.query('DROP CONTINUOUS QUERY "{}" ON "telemetry"'.format(name))

    now = int(time.time())
    first = (now // DAY - 16) * DAY  # the oldest raw point sits on a day boundary
    last = align(now - 3 * HOUR, RAW_STEP)
    write_points(influxdb, raw_points(first, last))
    recording_influx.clear()

    status, out, err, before, after = run_catchup(run_program)
    assert (status, out, err) == (0, PROGRESS, "")
    check_statements(recording_influx.statements(), before, after, lambda m, i: first * NS, probes_of=2)
    check_buckets(influxdb, first * NS)

    # More raw points arrive, one of them in the newest bucket already written.
    newest = {(m, i): newest_bucket(influxdb, m, i) for m, _, _, _, i in COMBINATIONS}
    write_points(influxdb, ["cpu,host=a user=33,system=44 {}".format(last * NS + 1)]
                 + raw_points(last + RAW_STEP, int(time.time()) - 1))
    recording_influx.clear()

    status, out, err, before, after = run_catchup(run_program)
    assert (status, out, err) == (0, PROGRESS, "")
    check_statements(recording_influx.statements(), before, after, lambda m, i: newest[(m, i)], probes_of=1)
    check_buckets(influxdb, first * NS)


ODD_NAMES = {
    "name": "my-db",
    "retention_policies": [{"name": "raw", "duration": "INF", "default": True}, {"name": "1h", "duration": "INF"}],
    "continuous_queries": [{"name": "mean", "aggregation": "mean", "measurements": [['disk "sda"', ['used"pct']]],
                            "intervals": [["1h", "30m", "2h"]]}],
}


def test_backfill_of_odd_names_writes_where_the_continuous_query_writes(run_program, influx_stack,
                                                                       settings_overrides):
    admin = ("admin", "p\u00e4ssw\u00f6rd\u20ac")
    auth = (admin[0].encode(), admin[1].encode())
    influxdb = influx_stack.influxdb
    settings_overrides.set(INFLUX_DATABASES=[ODD_NAMES], INFLUX_ADMIN_PASSWORD=admin[1])
    status, out, err = run_program("tsdbsetup")
    assert status == 0, (out, err)
    (query,) = influxdb.continuous_queries(auth=auth)["my-db"].values()
    target = '"my-db"."1h"."disk \\"sda\\""'
    assert " INTO {} ".format(target) in query
    influxdb.query('DROP CONTINUOUS QUERY "disk \\"sda\\"_mean_1h" ON "my-db"', auth=auth)

    first = (int(time.time()) // DAY - 2) * DAY
    points = ['disk\\ "sda",dev=a used"pct={} {}'.format(i % 7, (first + i * RAW_STEP) * NS) for i in range(200)]
    reply = requests.post(influxdb.url + "/write", params={"db": "my-db", "precision": "ns"},
                          data="\n".join(points).encode(), auth=auth, timeout=60)
    assert reply.status_code == 204, reply.text

    status, out, err, _, _ = run_catchup(run_program)

    assert (status, out, err) == (0, '    Backfilling my-db_disk "sda"_mean_1h\n', "")

    def rows(statement):
        (series,) = influxdb.query(statement, auth=auth, db="my-db")["series"]
        return series["values"]

    expected = rows('SELECT mean("used\\"pct") FROM "my-db".."disk \\"sda\\"" WHERE time >= {} '
                    "GROUP BY time(1h) fill(none)".format(first * NS))
    assert len(expected) > 20
    assert rows('SELECT "used\\"pct" FROM ' + target) == expected


def short_target_policy(duration):
    """One combination (cpu, 1h) whose target policy keeps points for `duration`."""
    return {**ONE_COMBINATION[0], "retention_policies": [
        {"name": "raw", "duration": "INF", "default": True}, {"name": "1h", "duration": duration}]}


@pytest.mark.parametrize("case", ["target policy dropped", "database missing", "target policy's duration passed"])
def test_refused_statements_fail_the_run_once_the_walk_is_done(run_program, influx_stack, settings_overrides, case):
    influxdb = influx_stack.influxdb
    description = short_target_policy("1h" if case == "target policy's duration passed" else "INF")
    settings_overrides.set(INFLUX_DATABASES=[description])
    status, out, err = run_program("tsdbsetup")
    assert status == 0, (out, err)
    now = int(time.time())
    write_points(influxdb, ["cpu,host=a user=1,idle=2 {}".format((now - i * RAW_STEP) * NS) for i in range(400)])
    if case == "target policy dropped":
        influxdb.query('DROP RETENTION POLICY "1h" ON "telemetry"')
    elif case == "database missing":
        description["name"] = "nowhere"
        settings_overrides.set(INFLUX_DATABASES=[description])

    status, out, err, _, _ = run_catchup(run_program, *([] if case == "database missing" else ["-d", "2d", "-i", "1d"]))

    progress = "    Backfilling {}_cpu_mean_1h\n".format(description["name"])
    errors = out[len(progress):].splitlines(keepends=True)
    assert out.startswith(progress) and err == ""
    if case == "target policy's duration passed":
        # InfluxDB kept what lies inside the policy's duration: done.
        assert status == 0
        assert errors and all(re.fullmatch(r"Error: partial write: points beyond retention policy dropped=\d+\n", e)
                              for e in errors)
        return
    expected = {"target policy dropped": "Error: retention policy not found: 1h\n",
                "database missing": "Error: database not found: nowhere\n"}[case]
    # Every window (or both probes) was sent and refused; then the run fails.
    refused = len(errors) - 1
    assert refused >= 2, (status, out)
    assert (status, errors) == (2, [expected] * refused + [incomplete(refused)])


# ---------------------------------------------------------------------------
# Against the crafted responder: the command line, the probes and failures.

ONE_COMBINATION = [
    {
        "name": "telemetry",
        "retention_policies": [],
        "continuous_queries": [
            {"name": "mean", "aggregation": "mean", "measurements": [["cpu", ["user", "idle"]]],
             "intervals": [["1h", "30m", "2h"]]},
        ],
    }
]
TARGET_PROBE = 'SELECT * FROM "telemetry"."1h"."cpu" order by desc limit 1'
SOURCE_PROBE = 'SELECT * FROM "telemetry".."cpu" order by asc limit 1'
PROGRESS_ONE = "    Backfilling telemetry_cpu_mean_1h\n"


def probe_reply(text, columns=("time", "user", "idle"), row=None):
    return {"results": [{"statement_id": 0, "series": [
        {"name": "cpu", "columns": list(columns), "values": [row or [text, 1, 2]]}]}]}


@pytest.fixture(scope="module")
def crafted_peer(influx_tls, nginx_front):
    """One Responder for the module's tests; nginx goes back to InfluxDB after them."""
    peer = Responder(influx_tls)
    yield peer
    peer.close()
    nginx_front.serve(DEFAULT_PROXY_LINE)


@pytest.fixture
def front(crafted_peer, nginx_front, settings_overrides):
    """The crafted responder behind nginx, fresh for this test, one combination (cpu, 1h) configured."""
    nginx_front.serve(proxy_line("127.0.0.1", crafted_peer.port))
    crafted_peer.rules.clear()
    crafted_peer.requests.clear()
    settings_overrides.set(INFLUX_DATABASES=ONE_COMBINATION)
    return crafted_peer


def window_statements(peer):
    return [s for s in peer.statements() if not s.startswith("SELECT * FROM")]


@pytest.mark.parametrize(
    "args, span, length",
    [
        ([], None, WEEK),
        (["-d", ""], None, WEEK),
        (["-d", "5w", "-i", "12h"], 5 * WEEK, 12 * HOUR),
        (["-d", "3d", "-i", "1d"], 3 * DAY, DAY),
        (["-d", "007d", "--default-backfill-interval", "2d"], 7 * DAY, 2 * DAY),
        (["--default-backfill-duration", "3d", "-i", "90m"], 3 * DAY, HOUR),  # whole buckets
        (["-d", "3d", "-i", "20m"], 3 * DAY, HOUR),  # never shorter than one bucket
        (["-d", "3d", "-i", "16000000w"], 3 * DAY, 16000000 * WEEK),  # more than 2**63 microseconds
    ],
)
def test_spans_give_the_walk(run_program, front, args, span, length):
    oldest_point = int(time.time()) - 10 * DAY - 17 * MINUTE
    front.rule(SOURCE_PROBE, 200, probe_reply(time_text(oldest_point, ".5")))
    status, out, err, before, after = run_catchup(run_program, *args)
    assert (status, out, err) == (0, PROGRESS_ONE, "")
    if span is None:
        assert front.statements()[:2] == [TARGET_PROBE, SOURCE_PROBE]
        oldest = align(oldest_point * NS, HOUR * NS)
    else:
        assert not [s for s in front.statements() if s.startswith("SELECT * FROM")]
        oldest = (align((before - 1 - span) * NS, HOUR * NS), align((after - span) * NS, HOUR * NS))
    check_walk(windows(window_statements(front)), before, after, oldest, HOUR * NS, length * NS)


@pytest.mark.parametrize(
    "args, status, out, err_end",
    [
        # Anything but a count and one unit letter is a usage error.
        *[(["-d", span], 2, "", DURATION_REFUSED.format(span)) for span in
          ("5W", "5", "w", "5x", "1h30m", "1.5h", "2months", "w3", "3days", "+5d", " 5d", "5d ", "\u0665d")],
        (["-d", "5x", "-i", "5x"], 2, "", DURATION_REFUSED.format("5x")),
        *[(["-i", span], 2, "", INTERVAL_REFUSED.format(span)) for span in ("5x", "0h15m", "1w2d", "")],
        # Counts beyond a date-time (before the year 1) or a time span.
        *[(args, 2, "", "argument {}: the span is too long: {!r}\n".format(option, span))
          for args, option, span in [
              (["-d", "200000w"], "-d/--default-backfill-duration", "200000w"),
              (["-d", "1" + "0" * 30 + "m"], "-d/--default-backfill-duration", "1" + "0" * 30 + "m"),
              (["-i", "999999999999w"], "-i/--default-backfill-interval", "999999999999w"),
          ]],
        (["-i", "0w"], 2, "", "tsdbcatchup: error: argument -i/--default-backfill-interval: "
                              "the backfill window must be longer than zero: '0w'\n"),
        (["-d", "1d", "-i", "000m"], 2, "", "the backfill window must be longer than zero: '000m'\n"),
        (["-x"], 2, "", "tsdbcatchup: error: unrecognized arguments: -x\n"),
        (["-d"], 2, "", "argument -d/--default-backfill-duration: expected one argument\n"),
    ],
)
def test_refused_command_lines_send_nothing(run_program, front, args, status, out, err_end):
    """Refused before anything is sent, with the usage error's status."""
    got_status, got_out, got_err, _, _ = run_catchup(run_program, *args)
    assert (got_status, got_out) == (status, out)
    assert got_err.endswith(err_end)
    assert front.requests == []


def clear_of_a_minute_end():
    """The stand-in's current time (UTC, naive), at least ten seconds before
    the minute ends, so a span counted from it starts in the same minute for
    the program."""
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    if now.second >= 50:
        time.sleep(61 - now.second)
        now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    return now


# -d spans by (days since the first day of the year 1, minutes since midnight).
@pytest.mark.parametrize(
    "span_of, start_day",
    [
        pytest.param(lambda days, minutes: "{}d".format(days - 1), 2, id="second day"),
        pytest.param(lambda days, minutes: "{}m".format((days - 1) * 1440 + minutes), 2,
                     id="second day's first minute"),
        pytest.param(lambda days, minutes: "{}m".format((days - 1) * 1440 + minutes + 1), None,
                     id="first day's last minute"),
        pytest.param(lambda days, minutes: "{}d".format(days), None, id="first day"),
        pytest.param(lambda days, minutes: "{}d".format(days + 1), None, id="before the year 1"),
    ],
)
def test_spans_around_the_first_day_of_year_1(run_program, front, settings_overrides, span_of, start_day):
    """A start on the first day of the year 1 has no time stamp in the runtime
    (naive local time): refused like a start before it."""
    settings_overrides.set(TIME_ZONE="UTC", USE_TZ=False)
    now = clear_of_a_minute_end()
    span = span_of((now.date() - datetime.date(1, 1, 1)).days, now.hour * 60 + now.minute)

    status, out, err, _, _ = run_catchup(run_program, "-d", span, "-i", "999999999d")

    if start_day is None:
        assert (status, out) == (2, "")
        assert err.endswith("argument -d/--default-backfill-duration: the span is too long: {!r}\n".format(span))
        assert front.requests == []
    else:
        assert (status, out, err) == (0, PROGRESS_ONE, "")
        [(lower, _)] = windows(window_statements(front))
        start = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=lower // NS)
        assert start.date() == datetime.date(1, 1, start_day)


def test_help_lists_both_options(run_program, front):
    status, out, err, _, _ = run_catchup(run_program, "--help", env={"COLUMNS": "300"})
    assert (status, err) == (0, "")
    assert "-d DEFAULT_BACKFILL_DURATION, --default-backfill-duration DEFAULT_BACKFILL_DURATION" in out
    assert ("How far back to backfill. Automatic detection of the last date will be used if this is "
            "not defined.\n") in out
    assert "-i DEFAULT_BACKFILL_INTERVAL, --default-backfill-interval DEFAULT_BACKFILL_INTERVAL" in out
    assert "Time of each segment to backfill by\n" in out
    assert front.requests == []


def test_zero_duration_starts_now(run_program, front):
    status, out, err, before, after = run_catchup(run_program, "-d", "0w")
    assert (status, out, err) == (0, PROGRESS_ONE, "")
    walk = windows(front.statements())
    assert len(walk) == len(front.statements()) <= 1


def on_the_hour(seconds):
    return seconds - seconds % HOUR


# (replies for the point's time, probes sent, the point's time from now, or None)
PROBE_CASES = {
    # The target holds points: only its probe, and the walk ends at its newest point.
    "target": (lambda t: (probe_reply(time_text(t)), None), 1, lambda now: on_the_hour(now - 30 * HOUR)),
    # An empty target: the source's oldest point, read as UTC, its fraction dropped
    # (one nanosecond short of the next bucket stays in this one).
    "source-fraction": (lambda t: (OK_REPLY, probe_reply(time_text(t, ".999999999"))), 2,
                        lambda now: on_the_hour(now - 50 * HOUR) - 1),
    "source": (lambda t: (OK_REPLY, probe_reply(time_text(t))), 2, lambda now: now - 50 * HOUR - 17 * MINUTE),
    # The first column named "time" counts, wherever it stands.
    "time-column": (lambda t: (OK_REPLY, probe_reply(None, ("user", "time", "time"),
                                                     [1, time_text(t), "2000-01-01T00:00:00Z"])), 2,
                    lambda now: now - 5 * HOUR),
    # No "time" column, or no point anywhere: nothing to walk.
    "no-time-column": (lambda t: (probe_reply(None, ("user",), [1]), OK_REPLY), 2, None),
    "no-points": (lambda t: (OK_REPLY, OK_REPLY), 2, None),
}


@pytest.mark.parametrize(
    "case, zone, use_tz",
    [(case, zone, use_tz) for case in ("target", "source-fraction", "source") for zone, use_tz in ZONES]
    + [(case, "UTC", False) for case in ("time-column", "no-time-column", "no-points")],
)
def test_probes_choose_the_start(run_program, front, settings_overrides, case, zone, use_tz):
    replies, probes, start_of = PROBE_CASES[case]
    settings_overrides.set(TIME_ZONE=zone, USE_TZ=use_tz)
    start = start_of(int(time.time())) if start_of else None
    target, source = replies(start)
    front.rule(TARGET_PROBE, 200, target)
    if source is not None:
        front.rule(SOURCE_PROBE, 200, source)
    status, out, err, before, after = run_catchup(run_program)
    assert (status, out, err) == (0, PROGRESS_ONE, "")
    assert front.statements()[:probes] == [TARGET_PROBE, SOURCE_PROBE][:probes]
    if start is None:
        assert front.statements() == [TARGET_PROBE, SOURCE_PROBE]
    else:
        walk = windows(front.statements()[probes:])
        check_walk(walk, before, after, align(start * NS, HOUR * NS), HOUR * NS, WEEK * NS)


def fail_from_the_third_window(peer, status, body):
    """Windows are answered 200 until two have been sent; from the third on: status, body."""
    def after_second():
        if len(window_statements(peer)) == 2:
            peer.rules.insert(0, ("SELECT mean", status, body, None))
    peer.rule("SELECT mean", 200, OK_REPLY, after_second)


def test_refused_window_ends_the_walk(run_program, front):
    fail_from_the_third_window(front, 502, "<html>bad gateway</html>")
    status, out, err, _, _ = run_catchup(run_program, "-d", "5w")
    assert (status, err) == (2, "")
    assert out == PROGRESS_ONE + "\tError backfilling continuous query cpu_1h for db telemetry: 502 - bad gateway.\n"
    assert len(window_statements(front)) == 3


@pytest.mark.parametrize(
    "rule, line",
    [
        ((TARGET_PROBE, 500, {"error": "timeout"}),
         '\tError retrieving last timestamp for db "telemetry"."1h"."cpu": 500 - timeout.\n'),
        ((SOURCE_PROBE, 401, {"error": "authorization failed"}),
         '\tError retrieving last timestamp for db "telemetry".."cpu": 401 - authorization failed.\n'),
    ],
)
def test_refused_probe_ends_the_run(run_program, front, rule, line):
    front.rule(*rule)
    status, out, err, _, _ = run_catchup(run_program)
    assert (status, out, err) == (2, PROGRESS_ONE + line, "")
    assert window_statements(front) == []


def incomplete(refused):
    return "Backfill incomplete: the metrics database refused {} statement(s)\n".format(refused)


@pytest.mark.parametrize("error, status", [
    # The points inside the target policy's duration were written: no refusal.
    ("partial write: points beyond retention policy dropped=24", 0),
    ('partial write: field type conflict: input field "user" on measurement "cpu" is type float, '
     "already exists as type integer dropped=1", 2),
    ("partial write: points beyond retention policy dropped=24, and more", 2),
    ("retention policy not found: 1h", 2),
])
def test_statement_errors_are_printed_and_the_walk_goes_on(run_program, front, error, status):
    front.rule("SELECT mean", 200, {"results": [{"statement_id": 0, "error": error}]})
    got_status, out, err, before, after = run_catchup(run_program, "-d", "3w")
    walk = windows(window_statements(front))
    assert (got_status, err) == (status, "")
    assert out == PROGRESS_ONE + "Error: {}\n".format(error) * len(walk) + (incomplete(len(walk)) if status else "")
    check_walk(walk, before, after, (align((before - 1 - 3 * WEEK) * NS, HOUR * NS),
                                     align((after - 3 * WEEK) * NS, HOUR * NS)), HOUR * NS, WEEK * NS)


TRANSPORT_LINE = re.compile(r"Received error when making GET request to Influxdb: .*\.\n")


@pytest.mark.parametrize("statement, windows_sent", [(TARGET_PROBE, 0), ("SELECT mean", 1)])
def test_connection_dropped_at_a_statement(run_program, front, crafted_front_end, statement, windows_sent):
    crafted_front_end.rule(statement, None, None)
    crafted_front_end.rule(SOURCE_PROBE, 200, probe_reply(time_text(int(time.time()) - 3 * DAY)))

    status, out, err, _, _ = run_catchup(run_program)

    assert (status, err) == (2, "")
    assert out.startswith(PROGRESS_ONE) and out.endswith("\nNo response from server\n")
    assert TRANSPORT_LINE.fullmatch(out[len(PROGRESS_ONE):-len("No response from server\n")])
    assert "Connection aborted" in out
    assert len(window_statements(crafted_front_end)) == windows_sent


def test_front_end_down(run_program, front, nginx_front):
    nginx_front.quit_listening()
    nginx_front.wait_stopped()

    status, out, err, _, _ = run_catchup(run_program)

    assert (status, err) == (2, "")
    assert out.startswith(PROGRESS_ONE) and out.endswith("Connection refused')).\nNo response from server\n")
    assert front.requests == []


def test_interrupt_ends_with_status_1_and_no_message(program, front):
    proc = subprocess.Popen([str(program("tsdbcatchup")), "-d", "5w"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    front.rule("SELECT mean", 200, OK_REPLY, lambda: os.kill(proc.pid, signal.SIGINT))
    out, err = proc.communicate(timeout=60)
    assert (proc.returncode, out, err) == (1, PROGRESS_ONE.encode(), b"")
    assert len(window_statements(front)) == 1


@pytest.mark.parametrize(
    "interval, bucket, length",
    [
        ("1h30m", 90 * MINUTE * NS, DAY * NS),  # 16 buckets of 90 minutes in a day
        ("90m", 90 * MINUTE * NS, DAY * NS),
        ("7h", 7 * HOUR * NS, 21 * HOUR * NS),
        ("2d", 2 * DAY * NS, 2 * DAY * NS),
        ("500ms", NS // 2, DAY * NS),
        ("1µ", 1000, DAY * NS),
    ],
)
def test_windows_align_to_the_interval(run_program, front, settings_overrides, interval, bucket, length):
    settings_overrides.set(INFLUX_DATABASES=[{**ONE_COMBINATION[0], "continuous_queries": [
        {**ONE_COMBINATION[0]["continuous_queries"][0], "intervals": [[interval, "1h", "1h"]]}]}])
    status, out, err, before, after = run_catchup(run_program, "-d", "5d", "-i", "1d")
    assert (status, out, err) == (0, "    Backfilling telemetry_cpu_mean_{}\n".format(interval), "")
    oldest = (align((before - 1 - 5 * DAY) * NS, bucket), align((after - 5 * DAY) * NS, bucket))
    check_walk(windows(front.statements()), before, after, oldest, bucket, length)
    assert all("GROUP BY time({}), *".format(interval) in s for s in front.statements())


@pytest.mark.parametrize("interval", ["1x", "1.5h", "1H", "h", "1", "0s", "-1h", "", "9223372036854775808ns"])
def test_interval_that_is_no_duration_is_refused(run_program, front, settings_overrides, interval):
    settings_overrides.set(INFLUX_DATABASES=[{**ONE_COMBINATION[0], "continuous_queries": [
        {**ONE_COMBINATION[0]["continuous_queries"][0], "intervals": [[interval, "1h", "1h"]]}]}])
    status, out, err, _, _ = run_catchup(run_program)
    assert (status, err) == (1, "")
    assert out == (
        "    Backfilling telemetry_cpu_mean_{0}\n"
        "Invalid interval {0!r} for telemetry_cpu_mean: not an InfluxQL duration longer than zero "
        "(e.g. 10m, 1h, 1d, 1w)\n".format(interval)
    )
    assert front.requests == []


MODULE_NAMES = [
    "argparse", "os", "sys", "requests", "json", "re", "mktime", "datetime", "timedelta", "HTTPBasicAuth",
    "activate_this_file", "django", "settings", "timezone",
    "INFLUX_API_URL", "BadResponseException",
    "influx_request", "is_influx_error", "handle_response_error",
    "check_error", "get_last_time", "get_earliest_time", "do_backfill", "main",
]


def test_program_namespace(run_program, front, tmp_path):
    status, seen = sandbox.program_namespace(run_program, tmp_path, "tsdbcatchup", ["BadResponseException"],
                                             ["INFLUX_API_URL"], "-d", "5x")

    assert status == 2  # the span is refused once the module has bound every name
    assert seen == {
        "names": MODULE_NAMES,
        "values": ["https://localhost/metrics_api/query"],
        "classes": {"BadResponseException": [["Exception"], None, []]},
    }
