"""The module in hosts shaped like the applications that embed Lua: a Lua
the modules cannot see, the host's own signals. Each case is a fresh host
process."""

import signal
import subprocess

import pytest

from conftest import LUA_VERSIONS, PATIENCE, PRELUDE, Streams, Workdir, lua_build

HOST_OF = {"5.1": "lua5.1", "5.2": "lua5.2", "5.3": "lua5.3", "5.4": "lua5.4"}

CORE = """\
def Load():
    print("load", flush=True)

def Main():
    print("main", flush=True)
"""


def plugin_host(version):
    return str(lua_build(version) / "bin" / "plugin-host")


@pytest.fixture(params=LUA_VERSIONS)
def version(request):
    return request.param


@pytest.fixture
def plugin_work(tmp_path, version):
    work = Workdir(tmp_path, HOST_OF[version])
    work.write("AI/Core.py", CORE)
    return work


# --- a Lua that the modules cannot see ---------------------------------------

@pytest.mark.parametrize("init", [False, True], ids=["require", "init-first"])
def test_a_lua_out_of_the_modules_sight_is_said_and_never_called(plugin_work, version, init):
    plugin_work.write("host.lua", PRELUDE + 'say("required", type(Vantor))\nVantor.userMain()\n')
    run = subprocess.run([plugin_host(version), "host.lua", *(["--init"] if init else [])],
                         cwd=plugin_work.path, capture_output=True, timeout=PATIENCE)
    assert run.returncode == 1  # the script's own error, not a crash
    assert run.stdout == b"required boolean\nplugin-host: done\n"
    lines = run.stderr.decode().splitlines()
    assert len(lines) == 2
    library = lines[0].split("(")[1].split(")")[0]
    assert "liblua" in library
    assert lines[0] == (f"lib.Vantor: this host loaded its Lua ({library}) out of the sight of the "
                        "modules it loads, and the module cannot reach it: load that library with "
                        f"RTLD_GLOBAL, or start the host with LD_PRELOAD={library}")
    assert "attempt to index" in lines[1] and "boolean value" in lines[1]

    # what the line says to do works (after what the suite preloads, the sanitizers' runtime)
    environment = plugin_work.environment({})
    environment["LD_PRELOAD"] = f"{environment.get('LD_PRELOAD', '')} {library}".strip()
    fixed = subprocess.run([plugin_host(version), "host.lua", *(["--init"] if init else [])],
                           cwd=plugin_work.path, capture_output=True, timeout=PATIENCE, env=environment)
    assert (fixed.returncode, fixed.stderr) == (0, b"")
    started = [b"load\nrequired table\n", b"required table\nload\n"][not init]
    assert fixed.stdout == started + b"main\nplugin-host: done\n"


# --- the host's signals stay the host's ----------------------------------------

# After Python started: a Lua loop that runs for 20 s unless a signal ends it.
LOOP = """
Vantor.userMain()
say("looping")
local start = os.time()
while os.time() - start < 20 do end
say("the loop ran on")
"""

# After Python started: lines written on until a write fails, for 20 s.
WRITES = """
Vantor.userMain()
say("writing")
local start = os.time()
while os.time() - start < 20 do
  if not io.stdout:write("line\\n") or not io.stdout:flush() then break end
end
io.stderr:write("the writes ran on\\n")
"""


@pytest.mark.parametrize("script, wanted, ending", [
    (LOOP, b"looping\n", signal.SIGINT),
    (WRITES, b"writing\n", signal.SIGPIPE),
], ids=["ctrl-c-in-a-lua-loop", "write-to-a-closed-pipe"])
def test_the_host_s_default_signals_end_it_after_python_started(plugin_work, version, script,
                                                                 wanted, ending):
    plugin_work.write("host.lua", PRELUDE + script)
    process = subprocess.Popen([plugin_host(version), "host.lua", "--global"], cwd=plugin_work.path,
                               env=plugin_work.environment({}),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out = Streams(process)
        assert out.wait("stdout", wanted) == b"load\nmain\n"
        if ending == signal.SIGINT:
            process.send_signal(signal.SIGINT)
        else:
            process.stdout.close()
        process.wait(timeout=PATIENCE)
        stderr = process.stderr.read()
    finally:
        process.kill()
    assert process.returncode == -ending, stderr
    assert stderr == b""


# --- scripts in an environment of their own ---------------------------------------

# The script's chunk runs in a table of its own, as sandboxing hosts run
# theirs; it calls userMain from a function that names no globals, from
# the chunk itself and from a coroutine's function, which names a global
# (one that names none sees, from 5.2, no globals of its own: at a
# coroutine's base that gives the state's). The host's own code calls it last.
OWN_ENVIRONMENT = """
local chunk = [[
  local Vantor = ...
  local function tick() Vantor.userMain() end
  tick()
  answer = "the script's second"
  Vantor.userMain()
  coroutine.wrap(function() Vantor.userMain(answer) end)()
]]
local env = setmetatable({answer = "the script's"}, {__index = _G})
local run
if setfenv then run = setfenv(loadstring(chunk), env) else run = load(chunk, "=script", "t", env) end
run(Vantor)
answer = "the state's"
Vantor.userMain()
"""

SCRIPT_GLOBALS_CORE = """\
import keshel

def Load():
    show("load")

def Main():
    show("main")

def show(when):
    mine, state = keshel.script_globals(), keshel.globals()
    print(when, mine["answer"], "/", state["answer"], "/", mine == state, flush=True)
"""


def test_script_globals_are_those_of_the_function_calling_usermain(work, host):
    work.write("AI/Core.py", SCRIPT_GLOBALS_CORE)
    run = work.run(host, OWN_ENVIRONMENT, init=False)
    assert run.stderr == b""
    assert run.stdout == (b"load the script's / None / False\n"
                          b"main the script's / None / False\n"
                          b"main the script's second / None / False\n"
                          b"main the script's second / None / False\n"
                          b"main the state's / the state's / True\n")


def test_script_globals_under_init_are_the_state_s(work):
    work.write("AI/Core.py", SCRIPT_GLOBALS_CORE)
    run = work.run("native", 'answer = "the state\'s"\nVantor.userMain()\n')
    assert run.stderr == b""
    assert run.stdout == (b"load None / None / True\n"
                          b"main the state's / the state's / True\n")
