-- An example host script: loads the module and ticks the AI package.
local Vantor = require "lib.Vantor"
for tick = 1, 5 do
  print("host: tick " .. tick)
  io.flush()
  Vantor.userMain()
end
