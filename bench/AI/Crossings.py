"""The host library's crossings, each beside its floor (the C code of
bench/crossings.cpp), timed in turn in short slices, as CPU time. The
same work runs under lupa in bench/lupa_crossings.py.

    crossings SLICES CALLS COPIES   ns per crossing and per floor, a slice a line
    memory CALLS                    resident memory and the Lua registry's size
                                    at round trip WARM and at round trip CALLS

Lines are "name value ...", printed as they come. keshel is imported where
it is used: lupa's side takes only the Lua source from here."""

import time

TABLE = "(function() local t = {} for i = 1, 1000 do t[i] = i end return t end)()"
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


def say(name, *values):
    print(name, *values, flush=True)


def per_call(work, calls):
    start = time.process_time()
    work(calls)
    return (time.process_time() - start) / calls * 1e9


def figures():
    """(name, vantor, floor): each a function of n that makes n crossings."""
    import keshel
    function = keshel.eval("function(a, b, c) return a end")
    table = keshel.eval(TABLE)
    keshel.eval("require 'crossings'")["bind"](function, table)
    import crossings
    lua_loop = keshel.eval(LUA_LOOP)
    callback = lambda a, b, c: a  # noqa: E731
    crossings.hold(callback)
    floor_callback = keshel.eval("crossings.callback")

    def calls(f):
        def run(n):
            for _ in range(n):
                f(1, 2, 3)
        return run

    def reads(n):
        t = table
        for _ in range(n):
            t[500]

    def floor_reads(n):
        index = crossings.index
        for _ in range(n):
            index(500)

    def copies(copy):
        def run(n):
            for _ in range(n):
                copy()
        return run

    return [
        ("call", calls(function), calls(crossings.call)),
        ("callback", lambda n: lua_loop(callback, n), lambda n: lua_loop(floor_callback, n)),
        ("copy", copies(lambda: keshel.copy(table)), copies(crossings.copy)),
        ("index", reads, floor_reads),
    ]


def measure(slices, calls, copy_calls):
    import keshel
    found = figures()
    assert keshel.copy(keshel.eval(TABLE)) == list(range(1, 1001))
    for name, vantor, floor in found:
        n = copy_calls if name == "copy" else calls
        per_call(vantor, n), per_call(floor, n)  # warm-up
        for i in range(slices):
            say(name, per_call(vantor, n), per_call(floor, n))


def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


# Round trips before the first figures: Lua's collector and Python's
# allocator have found their sizes by then.
WARM = 100_000


def memory(calls):
    """Round trips of a table each way and of a callback: a dict into a new
    Lua table that comes back as a view and is copied, and a callable
    that Lua calls once."""
    import keshel
    back = keshel.eval("function(t) return t end")
    call = keshel.eval("function(f) return f() end")
    registry = keshel.eval(REGISTRY)

    def trips(first, last):
        for i in range(first, last):
            keshel.copy(back({"n": i, "list": [i]}))
            call(lambda: i)

    rss()  # its first call imports what reading a file needs
    trips(0, WARM)
    entries = registry()
    start = rss()
    trips(WARM, calls)
    end = rss()
    say("rss", start, end)
    say("registry", entries, registry())
