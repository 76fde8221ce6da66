"""The example game in examples/game: its rules alone in each Lua runtime,
a whole game played by the AI package in each host, an AI that fails, and
the LÖVE window under a virtual X server. Each case is a fresh process."""

import os
import re
import shutil
import subprocess
import time

import pytest

from conftest import BUILD, CLEARED, HOSTS, ROOT, STOCK_HOSTS, SUMMARY

GAME = ROOT / "examples" / "game"

# A player of the game's own, in Lua: straight for the nearest food. It
# leaves Python out, to show the rules alone.
LUA_PLAYER = """
local Game = require "game"
for seed = 1, 4 do
  local game = Game.new{seed = seed}
  local state, events = game.state, {}
  game.on("eat", function(id, x, y) events[#events + 1] = "e" .. id .. ":" .. x .. "," .. y end)
  game.on("caught", function(id, x, y) events[#events + 1] = "c" .. id .. ":" .. x .. "," .. y end)
  while not state.over do
    for _, forager in ipairs(state.foragers) do
      local target, best = nil, math.huge
      for _, food in ipairs(state.food) do
        local d = math.abs(food.x - forager.x) + math.abs(food.y - forager.y)
        if d < best then target, best = food, d end
      end
      if target.x ~= forager.x then
        game.move(forager.id, target.x > forager.x and 1 or -1, 0)
      elseif target.y ~= forager.y then
        game.move(forager.id, 0, target.y > forager.y and 1 or -1)
      end
    end
    game.step()
  end
  local hunters = {}
  for _, hunter in ipairs(state.hunters) do hunters[#hunters + 1] = hunter.x .. "," .. hunter.y end
  print(seed, state.tick, state.score, #state.foragers, table.concat(hunters, " "),
        table.concat(events, " "))
end
"""


def environment(**extra):
    env = {k: v for k, v in os.environ.items() if k not in CLEARED}
    env.update(extra)
    return env


@pytest.fixture
def game(tmp_path):
    """A copy of the example with the built module in its lib/."""
    folder = tmp_path / "game"
    shutil.copytree(GAME, folder)
    shutil.copytree(BUILD / "lib", folder / "lib")
    return folder


def play(game, host, *args, timeout=120):
    if host == "native":
        command = [str(BUILD / "bin" / "vantor-run"), "--script", "host.lua", *args]
    else:
        command = [host, "host.lua", *args]
    return subprocess.run(command, cwd=game, env=environment(), capture_output=True, text=True,
                          timeout=timeout)


def test_the_rules_give_the_same_game_in_each_lua(game):
    (game / "player.lua").write_text(LUA_PLAYER)
    games = {}
    for host in STOCK_HOSTS:
        run = subprocess.run([host, "player.lua"], cwd=game, env=environment(),
                             capture_output=True, text=True, timeout=60)
        assert run.returncode == 0 and run.stderr == "", run.stderr
        games[host] = run.stdout.splitlines()
    assert games["lua5.1"] == games["luajit"]
    assert len(games["lua5.1"]) == 4
    # every seed a game of its own, with food eaten and foragers caught
    assert len({line.split("\t", 1)[1] for line in games["lua5.1"]}) == 4
    assert all(" e" in line and " c" in line for line in games["lua5.1"])
