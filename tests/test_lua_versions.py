"""What the builds for each Lua share and where they differ: a build loaded
by a host of another Lua, the table Vantor as each Lua registers it, and
what 5.2 and 5.4 add (__pairs, to-be-closed values). Each case runs in
fresh host processes."""

import subprocess

import pytest

from conftest import LUA_OF, LUA_VERSIONS, PATIENCE, STOCK_HOSTS, Workdir, lua_build

# What each stock host says it runs.
RUNS = {"lua5.1": "Lua 5.1", "luajit": "LuaJIT", "lua5.2": "Lua 5.2", "lua5.3": "Lua 5.3",
        "lua5.4": "Lua 5.4"}


@pytest.mark.parametrize("version", LUA_VERSIONS)
def test_a_build_in_a_host_of_another_lua_is_a_lua_error(tmp_path, version):
    # require raises a Lua error that names both Luas, in every host but the
    # build's own; there it loads.
    work = Workdir(tmp_path, next(host for host in STOCK_HOSTS if LUA_OF[host] == version))
    for host in STOCK_HOSTS:
        run = subprocess.run([host, "-e", 'print(pcall(require, "lib.Vantor"))'], cwd=work.path,
                             capture_output=True, text=True, timeout=PATIENCE)
        assert (run.returncode, run.stderr) == (0, ""), host
        if LUA_OF[host] == version:
            assert run.stdout.startswith("true\ttable: "), host
        else:
            build = "Lua 5.1" if host == "luajit" else RUNS[host]
            assert run.stdout == (f"false\tlib.Vantor was built for Lua {version}, but this host "
                                  f"runs {RUNS[host]}: load the build for {build}\n"), host


@pytest.mark.parametrize("version", LUA_VERSIONS)
def test_every_lua_function_is_reached_weakly(version):
    # A strong reference to a function that another Lua lacks would stop the
    # load before the module could say why.
    for library in ("Vantor.so", "libKeshel.so"):
        listing = subprocess.run(["nm", "-D", "--undefined-only", str(lua_build(version) / "lib" / library)],
                                 capture_output=True, text=True, check=True).stdout
        imports = [line.split() for line in listing.splitlines()]
        lua = {name: kind for kind, name in imports if name.startswith(("lua_", "luaL_"))}
        assert lua, library
        assert [name for name, kind in lua.items() if kind != "w"] == [], library


def test_the_table_vantor_as_luaL_register_makes_it(work, stock_host):
    # In every Lua: a global Vantor that is a table already is taken and
    # kept, package.loaded.Vantor is the same table, and so is what a second
    # require of another name gives.
    run = work.add("counting").run(stock_host, """
        local mine = Vantor
        say(tostring(mine == Vantor), tostring(package.loaded.Vantor == Vantor), Vantor.kept)
        package.loaded["lib.Vantor"] = nil
        say(tostring(require "lib.Vantor" == mine), type(Vantor.userMain))
    """, env={"LUA_INIT": "Vantor = {kept = 'kept'}"})
    assert run.stdout == b"true true kept\ntrue function\n"
    assert run.stderr == b""


def test_views_iterate_what_the_table_holds_and_pairs_is_lua_s(work, stock_host):
    # A table whose __pairs (honoured by Lua's pairs from 5.2) makes its
    # entries up: a view iterates, and a copy copies, what it holds, on
    # every version; Lua's own pairs, called from Python, follows the Lua.
    work.write("AI/Core.py", """
import keshel
def Load():
    proxy = keshel.eval("setmetatable({own = 1}, {__pairs = function(t) "
                        "return function(_, k) if k == nil then return 'made', 2 end end, t, nil end})")
    listed = keshel.eval("function(t) local keys = {} for k in pairs(t) do keys[#keys + 1] = k end "
                         "return table.concat(keys, ' ') end")
    print(list(proxy), list(proxy.items()), keshel.copy(proxy), listed(proxy), flush=True)
def Main():
    pass
""")
    run = work.run(stock_host, "Vantor.userMain()")
    assert run.stdout.decode() == ("['own'] [('own', 1)] {'own': 1} "
                                   + ("own" if LUA_OF[stock_host] == "5.1" else "made") + "\n")
    assert run.stderr == b""


CLOSING = """
import keshel
from keshel import LuaError

class Resource:
    def __init__(self, name, fails=False):
        self.name, self.fails = name, fails
    def __exit__(self, kind, error, traceback):
        print("exit", self.name, kind.__name__ if kind else None, error, traceback is not None,
              flush=True)
        if self.fails:
            raise RuntimeError("cannot close " + self.name)
        return True  # no Lua error can be stopped here

class Refused(Exception):
    pass

def refuse():
    raise Refused("refused")

def Load():
    run = keshel.eval('''function(body, ...)
        return pcall(function(...)
            local first <close> = ...
            local second <close> = select(2, ...)
            body()
            return "done"
        end, ...)
    end''')
    fine = lambda: None
    lua_fails = keshel.eval("function() error('from Lua', 0) end")
    for body, resources in [(fine, [Resource("a"), Resource("b")]),
                            (lua_fails, [Resource("c"), Resource("d")]),
                            (refuse, [Resource("e"), None]),
                            (fine, [Resource("f", fails=True), Resource("g")]),
                            (fine, [object(), Resource("h")])]:
        ok, result = run(body, *resources)
        print(ok, type(result).__name__ if not isinstance(result, str) else result, flush=True)

def Main():
    pass
"""


@pytest.mark.parametrize("host", [host for host in STOCK_HOSTS if LUA_OF[host] == "5.4"])
def test_a_python_object_in_a_close_variable_is_exited(work, host):
    # Lua 5.4's to-be-closed variables close a Python object as a with
    # statement does, the last one declared first: __exit__ with three Nones,
    # or with the error that closes it, as Python sees it. An __exit__ that
    # raises gives the error from then on; an object without one is an
    # error of its own.
    work.write("AI/Core.py", CLOSING)
    run = work.run(host, "Vantor.userMain()")
    assert run.stdout.decode().splitlines() == [
        "exit b None None False", "exit a None None False", "True done",
        "exit d LuaError from Lua False", "exit c LuaError from Lua False", "False from Lua",
        "exit e Refused refused True", "False Refused",
        "exit g None None False", "exit f None None False", "False RuntimeError",
        "exit h None None False", "False AttributeError"]
    assert run.stderr == b""
