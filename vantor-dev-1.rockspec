-- luarocks make: builds the module, the host library and vantor-run with
-- CMake for the Lua of the tree (5.1, which LuaJIT shares, to 5.4) and
-- installs them there, where require "lib.Vantor" finds the module from any
-- working directory: luarocks --lua-version 5.4 make for a Lua 5.4 tree.
rockspec_format = "3.0"
package = "vantor"
version = "dev-1"
source = {
  url = "git+file://.",
}
description = {
  summary = "Runs a Python program, call by call, inside a Lua host",
  detailed = [[
    A native module for applications scripted in Lua 5.1 to 5.4 or LuaJIT
    (a stock interpreter or a native host): it embeds CPython in the host's
    process and on every call of Vantor.userMain runs the Main of the Python
    package in AI/ under the working directory. Also installs vantor-run
    (vantor-run5.4 and so on for another Lua than 5.1), a host for running
    such a package on its own, and with Lua 5.1's vantor-farm, for many runs
    of it at once.
  ]],
}
dependencies = {
  "lua >= 5.1, < 5.5",
}
-- The Python to embed: the system's own unless one is named, as in
-- luarocks make PYTHON3_ROOT_DIR=PREFIX or PYTHON3_EXECUTABLE=PATH.
build = {
  type = "cmake",
  variables = {
    CMAKE_BUILD_TYPE = "Release",
    CMAKE_INSTALL_PREFIX = "$(PREFIX)",
    VANTOR_INSTALL_BINDIR = "$(BINDIR)",
    VANTOR_INSTALL_CPATHDIR = "$(LIBDIR)",
    -- the tree's Lua, and its bin/ and lib/lua/VERSION/, where the files end up
    VANTOR_LUA_INCDIR = "$(LUA_INCDIR)",
    VANTOR_INSTALL_RUNNER_TO_LIB = "../lib/lua/@VANTOR_LUA@/lib",
    -- vantor-farm comes with the build for Lua 5.1
    VANTOR_INSTALL_FARMDIR = "$(LIBDIR)/vantor-farm",
    VANTOR_INSTALL_FARM_TO_PACKAGE = "../lib/lua/5.1/vantor-farm",
    VANTOR_TESTS = "OFF",
    VANTOR_BENCH = "OFF",
    Python3_ROOT_DIR = "$(PYTHON3_ROOT_DIR)",
    Python3_EXECUTABLE = "$(PYTHON3_EXECUTABLE)",
  },
}
