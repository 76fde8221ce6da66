-- The benchmark's host side, run by lua5.1 or luajit in a working directory
-- that holds AI/ and lib/Vantor.so, with probe on package.cpath:
--   driver.lua dispatch CALLS TICKS   ns per call of one round, as "name value" lines
--   driver.lua memory MAIN CALLS      resident memory and reference counts of a long run
-- Times are the process's CPU time (os.clock), which other processes on a
-- busy machine do not inflate.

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

-- In turn, in CHUNKS slices of the calls: userMain with an empty Main, an
-- empty C function in the same loop, and the same interpreter calls from a
-- C++ loop; then userMain with a typical tick. Each after a warm-up.
local CHUNKS = 10

local function dispatch(calls, ticks)
  local userMain, nothing = Vantor.userMain, probe.nothing
  local function floor(n)
    local start = os.clock()
    probe.floor(n)
    return (os.clock() - start) / n * 1e9
  end
  userMain()
  probe.python("import Tick")
  use("Tick.Main")
  perCall(userMain, math.floor(ticks / 10) + 1)
  local tick = perCall(userMain, ticks)
  use("Core.empty")
  local slice = math.floor(calls / CHUNKS) + 1
  perCall(userMain, slice)
  perCall(nothing, slice)
  floor(slice)
  local user, none, cpp = 0, 0, 0
  for _ = 1, CHUNKS do
    user = user + perCall(userMain, slice) / CHUNKS
    none = none + perCall(nothing, slice) / CHUNKS
    cpp = cpp + floor(slice) / CHUNKS
  end
  say("usermain", user)
  say("nothing", none)
  say("floor", cpp)
  say("tick", tick)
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

local task = arg[1]
if task == "dispatch" then
  dispatch(tonumber(arg[2]), tonumber(arg[3]))
elseif task == "memory" then
  memory(arg[2], tonumber(arg[3]))
else
  io.stderr:write("usage: driver.lua dispatch CALLS TICKS | memory MAIN CALLS\n")
  os.exit(2)
end
