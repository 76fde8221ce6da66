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


# --- any thread, any state ----------------------------------------------------------

def threads_host(version):
    return str(lua_build(version) / "bin" / "threads-host")


# Each state asks with its own numbers, Main answers into the calling
# state's globals, and the state checks every answer.
ASKING = PRELUDE + """
for n = 1, calls do
  question = {thread = thread, n = n}
  Vantor.userMain()
  if answer ~= thread * 1000000 + n then
    error("call " .. n .. " of state " .. thread .. " got " .. tostring(answer))
  end
end
"""

ANSWERING = """\
import keshel

bindings = {}

def Load():
    pass

def Main():
    g = keshel.globals()
    question = g["question"]
    thread = question["thread"]
    g["answer"] = thread * 1000000 + question["n"]
    state = keshel.binding()["call_state"]
    if bindings.setdefault(thread, state) != state:
        raise RuntimeError(f"state {thread} bound as {state}, before as {bindings[thread]}")
    if list(bindings.values()).count(state) != 1:
        raise RuntimeError(f"two states bound as {state}")
"""


@pytest.mark.parametrize("threads, calls, in_turn", [
    (4, 3000, False),
    (3, 200, True),
], ids=["four-threads-at-once", "states-in-turn"])
def test_every_state_gets_its_own_answers(plugin_work, version, threads, calls, in_turn):
    plugin_work.write("host.lua", ASKING)
    plugin_work.write("AI/Core.py", ANSWERING)
    run = subprocess.run([threads_host(version), "host.lua", str(threads), str(calls),
                          *(["--in-turn"] if in_turn else [])],
                         cwd=plugin_work.path, env=plugin_work.environment({}), capture_output=True,
                         timeout=PATIENCE)
    assert run.stderr == b""
    assert run.stdout == f"threads-host: {threads} of {threads} states ran their script\n".encode()
    assert run.returncode == 0


# Main keeps a table of the first state's; each state's second call uses it.
KEEPING = """\
import keshel, threading

kept = {}
outcomes = []
others = []

def Load():
    pass

def Main():
    g = keshel.globals()
    thread = g["thread"]
    if thread == 1 and "table" not in kept:
        kept["table"] = keshel.eval("{x = 'the first state'}")
        return
    try:
        outcomes.append(f"state {thread}: {kept['table']['x']}")
    except keshel.LuaError as error:
        outcomes.append(f"state {thread}: {error}")
    g["outcome"] = outcomes[-1]
"""

KEEPING_HOST = PRELUDE + """
if thread == 1 then Vantor.userMain() end
Vantor.userMain()
say(outcome)
"""


def test_a_view_belongs_to_its_state(plugin_work, version):
    # In turn, the first state is closed by the time the second calls;
    # at once, it is open but another state's.
    plugin_work.write("host.lua", KEEPING_HOST)
    plugin_work.write("AI/Core.py", KEEPING)
    run = subprocess.run([threads_host(version), "host.lua", "2", "0", "--in-turn"],
                         cwd=plugin_work.path, env=plugin_work.environment({}), capture_output=True,
                         timeout=PATIENCE)
    assert run.stderr == b""
    assert run.stdout == (b"state 1: the first state\n"
                          b"state 2: the host's Lua state is closed\n"
                          b"threads-host: 2 of 2 states ran their script\n")


def test_a_view_of_another_open_state_is_refused(plugin_work, version):
    # The state that keeps a table waits in its second call, open, until
    # the other has tried it.
    plugin_work.write("host.lua", PRELUDE + """
Vantor.userMain()
Vantor.userMain()
say(outcome)
""")
    plugin_work.write("AI/Core.py", """\
import keshel, threading

kept = {}
lock = threading.Lock()
tried = threading.Event()

def Load():
    pass

def Main():
    g = keshel.globals()
    with lock:
        if "table" not in kept:
            kept["table"], kept["owner"] = keshel.eval("{x = 'mine'}"), g["thread"]
            g["outcome"] = "state kept a table: " + kept["table"]["x"]
            return
    if kept["owner"] == g["thread"]:
        tried.wait(60)
        return
    if tried.is_set():
        return
    try:
        g["outcome"] = "the other state read " + kept["table"]["x"]
    except keshel.LuaError as error:
        g["outcome"] = f"the other state: {error}"
    tried.set()
""")
    run = subprocess.run([threads_host(version), "host.lua", "2", "0"],
                         cwd=plugin_work.path, env=plugin_work.environment({}), capture_output=True,
                         timeout=PATIENCE)
    assert run.stderr == b""
    assert sorted(run.stdout.decode().splitlines()) == [
        "state kept a table: mine",
        "the other state: this Lua value belongs to another Lua state than the one calling",
        "threads-host: 2 of 2 states ran their script"]


def test_a_host_library_without_bind_serves_the_first_state_only(plugin_work, version):
    stub = lua_build(version) / "tests" / "stub" / "libKeshel.so"
    (plugin_work.path / "lib" / "libKeshel.so").write_bytes(stub.read_bytes())
    plugin_work.write("host.lua", PRELUDE + "for i = 1, 2 do Vantor.userMain() end\n")
    plugin_work.write("AI/Core.py", "calls = 0\ndef Load(): pass\n"
                                    "def Main():\n    global calls\n    calls += 1\n"
                                    "    print('main', calls, flush=True)\n")
    run = subprocess.run([threads_host(version), "host.lua", "3", "0", "--in-turn"],
                         cwd=plugin_work.path, env=plugin_work.environment({}), capture_output=True,
                         timeout=PATIENCE)
    assert run.stdout == b"main 1\nmain 2\nthreads-host: 3 of 3 states ran their script\n"
    assert run.stderr == (b"lib.Vantor: userMain was called from another Lua state than the first, "
                          b"and this host's Keshel has no Keshel::Bind to bind it: such calls do "
                          b"nothing\n")


def test_python_threads_reach_lua_only_from_a_call_in_flight(work, stock_host):
    # The program's thread tries while Main waits for it, then between calls.
    work.write("AI/Core.py", """\
import keshel, threading, time

tried = []
ask = threading.Event()
done = threading.Event()

def attempt():
    while True:
        ask.wait()
        ask.clear()
        try:
            keshel.globals()
            tried.append("reached Lua")
        except keshel.LuaError as error:
            tried.append(str(error))
        done.set()

def Load():
    threading.Thread(target=attempt, daemon=True).start()

def Main():
    if tried:
        print(tried.pop(), flush=True)
    done.clear()
    ask.set()
    done.wait()
    print(tried.pop(), flush=True)
    done.clear()
    ask.set()  # answered once this call has returned
""")
    run = work.run(stock_host, """
Vantor.userMain()
local start = os.clock()
while os.clock() - start < 0.3 do end
Vantor.userMain()
""")
    assert run.stderr == b""
    assert run.stdout.decode().splitlines() == [
        "the host's Lua can be called only from the host's thread",
        "the host's Lua can be called only during a call from the host: no call of its state is in "
        "flight",
        "the host's Lua can be called only from the host's thread"]
