-- The benchmark's game: plays the example game (examples/game) with its AI
-- package, run by lua5.1 or luajit in a working directory that holds a copy
-- of that folder and lib/Vantor.so, with probe on package.cpath:
--   forage.lua GAMES TICKS   CPU time of the ticks, as "name value" lines
-- Each game is played three times over, the same seed each time: by the AI
-- (played), by the AI with its decisions replayed from the first time
-- (replayed: every crossing of the first time, no decision), and by Lua
-- alone, the same orders given from a Lua table (lua). Then userMain with an
-- empty Main (dispatch, ns per call).

local Vantor = require "lib.Vantor"
local probe = require "probe"
local Game = require "game"

local function say(name, value)
  io.write(name, " ", string.format("%.17g", value), "\n")
end

-- One game; tick(n) is called before each step, and the orders that the
-- foragers then hold are recorded in orders[n], whoever gave them.
local function play(seed, ticks, tick, orders)
  game = Game.new{seed = seed, ticks = ticks}
  local step, state = game.step, game.state
  local start = os.clock()
  while not state.over do
    tick(state.tick + 1)
    local given = {}
    for _, forager in ipairs(state.foragers) do given[forager.id] = forager.order end
    orders[state.tick + 1] = given
    step()
  end
  return os.clock() - start, state.tick, state.score
end

local games, ticks = tonumber(arg[1]), tonumber(arg[2])
Vantor.userMain()  -- start-up, with no game yet
probe.python([[
import os, sys, Core
sys.stdout = open(os.devnull, "w")
decided, think = [], Core.decide
def recording(state):
    orders = think(state)
    decided.append(orders)
    return orders
]])

local played, replayed, lua, count = 0, 0, 0, 0
for seed = 1, games do
  local orders = {}
  probe.python("decided.clear(); Core.decide = recording")
  local seconds, n, score = play(seed, ticks, function() Vantor.userMain() end, orders)
  played, count = played + seconds, count + n

  probe.python("Core.decide = lambda state, next_=iter(decided).__next__: next_()")
  local again, _, replayedScore = play(seed, ticks, function() Vantor.userMain() end, {})
  replayed = replayed + again
  assert(replayedScore == score, "the replayed game went otherwise")

  local given = {}
  local alone, _, luaScore = play(seed, ticks, function(tick)
    for _, forager in ipairs(game.state.foragers) do forager.order = orders[tick][forager.id] end
  end, given)
  lua = lua + alone
  assert(luaScore == score, "the game of Lua alone went otherwise")
end

probe.python("Core.Main = lambda: None")
local calls = 200000
local start = os.clock()
for _ = 1, calls do Vantor.userMain() end
local dispatch = (os.clock() - start) / calls * 1e9

say("ticks", count)
say("played", played * 1e9)
say("replayed", replayed * 1e9)
say("lua", lua * 1e9)
say("dispatch", dispatch)
