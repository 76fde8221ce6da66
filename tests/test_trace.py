"""vantor-run --trace: the run as Chrome trace-event JSON. One complete
event per userMain call, agreeing with the summary; with --trace-python
the Python functions and the Lua functions they call nest inside; the
file is whole however the run ends."""

import json
import math
import re
import signal
import subprocess

import pytest

from conftest import BUILD, PATIENCE, SUMMARY, Streams, cleared_environment

RUNNER = BUILD / "bin" / "vantor-run"
# hostAdd, the host's own Lua function that the fixtures call
LUA_INIT = "function hostAdd(a, b) return a + b end"


def run(work, *args):
    return subprocess.run([str(RUNNER), *args], cwd=work.path, timeout=PATIENCE, capture_output=True,
                          env=cleared_environment(LUA_INIT=LUA_INIT))


def load(work, name="trace.json"):
    data = json.loads((work.path / name).read_text())
    assert set(data) == {"traceEvents", "displayTimeUnit", "otherData"}
    for event in data["traceEvents"]:
        assert (event["pid"], event["tid"]) == (1, 1)
        assert event["ph"] in ("X", "M")
    return data


def calls_of(data, finished=True):
    return [e for e in data["traceEvents"] if e["name"] == "userMain"
            and e["args"].get("unfinished", False) != finished]


def exact_percentile(values, percent):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(len(ordered) * percent / 100) - 1)]


def assert_nested(events):
    """Every two complete events are disjoint or one holds the other."""
    spans = sorted(((e["ts"], -e["dur"], e["name"]) for e in events if e["ph"] == "X"))
    open_ = []
    for start, minus, name in spans:
        end = start - minus
        while open_ and open_[-1][0] <= start + 0.0015:
            open_.pop()
        if open_:
            assert end <= open_[-1][0] + 0.0015, f"{name} ends after {open_[-1][1]}"
        open_.append((end, name))


def parent_of(events, child):
    """The innermost event that holds child."""
    holders = [e for e in events if e is not child and e["ph"] == "X"
               and e["ts"] <= child["ts"] and child["ts"] + child["dur"] <= e["ts"] + e["dur"] + 0.0015]
    return min(holders, key=lambda e: e["dur"]) if holders else None


def test_one_event_per_call_agreeing_with_the_summary(work):
    work.add("traced")
    result = run(work, "--ticks", "12", "--hz", "20", "--trace", "trace.json", "--json", "summary.json")
    assert result.returncode == 0, result.stderr
    summary = json.loads((work.path / "summary.json").read_text())
    data = load(work)
    calls = calls_of(data)
    assert [c["args"]["call"] for c in calls] == list(range(1, 13))
    assert len(calls) == summary["calls"] == data["otherData"]["calls"] == 12
    assert data["otherData"] == {"calls": 12, "python_errors": 4, "interrupted": False, "exit_status": 0}
    # one after the other, in the order made, from the start of the run on
    for before, after in zip(calls, calls[1:]):
        assert before["ts"] + before["dur"] <= after["ts"]
    assert 0 < calls[0]["ts"] < summary["elapsed_s"] * 1e6
    durations = [c["dur"] / 1000 for c in calls]  # ms
    assert max(durations) == pytest.approx(summary["max_ms"], abs=0.001)
    assert sum(durations) / 12 == pytest.approx(summary["mean_ms"], abs=0.001)
    for percent in (50, 95, 99):
        exact = exact_percentile(durations, percent)
        assert exact - 0.001 <= summary[f"p{percent}_ms"] <= exact * 1.01 + 0.001
    # the arguments: the overruns as the summary counts them, and the errors
    overruns = [c["args"]["call"] for c in calls if c["args"].get("overrun")]
    assert overruns == [c["args"]["call"] for c in calls if c["dur"] > 50000]
    assert overruns == [4, 8, 12] and summary["overruns"] == 3
    errors = {c["args"]["call"]: c["args"]["error"] for c in calls if "error" in c["args"]}
    assert errors == {n: f"ValueError: call {n} went wrong (Core.py:29 in Main)" for n in (3, 6, 9, 12)}
    # start-up comes first, on its own
    (startup,) = [e for e in data["traceEvents"] if e.get("cat") == "start-up"]
    assert startup["ts"] + startup["dur"] <= calls[0]["ts"]
    # the summary line is as it was
    assert SUMMARY.search(result.stderr)


def test_python_and_lua_functions_nest_inside_their_call(work):
    work.add("traced")
    result = run(work, "--ticks", "5", "--trace", "trace.json", "--trace-python")
    assert result.returncode == 0, result.stderr
    events = load(work)["traceEvents"]
    assert_nested(events)
    calls = calls_of({"traceEvents": events})
    assert len(calls) == 5
    by_name = {}
    for event in events:
        by_name.setdefault(event["name"], []).append(event)
    mains = by_name["Main (Core.py:20)"]
    helpers = by_name["helper (Core.py:12)"]
    crossings = by_name["keshel.call"]
    lua = by_name["lua hostAdd (LUA_INIT:1)"]
    assert len(mains) == len(helpers) == len(crossings) == len(lua) == 5
    assert [parent_of(events, m) for m in mains] == calls
    assert [parent_of(events, h) for h in helpers] == mains
    assert [parent_of(events, c) for c in crossings] == mains
    assert [parent_of(events, f) for f in lua] == crossings
    assert {e["cat"] for e in mains + helpers} == {"python"}
    assert {e["cat"] for e in crossings} == {"python-native"}
    assert {e["cat"] for e in lua} == {"lua"}
    # nothing of the function calls outside the calls but the start-up
    for event in events:
        if event["ph"] == "X" and event["cat"] not in ("call", "start-up"):
            assert parent_of(events, event) is not None, event


def test_names_and_errors_are_valid_json_whatever_they_hold(work):
    work.write("AI/Core.py", "def Load(): pass\n"
                             "def inner(): pass\n"
                             "inner.__code__ = inner.__code__.replace(co_name='q\"b\\\\s\\x01\\u00e9',"
                             " co_qualname='q\"b\\\\s\\x01\\u00e9')\n"
                             "def Main():\n"
                             "    inner()\n"
                             "    raise ValueError('a \"quote\", \\\\, \\x00, \\ud800 and\\na second line')\n")
    result = run(work, "--ticks", "2", "--trace", "trace.json", "--trace-python")
    assert result.returncode == 0, result.stderr
    events = load(work)["traceEvents"]
    names = {e["name"] for e in events}
    assert 'q"b\\s\x01\u00e9 (Core.py:2)' in names
    errors = [e["args"]["error"] for e in calls_of({"traceEvents": events})]
    assert errors == ['ValueError: a "quote", \\, \x00, \\ud800 and (Core.py:6 in Main)'] * 2


@pytest.mark.parametrize("ending", ["seconds", "ctrl-c", "exit"])
def test_the_trace_and_report_are_whole_however_the_run_ends(work, ending):
    work.add("traced")
    core = work.path / "AI" / "Core.py"
    if ending == "ctrl-c":  # blocked in its third call
        core.write_text(core.read_text().replace("    helper(10)\n", "    helper(10)\n"
                                                 "    if calls == 3:\n        time.sleep(60)\n"))
    if ending == "exit":  # libc's exit from a thread of its own, while Main sleeps
        core.write_text("import ctypes, threading\n" + core.read_text().replace(
            "    helper(10)\n", "    helper(10)\n    if calls == 3:\n"
            "        threading.Thread(target=lambda: ctypes.CDLL(None).exit(7)).start()\n"
            "        time.sleep(600)\n"))
    args = ["--trace", "trace.json", "--trace-python", "--report", "report.html",
            "--json", "summary.json"]
    args += ["--seconds", "0.5", "--hz", "100"] if ending == "seconds" else ["--hz", "50"]
    process = subprocess.Popen([str(RUNNER), *args], cwd=work.path, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=cleared_environment(LUA_INIT=LUA_INIT))
    try:
        out = Streams(process)
        if ending == "ctrl-c":
            out.wait("stdout", b"main 3\n")
            process.send_signal(signal.SIGINT)
        stdout, stderr = out.finish()
    finally:
        process.kill()
    assert process.returncode == {"seconds": 0, "ctrl-c": 130, "exit": 7}[ending], stderr
    summary = json.loads((work.path / "summary.json").read_text())
    data = load(work)
    assert_nested(data["traceEvents"])
    assert len(calls_of(data)) == summary["calls"] == data["otherData"]["calls"]
    assert data["otherData"]["interrupted"] == (ending == "ctrl-c")
    assert data["otherData"]["exit_status"] == summary["exit_status"]
    unfinished = [e for e in data["traceEvents"] if e.get("args", {}).get("unfinished")]
    if ending == "seconds":
        assert summary["calls"] >= 5 and unfinished == []
    else:
        # the third call was still running, in Main's sleep
        assert summary["calls"] == 2
        names = [e["name"] for e in unfinished]
        assert re.fullmatch(r"Main \(Core\.py:\d+\)", names[-2]) and names[-1] == "userMain"
        if ending == "ctrl-c":  # in its sleep, or on the way out of the print before it
            assert names[:-2] in (["time.sleep"], ["builtins.print"])
    page = (work.path / "report.html").read_text()
    assert page.rstrip().endswith("</html>")
    found = json.loads(re.search(r'<script type="application/json" id="run-data">(.*?)</script>',
                                 page, re.S).group(1))
    assert found["calls"] == summary["calls"]
    assert len(found["durations_us"]) == summary["calls"]


@pytest.mark.parametrize("args, message", [
    (["--trace-python"], "--trace-python needs --trace FILE"),
    (["--trace", "no/such/folder/trace.json"], "cannot write no/such/folder/trace.json: "),
    (["--report", "no/such/folder/run.html"], "cannot write no/such/folder/run.html: "),
    (["--trace"], "--trace needs a value"),
])
def test_bad_arguments(work, args, message):
    work.add("traced")
    result = run(work, *args)
    assert result.returncode == 2
    assert result.stdout == b""
    assert result.stderr.decode().startswith("vantor-run: " + message)
    assert result.stderr.count(b"\n") == 1
