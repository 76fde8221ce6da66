"""vantor-run's files and its end under a hostile but realistic program:
descriptors it did not open closed under it, full disks, signals, a crash
or os._exit, forks, odd paths, files half-written under --watch, values
too small to mean what they say. Each case is a fresh runner process."""

import json
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import BUILD, SUMMARY, Started, Streams, cleared_environment

RUNNER = BUILD / "bin" / "vantor-run"
PLAIN = "def Load():\n    pass\n\n\ndef Main():\n    pass\n"


def run(work, *args, timeout=60):
    return subprocess.run([str(RUNNER), *args], cwd=work.path, env=cleared_environment(),
                          capture_output=True, timeout=timeout)


def shows(result):
    """Everything the runner wrote, for a failing assertion."""
    return "status %s\n--- stdout ---\n%s\n--- stderr ---\n%s" % (
        result.returncode, result.stdout.decode(errors="replace"),
        result.stderr.decode(errors="replace"))


# --- the host script's message handler ------------------------------------------

@pytest.mark.parametrize("script, message", [
    # what stock lua5.1 prints for each, past its name
    ("debug = nil\nerror('boom')\n", "s.lua:2: boom"),
    ("debug.traceback = 'not a function'\nerror('boom')\n", "s.lua:2: boom"),
    ("error({})\n", "(error object is not a string)"),
])
def test_a_script_error_is_shown_whatever_the_script_did_to_debug(work, script, message):
    work.write("s.lua", script)
    result = run(work, "--script", "s.lua")
    assert result.returncode == 1, shows(result)
    stderr = result.stderr.decode()
    assert "error in error handling" not in stderr, shows(result)
    assert stderr.startswith("vantor-run: " + message + "\n"), shows(result)
    assert SUMMARY.search(result.stderr), shows(result)


# --- values too small or too large to mean what they say -------------------------

@pytest.mark.parametrize("args, message", [
    (["--timeout", "0.0000001"], "--timeout needs at least a nanosecond, not '0.0000001'"),
    (["--timeout", "1e-300"], "--timeout needs at least a nanosecond, not '1e-300'"),
    (["--seconds", "1e-10"], "--seconds needs at least a nanosecond, not '1e-10'"),
    (["--seconds", "0"], "--seconds needs at least a nanosecond, not '0'"),
    (["--hz", "1e-300"], "--hz needs a rate whose period fits in 2^63 nanoseconds, not '1e-300'"),
    (["--hz", "1e-10"], "--hz needs a rate whose period fits in 2^63 nanoseconds, not '1e-10'"),
    (["--hz", "nan"], "--hz needs a rate above 0, not 'nan'"),
    (["--timeout", "nan"], "--timeout needs a time above 0 in milliseconds, not 'nan'"),
    (["--seconds", "-inf"], "--seconds needs a number of seconds, not '-inf'"),
    (["--seconds", "nan"], "--seconds needs a number of seconds, not 'nan'"),
    # over the cap: said as such, not as a value that is no number
    (["--hz", "inf"], "--hz needs a rate of at most 1e9 a second, not 'inf'"),
    (["--hz", "1.5e9"], "--hz needs a rate of at most 1e9 a second, not '1.5e9'"),
    (["--timeout", "inf"], "--timeout needs at most 1e9 milliseconds, not 'inf'"),
    (["--timeout", "2e9"], "--timeout needs at most 1e9 milliseconds, not '2e9'"),
    (["--seconds", "1e10"], "--seconds needs at most 1e9 seconds, not '1e10'"),
])
def test_values_that_would_change_their_meaning_are_refused(work, args, message):
    work.write("AI/Core.py", PLAIN)
    result = run(work, *args, "--ticks" if args[0] != "--seconds" else "--hz",
                 "1" if args[0] != "--seconds" else "10")
    assert result.returncode == 2, shows(result)
    assert result.stderr.decode() == "vantor-run: " + message + "\n"


@pytest.mark.parametrize("args", [["--timeout", "0.000001"], ["--seconds", "0.000000001"],
                                  ["--hz", "2e-10"], ["--timeout", "1e9"], ["--hz", "1e9"]])
def test_the_least_and_most_that_mean_what_they_say_run(work, args):
    work.write("AI/Core.py", PLAIN)
    more = ["--hz", "1000"] if args[0] == "--seconds" else ["--ticks", "1"]
    result = run(work, *args, *more)
    assert result.returncode == 0, shows(result)


def test_help_says_each_cap():
    shown = subprocess.run([str(RUNNER), "--help"], capture_output=True, check=True).stdout.decode()
    for option in ("--seconds S", "--hz R", "--timeout MS"):
        entry = shown[shown.index("  " + option):].split("\n  -", 1)[0]
        assert "at most 1e9" in entry, entry


# --- an interpreter that cannot take a built-in module -----------------------------

INITTAB = BUILD / "tests" / "inittab.so"


@pytest.mark.parametrize("module, status, said", [
    ("vantor_run", 1, "vantor-run: the interpreter cannot take vantor_run as a built-in module\n"),
    ("keshel", 0, "keshel: the interpreter cannot take keshel as a built-in module: "
                  "the program's import keshel will fail\n"),
])
def test_a_built_in_module_refused_is_said_at_start_up(work, module, status, said):
    work.write("AI/Core.py", PLAIN)
    work.write("summary.json", "from before\n")
    # after whatever is preloaded already (a sanitizer's runtime comes first)
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(INITTAB)]))
    result = subprocess.run([str(RUNNER), "--ticks", "1", "--json", "summary.json"], cwd=work.path,
                            env=cleared_environment(LD_PRELOAD=preload, VANTOR_REFUSED_INITTAB=module),
                            capture_output=True, timeout=60)
    assert result.returncode == status, shows(result)
    assert result.stderr.decode().startswith(said), shows(result)
    written = (work.path / "summary.json").read_text()
    if status:  # refused before any file is touched
        assert written == "from before\n"
    else:  # the host goes on: the program has no keshel, Core needs none
        assert json.loads(written)["calls"] == 1


# --- the runner's own files --------------------------------------------------------

OUTPUTS = ["--json", "summary.json", "--trace", "trace.json", "--report", "page.html"]


def read_outputs(work, status):
    """The three files, each whole: the summary, the trace, the page."""
    summary = json.loads((work.path / "summary.json").read_text())
    assert summary["exit_status"] == status
    trace = json.loads((work.path / "trace.json").read_text())
    assert trace["otherData"]["exit_status"] == status
    page = (work.path / "page.html").read_text()
    assert page.rstrip().endswith("</html>")
    return summary, trace, page


def calls_in(trace):
    """The numbers of the calls that ended, in their order."""
    return [e["args"]["call"] for e in trace["traceEvents"]
            if e["name"] == "userMain" and "call" in e["args"]]


CLOSING = """
import os, resource

def Load():
    # what a "close every descriptor" helper does, then files of its own
    os.closerange(3, resource.getrlimit(resource.RLIMIT_NOFILE)[0])
    global mine
    mine = [open("mine-%d.txt" % i, "w") for i in range(8)]
    for i, f in enumerate(mine):
        f.write("the program's own %d\\n" % i)
        f.flush()

def Main():
    pass
"""


def test_files_whose_descriptors_the_program_closed_are_written_by_path(work):
    work.write("AI/Core.py", CLOSING)
    result = run(work, "--ticks", "30", *OUTPUTS)
    assert result.returncode == 0, shows(result)
    assert SUMMARY.search(result.stderr), shows(result)
    for i in range(8):
        assert (work.path / ("mine-%d.txt" % i)).read_text() == "the program's own %d\n" % i
    summary, trace, page = read_outputs(work, 0)
    assert summary["calls"] == 30
    assert calls_in(trace) == list(range(1, 31))
    assert "run-data" in page


@pytest.mark.parametrize("option", ["--json", "--trace", "--report"])
def test_a_write_that_fails_is_said_and_fails_the_run(work, option):
    work.write("AI/Core.py", PLAIN)
    result = run(work, "--ticks", "3", option, "/dev/full")
    assert result.returncode == 1, shows(result)
    stderr = result.stderr.decode()
    line = "vantor-run: cannot write /dev/full: No space left on device\n"
    assert stderr.count(line) == 1, shows(result)
    assert stderr.startswith(line) and SUMMARY.search(result.stderr), shows(result)


def test_a_failed_write_keeps_the_status_of_a_failed_run(work):
    work.write("AI/Core.py", PLAIN.replace("pass\n", "raise ValueError('no')\n"))
    result = run(work, "--ticks", "2", "--strict", "--json", "/dev/full")
    assert result.returncode == 1, shows(result)
    result = run(work, "--ticks", "2", "--json", "/dev/full", "--hz", "nan")
    assert result.returncode == 2, shows(result)


STOPPING = """
import os, signal, time
calls = 0

def Load():
    pass

def Main():
    global calls
    calls += 1
    if calls == 20:
        # once the trace's writer has put the calls before in its file
        deadline = time.monotonic() + 120
        while '{"call":19' not in open("trace.json").read() and time.monotonic() < deadline:
            time.sleep(0.01)
        HOW
"""


@pytest.mark.parametrize("how, status", [("os._exit(7)", 7),
                                         ("os.kill(os.getpid(), signal.SIGKILL)", -9)],
                         ids=["os._exit", "killed"])
@pytest.mark.parametrize("python", [False, True], ids=["calls", "python-too"])
def test_the_trace_holds_every_event_after_an_abrupt_end(work, how, status, python):
    work.write("AI/Core.py", STOPPING.replace("HOW", how))
    result = run(work, "--trace", "trace.json", *(["--trace-python"] if python else []))
    assert result.returncode == status, shows(result)
    cut = (work.path / "trace.json").read_text()
    trace = json.loads(cut + "\n]}")  # what a reader does to a cut trace
    assert calls_in(trace) == list(range(1, 20))
    if python:
        names = {e["name"] for e in trace["traceEvents"]}
        assert any(name.startswith("Main (Core.py") for name in names), names


def test_a_refused_run_touches_none_of_its_files(work):
    work.write("AI/Core.py", PLAIN)
    for name in ("summary.json", "trace.json"):
        work.write(name, "kept\n")
    result = run(work, "--json", "summary.json", "--trace", "trace.json",
                 "--report", "no-folder/page.html")
    assert result.returncode == 2, shows(result)
    assert result.stderr.decode() == ("vantor-run: cannot write no-folder/page.html: "
                                      "No such file or directory\n")
    for name in ("summary.json", "trace.json"):
        assert (work.path / name).read_text() == "kept\n"
    assert not (work.path / "no-folder").exists()


@pytest.mark.parametrize("first, second, how", [
    ("out.json", "out.json", "the same name"),
    ("out.json", "./sub/../out.json", "the same path"),
    ("out.json", "link.json", "a link to it"),
    ("out.json", "hard.json", "a second name of the file"),
])
def test_two_outputs_naming_one_file_are_refused(work, first, second, how):
    work.write("AI/Core.py", PLAIN)
    (work.path / "sub").mkdir()
    work.write("out.json", "kept\n")
    os.symlink("out.json", work.path / "link.json")
    os.link(work.path / "out.json", work.path / "hard.json")
    result = run(work, "--ticks", "1", "--json", first, "--report", second)
    assert result.returncode == 2, shows(result)
    assert result.stderr.decode() == ("vantor-run: --json and --report name one file: %s\n"
                                      % second), shows(result)
    assert (work.path / "out.json").read_text() == "kept\n"


def test_outputs_may_all_go_to_the_null_device(work):
    work.write("AI/Core.py", PLAIN)
    result = run(work, "--ticks", "2", "--json", "/dev/null", "--trace", "/dev/null",
                 "--report", "/dev/null")
    assert result.returncode == 0, shows(result)


FORKING = """
import os, sys
calls = 0
child = False

def Load():
    pass

def Main():
    global calls, child
    calls += 1
    print("child" if child else "parent", calls, flush=True)
    if calls == 2 and not child:
        pid = os.fork()
        if pid == 0:
            child = True
            if EXITS:
                os.close(1)  # its print fails; it exits through the runner's end
                sys.exit(0)
            return
        os.waitpid(pid, 0)
"""


@pytest.mark.parametrize("exits", [False, True], ids=["goes-on", "exits"])
def test_a_forked_child_writes_none_of_the_parents_outputs(work, exits):
    work.write("AI/Core.py", FORKING.replace("EXITS", str(exits)))
    result = run(work, "--ticks", "5", *OUTPUTS)
    assert result.returncode == 0, shows(result)
    out = result.stdout.decode()
    assert out.count("parent") == 5, shows(result)
    assert ("child 3" in out) != exits, shows(result)
    # one summary: the parent's, last
    assert result.stderr.decode().count("vantor-run:") == 1, shows(result)
    assert SUMMARY.search(result.stderr), shows(result)
    summary, trace, page = read_outputs(work, 0)
    assert summary["calls"] == 5
    assert calls_in(trace) == [1, 2, 3, 4, 5]
    assert page.count("</html>") == 1


# --- SIGTERM, SIGHUP, a closed standard output ---------------------------------

TERMINATED = """
import signal, time
calls = 0

def Load():
    if TAKES:  # a handler of the program's own, replaced after the call
        signal.signal(signal.SIGTERM, lambda *args: print("python's handler", flush=True))
    print("load", flush=True)
    if SLOW:
        time.sleep(60)

def Main():
    global calls
    calls += 1
    print("main", calls, flush=True)
    if calls == 3 and BLOCKS:
        time.sleep(60)
"""


# the signal, the status it ends the run with, the summary's word and the page's
ENDING = [(signal.SIGTERM, 143, b"terminated", "SIGTERM"),
          (signal.SIGHUP, 129, b"hung up", "SIGHUP")]


@pytest.mark.parametrize("sent, status, said, named", ENDING, ids=["SIGTERM", "SIGHUP"])
@pytest.mark.parametrize("where, args, after, calls", [
    ("SLOW", [], b"load", 0),
    ("SLOW", ["--no-init", "--hz", "20"], b"load", 0),
    ("BLOCKS", ["--hz", "20"], b"main 3", 2),
    ("BLOCKS TAKES", ["--hz", "20"], b"main 3", 2),
    ("", ["--hz", "20"], b"main 3", None),
], ids=["in-start-up", "in-start-up-no-init", "in-a-call", "in-a-call-program-handler",
        "between-ticks"])
def test_sigterm_and_sighup_end_the_run_as_ctrl_c_does_with_its_files_whole(
        work, where, args, after, calls, sent, status, said, named):
    core = TERMINATED
    for name in ("SLOW", "BLOCKS", "TAKES"):
        core = core.replace(name, str(name in where.split()))
    work.write("AI/Core.py", core)
    process = Started([str(RUNNER), *args, *OUTPUTS], cwd=work.path, env=cleared_environment(),
                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out = Streams(process)
        seen = out.wait("stdout", after) + after
        time.sleep(0.1)
        process.send_signal(sent)
        stdout, stderr = out.finish()
    finally:
        process.kill()
    assert process.returncode == status, (seen + stdout, stderr)
    assert b"python's handler" not in seen + stdout
    match = SUMMARY.search(stderr)
    assert match and match.group().endswith(b"; 0 Python errors; " + said + b"\n"), stderr
    summary, trace, page = read_outputs(work, status)
    assert summary["interrupted"] and trace["otherData"]["interrupted"]
    if calls is not None:
        assert summary["calls"] == calls
    assert calls_in(trace) == list(range(1, summary["calls"] + 1))
    assert named in page


# Each call writes a line to standard output, from Python or from the host
# script's Lua; the reader goes away after the first.
WRITES = {
    "python": ("def Load():\n    pass\n\n\ndef Main():\n    print('tick', flush=True)\n", []),
    "lua": (PLAIN, ["--script", "s.lua"]),
}
TICKING = "local Vantor = require 'lib.Vantor'\nwhile true do Vantor.userMain() print('tick') io.flush() end\n"


@pytest.mark.parametrize("writer", sorted(WRITES))
def test_a_closed_standard_output_ends_the_run_with_its_files_whole(work, writer):
    core, script = WRITES[writer]
    work.write("AI/Core.py", core)
    work.write("s.lua", TICKING)
    outputs = OUTPUTS if not script else OUTPUTS + script
    process = Started([str(RUNNER), *outputs], cwd=work.path, env=cleared_environment(),
                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out = Streams(process)
        out.wait("stdout", b"tick\n")
        process.stdout.close()  # as head -1 does
        del out.fds["stdout"]
        _, stderr = out.finish()
    finally:
        process.kill()
    assert process.returncode == 141, stderr
    match = SUMMARY.search(stderr)
    assert match and match.group().endswith(b"; standard output closed\n"), stderr
    summary, trace, page = read_outputs(work, 141)
    assert summary["interrupted"] and trace["otherData"]["interrupted"]
    assert calls_in(trace) == list(range(1, summary["calls"] + 1))
    assert "standard output closed" in page


def test_a_broken_pipe_of_the_programs_own_leaves_the_run_going(work):
    work.write("AI/Core.py", """
import os

def Load():
    global end
    reader, end = os.pipe()
    os.close(reader)

def Main():
    try:
        os.write(end, b"x")
    except BrokenPipeError:
        print("broken", flush=True)
""")
    result = run(work, "--ticks", "5", *OUTPUTS)
    assert result.returncode == 0, shows(result)
    assert result.stdout == b"broken\n" * 5, shows(result)
    read_outputs(work, 0)


def test_a_second_signal_ends_the_run_at_once(work):
    work.write("AI/Core.py", PLAIN)
    # a page that cannot be written to its end: nobody reads the other end
    os.mkfifo(work.path / "page.html")
    reader = os.open(work.path / "page.html", os.O_RDONLY | os.O_NONBLOCK)
    try:
        process = Started([str(RUNNER), "--report", "page.html"], cwd=work.path,
                          env=cleared_environment(), stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
        try:
            time.sleep(1)  # tens of thousands of calls: far more than a pipe holds
            process.send_signal(signal.SIGTERM)
            time.sleep(0.5)
            assert process.poll() is None  # writing the page
            process.send_signal(signal.SIGINT)
            process.wait(timeout=5)
        finally:
            process.kill()
    finally:
        os.close(reader)
    assert process.returncode == 130


# --- --watch -------------------------------------------------------------------

def watching(work):
    process = Started([str(RUNNER), "--watch", "--hz", "50"], cwd=work.path,
                               env=cleared_environment(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    return process, Streams(process)


def replace(path, text):
    """Writes the file anew, its time stamp surely another."""
    before = path.stat().st_mtime_ns
    path.write_text(text)
    os.utime(path, ns=(before + 10**9, before + 10**9))


FIRST = """
import json
import helper
OLD = "old"
json.first_helper = getattr(json, "first_helper", helper)  # outside the package
def Load():
    pass
def Main():
    print("main", helper.VERSION, globals().get("OLD"), json.first_helper is helper, flush=True)
"""


def test_a_reload_leaves_none_of_what_the_new_code_removed(work):
    work.write("AI/Core.py", FIRST)
    work.write("AI/helper.py", "VERSION = 1\n")
    process, out = watching(work)
    try:
        out.wait("stdout", b"main 1 old True\n")
        # OLD gone; the helper again, into its own module object
        replace(work.path / "AI" / "Core.py", FIRST.replace('OLD = "old"\n', ""))
        replace(work.path / "AI" / "helper.py", "VERSION = 2\n")
        out.wait("stderr", b"vantor-run: reloaded helper, Core")
        out.wait("stdout", b"main 2 None True\n")
        # Main gone: no Main to call
        core = (work.path / "AI" / "Core.py").read_text()
        replace(work.path / "AI" / "Core.py", core[:core.index("def Main")])
        out.wait("stderr", b"vantor-run: reloaded helper, Core")
        out.wait("stderr", b"AttributeError: module 'Core' has no attribute 'Main'\n")
        out.wait("stderr", b"AttributeError: module 'Core' has no attribute 'Main'\n")
        # a reload that fails puts every namespace back: Main again
        replace(work.path / "AI" / "Core.py", core)
        out.wait("stdout", b"main 2 None True\n")
        replace(work.path / "AI" / "helper.py", "VERSION = 3\nraise KeyError('no')\n")
        out.wait("stderr", b"vantor-run: the reload failed, the code loaded before runs on")
        out.wait("stdout", b"main 2 None True\n")
        process.send_signal(signal.SIGINT)
        out.finish()
    finally:
        process.kill()


def test_a_file_caught_half_written_is_not_reloaded(work):
    work.write("AI/Core.py", "def Load():\n    pass\n\ndef Main():\n    print('first', flush=True)\n")
    process, out = watching(work)
    core = work.path / "AI" / "Core.py"
    try:
        out.wait("stdout", b"first\n")
        # written in pieces for over a second, none of them whole until the last
        final = "def Load():\n    pass\n\ndef Main():\n    print('second', flush=True)\n"
        deadline = time.monotonic() + 1.2
        cut = 1
        while time.monotonic() < deadline:
            core.write_text(final[:cut % (len(final) - 2) + 1] + "(")
            cut += 7
            time.sleep(0.02)
        core.write_text(final)
        shown = out.wait("stderr", b"vantor-run: reloaded Core (changed: AI/Core.py)\n")
        assert b"failed" not in shown and b"Traceback" not in shown, shown
        out.wait("stdout", b"second\n")
        process.send_signal(signal.SIGINT)
        _, stderr = out.finish()
    finally:
        process.kill()
    assert b"failed" not in stderr and b"reloaded" not in stderr, stderr
