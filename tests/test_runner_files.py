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

from conftest import BUILD, SUMMARY, cleared_environment

RUNNER = BUILD / "bin" / "vantor-run"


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
    (["--hz", "inf"], "--hz needs a rate above 0, not 'inf'"),
    (["--hz", "nan"], "--hz needs a rate above 0, not 'nan'"),
    (["--timeout", "inf"], "--timeout needs a time above 0 in milliseconds, not 'inf'"),
    (["--timeout", "nan"], "--timeout needs a time above 0 in milliseconds, not 'nan'"),
    (["--seconds", "-inf"], "--seconds needs a number of seconds, not '-inf'"),
    (["--seconds", "nan"], "--seconds needs a number of seconds, not 'nan'"),
])
def test_values_that_would_change_their_meaning_are_refused(work, args, message):
    work.write("AI/Core.py", "def Main():\n    pass\n")
    result = run(work, *args, "--ticks" if args[0] != "--seconds" else "--hz",
                 "1" if args[0] != "--seconds" else "10")
    assert result.returncode == 2, shows(result)
    assert result.stderr.decode() == "vantor-run: " + message + "\n"


@pytest.mark.parametrize("args", [["--timeout", "0.000001"], ["--seconds", "0.000000001"],
                                  ["--hz", "2e-10"]])
def test_the_least_and_most_that_mean_what_they_say_run(work, args):
    work.write("AI/Core.py", "def Main():\n    pass\n")
    more = ["--hz", "1000"] if args[0] == "--seconds" else ["--ticks", "1"]
    result = run(work, *args, *more)
    assert result.returncode == 0, shows(result)
