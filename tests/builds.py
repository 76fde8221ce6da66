"""The build under test and the environment its hosts run in, for the tests
and the benchmark alike. Plain Python: nothing here needs pytest."""

import os
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("VANTOR_BUILD", ROOT / "build")).resolve()

# The Lua of each host: the build for Lua 5.1 serves lua5.1, LuaJIT and the
# native host (vantor-run); each other Lua has a build of its own.
LUA_OF = {"lua5.1": "5.1", "luajit": "5.1", "lua5.2": "5.2", "lua5.3": "5.3", "lua5.4": "5.4",
          "native": "5.1"}


def lua_build(version, build=BUILD):
    """The build for Lua version: build itself for 5.1, the folder beside
    it named for the version (build-lua5.4) for any other."""
    return build if version == "5.1" else build.with_name(f"{build.name}-lua{version}")


def host_build(host, build=BUILD):
    """The build whose lib/ a host loads."""
    return lua_build(LUA_OF[host], build)

# Variables of this machine or the caller that would change what a host
# does; a user's machine has none of them.
CLEARED = ("PYTHONUNBUFFERED", "PYTHONDONTWRITEBYTECODE", "PYTHONHOME", "PYTHONPATH",
           "PYTHONSTARTUP", "LUA_INIT", "LUA_PATH", "LUA_CPATH")


def cleared_environment(**settings):
    """This process's environment without CLEARED, with settings added."""
    environment = {k: v for k, v in os.environ.items() if k not in CLEARED}
    environment.update(settings)
    return environment


def cache_value(name, build=BUILD):
    """A variable of the build's CMake cache."""
    cache = (Path(build) / "CMakeCache.txt").read_text()
    return next(line.split("=", 1)[1] for line in cache.splitlines()
                if line.startswith(name + ":"))


def build_python(build=BUILD):
    """(executable, home) of the Python the build links."""
    exe = cache_value("_Python3_EXECUTABLE", build)
    home = subprocess.run([exe, "-c", "import sys; print(sys.base_prefix)"],
                          capture_output=True, text=True, check=True).stdout.strip()
    return exe, home


def build_python_version(build=BUILD):
    """(major, minor) of the Python the build links."""
    exe = cache_value("_Python3_EXECUTABLE", build)
    run = subprocess.run([exe, "-c", "import sys; print(*sys.version_info[:2])"],
                         capture_output=True, text=True, check=True)
    return tuple(int(part) for part in run.stdout.split())
