"""Measures what a dispatch call, the start-up and a long run of the module
cost, each beside its floor, and prints one table in Markdown.

    /usr/bin/python3 bench/bench.py           the full run (./run.sh bench)
    /usr/bin/python3 bench/bench.py --quick   few iterations: shows that every figure is produced

Every ratio is taken between figures measured in the same run, in turn,
and is the median over rounds (over short slices of calls, for a dispatch
call); VANTOR_BUILD names the build folder.
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
GAME = HERE.parent / "examples" / "game"
sys.path.insert(0, str(HERE.parent / "tests"))
from builds import BUILD, build_python_version, cleared_environment, lua_build  # noqa: E402
from env_steps import env_rows, measure_env  # noqa: E402
HOSTS = ["lua5.1", "luajit"]
# The dispatch and crossing rows of Lua 5.4 too, from its build beside this
# one (build-lua5.4), each against its own floor: there is no lupa for 5.4.
LUA54 = lua_build("5.4", BUILD)
TIMED_HOSTS = [*HOSTS, "lua5.4"] if (LUA54 / "bench" / "crossings.so").exists() else HOSTS
MAINS = ["empty", "raising", "reentering"]

FULL = {"rounds": 11, "calls": 1_000_000, "ticks": 20_000, "floor_seconds": 0.3,
        "starts": 21, "memory_calls": 1_000_000, "timeouts": 200, "trace_ticks": 50_000,
        "reloads": 100}
QUICK = {"rounds": 3, "calls": 20_000, "ticks": 200, "floor_seconds": 0.01,
         "starts": 3, "memory_calls": 5_000, "timeouts": 5, "trace_ticks": 200,
         "reloads": 3}

DISPATCH_TARGET = 1.10
START_TARGET = 1.05         # over the least Lua module that embeds Python
GROWTH_TARGET_KIB = 256
SHARE_TARGET = 0.01
TIMEOUT_LIMIT_MS = 20
TIMEOUT_LATENCY_TARGET_MS = 10
TRACE_SHARE_TARGET = 0.02
RELOAD_GROWTH_TARGET_MIB = 8
# vantor-farm beside GNU parallel running the same vantor-run commands, and
# beside the runs one by one: the example game's runs of about 0.1 s (one
# game of 300 ticks) and about 2 s (60 games), on 2 cores and on all of
# them; runs per core of each length, and rounds of each (the median).
FARM_LENGTHS = {"0.1 s": ["300"], "2 s": ["300", "60"]}
FARM_FULL = {"runs_per_core": {"0.1 s": 20, "2 s": 3}, "rounds": 3}
FARM_QUICK = {"runs_per_core": {"0.1 s": 2, "2 s": 1}, "rounds": 1}
FARM_QUICK_LENGTHS = {"0.1 s": ["300"], "2 s": ["300", "2"]}
FARM_WALL_TARGET = 1.05
FARM_FIRST_RUN_TARGET_S = 0.3
FARM_PER_RUN_TARGET_S = 0.003

# Each reload's Load asks for the next one: Main writes helper.py anew, once,
# when the reload for its last change has come (a file written again and
# again never settles, and is not reloaded). Resident memory from the first
# reload to the last; the counts live in sys, outside the package.
RELOADING = """
import os, sys
try:
    import numpy
except ImportError:
    numpy = None
import helper

def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def Load():
    sys.reloads = getattr(sys, "reloads", -1) + 1
    if sys.reloads == 1:
        sys.rss_start = rss()
    if sys.reloads == RELOADS + 1:
        print("kind", "numpy" if numpy else "pure Python")
        print("rss_start", sys.rss_start)
        print("rss_end", rss(), flush=True)
        os._exit(0)

def Main():
    if numpy:
        numpy.arange(64).sum()
    if helper.VERSION == sys.reloads and getattr(sys, "written", None) != sys.reloads:
        sys.written = sys.reloads
        with open(os.path.join(os.path.dirname(__file__), "helper.py"), "w") as source:
            source.write("VERSION = %d\\n" % (sys.reloads + 1))
"""

# The host library's crossings (bench/AI/Crossings.py): slices of calls
# (of copies, for a copy) per round, and round trips for the memory rows.
CROSSINGS_FULL = {"rounds": 5, "slices": 10, "calls": 100_000, "copies": 1_000,
                  "trips": 1_000_000}
CROSSINGS_QUICK = {"rounds": 2, "slices": 2, "calls": 2_000, "copies": 20, "trips": 120_000}
CROSSING_TARGET = 1.25
CROSSING_TARGETS = {"named": 1.15}  # where a crossing's own is tighter
TICK_TARGET = 1.7           # the tick through views, over its floor
TICK_LUPA_TARGET = 0.65     # and over lupa's in the same LuaJIT host
TICK_COPY_TARGET = 1.8      # the tick through one copy, over the same floor
CROSSINGS = {"call": "crossing: held Lua function called, 3 numbers in, 1 out",
             "named": 'crossing: keshel.call("add3", 1, 2, 3), a global function by name',
             "callback": "crossing: held Python callable called from Lua, 3 numbers",
             "callback-again": "crossing: the same, the callable handed to Lua again every 200 calls",
             "copy": "crossing: Lua array of 1,000 numbers copied into a list",
             "index": "crossing: one indexed read t[i]",
             "field": 'crossing: a string-keyed read t["x"]',
             "write": 'crossing: a write to an existing key t["x"] = 5',
             "view": "crossing: a read that makes a view, units[7]",
             "record": "crossing: a record of 4 fields copied into a dict",
             "records": "crossing: 4 fields of 200 records read in one pass, keshel.array(t, fields)",
             "moves": "crossing: 2 fields of 200 records written in one pass, keshel.store(t, values, fields)"}
ROW_CROSSINGS = {"records", "moves"}  # shown in µs
TICKS = {"tick-views": "tick: 200 units, 4 fields read, 200 moves written, through views",
         "tick-copy": "tick: 200 units, 4 fields read, 200 moves written, one copy and one call"}
LUPA = "/usr/bin/python3"

# Numbers in bulk (bench/AI/Bulk.py): slices per round, a scale of its
# calls per slice, and views for the memory row. Each figure's targets: at
# most so many times its floor, and (where there is one) today's way.
BULK_FULL = {"rounds": 5, "slices": 5, "scale": 1, "views": 1_000_000}
BULK_QUICK = {"rounds": 1, "slices": 1, "scale": 0.05, "views": 110_000}
BULK = {"view": ("bulk: memoryview of a held view of an FFI array of 100,000 doubles", None, None),
        "sum": ("bulk: numpy.sum over that view's array", 1.2, None),
        "sequence": ("bulk: sequence of 100,000 numbers into an array", 1.3, 0.1),
        "records": ("bulk: the x of 10,000 records into an array", 1.3, 0.1),
        "store": ("bulk: 10,000 numbers back into the x of 10,000 records", 1.3, None)}
BULK_FLOORS = {"view": "memoryview of a C exporter of the same memory",
               "sum": "numpy.sum over an array of its own",
               "sequence": "the least C code", "records": "the least C code",
               "store": "the least C code"}
VIEW_TARGET_NS = 2000

# As in the tests: the host's environment as on a user's machine.
ENV = cleared_environment(LUA_CPATH=f"{BUILD / 'bench'}/?.so;;")
ENV54 = cleared_environment(LUA_CPATH=f"{LUA54 / 'bench'}/?.so;;")


def run(command, cwd, stderr=None, env=ENV):
    result = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=stderr, text=True)
    if result.returncode != 0:
        sys.exit(f"bench: {' '.join(map(str, command))} failed with {result.returncode}")
    return result.stdout


def figures(output):
    """The driver's "name value" lines."""
    return dict(line.split(" ", 1) for line in output.splitlines() if line)


def driver(work, host, *args, stderr=None):
    """The driver's figures in host: work is a working directory, or one
    for each host's build."""
    if isinstance(work, dict):
        work = work[host]
    return figures(run([host, str(HERE / "driver.lua"), *map(str, args)], work, stderr,
                       ENV54 if host == "lua5.4" else ENV))


def floor_ns(work, seconds):
    report = json.loads(run([BUILD / "bench" / "bench-floor", "--benchmark_format=json",
                             f"--benchmark_min_time={seconds}"], work))
    (mark,) = report["benchmarks"]
    assert mark["time_unit"] == "ns", mark
    return mark["cpu_time"]


def wall(command, work):
    start = time.perf_counter()
    run(command, work)
    return time.perf_counter() - start


def measure_dispatch(works, plan):
    """Per host and round: the driver's figures, then the C++ loop once more
    under Google Benchmark, in a process with no Lua. The driver's slices
    become the round's list "slices" of (userMain, C function making the
    module's calls, C function making its old calls, empty C call, C++ loop)."""
    rounds = {host: [] for host in TIMED_HOSTS}
    for _ in range(plan["rounds"]):
        for host in TIMED_HOSTS:
            found = driver(works, host, "dispatch", plan["calls"], plan["ticks"])
            found["slices"] = [tuple(map(float, found.pop(name).split()))
                               for name in [n for n in found if n.startswith("slice")]]
            found["benchmark"] = floor_ns(works["lua5.1"], plan["floor_seconds"])
            rounds[host].append(found)
    return rounds


def measure_start(work, plan):
    """Whole processes, exec to exit, one of each kind in turn, the order
    turned every round."""
    embedder = [BUILD / "bench" / "bench-embedder"]
    times = {host: {"module": [], "floor": [], "embedder": [], "bare": []} for host in HOSTS}
    for round_ in range(plan["starts"] + 1):
        for host in HOSTS:
            kinds = [("module", [host, "-e", "require 'lib.Vantor'.userMain()"]),
                     ("floor", [host, "-e", "require 'startfloor'.userMain()"]),
                     ("embedder", embedder), ("bare", [host, "-e", ""])]
            shift = round_ % len(kinds)
            for kind, command in kinds[shift:] + kinds[:shift]:
                seconds = wall(command, work)
                if round_ > 0:  # the first round only warms the caches
                    times[host][kind].append(seconds)
    return times


def measure_memory(work, plan):
    """Each host and Main in a process of its own; they run side by side,
    since only memory is measured here."""
    jobs = [(host, main) for host in HOSTS for main in MAINS]
    with ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        results = pool.map(lambda job: driver(work, job[0], "memory", job[1], plan["memory_calls"],
                                              stderr=subprocess.DEVNULL), jobs)
        return dict(zip(jobs, results))


def runner(work, *args):
    """vantor-run's summary, as JSON."""
    run([BUILD / "bin" / "vantor-run", *map(str, args), "--json", "summary.json"], work,
        stderr=subprocess.DEVNULL)
    return json.loads((work / "summary.json").read_text())


def measure_timeout(root, plan):
    """A Main that never returns, under --timeout: each call's time past
    the limit is what it takes to get control back."""
    work = root / "timeout"
    (work / "AI").mkdir(parents=True)
    shutil.copytree(BUILD / "lib", work / "lib")
    (work / "AI" / "Core.py").write_text("def Load(): pass\ndef Main():\n    while True: pass\n")
    found = runner(work, "--ticks", plan["timeouts"], "--timeout", TIMEOUT_LIMIT_MS)
    # every Main must have been ended; on a loaded machine the empty Load
    # may outlast so short a limit too
    if found["timeouts"] < plan["timeouts"]:
        sys.exit(f"bench: {found['timeouts']} of {plan['timeouts']} calls timed out")
    return found


def slices(output):
    """The "name value ..." lines of a crossings run, by name."""
    found = {}
    for line in output.splitlines():
        name, *values = line.split()
        found.setdefault(name, []).append(tuple(map(float, values)))
    return found


def measure_crossings(works, plan):
    """Per round and host the crossings beside their floors, each in
    slices in turn; lupa's run in a process of its own after each."""
    counts = [plan["slices"], plan["calls"], plan["copies"]]
    found = {host: {} for host in [*TIMED_HOSTS, "lupa"]}
    for _ in range(plan["rounds"]):
        for host in TIMED_HOSTS:
            for name, values in slices(run([host, str(HERE / "driver.lua"), "crossings",
                                            *map(str, counts)], works[host], None,
                                           ENV54 if host == "lua5.4" else ENV)).items():
                found[host].setdefault(name, []).extend(values)
        lupa = subprocess.run([LUPA, str(HERE / "lupa_crossings.py"), *map(str, counts)],
                              cwd=HERE, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        for name, values in (slices(lupa.stdout) if lupa.returncode == 0 else {}).items():
            found["lupa"].setdefault(name, []).extend(values)
    return found


def measure_crossing_memory(work, plan):
    with ThreadPoolExecutor(max_workers=len(HOSTS)) as pool:
        runs = pool.map(lambda host: slices(run([host, str(HERE / "driver.lua"), "crossing-memory",
                                                 str(plan["trips"])], work)), HOSTS)
        return dict(zip(HOSTS, runs))


def lupa_column(crossings, host, name, scale, unit):
    """lupa's time for the same work: in this host's Python (in the LuaJIT
    host, where lupa runs on the host's own LuaJIT), and in a process of
    its own. None beside Lua 5.4's rows: lupa runs LuaJIT."""
    if host == "lua5.4":
        return ""
    here = [p[2] for p in crossings[host][name] if len(p) > 2]
    alone = [v for (v,) in crossings["lupa"].get(name, [])]
    shown = [f"{statistics.median(values) / scale:.1f} {unit} {where}"
             for values, where in [(here, "in this host's Python"), (alone, "in /usr/bin/python3")]
             if values]
    if shown:
        return "; lupa (LuaJIT): " + ", ".join(shown)
    return "" if name in TICKS and name != "tick-views" else "; lupa: not installed"


def crossing_rows(crossings, memory, plan):
    rows = []
    for name, figure in {**CROSSINGS, **TICKS}.items():
        for host in TIMED_HOSTS:
            pairs = crossings[host][name]
            vantor, floor = (statistics.median(p[i] for p in pairs) for i in range(2))
            ratio, shown = spread((p[0] / p[1] for p in pairs), ".3f")
            unit, scale = ("µs", 1e3) if name == "copy" or name in TICKS or name in ROW_CROSSINGS else ("ns", 1)
            most = CROSSING_TARGETS.get(name, CROSSING_TARGET)
            target, ok = f"≤ {most:.2f}", ratio <= most
            if name == "tick-views":
                target, ok = f"≤ {TICK_TARGET:.2f}", ratio <= TICK_TARGET
                of_lupa = [p[0] / p[2] for p in pairs if len(p) > 2 and host != "lua5.4"]
                if of_lupa:
                    share, range_ = spread(of_lupa, ".3f")
                    shown += f"; of lupa here {range_}"
                    target += f", ≤ {TICK_LUPA_TARGET:.2f} of lupa here"
                    ok = ok and share <= TICK_LUPA_TARGET
            elif name in TICKS:
                target, ok = f"≤ {TICK_COPY_TARGET:.2f}", ratio <= TICK_COPY_TARGET
            rows.append((figure, host, f"{vantor / scale:.1f} {unit}",
                         f"{floor / scale:.1f} {unit} (the least C code)"
                         + lupa_column(crossings, host, name, scale, unit),
                         shown, target, "" if ok is None else met(ok)))
    trips = f"{plan['trips']:,}"
    for host in HOSTS:
        (rss_start, rss_end), = memory[host]["rss"]
        (entries_start, entries_end), = memory[host]["registry"]
        growth = (rss_end - rss_start) / 1024
        rows.append((f"crossings memory, round trip 100,000 to {trips}", host,
                     f"{growth:+.0f} KiB; registry {entries_start:.0f}→{entries_end:.0f} entries",
                     "0 KiB; registry steady", "", f"< {GROWTH_TARGET_KIB} KiB, registry steady",
                     met(growth < GROWTH_TARGET_KIB and entries_start == entries_end)))
    return rows


def measure_game(root, plan):
    """The example game played by its AI package, per host and round, in a
    working directory of its own: see forage.lua."""
    work = Path(root) / "game"
    shutil.copytree(GAME, work)
    shutil.copytree(BUILD / "lib", work / "lib")
    games, ticks = (3, 600) if plan is FULL else (1, 100)
    rounds = {host: [] for host in HOSTS}
    for _ in range(plan["rounds"]):
        for host in HOSTS:
            found = figures(run([host, str(HERE / "forage.lua"), str(games), str(ticks)], work))
            rounds[host].append({name: float(found[name]) for name in
                                 ("ticks", "played", "replayed", "lua", "dispatch")})
    return rounds


def measure_bulk(work, plan):
    """Per round and host the numbers in bulk beside their floors, each in
    slices in turn (rows of an FFI array on LuaJIT alone)."""
    found = {host: {} for host in HOSTS}
    for _ in range(plan["rounds"]):
        for host in HOSTS:
            for name, values in slices(run([host, str(HERE / "driver.lua"), "bulk",
                                            str(plan["slices"]), str(plan["scale"])], work)).items():
                found[host].setdefault(name, []).extend(values)
    return found


def measure_bulk_memory(work, plan):
    return slices(run(["luajit", str(HERE / "driver.lua"), "bulk-memory", str(plan["views"])], work))


def bulk_rows(bulk, memory, plan):
    rows = []
    for name, (figure, target, today_target) in BULK.items():
        for host in HOSTS:
            if name not in bulk[host]:
                continue
            found = bulk[host][name]
            vantor, floor = (statistics.median(f[i] for f in found) for i in range(2))
            ratio, shown = spread((f[0] / f[1] for f in found), ".3f")
            unit, scale = ("ns", 1) if vantor < 1e4 else ("µs", 1e3)
            floor_text = f"{floor / scale:.1f} {unit} ({BULK_FLOORS[name]})"
            targets, ok = [], True
            if target is not None:
                targets.append(f"≤ {target:.2f}")
                ok = ratio <= target
            if name == "view":
                targets.append(f"≤ {VIEW_TARGET_NS / 1e3:.0f} µs")
                ok = vantor <= VIEW_TARGET_NS
            if today_target is not None:
                today, today_shown = spread((f[0] / f[2] for f in found), ".3f")
                old = statistics.median(f[2] for f in found)
                floor_text += f"; today (a copy, then numpy.array): {old / 1e6:.2f} ms, {today_shown}"
                targets.append(f"≤ {today_target:.1f} today's")
                ok = ok and today <= today_target
            rows.append((figure, host, f"{vantor / scale:.1f} {unit}", floor_text, shown,
                         ", ".join(targets), met(ok)))
    (rss_start, rss_end), = memory["rss"]
    (entries_start, entries_end), = memory["registry"]
    growth = (rss_end - rss_start) / 1024
    rows.append((f"bulk memory, views of an FFI array 100,000 to {plan['views']:,}", "luajit",
                 f"{growth:+.0f} KiB; registry {entries_start:.0f}→{entries_end:.0f} entries",
                 "0 KiB; registry steady", "", f"< {GROWTH_TARGET_KIB} KiB, registry steady",
                 met(growth < GROWTH_TARGET_KIB and entries_start == entries_end)))
    return rows


def game_rows(game):
    """A tick of the example game: the AI's Main and the game's step. The
    bridge's part is what replayed decisions still cost beside the same
    game played by Lua alone, less the dispatch call."""
    rows = []
    for host in HOSTS:
        ticks = [{"tick": r["played"] / r["ticks"],
                  "decision": (r["played"] - r["replayed"]) / r["ticks"],
                  "lua": r["lua"] / r["ticks"], "dispatch": r["dispatch"],
                  "bridge": (r["replayed"] - r["lua"]) / r["ticks"] - r["dispatch"]}
                 for r in game[host]]
        tick, decision, lua, dispatch, bridge = (
            median(t[k] for t in ticks) for k in ("tick", "decision", "lua", "dispatch", "bridge"))
        _, dispatch_share = spread((t["dispatch"] / t["tick"] for t in ticks), ".2%")
        _, bridge_share = spread((t["bridge"] / t["tick"] for t in ticks), ".1%")
        rows.append(("tick of the example game, dispatch and bridge shares", host,
                     f"{tick / 1e3:.1f} µs (the AI's decision {decision / 1e3:.1f} µs, "
                     f"the game's Lua {lua / 1e3:.1f} µs)",
                     f"dispatch call {dispatch:.0f} ns; crossings {bridge / 1e3:.1f} µs",
                     f"dispatch {dispatch_share}; bridge {bridge_share}", "", ""))
    return rows


def cpu_seconds(command, cwd):
    """The processor time, user and system, that a whole run takes."""
    process = subprocess.Popen(command, cwd=cwd, env=ENV, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    if status != 0:
        sys.exit(f"bench: {' '.join(map(str, command))} failed with {status}")
    return usage.ru_utime + usage.ru_stime


def measure_trace(root, plan):
    """vantor-run unpaced, in turn: with --trace, without it, and making no
    call, on the tick's Main and on an empty one, each round's order turned.
    Processor time, which a busy machine changes less than elapsed time."""
    mains = {"tick": ("from Tick import Main\n\n\ndef Load():\n    pass\n", plan["trace_ticks"]),
             "empty": ("def Load():\n    pass\n\n\ndef Main():\n    pass\n", plan["calls"])}
    found = {}
    for kind, (core, calls) in mains.items():
        work = root / ("trace-" + kind)
        (work / "AI").mkdir(parents=True)
        shutil.copytree(BUILD / "lib", work / "lib")
        shutil.copy(HERE / "AI" / "Tick.py", work / "AI")
        (work / "AI" / "Core.py").write_text(core)
        runs = [("traced", ["--ticks", calls, "--trace", "trace.json"]),
                ("plain", ["--ticks", calls]), ("none", ["--ticks", 0])]
        found[kind] = []
        for round_ in range(plan["rounds"]):
            shift = round_ % len(runs)
            found[kind].append({name: cpu_seconds([BUILD / "bin" / "vantor-run", *map(str, args)], work)
                                for name, args in runs[shift:] + runs[:shift]})
            found[kind][-1]["calls"] = calls
    return found


def trace_rows(trace):
    """What the trace adds to a run, beside the time its calls take."""
    rows = []
    for kind, rounds in trace.items():
        share, shown = spread(((r["traced"] - r["plain"]) / (r["plain"] - r["none"]) for r in rounds),
                              ".2%")
        per_call = median((r["traced"] - r["plain"]) / r["calls"] * 1e9 for r in rounds)
        call = median((r["plain"] - r["none"]) / r["calls"] * 1e6 for r in rounds)
        target = kind == "tick"
        rows.append((f"trace, per-call events, {'the tick' if target else 'an empty'} Main",
                     "vantor-run", f"{per_call:.0f} ns a call",
                     f"{call:.1f} µs a call untraced ({rounds[0]['calls']:,} calls, unpaced)", shown,
                     f"< {TRACE_SHARE_TARGET:.0%}" if target else "",
                     met(share < TRACE_SHARE_TARGET) if target else ""))
    return rows


def measure_reloads(root, plan):
    """vantor-run --watch reloading a package that imports numpy."""
    work = root / "reload"
    (work / "AI").mkdir(parents=True)
    shutil.copytree(BUILD / "lib", work / "lib")
    (work / "AI" / "Core.py").write_text(RELOADING.replace("RELOADS", str(plan["reloads"])))
    (work / "AI" / "helper.py").write_text("VERSION = 0\n")
    return figures(run([BUILD / "bin" / "vantor-run", "--watch", "--hz", "100"], work,
                       stderr=subprocess.DEVNULL))


def timed(command, cwd):
    """Wall time of a command; and the time it started, on time.time()."""
    started = time.time()
    begun = time.perf_counter()
    run(command, cwd, stderr=subprocess.DEVNULL)
    return time.perf_counter() - begun, started


def measure_farm(root, plan, cores):
    """The same runs of the example game three ways, each run in a copy of
    its own of the run folder, pinned to the same processors (taskset):
    through vantor-farm --jobs N, through GNU parallel -jN running the same
    vantor-run commands, and one by one from a shell loop (on 2 cores
    alone: it uses one). Elapsed time of the whole, start-up included, and
    from the farm's start to its first run's, by the results' "started"."""
    farm_plan = FARM_FULL if plan is FULL else FARM_QUICK
    lengths = FARM_LENGTHS if plan is FULL else FARM_QUICK_LENGTHS
    root = Path(root) / "farm"
    game = root / "game"
    shutil.copytree(GAME, game)
    runner = BUILD / "bin" / "vantor-run"
    cpus = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else list(range(cores))
    found = []
    for pinned in ([cpus[:2], cpus] if len(cpus) > 2 else [cpus]):
        jobs = len(pinned)
        taskset = ["taskset", "-c", ",".join(map(str, pinned))]
        for length, args in lengths.items():
            runs = farm_plan["runs_per_core"][length] * jobs
            one = (f'mkdir "$W/$s" && cp -r {game} "$W/$s/" && {runner} -C "$W/$s/game" --json summary.json '
                   f'--script host.lua "$s" {" ".join(args)} >/dev/null 2>&1')
            figures = {"cores": jobs, "length": length, "runs": runs, "farm": [], "parallel": [],
                       "first": [], "one_by_one": None}
            for round_ in range(farm_plan["rounds"]):
                place = root / f"{jobs}-{length.replace(' ', '')}-{round_}"
                (place / "parallel").mkdir(parents=True)
                results = place / "runs.jsonl"
                seconds, started = timed([*taskset, BUILD / "bin" / "vantor-farm", game, "--seeds",
                                          str(runs), "--jobs", str(jobs), "--results", results,
                                          "--", *args], place)
                figures["farm"].append(seconds)
                first = min(json.loads(line)["started"] for line in results.read_text().splitlines())
                figures["first"].append(first - started)
                figures["parallel"].append(timed(
                    [*taskset, "parallel", "-j", str(jobs), f"W={place / 'parallel'}; s={{}}; {one}",
                     ":::", *map(str, range(1, runs + 1))],
                    place)[0])
            if pinned is not cpus or len(cpus) <= 2:
                place = root / f"{jobs}-{length.replace(' ', '')}-one-by-one"
                place.mkdir()
                figures["one_by_one"] = timed(
                    [*taskset, "bash", "-c", f"W={place}; for s in $(seq {runs}); do {one}; done"],
                    place)[0]
            found.append(figures)
    return found


def farm_rows(farm):
    rows = []
    for figures in farm:
        farm_s, parallel_s = median(figures["farm"]), median(figures["parallel"])
        first, jobs, runs = median(figures["first"]), figures["cores"], figures["runs"]
        where = f"{jobs} cores, runs of {figures['length']}"
        # what the farm costs beyond parallel, for each run of each job
        per_run = (farm_s - parallel_s) * jobs / runs
        one = figures["one_by_one"]
        beside = f"; {one:.2f} s one by one" if one is not None else ""
        rows += [(f"farm, wall time, {where}", "vantor-farm",
                  f"{farm_s:.2f} s ({runs} runs, --jobs {jobs})",
                  f"{parallel_s:.2f} s: parallel -j{jobs}{beside}", f"{farm_s / parallel_s:.3f}×",
                  f"≤ {FARM_WALL_TARGET}× parallel's", met(farm_s <= FARM_WALL_TARGET * parallel_s)),
                 (f"farm, start to first run, {where}", "vantor-farm", f"{first * 1e3:.0f} ms",
                  "", "", f"≤ {FARM_FIRST_RUN_TARGET_S * 1e3:.0f} ms",
                  met(first <= FARM_FIRST_RUN_TARGET_S)),
                 (f"farm, each run beyond parallel, {where}", "vantor-farm", f"{per_run * 1e3:.1f} ms",
                  f"{parallel_s * jobs / runs * 1e3:.1f} ms a run under parallel", "",
                  f"≤ {FARM_PER_RUN_TARGET_S * 1e3:.0f} ms", met(per_run <= FARM_PER_RUN_TARGET_S))]
    return rows


THREAD_COUNTS = (1, 2, 4)


def measure_threads(root, plan):
    """Calls of an empty Main from 1, 2 and 4 host threads at once, each
    with a Lua state of its own (the tests' threads-host), on as many
    processors: per round and count, the calls a second, the time of the
    same processes making no calls taken off."""
    work = Path(root) / "threads"
    shutil.copytree(BUILD / "lib", work / "lib")
    (work / "AI").mkdir()
    (work / "AI" / "Core.py").write_text("def Load():\n    pass\n\n\ndef Main():\n    pass\n")
    (work / "host.lua").write_text('local Vantor = require "lib.Vantor"\n'
                                   "for _ = 1, calls do Vantor.userMain() end\n")
    host = BUILD / "bin" / "threads-host"
    rates = {count: [] for count in THREAD_COUNTS}
    for _ in range(plan["rounds"]):
        for count in THREAD_COUNTS:
            idle = wall([host, "host.lua", str(count), "0"], work)
            busy = wall([host, "host.lua", str(count), str(plan["calls"])], work)
            rates[count].append(count * plan["calls"] / max(busy - idle, 1e-9))
    return rates


def thread_rows(rates):
    one = median(rates[1])
    rows = []
    for count in THREAD_COUNTS:
        rate = median(rates[count])
        rows.append((f"calls per second, empty Main, {count} host thread{'s' if count > 1 else ''} "
                     "at once, a Lua state each", "threads-host", f"{rate / 1e6:.2f} M/s",
                     f"{one / 1e6:.2f} M/s (one thread)", f"{rate / one:.2f}",
                     "none: Python runs one thread at a time", ""))
    return rows


def median(values):
    return statistics.median(float(v) for v in values)


def spread(ratios, form):
    """The median of the ratios, and their range."""
    ratios = list(ratios)
    median_ = statistics.median(ratios)
    return median_, f"{median_:{form}} ({min(ratios):{form}}–{max(ratios):{form}})"


def met(ok):
    return "yes" if ok else "**no**"


def table(dispatch, start, memory, timeout, reloads, plan, more):
    rows = [("figure", "host", "measured", "floor", "ratio", "target", "met")]
    for host in TIMED_HOSTS:
        found = dispatch[host]
        slices = [s for r in found for s in r["slices"]]
        user, least, old, nothing, loop = (statistics.median(s[i] for s in slices)
                                           for i in range(5))
        benchmark = median(r["benchmark"] for r in found)
        ratio, shown = spread((s[0] / s[1] for s in slices), ".3f")
        rows.append(("dispatch call, empty Main", host, f"{user:.0f} ns",
                     f"{least:.0f} ns (physical: the module's calls as a C function); "
                     f"C++ loop + empty C call: {loop:.0f} + {nothing:.0f} ns; "
                     f"C++ loop under Google Benchmark: {benchmark:.0f} ns", shown,
                     f"≤ {DISPATCH_TARGET:.2f}", met(ratio <= DISPATCH_TARGET)))
        _, shown = spread((s[0] / s[2] for s in slices), ".3f")
        rows.append(("dispatch call, empty Main, old floor", host, f"{user:.0f} ns",
                     f"{old:.0f} ns (old: the module's calls before, by name string and "
                     "PyObject_CallObject, as a C function)", shown, "none: shows the gain", ""))
    for host in HOSTS:
        times = start[host]
        module, floor, embedder, bare = (median(times[k]) * 1e3
                                         for k in ("module", "floor", "embedder", "bare"))
        ratio, shown = spread((m / f for m, f in zip(times["module"], times["floor"])), ".3f")
        _, of_embedder = spread((m / e for m, e in zip(times["module"], times["embedder"])), ".3f")
        rows.append(("start-up, exec to exit", host, f"{module:.1f} ms",
                     f"{floor:.1f} ms (the least Lua module that embeds Python, in {host}); "
                     f"C++ embedder, no Lua: {embedder:.1f} ms, {of_embedder}; "
                     f"{host} -e '' alone: {bare:.1f} ms", shown,
                     f"≤ {START_TARGET:.2f}", met(ratio <= START_TARGET)))
    calls = f"{plan['memory_calls']:,}"
    for host in HOSTS:
        for main in MAINS:
            found = {k: int(float(v)) for k, v in memory[host, main].items()}
            growth = (found["rss_end"] - found["rss_start"]) / 1024
            refs = (f"Main {found['main_refs_start']}→{found['main_refs_end']}, "
                    f"Load {found['load_refs_start']}→{found['load_refs_end']}")
            equal = (found["main_refs_start"] == found["main_refs_end"]
                     and found["load_refs_start"] == found["load_refs_end"] == found["twin_refs"])
            rows.append((f"memory, call 1,000 to {calls}, {main} Main", host,
                         f"{growth:+.0f} KiB; {refs}",
                         f"0 KiB; Load as its uncalled twin: {found['twin_refs']}", "",
                         f"< {GROWTH_TARGET_KIB} KiB, counts equal",
                         met(growth < GROWTH_TARGET_KIB and equal)))
    for host in HOSTS:
        found = dispatch[host]
        tick, user = (median(r[k] for r in found) for k in ("tick", "usermain"))
        share, shown = spread((float(r["usermain"]) / float(r["tick"]) for r in found), ".2%")
        rows.append((f"tick ({found[0]['tick_kind'].replace('_', ' ')}), dispatch share", host,
                     f"{tick / 1e3:.1f} µs", f"{user:.0f} ns (dispatch call, empty Main)", shown,
                     f"< {SHARE_TARGET:.0%}", met(share < SHARE_TARGET)))
    late, worst = (timeout[k] - TIMEOUT_LIMIT_MS for k in ("p50_ms", "max_ms"))
    rows.append(("timeout, from the limit to control back", "vantor-run", f"{late:.2f} ms",
                 f"the limit, {TIMEOUT_LIMIT_MS} ms, of {timeout['calls']} calls that loop "
                 f"for ever; the worst {worst:.2f} ms late", "",
                 f"< {TIMEOUT_LATENCY_TARGET_MS} ms", met(late < TIMEOUT_LATENCY_TARGET_MS)))
    growth = (int(reloads["rss_end"]) - int(reloads["rss_start"])) / 2**20
    rows.append((f"watch, {plan['reloads']} reloads of a package importing {reloads['kind']}",
                 "vantor-run", f"{growth:+.1f} MiB", "0 MiB", "",
                 f"< {RELOAD_GROWTH_TARGET_MIB} MiB", met(growth < RELOAD_GROWTH_TARGET_MIB)))
    rows.extend(more)
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    lines = ["| " + " | ".join(cell.ljust(w) for cell, w in zip(row, widths)) + " |" for row in rows]
    lines.insert(1, "|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return "\n".join(lines)


def main():
    if sys.argv[1:] not in ([], ["--quick"]):
        sys.exit(__doc__)
    plan = QUICK if sys.argv[1:] else FULL
    crossing_plan = CROSSINGS_QUICK if sys.argv[1:] else CROSSINGS_FULL
    bulk_plan = BULK_QUICK if sys.argv[1:] else BULK_FULL
    for needed in ("lib/Vantor.so", "bench/bench-floor", "bench/bench-embedder", "bench/startfloor.so",
                   "bench/probe.so",
                   "bench/crossings.so", "bench/bulk.so"):
        if not (BUILD / needed).exists():
            sys.exit(f"bench: no {BUILD / needed}: build first, with Google Benchmark "
                     "installed (VANTOR_BENCH; ./run.sh bench does both)")
    if "lua5.4" not in TIMED_HOSTS:
        print(f"bench: no build for Lua 5.4 with the benchmark in {LUA54}: its rows are left "
              "out (./run.sh bench makes it)", file=sys.stderr)
    with tempfile.TemporaryDirectory(prefix="vantor-bench-") as root:
        work = Path(root) / "work"
        shutil.copytree(BUILD / "lib", work / "lib")
        shutil.copytree(HERE / "AI", work / "AI")
        works = {"lua5.1": work, "luajit": work, "lua5.4": Path(root) / "work-lua5.4"}
        if "lua5.4" in TIMED_HOSTS:
            shutil.copytree(LUA54 / "lib", works["lua5.4"] / "lib")
            shutil.copytree(HERE / "AI", works["lua5.4"] / "AI")
        started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
        # Timed figures and their floors all run on one processor, the
        # memory runs side by side on all of them.
        cpus = os.sched_getaffinity(0) if hasattr(os, "sched_getaffinity") else None
        if cpus:
            os.sched_setaffinity(0, {max(cpus)})
        dispatch = measure_dispatch(works, plan)
        start = measure_start(work, plan)
        crossings = measure_crossings(works, crossing_plan)
        bulk = measure_bulk(work, bulk_plan)
        game = measure_game(root, plan)
        trace = measure_trace(Path(root), plan)
        if cpus:
            os.sched_setaffinity(0, cpus)
        memory = measure_memory(work, plan)
        crossing_memory = measure_crossing_memory(work, crossing_plan)
        bulk_memory = measure_bulk_memory(work, bulk_plan)
        timeout = measure_timeout(Path(root), plan)
        reloads = measure_reloads(Path(root), plan)
        cores = len(cpus) if cpus else os.cpu_count()
        farm = measure_farm(root, plan, cores)
        env = measure_env(root, plan is QUICK, cpus or set(range(cores)))
        threads = measure_threads(root, plan) if (BUILD / "bin" / "threads-host").exists() else None
    print(f"Vantor benchmark, {started}, nproc {cores}, "
          f"Python {'.'.join(map(str, build_python_version()))}, "
          f"{'quick' if plan is QUICK else 'full'} run: {plan['rounds']} rounds of "
          f"{plan['calls']:,} calls, {plan['starts']} start-ups per kind")
    print()
    print(table(dispatch, start, memory, timeout, reloads, plan,
                crossing_rows(crossings, crossing_memory, crossing_plan)
                + bulk_rows(bulk, bulk_memory, bulk_plan) + game_rows(game)
                + trace_rows(trace) + farm_rows(farm) + env_rows(env)
                + (thread_rows(threads) if threads else [])))


if __name__ == "__main__":
    main()
