-- LÖVE's settings for the window of Forage (main.lua draws it).
function love.conf(t)
  t.identity = "forage"
  t.window.title = "Forage: a Lua game played by a Python AI"
  t.window.width = 24 * 32
  t.window.height = 16 * 32 + 64
  -- The game makes no sound and needs no joystick: a machine without
  -- either runs it as well.
  t.modules.audio = false
  t.modules.sound = false
  t.modules.joystick = false
  t.modules.physics = false
  t.modules.video = false
end
