"""The host library's crossings, each beside its floor (the C code of
bench/crossings.cpp), timed in turn in short slices, as CPU time; in the
LuaJIT host, lupa beside them, imported into the host's own Python (it
then runs on that host's LuaJIT). The same work runs under lupa in a
process of its own in bench/lupa_crossings.py.

    measure(SLICES, CALLS, COPIES, LUPA)   ns per crossing, per floor and
                                           per lupa crossing, a slice a line
    memory(CALLS)                          resident memory and the Lua registry's
                                           size at round trip WARM and at CALLS

Lines are "name value ...", printed as they come. keshel is imported where
it is used: lupa's side takes only the Lua source and the work from here."""

import time

TABLE = "(function() local t = {} for i = 1, 1000 do t[i] = i end return t end)()"
RECORD = "{x = 3, y = 4, hp = 100, kind = 'scout'}"
UNITS = 200
UNIT_LIST = """(function()
    local kinds, units = {"scout", "worker", "soldier", "tank"}, {}
    for i = 1, %d do units[i] = {x = i, y = 2 * i, hp = 100 - i %% 61, kind = kinds[i %% 4 + 1]} end
    return units
end)()""" % UNITS
# Records of numbers, read four fields in one pass and written two.
ROWS = """(function()
    local rows = {}
    for i = 1, %d do rows[i] = {x = i, y = 2 * i, hp = 100 - i %% 61, speed = i %% 7} end
    return rows
end)()""" % UNITS
ROW_FIELDS = ("x", "y", "hp", "speed")
MOVED_FIELDS = ("x", "y")
# The global function that keshel.call calls by name.
NAMED = "function add3(a, b, c) return a end"
LUA_LOOP = """function(f, n)
    local clock = os.clock
    local start = clock()
    for i = 1, n do f(1, 2, 3) end
    return clock() - start
end"""
REGISTRY = """function()
    collectgarbage()
    local n = 0
    for _ in pairs(debug.getregistry()) do n = n + 1 end
    return n
end"""
# Gives the tick's moves to the units, in Lua.
APPLY = """function(units)
    return function(moves)
        for i = 1, #moves do
            local unit, move = units[i], moves[i]
            unit.x, unit.y = move[1], move[2]
        end
    end
end"""

# A callable handed to Lua again with every tick of this many calls, as
# when it goes along with a call each tick.
TICK_CALLS = 200

# Calls a slice, over CALLS: a copy of a record is some 10 crossings' work,
# a tick some 1,000.
SHARES = {"record": 10, "tick-views": 1_000, "tick-copy": 1_000, "records": 200, "moves": 200}


def say(name, *values):
    print(name, *values, flush=True)


def per_call(work, calls):
    start = time.process_time()
    work(calls)
    return (time.process_time() - start) / calls * 1e9


def decide(x, y, hp, kind):
    """The tick's decision for one unit: its move, a list [x, y]."""
    step = 1 if kind == "scout" else -1
    if hp < 50:
        step = -step
    return [x + step, y - step]


# --- the work, a function of n that does it n times -------------------------

def calls(f):
    def run(n):
        for _ in range(n):
            f(1, 2, 3)
    return run


def named(call, name):
    def run(n):
        for _ in range(n):
            call(name, 1, 2, 3)
    return run


def handed_again(lua_loop, callback):
    """callback handed to the Lua loop anew for every TICK_CALLS calls."""
    def run(n):
        for _ in range(n // TICK_CALLS):
            lua_loop(callback, TICK_CALLS)
    return run


def reads(table, key):
    def run(n):
        t = table
        for _ in range(n):
            t[key]
    return run


def writes(table, key):
    def run(n):
        t = table
        for _ in range(n):
            t[key] = 5
    return run


def repeated(work):
    def run(n):
        for _ in range(n):
            work()
    return run


def tick_views(units):
    """All fields of every unit read, its move written, each a crossing."""
    def run(n):
        for _ in range(n):
            for i in range(1, UNITS + 1):
                unit = units[i]
                unit["x"], unit["y"] = decide(unit["x"], unit["y"], unit["hp"], unit["kind"])
    return run


def row_figures(rows):
    """(name, vantor, floor) for the records read and written in one pass."""
    import keshel
    import crossings
    read = keshel.array(rows, ROW_FIELDS)
    assert read.tolist() == crossings.rows().tolist()
    moves = memoryview(bytearray(read.shape[0] * len(MOVED_FIELDS) * 8)).cast("d", (read.shape[0], 2))
    for i, (x, y, _, _) in enumerate(read.tolist()):
        moves[i, 0], moves[i, 1] = x + 1, y - 1
    return [("records", repeated(lambda: keshel.array(rows, ROW_FIELDS)), repeated(crossings.rows)),
            ("moves", repeated(lambda: keshel.store(rows, moves, MOVED_FIELDS)),
             repeated(lambda: crossings.place(moves)))]


def lupa_figures(lua):
    """(name, work) for lupa, on the LuaRuntime lua."""
    function = lua.eval("function(a, b, c) return a end")
    table, record, units = lua.eval(TABLE), lua.eval(RECORD), lua.eval(UNIT_LIST)
    lua_loop = lua.eval(LUA_LOOP)
    lua.execute(NAMED)
    lua_globals = lua.globals()
    callback = lambda a, b, c: a  # noqa: E731
    assert list(table.values()) == list(range(1, 1001))
    return [("call", calls(function)),
            ("named", named(lambda name, *args: lua_globals[name](*args), "add3")),
            ("callback", lambda n: lua_loop(callback, n)),
            ("callback-again", handed_again(lua_loop, callback)),
            ("copy", repeated(lambda: list(table.values()))),
            ("index", reads(table, 500)),
            ("field", reads(record, "x")),
            ("write", writes(record, "x")),
            ("view", reads(units, 7)),
            ("record", repeated(lambda: dict(record.items()))),
            ("tick-views", tick_views(units))] + lupa_row_figures(lua)


def lupa_row_figures(lua):
    """The records read and written with lupa, field by field."""
    rows = lua.eval(ROWS)
    moves = [(i + 1.0, 2 * i - 1.0) for i in range(1, UNITS + 1)]

    def read():
        return [(r["x"], r["y"], r["hp"], r["speed"]) for r in rows.values()]

    def write():
        for i, (x, y) in enumerate(moves, 1):
            row = rows[i]
            row["x"], row["y"] = x, y
    return [("records", repeated(read)), ("moves", repeated(write))]


def figures():
    """(name, vantor, floor): each a function of n that does the work n times."""
    import keshel
    function = keshel.eval("function(a, b, c) return a end")
    table, record, units = keshel.eval(TABLE), keshel.eval(RECORD), keshel.eval(UNIT_LIST)
    rows = keshel.eval(ROWS)
    keshel.eval("(require 'crossings')")["bind"]({"call": function, "array": table,
                                                "record": record, "units": units, "rows": rows})
    import crossings
    keshel.execute(NAMED)
    lua_loop = keshel.eval(LUA_LOOP)
    callback = lambda a, b, c: a  # noqa: E731
    crossings.hold(callback)
    floor_callback = keshel.eval("crossings.callback")
    apply = keshel.eval(APPLY)(units)
    copy, index, field, view = keshel.copy, crossings.index, crossings.field, crossings.view

    def floor_reads(read, key):
        def run(n):
            for _ in range(n):
                read(key)
        return run

    def floor_writes(n):
        write = crossings.write
        for _ in range(n):
            write("x", 5)

    def tick_copy(n):
        for _ in range(n):
            apply([decide(u["x"], u["y"], u["hp"], u["kind"]) for u in copy(units, recursive=True)])

    def floor_tick(n):
        for _ in range(n):
            crossings.moves([decide(*unit) for unit in crossings.units()])

    return [
        ("call", calls(function), calls(crossings.call)),
        ("named", named(keshel.call, "add3"), named(crossings.named, "add3")),
        ("callback", lambda n: lua_loop(callback, n), lambda n: lua_loop(floor_callback, n)),
        ("callback-again", handed_again(lua_loop, callback), handed_again(lua_loop, floor_callback)),
        ("copy", repeated(lambda: copy(table)), repeated(crossings.copy)),
        ("index", reads(table, 500), floor_reads(index, 500)),
        ("field", reads(record, "x"), floor_reads(field, "x")),
        ("write", writes(record, "x"), floor_writes),
        ("view", reads(units, 7), floor_reads(view, 7)),
        ("record", repeated(lambda: copy(record)), repeated(crossings.record)),
        ("tick-views", tick_views(units), floor_tick),
        ("tick-copy", tick_copy, floor_tick),
    ] + row_figures(rows)


def counts(name, calls, copy_calls):
    return copy_calls if name == "copy" else calls // SHARES.get(name, 1)


def measure(slices, calls, copy_calls, lupa_here):
    """Each slice a line: the name, then ns per crossing of Vantor, of its
    floor, and of lupa in this host's Python where lupa_here."""
    import keshel
    found = figures()
    theirs = {}
    if lupa_here:
        try:
            import lupa
        except ImportError:
            pass
        else:
            theirs = dict(lupa_figures(lupa.LuaRuntime()))
    assert keshel.copy(keshel.eval(TABLE)) == list(range(1, 1001))
    for name, vantor, floor in found:
        n = counts(name, calls, copy_calls)
        works = [vantor, floor] + ([theirs[name]] if name in theirs else [])
        for work in works:  # warm-up
            per_call(work, n)
        for i in range(slices):
            say(name, *(per_call(work, n) for work in works))


def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


# Round trips before the first figures: Lua's collector and Python's
# allocator have found their sizes by then.
WARM = 100_000


def memory(calls):
    """Round trips of a table each way and of a callback: a dict into a new
    Lua table that comes back as a view, whose field is written and read
    under a key never used before, and is copied; and a callable that Lua
    calls once."""
    import keshel
    back = keshel.eval("function(t) return t end")
    call = keshel.eval("function(f) return f() end")
    registry = keshel.eval(REGISTRY)

    def trips(first, last):
        for i in range(first, last):
            table = back({"n": i, "list": [i]})
            key = "key %d" % i
            table[key] = i
            table[key]
            table["list"]
            keshel.copy(table)
            call(lambda: i)

    rss()  # its first call imports what reading a file needs
    trips(0, WARM)
    entries = registry()
    start = rss()
    trips(WARM, calls)
    end = rss()
    say("rss", start, end)
    say("registry", entries, registry())
