-- Forage: the rules of the game, in plain Lua 5.1, with no host of their own.
--
-- A few foragers (the AI's team) gather food on a grid while hunters roam
-- it; a hunter that reaches a forager takes it off the board, and one more
-- hunter joins every so often. The game ends when every forager is caught
-- or after a number of ticks; the score is the food gathered.
--
--   local Game = require "game"
--   game = Game.new{seed = 1}         -- every option has a default, see DEFAULTS
--   game.move(id, dx, dy)             -- a forager's step for the next tick
--   forager.order = n                 -- the same, as Game.STEPS[n], set in the
--                                     -- forager's own record of game.state
--   game.on("eat", handler)           -- handler(id, x, y): a forager ate there
--   game.on("caught", handler)        -- handler(id, x, y): a hunter caught it there
--   game.step()                       -- one tick: foragers, food, hunters
--
-- game.state holds only data, so a reader can copy it whole: tick, ticks,
-- score, over, width, height, sight, rest, and the lists foragers ({id, x,
-- y}, and order when one is given), hunters ({id, x, y, dx, dy, chasing,
-- tired}: its heading, how long it has chased, how long it will not chase)
-- and food ({x, y}). Cells run from 1 to width and from 1 to height. An
-- order that is not a number of Game.STEPS is none.

local Game = {}

Game.DEFAULTS = {
  seed = 1,
  width = 24, height = 16,
  foragers = 4,
  hunters = 3,
  food = 6,
  ticks = 600,
  sight = 6,          -- how near (in steps) a hunter sees a forager
  rest = 3,           -- hunters rest one tick in so many
  stamina = 30,       -- a hunter that chases for so many moves gives up for half as many
  reinforce = 150,    -- one more hunter every so many ticks
}

-- Park and Miller's generator: every product stays below 2^53, so lua5.1's
-- doubles and LuaJIT's give the same numbers for the same seed.
local function generator(seed)
  local state = seed % 2147483646 + 1
  return function(n)  -- an integer from 1 to n
    state = state * 16807 % 2147483647
    return state % n + 1
  end
end

local function distance(a, b)
  return math.abs(a.x - b.x) + math.abs(a.y - b.y)
end

local function occupied(state, x, y)
  for _, list in ipairs({state.foragers, state.hunters, state.food}) do
    for _, thing in ipairs(list) do
      if thing.x == x and thing.y == y then return true end
    end
  end
  return false
end

local HEADINGS = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}}

-- A forager's orders by number: stay, east, west, south, north.
Game.STEPS = {{0, 0}, {1, 0}, {-1, 0}, {0, 1}, {0, -1}}

function Game.new(options)
  local config = {}
  for key, value in pairs(Game.DEFAULTS) do config[key] = value end
  for key, value in pairs(options or {}) do
    if Game.DEFAULTS[key] == nil then error("no game option " .. tostring(key), 2) end
    config[key] = value
  end
  local random = generator(config.seed)
  local state = {
    tick = 0, ticks = config.ticks, score = 0, over = false,
    width = config.width, height = config.height, sight = config.sight, rest = config.rest,
    foragers = {}, hunters = {}, food = {},
  }
  local orders, handlers, hunterCount = {}, {}, 0
  local game = {state = state}

  local function freeCell()
    while true do
      local x, y = random(state.width), random(state.height)
      if not occupied(state, x, y) then return x, y end
    end
  end

  local corners = {{1, 1}, {state.width, state.height}, {state.width, 1}, {1, state.height}}
  local function addHunter()
    hunterCount = hunterCount + 1
    local corner = corners[(hunterCount - 1) % #corners + 1]
    local heading = HEADINGS[random(4)]
    table.insert(state.hunters, {id = hunterCount, x = corner[1], y = corner[2],
                                 dx = heading[1], dy = heading[2], chasing = 0, tired = 0})
  end

  -- Handlers belong to the player: one that fails is reported and the game goes on.
  local function emit(event, ...)
    for _, handler in ipairs(handlers[event] or {}) do
      local ok, message = pcall(handler, ...)
      if not ok then
        io.stderr:write("game: the '", event, "' handler failed: ", tostring(message), "\n")
        io.stderr:flush()
      end
    end
  end

  local cx, cy = math.floor(state.width / 2), math.floor(state.height / 2)
  for id = 1, config.foragers do
    local offset = HEADINGS[(id - 1) % 4 + 1]
    table.insert(state.foragers, {id = id, x = cx + offset[1], y = cy + offset[2]})
  end
  for _ = 1, config.hunters do addHunter() end
  for _ = 1, config.food do
    local x, y = freeCell()
    table.insert(state.food, {x = x, y = y})
  end

  function game.move(id, dx, dy)
    if type(id) ~= "number" or type(dx) ~= "number" or type(dy) ~= "number" then
      error("move(id, dx, dy) takes three numbers", 2)
    end
    if math.abs(dx) + math.abs(dy) > 1 or dx % 1 ~= 0 or dy % 1 ~= 0 then
      error(string.format("a forager moves one cell at most, not (%g, %g)", dx, dy), 2)
    end
    orders[id] = {dx, dy}
  end

  function game.on(event, handler)
    if event ~= "eat" and event ~= "caught" then
      error("no game event " .. tostring(event) .. " (there are 'eat' and 'caught')", 2)
    end
    handlers[event] = handlers[event] or {}
    table.insert(handlers[event], handler)
  end

  -- Foragers and hunters move in turn, never at once, so one that steps
  -- onto the other's cell is all there is to catch.
  local function catch()
    for i = #state.foragers, 1, -1 do
      local forager = state.foragers[i]
      for _, hunter in ipairs(state.hunters) do
        if distance(forager, hunter) == 0 then
          table.remove(state.foragers, i)
          emit("caught", forager.id, forager.x, forager.y)
          break
        end
      end
    end
  end

  local function moveHunter(hunter)
    local prey, best = nil, config.sight + 1
    if hunter.tired > 0 then
      hunter.tired = hunter.tired - 1
    else
      for _, forager in ipairs(state.foragers) do
        local d = distance(hunter, forager)
        if d < best then prey, best = forager, d end
      end
    end
    hunter.chasing = prey and hunter.chasing + 1 or 0
    if hunter.chasing >= config.stamina then
      hunter.chasing, hunter.tired = 0, math.floor(config.stamina / 2)
    end
    if prey then
      local dx, dy = prey.x - hunter.x, prey.y - hunter.y
      if math.abs(dx) >= math.abs(dy) then
        hunter.dx, hunter.dy = dx > 0 and 1 or -1, 0
      else
        hunter.dx, hunter.dy = 0, dy > 0 and 1 or -1
      end
    elseif random(4) == 1 then
      local heading = HEADINGS[random(4)]
      hunter.dx, hunter.dy = heading[1], heading[2]
    end
    local x, y = hunter.x + hunter.dx, hunter.y + hunter.dy
    if x < 1 or x > state.width then hunter.dx, x = -hunter.dx, hunter.x end
    if y < 1 or y > state.height then hunter.dy, y = -hunter.dy, hunter.y end
    hunter.x, hunter.y = x, y
  end

  function game.step()
    if state.over then return end
    state.tick = state.tick + 1
    for _, forager in ipairs(state.foragers) do
      local order = Game.STEPS[forager.order] or orders[forager.id]
      forager.order = nil
      if order then
        forager.x = math.min(math.max(forager.x + order[1], 1), state.width)
        forager.y = math.min(math.max(forager.y + order[2], 1), state.height)
      end
    end
    orders = {}
    catch()
    for _, forager in ipairs(state.foragers) do
      for i, food in ipairs(state.food) do
        if food.x == forager.x and food.y == forager.y then
          state.score = state.score + 1
          table.remove(state.food, i)
          emit("eat", forager.id, forager.x, forager.y)
          local x, y = freeCell()
          table.insert(state.food, {x = x, y = y})
          break
        end
      end
    end
    -- Hunters rest now and then, so a forager that keeps its distance can
    -- outrun them.
    if state.tick % config.rest ~= 0 then
      for _, hunter in ipairs(state.hunters) do moveHunter(hunter) end
      catch()
    end
    if state.tick % config.reinforce == 0 then addHunter() end
    state.over = #state.foragers == 0 or state.tick >= state.ticks
  end

  return game
end

return Game
