-- The headless host: plays one game of Forage, ticking the AI package in
-- AI/ once before every step, and prints its progress and the score.
--   vantor-run --script host.lua [SEED [TICKS]]
--   lua5.1 host.lua [SEED [TICKS]]     (or luajit), with the module in lib/
local Vantor = require "lib.Vantor"
local Game = require "game"

local seed, ticks = tonumber(arg[1] or 1), tonumber(arg[2] or Game.DEFAULTS.ticks)
if not seed or not ticks then
  io.stderr:write("usage: host.lua [SEED [TICKS]]\n")
  os.exit(2)
end

local function say(format, ...)
  io.write(string.format(format, ...), "\n")
  io.flush()
end

-- A global, so that the AI finds it.
game = Game.new{seed = seed, ticks = ticks}
local state = game.state
say("forage: seed %d, %dx%d cells, %d foragers, %d hunters, %d food, %d ticks",
    seed, state.width, state.height, #state.foragers, #state.hunters, #state.food, state.ticks)

while not state.over do
  Vantor.userMain()
  game.step()
  if state.tick % 100 == 0 and not state.over then
    say("tick %d: score %d, %d foragers, %d hunters", state.tick, state.score,
        #state.foragers, #state.hunters)
  end
end
say("game over on tick %d: score %d, %d foragers left", state.tick, state.score, #state.foragers)
