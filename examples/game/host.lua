-- The headless host: plays Forage, ticking the AI package in AI/ once
-- before every step, and prints the progress and the score.
--   vantor-run --script host.lua [SEED [TICKS [GAMES]]]
--   lua5.1 host.lua [SEED [TICKS [GAMES]]]    (or luajit), with the module in lib/
-- GAMES games are played one after another, on the seeds from SEED on;
-- more than one prints a line a game and then the mean score.
local Vantor = require "lib.Vantor"
local Game = require "game"

local seed = tonumber(arg[1] or 1)
local ticks = tonumber(arg[2] or Game.DEFAULTS.ticks)
local games = tonumber(arg[3] or 1)
if not seed or not ticks or not games then
  io.stderr:write("usage: host.lua [SEED [TICKS [GAMES]]]\n")
  os.exit(2)
end

local function say(format, ...)
  io.write(string.format(format, ...), "\n")
  io.flush()
end

local function play(seed)
  -- A global, so that the AI finds it.
  game = Game.new{seed = seed, ticks = ticks}
  local state = game.state
  if games == 1 then
    say("forage: seed %d, %dx%d cells, %d foragers, %d hunters, %d food, %d ticks",
        seed, state.width, state.height, #state.foragers, #state.hunters, #state.food,
        state.ticks)
  end
  while not state.over do
    Vantor.userMain()
    game.step()
    if games == 1 and state.tick % 100 == 0 and not state.over then
      say("tick %d: score %d, %d foragers, %d hunters", state.tick, state.score,
          #state.foragers, #state.hunters)
    end
  end
  if games == 1 then
    say("game over on tick %d: score %d, %d foragers left", state.tick, state.score,
        #state.foragers)
  else
    say("seed %d: score %d on tick %d, %d foragers left", seed, state.score, state.tick,
        #state.foragers)
  end
  return state.score, #state.foragers
end

local total, left = 0, 0
for i = 0, games - 1 do
  local score, foragers = play(seed + i)
  total, left = total + score, left + foragers
end
if games > 1 then say("mean score over %d games: %.1f", games, total / games) end
-- The run's result, which vantor-run puts in its summary (vantor-farm
-- compares AI versions by it): the score and the foragers left, the mean
-- of the games played.
return {score = total / games, foragers = left / games}
