-- Forage in a window: LÖVE's host for the same game and the same AI package.
--   cd examples/game && love . [SEED]
-- Keys: space pauses, + and - change the speed, r starts a new game, escape quits.
package.cpath = package.cpath .. ";../../build/?.so"
local Vantor = require "lib.Vantor"
local Game = require "game"

local CELL = 32
local TOP = 32           -- the status bar above the board
local COLOURS = {
  board = {0.11, 0.13, 0.12}, grid = {0.16, 0.19, 0.17},
  food = {1.00, 0.80, 0.15}, forager = {0.20, 0.60, 1.00}, hunter = {0.92, 0.18, 0.20},
  caught = {0.55, 0.55, 0.55}, text = {0.92, 0.92, 0.88}, dim = {0.55, 0.58, 0.55},
}

local seed, speed, paused, elapsed = 1, 10, false, 0
local marks = {}         -- where foragers were caught, fading out

local function newGame()
  -- A global, so that the AI finds it; it notices a new game by itself.
  game = Game.new{seed = seed}
  marks = {}
  game.on("caught", function(_, x, y) table.insert(marks, {x = x, y = y, age = 0}) end)
end

function love.load(args)
  seed = tonumber(args[1]) or seed
  love.graphics.setFont(love.graphics.newFont(15))
  newGame()
end

function love.update(dt)
  for _, mark in ipairs(marks) do mark.age = mark.age + dt end
  if paused or game.state.over then return end
  elapsed = elapsed + dt
  while elapsed >= 1 / speed and not game.state.over do
    elapsed = elapsed - 1 / speed
    Vantor.userMain()
    game.step()
  end
end

function love.keypressed(key)
  if key == "escape" then
    love.event.quit()
  elseif key == "space" then
    paused = not paused
  elseif key == "+" or key == "=" or key == "kp+" then
    speed = math.min(speed * 2, 80)
  elseif key == "-" or key == "kp-" then
    speed = math.max(speed / 2, 2.5)
  elseif key == "r" then
    seed = seed + 1
    newGame()
  end
end

local function centre(x, y)
  return (x - 0.5) * CELL, TOP + (y - 0.5) * CELL
end

function love.draw()
  local state = game.state
  local g = love.graphics
  g.clear(COLOURS.board)
  g.setColor(COLOURS.grid)
  for x = 0, state.width do g.line(x * CELL, TOP, x * CELL, TOP + state.height * CELL) end
  for y = 0, state.height do g.line(0, TOP + y * CELL, state.width * CELL, TOP + y * CELL) end

  -- What each hunter sees: the cells within its sight, a diamond.
  for _, hunter in ipairs(state.hunters) do
    local cx, cy = centre(hunter.x, hunter.y)
    local r = (state.sight + 0.5) * CELL
    g.setColor(COLOURS.hunter[1], COLOURS.hunter[2], COLOURS.hunter[3], 0.07)
    g.polygon("fill", cx, cy - r, cx + r, cy, cx, cy + r, cx - r, cy)
  end
  for _, mark in ipairs(marks) do
    local cx, cy = centre(mark.x, mark.y)
    local c = COLOURS.caught
    g.setColor(c[1], c[2], c[3], math.max(1 - mark.age / 3, 0.25))
    g.setLineWidth(3)
    g.line(cx - 9, cy - 9, cx + 9, cy + 9)
    g.line(cx - 9, cy + 9, cx + 9, cy - 9)
    g.setLineWidth(1)
  end
  g.setColor(COLOURS.food)
  for _, food in ipairs(state.food) do
    local cx, cy = centre(food.x, food.y)
    g.circle("fill", cx, cy, CELL * 0.22)
  end
  for _, hunter in ipairs(state.hunters) do
    local cx, cy = centre(hunter.x, hunter.y)
    local r = CELL * 0.42
    -- a tired hunter, which chases no one for a while, is drawn faded
    local c = COLOURS.hunter
    g.setColor(c[1], c[2], c[3], hunter.tired > 0 and 0.45 or 1)
    g.polygon("fill", cx, cy - r, cx + r, cy, cx, cy + r, cx - r, cy)
    g.setColor(COLOURS.board)
    g.circle("fill", cx + hunter.dx * r * 0.45, cy + hunter.dy * r * 0.45, 3)
  end
  for _, forager in ipairs(state.foragers) do
    local cx, cy = centre(forager.x, forager.y)
    g.setColor(COLOURS.forager)
    g.rectangle("fill", cx - CELL * 0.38, cy - CELL * 0.38, CELL * 0.76, CELL * 0.76, 6, 6)
    g.setColor(COLOURS.board)
    g.printf(tostring(forager.id), cx - CELL / 2, cy - 9, CELL, "center")
  end

  g.setColor(COLOURS.text)
  g.print(string.format("Forage   seed %d   tick %d / %d   score %d   foragers %d   hunters %d",
                        seed, state.tick, state.ticks, state.score, #state.foragers,
                        #state.hunters), 10, 7)
  g.setColor(COLOURS.dim)
  local status = paused and "paused" or string.format("%g ticks a second", speed)
  if state.over then status = string.format("game over: score %d", state.score) end
  g.print(status .. "     space pause   + - speed   r new game   esc quit",
          10, TOP + state.height * CELL + 7)
end
