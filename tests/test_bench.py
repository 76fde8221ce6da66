"""The benchmark keeps working: its quick form produces every figure, and
its memory figures see a leak when there is one. No timing is checked."""

import os
import re
import subprocess
import sys

import pytest

from conftest import BUILD, HOSTS, PATIENCE, ROOT, cleared_environment

BENCH = ROOT / "bench"
NUMBER = r"[+-]?\d+(?:\.\d+)?"
BENCH_HOSTS = ["lua5.1", "luajit"]  # the hosts of every figure
# and of the dispatch and crossing figures, Lua 5.4 where its build is tested
TIMED_HOSTS = [*BENCH_HOSTS, *(["lua5.4"] if "lua5.4" in HOSTS else [])]
CORES = len(os.sched_getaffinity(0))  # vantor_env's rows: 1, 2 and all of them


def bench_env():
    return cleared_environment(VANTOR_BUILD=str(BUILD))


def test_quick_run_prints_every_figure():
    # half a minute on a loaded machine, several under the sanitizers
    run = subprocess.run([sys.executable, str(BENCH / "bench.py"), "--quick"], env=bench_env(),
                         capture_output=True, text=True, timeout=1200)
    assert run.returncode == 0, run.stderr
    rows = [[cell.strip() for cell in line.strip("|").split("|")]
            for line in run.stdout.splitlines() if line.startswith("| ")]
    header, rows = rows[0], rows[1:]
    assert header == ["figure", "host", "measured", "floor", "ratio", "target", "met"]
    # the tick is plain Python where the build's Python has no numpy
    figures = {(figure.replace("pure Python", "numpy"), host): (measured, floor, ratio, met)
               for figure, host, measured, floor, ratio, _, met in rows}
    expected = ["dispatch call, empty Main", "dispatch call, empty Main, old floor",
                "start-up, exec to exit",
                "memory, call 1,000 to 5,000, empty Main",
                "memory, call 1,000 to 5,000, raising Main",
                "memory, call 1,000 to 5,000, reentering Main",
                "tick (numpy), dispatch share",
                "crossing: held Lua function called, 3 numbers in, 1 out",
                'crossing: keshel.call("add3", 1, 2, 3), a global function by name',
                "crossing: held Python callable called from Lua, 3 numbers",
                "crossing: the same, the callable handed to Lua again every 200 calls",
                "crossing: Lua array of 1,000 numbers copied into a list",
                "crossing: one indexed read t[i]",
                'crossing: a string-keyed read t["x"]',
                'crossing: a write to an existing key t["x"] = 5',
                "crossing: a read that makes a view, units[7]",
                "crossing: a record of 4 fields copied into a dict",
                "crossing: 4 fields of 200 records read in one pass, keshel.array(t, fields)",
                "crossing: 2 fields of 200 records written in one pass, keshel.store(t, values, fields)",
                "tick: 200 units, 4 fields read, 200 moves written, through views",
                "tick: 200 units, 4 fields read, 200 moves written, one copy and one call",
                "crossings memory, round trip 100,000 to 120,000",
                "tick of the example game, dispatch and bridge shares"]
    runner = [("timeout, from the limit to control back", "vantor-run"),
              ("trace, per-call events, the tick Main", "vantor-run"),
              ("trace, per-call events, an empty Main", "vantor-run"),
              ("watch, 3 reloads of a package importing numpy", "vantor-run"),
              *[(f"farm, {what}, {cores} cores, runs of {length}", "vantor-farm")
                for what in ("wall time", "start to first run", "each run beyond parallel")
                for cores in sorted({2, len(os.sched_getaffinity(0))}) for length in ("0.1 s", "2 s")],
              ("vantor_env, overhead per step, 1 game", "VectorEnv"),
              *[(f"vantor_env, {n} game{'s' if n > 1 else ''} on {n} core{'s' if n > 1 else ''}",
                 "VectorEnv") for n in sorted({1, min(2, CORES), CORES})],
              *[(f"calls per second, empty Main, {count} at once, a Lua state each", "threads-host")
                for count in ("1 host thread", "2 host threads", "4 host threads")]]
    # an FFI array's rows are LuaJIT's alone
    bulk = ["bulk: sequence of 100,000 numbers into an array",
            "bulk: the x of 10,000 records into an array",
            "bulk: 10,000 numbers back into the x of 10,000 records"]
    ffi = [("bulk: memoryview of a held view of an FFI array of 100,000 doubles", "luajit"),
           ("bulk: numpy.sum over that view's array", "luajit"),
           ("bulk memory, views of an FFI array 100,000 to 110,000", "luajit")]
    timed = [figure for figure in expected if figure.startswith(("dispatch call", "crossing:", "tick:"))]
    assert sorted(figures) == sorted([(figure, host) for figure in expected + bulk
                                      for host in BENCH_HOSTS] + runner + ffi
                                     + [(figure, "lua5.4") for figure in timed if "lua5.4" in TIMED_HOSTS])
    for (figure, host), (measured, floor, ratio, met) in figures.items():
        if figure.startswith("tick of the example game"):
            parts = re.fullmatch(rf"({NUMBER}) µs \(the AI's decision ({NUMBER}) µs, "
                                 rf"the game's Lua ({NUMBER}) µs\)", measured)
            assert parts and all(float(n) > 0 for n in parts.groups()), measured
            assert re.fullmatch(rf"dispatch call {NUMBER} ns; crossings {NUMBER} µs", floor), floor
            for share in re.fullmatch(rf"dispatch (.*); bridge (.*)", ratio).groups():
                median_, low, high = (float(n) for n in re.findall(NUMBER, share))
                # shares of a noisy machine's figures: their form, not their size
                assert low <= median_ <= high, ratio
            continue
        if figure.startswith("trace"):
            assert re.fullmatch(rf"{NUMBER} ns a call", measured), measured
            assert re.fullmatch(rf"{NUMBER} µs a call untraced \([\d,]+ calls, unpaced\)", floor), floor
            median_, low, high = (float(n) for n in re.findall(NUMBER, ratio))
            assert low <= median_ <= high, ratio
            assert met in (("yes", "**no**") if "tick" in figure else ("",))
            continue
        if figure.startswith("calls per second"):
            assert re.fullmatch(rf"{NUMBER} M/s", measured) and float(measured.split()[0]) > 0, measured
            assert re.fullmatch(rf"{NUMBER} M/s \(one thread\)", floor), floor
            assert float(ratio) > 0 and met == "", (ratio, met)
            continue
        # the old floor has no target: it shows the gain over the old calls
        assert met in (("",) if figure.endswith("old floor") else ("yes", "**no**"))
        if figure.startswith(("crossings memory", "bulk memory")):
            assert re.fullmatch(rf"{NUMBER} KiB; registry \d+→\d+ entries", measured), measured
            continue
        if figure.startswith("memory"):
            assert re.fullmatch(rf"{NUMBER} KiB; Main \d+→\d+, Load \d+→\d+", measured), measured
            assert re.fullmatch(r"0 KiB; Load as its uncalled twin: \d+", floor), floor
            continue
        if figure.startswith("farm, wall time"):
            assert re.fullmatch(rf"{NUMBER} s \(\d+ runs, --jobs \d+\)", measured), measured
            assert re.fullmatch(rf"{NUMBER} s: parallel -j\d+(; {NUMBER} s one by one)?", floor), floor
            assert ("one by one" in floor) == (" 2 cores" in figure), floor
            assert re.fullmatch(rf"{NUMBER}×", ratio) and met in ("yes", "**no**"), ratio
            continue
        if figure.startswith("farm, start to first run"):
            assert re.fullmatch(rf"{NUMBER} ms", measured) and float(measured.split()[0]) > 0, measured
            assert met in ("yes", "**no**")
            continue
        if figure.startswith("farm, each run beyond parallel"):
            assert re.fullmatch(rf"{NUMBER} ms", measured), measured
            assert re.fullmatch(rf"{NUMBER} ms a run under parallel", floor), floor
            assert met in ("yes", "**no**")
            continue
        if figure.startswith("vantor_env, overhead"):
            assert re.fullmatch(rf"{NUMBER} µs", measured), measured
            assert re.fullmatch(rf"{NUMBER} µs a plain tick \([\d,]+ ticks/s under vantor-run\); "
                                rf"{NUMBER} µs a step, the learner on a core of its own", floor), floor
            assert ratio == "" and met in ("yes", "**no**"), ratio
            continue
        if figure.startswith("vantor_env"):
            assert re.fullmatch(r"[\d,]+ steps/s", measured), measured
            assert re.fullmatch(r"\d+ × [\d,]+ steps/s of 1 game; one pipe per game: [\d,]+ steps/s",
                                floor), floor
            assert re.fullmatch(rf"{NUMBER}; {NUMBER}× the pipes", ratio) and met in ("yes", "**no**"), ratio
            continue
        if figure.startswith("watch"):
            assert re.fullmatch(rf"{NUMBER} MiB", measured) and floor == "0 MiB", measured
            continue
        assert re.fullmatch(rf"{NUMBER} (ns|ms|µs)", measured), measured
        if host == "vantor-run":
            assert ratio == "" and re.search(rf"the worst {NUMBER} ms late", floor), floor
            continue
        assert all(float(n) > 0 for n in re.findall(NUMBER, floor)), floor
        # lupa beside the crossings, in the LuaJIT host's own Python too; none
        # for Lua 5.4
        if host == "lua5.4":
            assert "lupa" not in floor, floor
        elif figure.startswith(("crossing:", "tick:")) and not figure.endswith("one call"):
            assert "in /usr/bin/python3" in floor, floor
            assert ("in this host's Python" in floor) == (host == "luajit"), floor
        median_, low, high = (float(n) for n in re.findall(NUMBER, ratio)[:3])
        assert 0 < low <= median_ <= high, ratio


LEAKING = """

kept = []


def leaking():
    kept.append(Main)
    kept.append(bytes(1024))
"""


@pytest.mark.parametrize("stock_host", BENCH_HOSTS)
def test_memory_figures_see_a_leak(work, stock_host):
    # a Main that keeps a reference to itself and 1 KiB on every call
    work.write("AI/Core.py", (BENCH / "AI" / "Core.py").read_text() + LEAKING)
    environment = bench_env()
    environment["LUA_CPATH"] = f"{BUILD / 'bench'}/?.so;;"
    run = subprocess.run([stock_host, str(BENCH / "driver.lua"), "memory", "leaking", "3000"],
                         cwd=work.path, env=environment, capture_output=True, text=True,
                         timeout=PATIENCE)
    assert run.returncode == 0, run.stderr
    found = {name: float(value) for name, value in
             (line.split() for line in run.stdout.splitlines())}
    assert found["main_refs_end"] - found["main_refs_start"] == 2000
    assert found["rss_end"] - found["rss_start"] >= 1000 * 1024  # of the 2 MiB kept
    assert found["load_refs_start"] == found["load_refs_end"] == found["twin_refs"]
