"""Broken script packages, errors that are not Exceptions, threads, deep
re-entry and SystemExit: the host always goes on, reports what went wrong
and exits by itself. Each case is a fresh host process."""

import re

import pytest

from conftest import AFTER_EACH, errors, tracebacks


def test_main_deleted_while_the_host_runs(work, host):
    run = work.add("main-deleted").run(host, AFTER_EACH, merge=True)
    missing = "AttributeError: module 'Core' has no attribute 'Main'\n"
    assert run.stdout.decode() == "main\nafter 1\nafter 2\n" + missing + "after 3\n" + missing
    assert run.returncode == 0


def test_main_raising_what_is_not_an_exception(work, host):
    run = work.add("main-base-exception").run(host, AFTER_EACH, merge=True)
    out = run.stdout.decode()
    assert tracebacks(out) == ["KeyboardInterrupt", "GeneratorExit", "Core.Abort: call 3"]
    pieces = re.split(r"Traceback \(most recent call last\):\n(?:[ \t].*\n)*\S.*\n", out)
    assert pieces == ["main 1\nafter 1\n", "main 2\nafter 2\n", "main 3\nafter 3\n", ""]
    assert run.returncode == 0


def test_python_threads_run_between_calls_unless_the_host_keeps_the_lock(work, host):
    # Each call gives the interpreter's lock back as it returns: a thread
    # that ticks every millisecond runs through Lua's busy fifth of a second
    # as while Main sleeps, and never keeps the host from exiting. The
    # runner keeps the lock between calls (HoldInterpreter), for its own
    # Python work there: the thread stands still then.
    run = work.add("main-threads").run(host, """
        for i = 1, 3 do
            Vantor.userMain()
            local start = os.clock()
            while os.clock() - start < 0.2 do end
        end
        say("host ends")
    """)
    lines = run.stdout.decode().splitlines()
    assert lines[-1] == "host ends"
    assert lines.count("during Main True") == 3
    between = [int(line.split()[-1]) for line in lines if line.startswith("between calls")]
    assert len(between) == 2, lines
    # Free, it ticks some 200 times a busy spell; held, a loaded machine may
    # let it finish a few ticks as the lock passes back after each Main.
    if host == "native":
        assert all(ticks < 25 for ticks in between), lines
    else:
        assert all(ticks >= 25 for ticks in between), lines
    assert run.stderr == b""
    assert run.returncode == 0


def test_reentry_past_the_deepest_level(work, host):
    # Main calls Lua calls userMain, down until Lua's C stack or Python's
    # recursion limit says no. At the deepest level Lua calls userMain
    # once more, so that the module prints the failed call's error there.
    run = work.add("reenter-deep").run(host, """
        local deepest, again = 0, true
        function reenter(depth)
            deepest = math.max(deepest, depth)
            Vantor.userMain()
            if depth == deepest and again then again = false Vantor.userMain() end
        end
        Vantor.userMain()
        say("host runs")
        Vantor.userMain()
        say("host still runs")
    """)
    lines = run.stdout.decode().splitlines()
    assert lines[1::2] == ["host runs", "host still runs"]
    first, second = (int(line.split()[-1]) for line in lines[::2])
    # as deep again; where Python's recursion limit is the one met, a few
    # levels deeper, since CPython counts a call of a builtin as a level
    # until the call's place in Main is specialized, in the first run
    assert first > 50 and first <= second <= first + 10, lines
    limit = "RecursionError: maximum recursion depth exceeded" if host == "luajit" \
        else "keshel.LuaError: C stack overflow"
    reported = errors(run.stderr)
    # the runner's timing wrapper takes a C level of its own on each call,
    # so the extra call at the deepest level may meet the limit at once
    expected = (2, 3) if host == "native" else (3,)
    assert len(reported) in expected and all(line.startswith(limit) for line in reported), reported
    assert run.returncode == 0


def test_system_exit_never_ends_the_host(work, host):
    # sys.exit in Main, in a nested Main and in sys.excepthook, with a
    # thread that nothing joins: each is printed as any error, one call
    # late, and the host runs on and exits with its own status.
    run = work.add("system-exit").run(host, """
        function reenter() Vantor.userMain() end
        for i = 1, 5 do Vantor.userMain() say("after", i) end
    """)
    assert run.stdout.decode().splitlines() == [
        "main 1", "after 1", "main 2", "after 2", "main 3", "after 3",
        "main 4", "main 5", "back in main 4", "after 4", "main 6", "after 5"]
    hook_failed = ["ValueError: the hook exits", "Error in sys.excepthook:", "SystemExit: 1",
                   "Original exception was:", "ValueError: the hook exits"]
    at_exit = ["KeyError: 'left for the exit'", "Error in sys.excepthook:", "SystemExit: 1",
               "Original exception was:", "KeyError: 'left for the exit'"]
    assert errors(run.stderr) == ["SystemExit: 3", "SystemExit: stopped by Main"] + \
        hook_failed + ["SystemExit: 5"] + at_exit
    assert run.returncode == 0


@pytest.mark.parametrize("change, reported", [
    ("del sys.excepthook", ["sys.excepthook is missing", "ValueError: tick"]),
    ("sys.excepthook = None", ["Error in sys.excepthook:", "TypeError: 'NoneType' object is not callable",
                               "Original exception was:", "ValueError: tick"]),
], ids=["missing", "None"])
def test_errors_print_without_a_usable_excepthook(work, host, change, reported):
    work.write("AI/Core.py", f"import sys\ndef Load():\n    {change}\n"
                             "def Main():\n    raise ValueError('tick')\n")
    run = work.run(host, "Vantor.userMain() Vantor.userMain() say('host runs')")
    assert errors(run.stderr) == reported * 2
    assert run.stdout == b"host runs\n"
    assert run.returncode == 0
