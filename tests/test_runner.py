"""vantor-run as a package's author runs it: the tick loop, its timing,
summary and JSON, the error count, Ctrl-C, the status line, bad arguments
and the installed copy. Each case is a fresh runner process."""

import fcntl
import json
import os
import pty
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import termios
import time
from pathlib import Path

import pytest

from conftest import (BUILD, IMPORT_FAILED, PATIENCE, SUMMARY, Streams, build_python,
                      build_python_version, cleared_environment)

RUNNER = BUILD / "bin" / "vantor-run"
JSON_FIELDS = {"calls", "mean_ms", "p50_ms", "p95_ms", "p99_ms", "max_ms", "budget_ms",
               "overruns", "python_errors", "timeouts", "elapsed_s", "interrupted",
               "exit_status", "core_imported", "main_found", "first_python_error", "result"}
# what a sanitizer build's run sets, kept even where a test clears the rest
SANITIZER_SETTINGS = {k: v for k, v in os.environ.items()
                      if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LD_PRELOAD")}


def run(work, *args):
    return subprocess.run([str(RUNNER), *args], cwd=work.path, env=cleared_environment(),
                          capture_output=True, timeout=PATIENCE)


def summary_of(stderr):
    """The summary line, which must end standard error, and what came before."""
    match = SUMMARY.search(stderr)
    assert match, stderr
    return match.group().decode(), stderr[:match.start()]


def read_json(work):
    data = json.loads((work.path / "summary.json").read_text())
    assert set(data) == JSON_FIELDS
    return data


# --- the tick loop and its timing ----------------------------------------------

def test_paced_run_counts_overruns_and_times_every_call(work):
    work.add("paced")
    # a budget that a loaded machine's short calls stay well inside
    result = run(work, "--ticks", "8", "--hz", "5", "--json", "summary.json")
    assert result.returncode == 0
    assert result.stdout == b"load\n" + b"".join(b"main %d\n" % i for i in range(1, 9))
    line, rest = summary_of(result.stderr)
    assert rest == b""
    data = read_json(work)
    assert data["calls"] == 8
    assert data["budget_ms"] == 200.0
    assert data["overruns"] == 4  # the even calls sleep 250 ms
    assert data["p50_ms"] < 200 <= 250 <= data["max_ms"] < 5000
    # the eighth of eight calls, the longest: its bucket, cut to the maximum
    assert data["p95_ms"] == data["p99_ms"] == data["max_ms"]
    assert 125 <= data["mean_ms"] <= data["max_ms"]
    # paced: seven full ticks at least between the first call and the last
    assert data["elapsed_s"] >= 1.4
    assert (data["python_errors"], data["interrupted"], data["exit_status"]) == (0, False, 0)
    assert re.fullmatch(r"vantor-run: 8 calls, mean [\d.]+ ms, p50 [\d.]+ ms, p95 [\d.]+ ms, "
                        r"p99 [\d.]+ ms, max [\d.]+ ms; 4 overruns of 200\.000 ms; "
                        r"0 Python errors\n", line)
    assert abs(float(line.split("max ")[1].split()[0]) - data["max_ms"]) <= 0.0005


def test_seconds_bound_the_run(work):
    work.add("counting")
    result = run(work, "--seconds", "0.5", "--hz", "20", "--json", "summary.json")
    assert result.returncode == 0
    data = read_json(work)
    assert 3 <= data["calls"] <= 11
    assert result.stdout.count(b"main") == data["calls"]
    # from start-up on, which a loaded machine may make slow
    assert 0.5 <= data["elapsed_s"] < 60


@pytest.mark.parametrize("args, calls, loaded", [
    (["--ticks", "0"], 0, b"load\n"),
    (["--ticks", "0", "--no-init"], 0, b""),
    (["--ticks", "300"], 300, b"load\n"),
    (["--ticks", "2", "--no-init"], 2, b"load\n"),
], ids=["no-calls", "no-calls-no-init", "unpaced", "no-init"])
def test_unpaced_runs(work, args, calls, loaded):
    work.add("counting")
    result = run(work, *args, "--json", "summary.json")
    assert result.returncode == 0
    assert result.stdout == loaded + b"".join(b"main %d\n" % i for i in range(1, calls + 1))
    data = read_json(work)
    assert (data["calls"], data["budget_ms"], data["overruns"]) == (calls, None, 0)
    durations = [data[k] for k in ("mean_ms", "p50_ms", "p95_ms", "p99_ms", "max_ms")]
    if calls == 0:
        assert durations == [None] * 5
        assert summary_of(result.stderr)[0] == "vantor-run: 0 calls; 0 Python errors\n"
    else:
        assert all(0 < value <= data["max_ms"] for value in durations)
        assert data["p50_ms"] <= data["p95_ms"] <= data["p99_ms"]


def test_a_host_script_has_every_userMain_call_timed(work):
    # the script's own require and a second one both get the timed function
    work.add("counting")
    work.write("host.lua", """
        io.stdout:setvbuf("no")
        local Vantor = require "lib.Vantor"
        print("args", ...)
        Vantor.userMain()
        require("lib.Vantor").userMain()
        Vantor.userMain()
        print("results", select("#", Vantor.userMain(1, {})))
    """)
    result = run(work, "--json", "summary.json", "--script", "host.lua", "a", "b")
    assert result.returncode == 0
    assert result.stdout == b"load\nargs\ta\tb\nmain 1\nmain 2\nmain 3\nmain 4\nresults\t0\n"
    line, rest = summary_of(result.stderr)
    assert line.startswith("vantor-run: 4 calls, mean ") and rest == b""
    assert read_json(work)["calls"] == 4


def test_a_failing_host_script_still_ends_with_the_summary(work):
    work.add("counting")
    work.write("host.lua", 'require("lib.Vantor").userMain()\nerror("host gives up")\n')
    result = run(work, "--script", "host.lua")
    assert result.returncode == 1
    line, rest = summary_of(result.stderr)
    assert line.startswith("vantor-run: 1 call, mean ")
    assert b"host gives up" in rest


@pytest.mark.parametrize("returned, result, said", [
    ("{score = 250, foragers = 2}", {"foragers": 2, "score": 250}, None),
    # each number as the shortest text that reads back as the same double
    ("{mean = 0.1, small = -2.5e-7, big = 2^60, third = 1/3}",
     {"mean": 0.1, "small": -2.5e-7, "big": 2.0 ** 60, "third": 1 / 3}, None),
    ('{["a \\"quoted\\" name\\n"] = 1}', {'a "quoted" name\n': 1}, None),
    ("{}", {}, None),
    ("", None, None),
    ("nil", None, None),
    ("42", None, "is 42, not a table"),
    ("{1, 2}", None, "has the key 1, not a name"),
    ("{[true] = 1}", None, "has the key a boolean, not a name"),
    ("{score = '250'}", None, 'has "250" for "score", not a number'),
    ("{score = {}}", None, 'has a table for "score", not a number'),
    ("{score = 1/0}", None, 'has inf for "score", not a finite number'),
], ids=["named", "exact", "escaped", "empty", "nothing", "nil", "number", "sequence",
        "boolean-key", "string-value", "table-value", "infinite"])
def test_a_host_script_returns_the_runs_result(work, returned, result, said):
    work.add("counting")
    work.write("host.lua", f'require("lib.Vantor").userMain()\nreturn {returned}\n')
    ran = run(work, "--json", "summary.json", "--script", "host.lua")
    assert ran.returncode == 0  # whatever the result
    _, rest = summary_of(ran.stderr)
    assert read_json(work)["result"] == result
    expected = f"vantor-run: the script's result {said}: the run has no result\n" if said else ""
    assert rest.decode() == expected


def test_a_run_without_a_script_has_no_result(work):
    work.add("counting")
    assert run(work, "--ticks", "1", "--json", "summary.json").returncode == 0
    assert read_json(work)["result"] is None


# --- Python errors -------------------------------------------------------------

HOOKED = """
import sys
def hook(*args):
    print("own hook", *args[:2], file=sys.stderr)
sys.excepthook = hook
def Load():
    raise KeyError("in Load")
def Main():
    raise KeyError("in Main")
"""


@pytest.mark.parametrize("core, args, errors, first, imported", [
    ("counting", ["--ticks", "3"], 0, None, True),
    # two printed by the next call, the last left pending at the end
    ("main-raises", ["--ticks", "3"], 3, ("ValueError", "Core.py", "bad tick 1"), True),
    ("load-raises", ["--ticks", "2"], 1, ("RuntimeError", "Core.py", "raised in Load"), True),
    # printed by the very call that starts the interpreter
    ("load-raises", ["--ticks", "2", "--no-init"], 1, ("RuntimeError", "Core.py", "raised in Load"),
     True),
    ("import-fails", ["--ticks", "2"], 1, ("ImportError", "Core.py", "Core cannot load its data"),
     False),
    # the program's own excepthook prints them
    (HOOKED, ["--ticks", "2"], 3, ("KeyError", "Core.py", "'in Load'"), True),
    # a pending SystemExit is dropped, not reported
    ("def Load(): pass\ndef Main():\n    raise SystemExit(3)\n", ["--ticks", "1"], 0, None, True),
    ("syntax-error", ["--ticks", "1"], 1, ("SyntaxError", "Core.py", None), False),
], ids=["none", "main-raises", "load-raises", "load-raises-no-init", "import-fails",
        "own-excepthook", "SystemExit", "syntax-error"])
@pytest.mark.parametrize("strict", [False, True], ids=["lenient", "strict"])
def test_python_errors_are_counted_and_strict_fails_on_them(work, core, args, errors, first, imported,
                                                            strict):
    if core == "load-raises" and "--no-init" in args and build_python_version() < (3, 8):
        pytest.skip("before 3.8 errors are counted from the end of the call that starts Python")
    if "\n" in core:
        work.write("AI/Core.py", core)
    else:
        work.add(core)
    result = run(work, *args, "--json", "summary.json", *(["--strict"] if strict else []))
    line, rest = summary_of(result.stderr)
    assert line.endswith("; %d Python error%s\n" % (errors, "" if errors == 1 else "s"))
    data = read_json(work)
    assert data["python_errors"] == errors
    assert result.returncode == data["exit_status"] == (1 if strict and errors else 0)
    # whether the program ran at all, and the first error as the traceback shows it
    assert (data["core_imported"], data["main_found"]) == (imported, imported)
    if first is None:
        assert data["first_python_error"] is None
    else:
        kind, file, message = first
        told = data["first_python_error"]
        assert (told["type"], Path(told["file"]).name) == (kind, file) and told["line"] > 0, told
        assert message is None or told["message"] == message, told
    # the last error comes out before the summary, not after it
    if core == "main-raises":
        assert rest.decode().endswith("ValueError: bad tick 3\n")


def test_errors_printed_from_a_nested_call_are_counted(work):
    work.add("reenter-main")
    work.write("host.lua", """
        local Vantor = require "lib.Vantor"
        function reenter() Vantor.userMain() end
        Vantor.userMain()
        Vantor.userMain()
    """)
    result = run(work, "--script", "host.lua")
    line, _ = summary_of(result.stderr)
    assert line.startswith("vantor-run: 4 calls")  # two of them nested
    assert line.endswith("; 2 Python errors\n")


def test_a_program_that_ends_the_process_still_gets_its_summary(work):
    # libc's exit from a thread of the program's own, while Main sleeps
    work.write("AI/Core.py", "import ctypes, threading, time\ncalls = 0\ndef Load(): pass\n"
                             "def Main():\n    global calls\n    calls += 1\n"
                             "    print('main', calls, flush=True)\n"
                             "    if calls == 2:\n"
                             "        threading.Thread(target=lambda: ctypes.CDLL(None).exit(7)).start()\n"
                             "        time.sleep(600)\n")
    result = run(work, "--ticks", "5", "--json", "summary.json")
    assert result.returncode == 7
    assert result.stdout == b"main 1\nmain 2\n"
    line, rest = summary_of(result.stderr)
    assert line.startswith("vantor-run: 1 call, mean ")
    assert rest == b""
    data = read_json(work)
    assert (data["calls"], data["exit_status"], data["interrupted"]) == (1, None, False)


# --- --timeout -------------------------------------------------------------------

TIMED = """
import time
calls = 0
def Load():
    LOAD
def Main():
    global calls
    calls += 1
    print("main", calls, flush=True)
    if calls == 2:
        try:
            spins = 0  # (in 3.10 and 3.11 a loop that opens a try block escapes it)
            while True:
                spins += 1
        except Exception:
            print("swallowed", flush=True)
    if calls == 4:
        time.sleep(0.6)  # blocked in C code: gets it once back in Python
"""


@pytest.mark.parametrize("load, args, timeouts", [
    ("pass", [], 2),
    ("pass", ["--hz", "20"], 2),
    ("pass", ["--strict"], 2),
    ("while True: pass", [], 3),
    # the first call starts Python and runs Load, whose error it prints
    # before it runs Main: both under the limit, each in full
    ("while True: pass", ["--no-init"], 3),
], ids=["unpaced", "paced", "strict", "in-Load", "in-Load-no-init"])
def test_timeout_ends_a_long_call_and_the_run_goes_on(work, load, args, timeouts):
    work.write("AI/Core.py", TIMED.replace("LOAD", load))
    result = run(work, "--ticks", "6", "--timeout", "300", "--json", "summary.json", *args)
    strict = "--strict" in args
    assert result.returncode == (1 if strict else 0)
    assert result.stdout == b"".join(b"main %d\n" % i for i in range(1, 7))
    line, rest = summary_of(result.stderr)
    errors = rest.decode()
    assert errors.count("vantor_run.CallTimeout: ran longer than --timeout 300 ms\n") == timeouts
    assert errors.count(", in Main\n") == 2 and "time.sleep(0.6)" in errors
    assert errors.count(", in Load\n") == timeouts - 2
    assert line.endswith("; %d Python errors, %d timeouts\n" % (timeouts, timeouts))
    data = read_json(work)
    assert (data["python_errors"], data["timeouts"]) == (timeouts, timeouts)
    assert data["exit_status"] == result.returncode
    assert data["calls"] == 6
    # a wide bound: the limit plus the time it takes to get control back
    assert 300 <= data["max_ms"] < 5000
    if "--hz" in args:
        assert data["overruns"] >= 2  # a sanitizer build may overrun more


def test_a_caught_timeout_is_no_error(work):
    # the program may catch it by name, and then the call is not ended by it
    work.write("AI/Core.py", "import vantor_run\ndef Load(): pass\ndef Main():\n"
                             "    try:\n        spins = 0\n        while True: spins += 1\n"
                             "    except vantor_run.CallTimeout as limit:\n"
                             "        print('caught:', limit, flush=True)\n")
    result = run(work, "--ticks", "2", "--timeout", "300", "--json", "summary.json")
    assert result.returncode == 0
    assert result.stdout == b"caught: ran longer than --timeout 300 ms\n" * 2
    line, _ = summary_of(result.stderr)
    assert line.endswith("; 0 Python errors, 0 timeouts\n")
    assert (read_json(work)["timeouts"]) == 0


# --- --watch ---------------------------------------------------------------------

WATCHED = """
import json
import helper, shared
calls = 0
def Load():
    json.loads_seen = getattr(json, "loads_seen", 0) + 1  # outside the package
    print("load", helper.VERSION, shared.VERSION, json.loads_seen, flush=True)
def Main():
    global calls
    calls += 1
    print("main", helper.VERSION, shared.VERSION, calls, flush=True)
"""


def test_watch_reloads_the_package_in_place(work):
    work.write("AI/Core.py", WATCHED)
    work.write("AI/helper.py", "VERSION = 1\n")
    work.write("../lib/shared.py", "VERSION = 1\n")
    process = subprocess.Popen([str(RUNNER), "--watch", "--hz", "50", "--json", "summary.json"],
                               cwd=work.path, env=cleared_environment(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    try:
        out = Streams(process)
        out.wait("stdout", b"load 1 1 1\nmain 1 1 1\n")
        # the same size, very likely within the same second as the first
        work.write("AI/helper.py", "VERSION = 2\n")
        assert out.wait("stderr", b"vantor-run: reloaded helper, shared, Core "
                                  b"(changed: AI/helper.py)\n") == b""
        # Load again, json kept its state; Core's code ran again, calls too
        out.wait("stdout", b"load 2 1 2\nmain 2 1 1\n")
        # a reload that fails leaves everything as it was
        work.write("AI/helper.py", "VERSION = (\n")
        failed = out.wait("stderr", b"vantor-run: the reload failed, the code loaded before "
                                    b"runs on (changed: AI/helper.py)\n").decode()
        assert failed.startswith("Traceback (most recent call last):\n  File \"%s\"" %
                                 (work.path / "AI" / "Core.py"))
        assert failed.endswith("SyntaxError: '(' was never closed\n")
        assert b"load" not in out.wait("stdout", b"main 2 1 ")
        calls = int(out.wait("stdout", b"\n"))
        out.wait("stdout", b"main 2 1 %d\n" % (calls + 2))
        # fixing the file, or changing the lib folder beside, reloads again
        work.write("AI/helper.py", "VERSION = 3\n")
        out.wait("stdout", b"load 3 1 3\nmain 3 1 1\n")
        work.write("../lib/shared.py", "VERSION = 2\n")
        out.wait("stderr", b"vantor-run: reloaded helper, shared, Core (changed: ../lib/shared.py)\n")
        out.wait("stdout", b"load 3 2 4\nmain 3 2 1\n")
        process.send_signal(signal.SIGINT)
        _, stderr = out.finish()
    finally:
        process.kill()
    assert process.returncode == 130
    line, rest = summary_of(stderr)
    assert line.endswith("; 1 Python error; interrupted\n")
    assert rest == b""


ERRING = """VERSION = 1
def Load():
    while globals().get("LOOP"):
        pass
    if VERSION == LOAD:
        raise KeyError('new Load')
def Main():
    print(VERSION, flush=True)
    if VERSION == MAIN:
        raise KeyError('old Main')
"""


@pytest.mark.parametrize("load, main, change, report", [
    # Load raises after the reload: reported like any other, one call late
    (2, 0, "", "KeyError: 'new Load'\n"),
    # the error the last Main left is reported before the reload's line
    (0, 1, "", "KeyError: 'old Main'\n"),
    # Load after a reload is held to the limit too
    (0, 0, "LOOP = True\n", "vantor_run.CallTimeout: ran longer than --timeout 2000 ms\n"),
], ids=["Load-raises", "Main-raised-before", "timeout"])
def test_errors_around_a_reload(work, load, main, change, report):
    work.write("AI/Core.py", ERRING.replace("LOAD", str(load)).replace("MAIN", str(main)))
    process = subprocess.Popen([str(RUNNER), "--watch", "--hz", "50", "--timeout", "2000",
                                "--json", "summary.json"], cwd=work.path, env=cleared_environment(),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out = Streams(process)
        out.wait("stdout", b"1\n")
        core = (work.path / "AI" / "Core.py").read_text()
        work.write("AI/Core.py", core.replace("VERSION = 1\n", "VERSION = 2\n" + change, 1))
        shown = out.wait("stderr", b"(changed: AI/Core.py)\n").decode()
        if "Load" in report or "CallTimeout" in report:
            assert shown == "vantor-run: reloaded Core "
            shown = out.wait("stderr", report.encode()).decode()
            assert shown.startswith("Traceback") and "in Load\n" in shown
        else:
            assert shown.endswith(report + "vantor-run: reloaded Core ")
        out.wait("stdout", b"2\n")
        process.send_signal(signal.SIGINT)
        out.finish()
    finally:
        process.kill()
    data = read_json(work)
    assert data["python_errors"] >= 1
    assert data["timeouts"] == (1 if "CallTimeout" in report else 0)


FAILING_HOOK = """import sys
import helper
def hook(kind, error, trace):
    raise RuntimeError("the hook fails")
sys.excepthook = hook
def Load():
    pass
def Main():
    print(helper.VERSION, flush=True)
"""


def test_a_reload_error_is_printed_as_the_module_prints_one(work):
    # with an excepthook that fails: the hook's error, then the original
    work.write("AI/Core.py", FAILING_HOOK)
    work.write("AI/helper.py", "VERSION = 1\n")
    process = subprocess.Popen([str(RUNNER), "--watch", "--hz", "50", "--json", "summary.json"],
                               cwd=work.path, env=cleared_environment(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    try:
        out = Streams(process)
        out.wait("stdout", b"1\n")
        work.write("AI/helper.py", "VERSION = (\n")
        shown = out.wait("stderr", b"vantor-run: the reload failed, the code loaded before "
                                   b"runs on (changed: AI/helper.py)\n").decode()
        process.send_signal(signal.SIGINT)
        out.finish()
    finally:
        process.kill()
    hook_error, between, original = shown.partition("\nOriginal exception was:\n")
    assert between, shown
    assert hook_error.startswith("Error in sys.excepthook:\nTraceback (most recent call last):\n")
    assert hook_error.endswith("RuntimeError: the hook fails\n")
    assert original.startswith("Traceback (most recent call last):\n")
    assert original.splitlines()[-1].startswith("SyntaxError: "), shown
    assert read_json(work)["python_errors"] == 1


def test_a_reload_error_with_a_long_chain_is_printed_cut(work):
    work.write("AI/Core.py", "import helper\ndef Load():\n    pass\n"
                             "def Main():\n    print(helper.VERSION, flush=True)\n")
    work.write("AI/helper.py", "VERSION = 1\n")
    process = subprocess.Popen([str(RUNNER), "--watch", "--hz", "50"], cwd=work.path,
                               env=cleared_environment(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    try:
        out = Streams(process)
        out.wait("stdout", b"1\n")
        work.write("AI/helper.py", "error = None\nfor i in range(100000):\n"
                                   "    link = ValueError(i)\n    link.__cause__ = error\n"
                                   "    error = link\nraise error\n")
        shown = out.wait("stderr", b"vantor-run: the reload failed, the code loaded before "
                                   b"runs on (changed: AI/helper.py)\n").decode()
        out.wait("stdout", b"1\n")  # the runner runs on
        process.send_signal(signal.SIGINT)
        out.finish()
    finally:
        process.kill()
    assert process.returncode == 130
    printed = [line for line in shown.splitlines() if line.startswith("ValueError: ")]
    assert printed == ["ValueError: %d" % link for link in range(99900, 100000)]
    assert shown.endswith("ValueError: 99999\n(99900 more chained exceptions left out)\n")


# --- Ctrl-C ----------------------------------------------------------------------

@pytest.mark.parametrize("fixture, args, after, calls", [
    ("slow-load", [], b"loading", 0),
    ("slow-load", ["--no-init", "--hz", "20"], b"loading", 0),
    # Python's own SIGINT handler set by Load, then a call that blocks
    ("interrupt", ["--hz", "20"], b"main 3", 2),
    ("interrupt", ["--no-init"], b"main 3", 2),
    # between paced ticks
    ("counting", ["--hz", "20"], b"main 3", None),
], ids=["in-start-up", "in-start-up-no-init", "in-a-call", "in-a-call-no-init", "between-ticks"])
def test_ctrl_c_ends_the_run_at_once_with_the_summary(work, fixture, args, after, calls):
    work.add(fixture)
    process = subprocess.Popen([str(RUNNER), *args, "--json", "summary.json"], cwd=work.path,
                               env=cleared_environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out = Streams(process)
        seen = out.wait("stdout", after + b"\n")
        process.send_signal(signal.SIGINT)
        stdout, stderr = out.finish()
    finally:
        process.kill()
    assert process.returncode == 130
    assert b"python's handler" not in seen + stdout
    line, rest = summary_of(stderr)
    assert rest == b""
    assert line.endswith("; 0 Python errors; interrupted\n")
    data = read_json(work)
    assert (data["interrupted"], data["exit_status"]) == (True, 130)
    if calls is None:  # most likely between the third call and the fourth
        assert data["calls"] >= 2
    else:
        assert data["calls"] == calls
    assert re.match(r"vantor-run: %d calls?[;,]" % data["calls"], line)


# --- the status line -------------------------------------------------------------

def run_on_terminal(work, *args, rows=24, columns=100, answers=()):
    """Runs the runner with all three standard streams on a pseudo-terminal
    of the given size; answers are (prompt, seconds, typed): once prompt has
    come after the last one, wait that long, then type. Returns (status,
    everything it wrote)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    process = subprocess.Popen([str(RUNNER), *args], cwd=work.path, env=cleared_environment(),
                               stdin=slave, stdout=slave, stderr=slave)
    os.close(slave)
    output, answered = b"", 0
    answers = list(answers)
    try:
        while True:
            if answers and answers[0][0] in output[answered:]:
                prompt, seconds, typed = answers.pop(0)
                answered = output.index(prompt, answered) + len(prompt)
                time.sleep(seconds)
                os.write(master, typed)
            if not select.select([master], [], [], PATIENCE)[0]:
                raise AssertionError(f"waited {PATIENCE} s for more on the terminal"
                                     + (f" after {answers[0][0]!r}" if answers else ""))
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: the terminal's other side is closed
                break
            if not chunk:
                break
            output += chunk
            process.written["stdout"] += chunk
    finally:
        os.close(master)
        process.kill()
    assert not answers, f"the terminal closed before {answers[0][0]!r}"
    return process.wait(timeout=PATIENCE), output


def test_status_line_on_a_terminal(work):
    work.add("counting")
    status, output = run_on_terminal(work, "--ticks", "12", "--hz", "20", rows=24)
    assert status == 0
    text = output.decode()
    # the region above the last row scrolls; the status line lives below it
    assert text.startswith("\r\n\x1b7\x1b[1;23r\x1b8\x1b[1A")
    shown = re.findall(r"\x1b7\x1b\[24;1H\x1b\[2K(vantor-run: [^\x1b]*)\x1b8", text)
    assert re.fullmatch(r"vantor-run: 1 call, p99 [\d.]+ ms, 0 overruns", shown[0])
    assert len(shown) >= 3
    assert [int(s.split()[1]) for s in shown] == sorted(int(s.split()[1]) for s in shown)
    # taken down, the terminal's scrolling restored, before the summary
    restore = "\x1b7\x1b[24;1H\x1b[2K\x1b[r\x1b8"
    end = text.rindex(restore)
    assert re.fullmatch(r"vantor-run: 12 calls, [^\x1b]*\r\n", text[end + len(restore):])
    # the program's output is all there, in its order, outside the status row
    drawn = re.sub(r"\x1b7.*?\x1b8", "", text)
    lines = re.sub(r"\x1b\[[\d;]*[A-Za-z]", "", drawn).replace("\r", "").split("\n")
    assert [line for line in lines if line.startswith(("load", "main"))] == \
        ["load"] + ["main %d" % i for i in range(1, 13)]


def test_no_status_line_when_piped(work):
    work.add("counting")
    result = run(work, "--ticks", "12", "--hz", "20")
    assert result.returncode == 0
    line, rest = summary_of(result.stderr)
    assert rest == b""
    assert b"\x1b" not in result.stderr + result.stdout


def test_a_narrow_terminal_gets_a_cut_status_line(work):
    work.add("counting")
    status, output = run_on_terminal(work, "--ticks", "1", rows=10, columns=16)
    assert status == 0
    assert "\x1b7\x1b[10;1H\x1b[2Kvantor-run: 1 c\x1b8" in output.decode()


# --- debuggers ---------------------------------------------------------------------

def test_breakpoint_stops_in_pdb_on_the_terminal(work):
    # two and a half seconds at the prompt: neither an overrun of the 1 s
    # budget nor a timeout, which pdb's own work stays well inside; pdb
    # imported by Load, so that the call does not pay for that
    work.write("AI/Core.py", "calls = 0\ndef Load():\n    import pdb, readline\n"
                             "def Main():\n    global calls\n"
                             "    calls += 1\n    print('main', calls, flush=True)\n"
                             "    if calls == 3:\n        breakpoint()\n"
                             "        print('after the debugger', flush=True)\n")
    status, output = run_on_terminal(
        work, "--ticks", "4", "--hz", "1", "--timeout", "1000", "--json", "summary.json",
        answers=[(b"(Pdb) ", 1.5, b"p calls * 10\n"), (b"30\r\n(Pdb) ", 1.0, b"c\n")])
    assert status == 0
    text = output.decode()
    # the status line is taken down, the whole terminal pdb's, before its prompt
    restore = "\x1b7\x1b[24;1H\x1b[2K\x1b[r\x1b8"
    assert text.index("main 3") < text.index(restore) < text.index("(Pdb) ")
    # and put back once the call is over
    after = text[text.index("after the debugger"):]
    assert after.index("\x1b[1;23r") < after.index("main 4")
    assert re.search(r"vantor-run: 4 calls, [^\x1b]*; 0 overruns of 1000\.000 ms; "
                     r"0 Python errors, 0 timeouts\r\n$", text), text[-300:]
    data = read_json(work)
    assert (data["calls"], data["overruns"], data["timeouts"]) == (4, 0, 0)
    assert data["max_ms"] < 1000
    # two ticks before the stop, and the stop itself
    assert data["elapsed_s"] > 4.5


class DebugAdapter:
    """A client of the debug adapter protocol, as small as the test needs."""

    def __init__(self, port, timeout=PATIENCE):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.socket = socket.create_connection(("127.0.0.1", port), timeout=timeout)
                break
            except OSError:
                assert time.monotonic() < deadline, "nothing listens on %d" % port
                time.sleep(0.05)
        self.buffer, self.seq = b"", 0

    def send(self, command, **arguments):
        self.seq += 1
        body = json.dumps({"seq": self.seq, "type": "request", "command": command,
                           "arguments": arguments}).encode()
        self.socket.sendall(b"Content-Length: %d\r\n\r\n" % len(body) + body)

    def receive(self):
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.socket.recv(65536)
            assert chunk, "the adapter closed the connection"
            self.buffer += chunk
        head, _, rest = self.buffer.partition(b"\r\n\r\n")
        length = int(head.split(b":")[1])
        while len(rest) < length:
            rest += self.socket.recv(65536)
        self.buffer = rest[length:]
        return json.loads(rest[:length])

    def wait(self, kind, name):
        """The next response to the command name, or the next event name."""
        came = []
        while True:
            try:
                message = self.receive()
            except OSError as error:  # its time out, say
                raise AssertionError(f"waited for the {kind} {name!r}: {error!r}; came: {came}")
            if message["type"] == kind and name in (message.get("command"), message.get("event")):
                assert message.get("success", True), message
                return message
            came.append(message)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(port):
    """The local addresses that listen on port, from /proc/net/tcp*."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in open(table).read().splitlines()[1:]:
            local, state = line.split()[1], line.split()[3]
            address, at = local.split(":")
            if int(at, 16) == port and state == "0A":
                found.append(address)
    return found


@pytest.mark.skipif(subprocess.run([build_python()[0], "-c", "import debugpy"]).returncode != 0,
                    reason="no debugpy for the build's Python")
def test_debugpy_client_stops_at_a_breakpoint_and_the_run_goes_on(work):
    # two seconds at the breakpoint are no timeout, which the traced calls
    # stay well inside; paced, the adapter's threads run while the runner sleeps
    work.write("AI/Core.py", "calls = 0\ndef Load():\n    print('load', flush=True)\n"
                             "def Main():\n    global calls\n    calls += 1\n"
                             "    print('main', calls, flush=True)\n")
    port = free_port()
    process = subprocess.Popen([str(RUNNER), "--debugpy", str(port), "--debugpy-wait", "--hz", "20",
                                "--ticks", "30", "--timeout", "1000", "--json", "summary.json"],
                               cwd=work.path, env=cleared_environment(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    try:
        adapter = DebugAdapter(port)
        assert listening(port) == ["0100007F"]  # 127.0.0.1 only
        adapter.send("initialize", adapterID="vantor-test", pathFormat="path",
                     linesStartAt1=True, columnsStartAt1=True)
        adapter.wait("response", "initialize")
        adapter.send("attach", justMyCode=True)
        adapter.wait("event", "initialized")
        core = str(work.path / "AI" / "Core.py")
        adapter.send("setBreakpoints", source={"path": core}, breakpoints=[{"line": 7}])
        assert adapter.wait("response", "setBreakpoints")["body"]["breakpoints"][0]["verified"]
        adapter.send("configurationDone")
        stopped = adapter.wait("event", "stopped")["body"]
        assert stopped["reason"] == "breakpoint"
        adapter.send("stackTrace", threadId=stopped["threadId"])
        frame = adapter.wait("response", "stackTrace")["body"]["stackFrames"][0]
        assert (frame["name"], frame["line"], frame["source"]["path"]) == ("Main", 7, core)
        time.sleep(2)
        adapter.send("setBreakpoints", source={"path": core}, breakpoints=[])
        adapter.wait("response", "setBreakpoints")
        adapter.send("continue", threadId=stopped["threadId"])
        adapter.wait("response", "continue")
        # the adapter, a process of its own, holds the runner's output
        # streams until its client lets go
        assert process.wait(timeout=PATIENCE) == 0
        adapter.send("disconnect")
        adapter.socket.close()
        stdout, stderr = process.communicate(timeout=PATIENCE)
    finally:
        process.kill()
    assert process.returncode == 0, stderr
    assert stdout == b"load\n" + b"".join(b"main %d\n" % i for i in range(1, 31))
    line, rest = summary_of(stderr)
    assert b"vantor-run: waiting for a debugger on 127.0.0.1:%d\n" % port in rest
    data = read_json(work)
    assert (data["calls"], data["python_errors"], data["timeouts"]) == (30, 0, 0)
    assert data["max_ms"] >= 2000  # the stop at the breakpoint is the call's time



@pytest.mark.skipif(subprocess.run([build_python()[0], "-c", "import debugpy"]).returncode != 0,
                    reason="no debugpy for the build's Python")
def test_debugpy_that_cannot_listen_ends_the_run(work):
    work.add("counting")
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        result = run(work, "--debugpy", str(port), "--ticks", "3")
    assert result.returncode == 1
    assert result.stdout == IMPORT_FAILED
    line, rest = summary_of(result.stderr)
    assert ("RuntimeError: --debugpy %d: " % port) in rest.decode()
    assert line.startswith("vantor-run: 0 calls")


# --- arguments ---------------------------------------------------------------------

@pytest.mark.parametrize("args, message", [
    (["--ticks", "ten"], "--ticks needs a whole number of calls, not 'ten'"),
    (["--ticks", "-1"], "--ticks needs a whole number of calls, not '-1'"),
    (["--ticks", "1.5"], "--ticks needs a whole number of calls, not '1.5'"),
    (["--seconds", "2s"], "--seconds needs a number of seconds, not '2s'"),
    (["--hz", "0"], "--hz needs a rate above 0, not '0'"),
    (["--hz", ""], "--hz needs a rate above 0, not ''"),
    (["--hz"], "--hz needs a value"),
    (["--ticks", "1", "--seconds", "1"], "give --ticks or --seconds, not both"),
    (["--hz", "60", "--script", "host.lua"],
     "--script runs instead of the loop: no --ticks, --seconds or --hz with it"),
    (["--fast"], "unknown option '--fast' (see vantor-run --help)"),
    (["--timeout", "0"], "--timeout needs a time above 0 in milliseconds, not '0'"),
    (["--timeout", "5s"], "--timeout needs a time above 0 in milliseconds, not '5s'"),
    (["--debugpy", "0"], "--debugpy needs a port from 1 to 65535, not '0'"),
    (["--debugpy", "http"], "--debugpy needs a port from 1 to 65535, not 'http'"),
    (["--debugpy-wait"], "--debugpy-wait needs --debugpy PORT"),
    (["-C", "elsewhere"], "no such directory: elsewhere"),
    (["--json", "no-folder/summary.json"],
     "cannot write no-folder/summary.json: No such file or directory"),
    (["-C", "AI"], "no Core (module, package or compiled module) in {work}/AI/AI "
                   "or in {work}/lib"),
])
def test_bad_arguments_say_what_is_wrong(work, args, message):
    work.add("counting")
    result = run(work, *args)
    assert result.returncode == 2
    assert result.stdout == b""
    assert result.stderr.decode() == "vantor-run: " + message.format(work=work.path) + "\n"


@pytest.mark.parametrize("layout", ["AI/Core/__init__.py", "../lib/Core.py", "AI/Core.pyc",
                                    "AI/Core.cpython-311-x86_64-linux-gnu.so"])
def test_core_is_found_in_every_form_python_imports(work, layout):
    target = work.path / layout
    target.parent.mkdir(parents=True, exist_ok=True)
    source = "def Load(): pass\ndef Main():\n    print('main', flush=True)\n"
    if layout.endswith(".pyc"):
        exe, _ = build_python()
        (work.root / "Core.py").write_text(source)
        subprocess.run([exe, "-c", "import py_compile, sys; py_compile.compile(*sys.argv[1:])",
                        str(work.root / "Core.py"), str(target)], check=True)
    elif layout.endswith(".so"):
        target.write_bytes(b"not really compiled")
    else:
        target.write_text(source)
    (work.path / "AI").mkdir(exist_ok=True)
    result = run(work, "--ticks", "1")
    assert result.returncode == 0, result.stderr
    # a broken compiled module gets through to the import, which reports it
    assert result.stdout == (IMPORT_FAILED if layout.endswith(".so") else b"main\n")


def test_help(work):
    result = run(work, "--help")
    assert result.returncode == 0
    assert result.stderr == b""
    text = result.stdout.decode()
    assert text.startswith("usage: vantor-run [OPTION...] [--script FILE [ARG...]]\n")
    for option in ("-C DIR", "--ticks N", "--seconds S", "--hz R", "--no-init", "--json FILE",
                   "--strict", "--timeout MS", "CallTimeout", "blocked in C code",
                   "--script FILE", "--help", "Ctrl-C", "130"):
        assert option in text


# --- the installed copy --------------------------------------------------------------

def test_installed_runner_finds_its_module_with_no_environment(work, tmp_path):
    # nothing but PATH, and a sanitizer build's own settings when under one
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)],
                   check=True, capture_output=True)
    assert sorted(p.name for p in (prefix / "bin").iterdir()) == ["vantor-farm", "vantor-run"]
    assert {"Vantor.so", "libKeshel.so"} <= {p.name for p in (prefix / "lib").iterdir()}
    work.write("AI/Core.py", """
def Load():
    maps = open("/proc/self/maps").read()
    print(sorted({line.split()[-1] for line in maps.splitlines()
                  if line.endswith(("/Vantor.so", "/libKeshel.so"))}), flush=True)
def Main():
    print("main", flush=True)
""")
    # the work folder's own copy of lib/ must not be what is loaded
    shutil.rmtree(work.path / "lib")
    result = subprocess.run([str(prefix / "bin" / "vantor-run"), "--ticks", "2"],
                            cwd=work.path, env=dict(SANITIZER_SETTINGS, PATH="/usr/bin:/bin"),
                            capture_output=True, timeout=PATIENCE)
    assert result.returncode == 0, result.stderr
    loaded = [str(prefix / "lib" / "Vantor.so"), str(prefix / "lib" / "libKeshel.so")]
    assert result.stdout == ("%r\nmain\nmain\n" % sorted(loaded)).encode()
    summary_of(result.stderr)
    # and vantor-farm beside it finds its package
    farm = subprocess.run([str(prefix / "bin" / "vantor-farm"), "--help"], capture_output=True,
                          env={"PATH": "/usr/bin:/bin"}, timeout=PATIENCE)
    assert farm.returncode == 0 and farm.stdout.startswith(b"usage: vantor-farm"), farm.stderr
