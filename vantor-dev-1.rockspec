-- luarocks make: builds the module, the host library and vantor-run with
-- CMake and installs them into a Lua 5.1 tree, where require "lib.Vantor"
-- finds the module from any working directory.
rockspec_format = "3.0"
package = "vantor"
version = "dev-1"
source = {
  url = "git+file://.",
}
description = {
  summary = "Runs a Python program, call by call, inside a Lua 5.1 host",
  detailed = [[
    A native module for applications scripted in Lua 5.1 (lua5.1, LuaJIT or a
    native host): it embeds CPython in the host's process and on every call
    of Vantor.userMain runs the Main of the Python package in AI/ under the
    working directory. Also installs vantor-run, a host for running such a
    package on its own, and vantor-farm, for many runs of it at once.
  ]],
}
dependencies = {
  "lua >= 5.1, < 5.2",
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
    -- the tree's bin/ and lib/lua/5.1/, where the files end up
    VANTOR_INSTALL_RUNNER_TO_LIB = "../lib/lua/5.1/lib",
    VANTOR_INSTALL_FARMDIR = "$(LIBDIR)/vantor-farm",
    VANTOR_INSTALL_FARM_TO_PACKAGE = "../lib/lua/5.1/vantor-farm",
    VANTOR_TESTS = "OFF",
    VANTOR_BENCH = "OFF",
    Python3_ROOT_DIR = "$(PYTHON3_ROOT_DIR)",
    Python3_EXECUTABLE = "$(PYTHON3_EXECUTABLE)",
  },
}
