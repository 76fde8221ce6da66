"""The work of bench/AI/Crossings.py done by lupa (Lua inside Python, here
Debian's python3-lupa on LuaJIT), for the benchmark's comparison; run by
/usr/bin/python3 in a process of its own.

    lupa_crossings.py SLICES CALLS COPIES   ns per crossing, a slice a line
"""

import sys
import time

import lupa

from AI.Crossings import LUA_LOOP, TABLE  # noqa: E402  (the same Lua source)


def per_call(work, calls):
    start = time.process_time()
    work(calls)
    return (time.process_time() - start) / calls * 1e9


def main():
    slices, calls, copy_calls = map(int, sys.argv[1:])
    lua = lupa.LuaRuntime()
    function = lua.eval("function(a, b, c) return a end")
    table = lua.eval(TABLE)
    lua_loop = lua.eval(LUA_LOOP)
    callback = lambda a, b, c: a  # noqa: E731
    assert list(table.values()) == list(range(1, 1001))

    def call(n):
        for _ in range(n):
            function(1, 2, 3)

    def copy(n):
        for _ in range(n):
            list(table.values())

    def index(n):
        for _ in range(n):
            table[500]

    for name, work in [("call", call), ("callback", lambda n: lua_loop(callback, n)),
                       ("copy", copy), ("index", index)]:
        n = copy_calls if name == "copy" else calls
        per_call(work, n)
        for _ in range(slices):
            print(name, per_call(work, n), flush=True)


if __name__ == "__main__":
    main()
