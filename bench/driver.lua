-- The benchmark's host side, run by lua5.1 or luajit in a working directory
-- that holds AI/ and lib/Vantor.so, with probe on package.cpath:
--   driver.lua dispatch CALLS TICKS   ns per call, as "name value" lines
--   driver.lua memory MAIN CALLS      resident memory and reference counts of a long run
--   driver.lua crossings SLICES CALLS COPIES, crossing-memory CALLS
--                                     the host library's crossings (bench/AI/Crossings.py),
--                                     with lupa beside them in LuaJIT
--   driver.lua bulk SLICES SCALE, bulk-memory VIEWS
--                                     its numbers in bulk (bench/AI/Bulk.py)
-- Times are the process's CPU time (os.clock): the time that other processes
-- take on a busy machine does not count.

local Vantor = require "lib.Vantor"
local probe = require "probe"

local function say(name, value)
  io.write(name, " ", string.format("%.17g", value), "\n")
end

local function perCall(f, calls)
  local start = os.clock()
  for _ = 1, calls do f() end
  return (os.clock() - start) / calls * 1e9
end

local function use(name)
  probe.python("import Core; Core.Main = " .. name)
end

-- In turn, in SLICES slices of the calls, each slice a line of its own:
-- userMain with an empty Main; the module's interpreter calls made by a C
-- function from the same Lua loop (the physical floor); the calls the
-- module made before, the same way; an empty C function in the same loop;
-- and the module's calls from a C++ loop. Short slices see the same load
-- from other processes. Then userMain with a typical tick, and once more
-- with the empty Main. Each after a warm-up.
local SLICES = 20

local function dispatch(calls, ticks)
  local userMain, least, old, nothing = Vantor.userMain, probe.dispatch, probe.old, probe.nothing
  local function floor(n)
    local start = os.clock()
    probe.floor(n)
    return (os.clock() - start) / n * 1e9
  end
  local slice = math.floor(calls / SLICES) + 1
  userMain()
  perCall(userMain, slice)
  perCall(least, slice)
  perCall(old, slice)
  perCall(nothing, slice)
  floor(slice)
  for i = 1, SLICES do
    local user, c, before = perCall(userMain, slice), perCall(least, slice), perCall(old, slice)
    local none, cpp = perCall(nothing, slice), floor(slice)
    io.write(string.format("slice%d %.17g %.17g %.17g %.17g %.17g\n", i, user, c, before, none, cpp))
  end
  probe.python("import Tick")
  use("Tick.Main")
  perCall(userMain, math.floor(ticks / 10) + 1)
  say("tick", perCall(userMain, ticks))
  use("Core.empty")
  say("usermain", perCall(userMain, slice))
  io.flush()
  probe.python("import Tick, sys; print('tick_kind', Tick.KIND.replace(' ', '_'), flush=True)")
end

-- Main is bound after the first call, which runs the empty one.
local function memory(main, calls)
  function reenter() Vantor.userMain() end
  Vantor.userMain()
  use("Core." .. main)
  for _ = 2, 1000 do Vantor.userMain() end
  local rss, mainRefs, loadRefs = probe.rss(), probe.refcount("Main"), probe.refcount("Load")
  for _ = 1001, calls do Vantor.userMain() end
  say("rss_start", rss)
  say("rss_end", probe.rss())
  say("main_refs_start", mainRefs)
  say("main_refs_end", probe.refcount("Main"))
  say("load_refs_start", loadRefs)
  say("load_refs_end", probe.refcount("Load"))
  say("twin_refs", probe.refcount("Unused"))
end

-- The host library's crossings and numbers in bulk, timed from Python
-- (bench/AI/Crossings.py, bench/AI/Bulk.py), inside a call: Python reaches
-- the host's Lua only from one.
local function measured(module, code)
  Vantor.userMain()
  probe.python("import Core, " .. module .. "; Core.Main = lambda: " .. module .. "." .. code)
  Vantor.userMain()
end

local task = arg[1]
if task == "dispatch" then
  dispatch(tonumber(arg[2]), tonumber(arg[3]))
elseif task == "memory" then
  memory(arg[2], tonumber(arg[3]))
elseif task == "crossings" then
  -- lupa's Lua calls bind to the host's Lua: LuaJIT's own in a LuaJIT host
  measured("Crossings", string.format("measure(%d, %d, %d, %s)", arg[2], arg[3], arg[4],
                                      jit and "True" or "False"))
elseif task == "crossing-memory" then
  measured("Crossings", string.format("memory(%d)", arg[2]))
elseif task == "bulk" then
  measured("Bulk", string.format("measure(%d, %s)", arg[2], arg[3]))
elseif task == "bulk-memory" then
  measured("Bulk", string.format("memory(%d)", arg[2]))
else
  io.stderr:write("usage: driver.lua dispatch CALLS TICKS | memory MAIN CALLS\n"
    .. "  | crossings SLICES CALLS COPIES | crossing-memory CALLS\n"
    .. "  | bulk SLICES SCALE | bulk-memory VIEWS\n")
  os.exit(2)
end
