"""What the builds for each Lua share and where they differ: a build loaded
by a host of another Lua, the table Vantor as each Lua registers it, and
what 5.2 and 5.4 add (__pairs, to-be-closed values). Each case runs in
fresh host processes."""

import subprocess

import pytest

from conftest import LUA_OF, LUA_VERSIONS, STOCK_HOSTS, Workdir, lua_build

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
                             capture_output=True, text=True, timeout=60)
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
