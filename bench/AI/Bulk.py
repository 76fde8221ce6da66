"""The host library's numbers in bulk, each beside its floor (the C code of
bench/bulk.cpp), timed in turn in short slices, as CPU time, and beside
today's way without them: a copy into Python lists, then numpy.array.

    measure(SLICES, CALLS)   ns per call: "name vantor floor [today]", a slice a line
    memory(VIEWS)            resident memory at view WARM and at view VIEWS, and
                             the Lua registry's size at both

Rows on LuaJIT only (an FFI array) are left out on other hosts."""

import time

import numpy

from Crossings import REGISTRY  # the Lua registry's size, counted as the crossings count it

SEQUENCE = 100_000
RECORDS = 10_000
SETUP = """
local sequence, records = {}, {}
for i = 1, %d do sequence[i] = i * 0.5 end
for i = 1, %d do records[i] = {id = i, x = i * 0.25, y = -i} end
local ok, ffi = pcall(require, "ffi")
local array = ok and ffi.new("double[?]", %d) or nil
for i = 0, array and %d - 1 or -1 do array[i] = i end
local address = array and tonumber(ffi.cast("uintptr_t", array)) or 0
require("bulk").bind(sequence, records, "x", address, array and %d or 0)
return sequence, records, array
""" % (SEQUENCE, RECORDS, SEQUENCE, SEQUENCE, SEQUENCE)


def say(name, *values):
    print(name, *values, flush=True)


def per_call(work, calls):
    start = time.process_time()
    for _ in range(calls):
        work()
    return (time.process_time() - start) / calls * 1e9


def figures():
    """(name, calls, vantor, floor, today): each a function of no arguments."""
    import keshel
    sequence, records, array = keshel.execute(SETUP)
    import bulk
    xs = keshel.array(records, "x")
    assert xs.tolist() == bulk.records().tolist() == [i * 0.25 for i in range(1, RECORDS + 1)]
    assert keshel.array(sequence).tolist() == bulk.sequence().tolist()
    rows = [
        ("sequence", 20, lambda: keshel.array(sequence), bulk.sequence,
         lambda: numpy.array(keshel.copy(sequence))),
        ("records", 20, lambda: keshel.array(records, "x"), bulk.records,
         lambda: numpy.array([r["x"] for r in keshel.copy(records, recursive=True)])),
        ("store", 20, lambda: keshel.store(records, xs, "x"), lambda: bulk.store(xs), None),
    ]
    if array is not None:
        numbers = numpy.asarray(array)
        own = numpy.arange(SEQUENCE, dtype=float)
        assert not numbers.flags.owndata and numbers.sum() == own.sum()
        rows += [
            ("view", 20_000, lambda: memoryview(array), lambda: memoryview(bulk.exporter), None),
            ("sum", 2_000, lambda: numpy.sum(numbers), lambda: numpy.sum(own), None),
        ]
    return rows


def measure(slices, scale):
    for name, calls, vantor, floor, today in figures():
        calls = max(1, int(calls * scale))
        per_call(vantor, calls), per_call(floor, calls)  # warm-up
        for _ in range(slices):
            found = [per_call(vantor, calls), per_call(floor, calls)]
            if today is not None:
                found.append(per_call(today, max(1, calls // 10)))
            say(name, *found)


def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


# Views before the first figures: Python's allocator has found its size by then.
WARM = 100_000


def memory(views):
    """Views of an FFI array made, looked at through memoryview and dropped."""
    import keshel
    keshel.execute("local ffi = require 'ffi' numbers = ffi.new('double[16]')")
    registry = keshel.eval(REGISTRY)
    globals_ = keshel.globals()

    def make(count):
        for _ in range(count):
            memoryview(globals_["numbers"]).release()

    rss()
    make(WARM)
    entries, start = registry(), rss()
    make(views - WARM)
    end = rss()
    say("rss", start, end)
    say("registry", entries, registry())
