"""The work of bench/AI/Crossings.py done by lupa (Lua inside Python, here
Debian's python3-lupa on LuaJIT), for the benchmark's comparison; run by
/usr/bin/python3 in a process of its own.

    lupa_crossings.py SLICES CALLS COPIES   ns per crossing, a slice a line
"""

import sys

import lupa

from AI.Crossings import counts, lupa_figures, per_call, say  # noqa: E402  (the same work)


def main():
    slices, calls, copy_calls = map(int, sys.argv[1:])
    for name, work in lupa_figures(lupa.LuaRuntime()):
        n = counts(name, calls, copy_calls)
        per_call(work, n)
        for _ in range(slices):
            say(name, per_call(work, n))


if __name__ == "__main__":
    main()
