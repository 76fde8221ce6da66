"""The example game in examples/game: its rules alone in each Lua runtime,
a whole game played by the AI package in each host, an AI that fails, and
the LÖVE window under a virtual X server. Each case is a fresh process."""

import json
import os
import re
import shutil
import signal
import subprocess
import time

import numpy
import pytest
from PIL import ImageGrab

from conftest import (BUILD, LUA_VERSIONS, PATIENCE, ROOT, SUMMARY, case_host,
                      cleared_environment, host_build, lua_build, tracebacks, write_at_once)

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


@pytest.fixture
def game(request, tmp_path):
    """A copy of the example with the built module in its lib/, the
    build for the case's host."""
    folder = tmp_path / "game"
    shutil.copytree(GAME, folder)
    shutil.copytree(host_build(case_host(request) or "lua5.1") / "lib", folder / "lib")
    return folder


def play(game, host, *args):
    """A game in host, through host.lua; the native host's summary, which
    must end its standard error, is taken off into .summary."""
    if host == "native":
        command = [str(BUILD / "bin" / "vantor-run"), "--script", "host.lua", *args]
    else:
        command = [host, "host.lua", *args]
    run = subprocess.run(command, cwd=game, env=cleared_environment(), capture_output=True,
                         timeout=PATIENCE)
    run.summary = None
    if host == "native":
        match = SUMMARY.search(run.stderr)
        assert match, f"no summary at the end of {run.stderr!r}"
        run.summary = match.group().decode()
        run.stderr = run.stderr[:match.start()]
    run.stdout, run.stderr = run.stdout.decode(), run.stderr.decode()
    return run


def test_the_rules_give_the_same_game_in_each_lua(game):
    (game / "player.lua").write_text(LUA_PLAYER)
    games = {}
    for host in ("lua5.1", "luajit"):
        run = subprocess.run([host, "player.lua"], cwd=game, env=cleared_environment(),
                             capture_output=True, text=True, timeout=PATIENCE)
        assert run.returncode == 0 and run.stderr == "", run.stderr
        games[host] = run.stdout.splitlines()
    assert games["lua5.1"] == games["luajit"]
    assert len(games["lua5.1"]) == 4
    # every seed a game of its own, with food eaten and foragers caught
    assert len({line.split("\t", 1)[1] for line in games["lua5.1"]}) == 4
    assert all(" e" in line and " c" in line for line in games["lua5.1"])


# What the AI package as shipped scores: the same in every host, for the
# rules, the AI and the numbers that cross between them are the same.
@pytest.mark.parametrize("args, heading, last", [
    ((), "seed 1, 24x16 cells, 4 foragers, 3 hunters, 6 food, 600 ticks",
     "game over on tick 600: score 250, 2 foragers left"),
    (("3", "300"), "seed 3, 24x16 cells, 4 foragers, 3 hunters, 6 food, 300 ticks",
     "game over on tick 300: score 135, 3 foragers left"),
])
def test_the_ai_plays_a_whole_game(game, host, args, heading, last):
    run = play(game, host, *args)
    assert run.returncode == 0
    assert run.stderr == ""
    lines = run.stdout.splitlines()
    # Load runs when the interpreter starts: at Init in the native host,
    # at the first userMain, after the heading, in the others
    start = ["AI: ready", "forage: " + heading]
    assert lines[:2] == (start if host == "native" else start[::-1])
    assert lines[-1] == last
    ticks = int(last.split()[4].rstrip(":"))
    progress = [line for line in lines if line.startswith("tick ")]
    assert [line.split(":")[0] for line in progress] == \
        [f"tick {n}" for n in range(100, ticks, 100)]
    scores = [int(line.split()[3].rstrip(",")) for line in progress]
    assert scores == sorted(scores) and 0 < scores[0]
    caught = [line for line in lines if line.startswith("AI: forager ")]
    assert len(caught) == 4 - int(last.split()[-3])
    if run.summary:
        assert run.summary.startswith(f"vantor-run: {ticks} calls")
        assert run.summary.endswith("; 0 Python errors\n")


BROKEN = """

def on_caught(forager, x, y):
    raise ValueError("no one to tell")


play = Main


def Main():
    if game is not None and game["state"]["tick"] == 50:
        raise RuntimeError("the AI tripped")
    play()
"""


def test_an_ai_that_fails_leaves_the_game_going(game, host):
    with open(game / "AI" / "Core.py", "a") as core:
        core.write(BROKEN)
    run = play(game, host)
    assert run.returncode == 0
    lines = run.stdout.splitlines()
    assert "AI: ready" in lines[:2]
    assert lines[-1].startswith("game over on tick ")
    assert "tick 500: score " in run.stdout
    # Main's error once, as a traceback; each handler's where it happened,
    # and the game went on after each
    handler = "game: the 'caught' handler failed: Traceback (most recent call last):"
    failed = run.stderr.count(handler)
    assert failed == 4 - int(lines[-1].split()[-3]) > 0
    main = run.stderr.replace(handler, "")
    assert tracebacks(main) == ["RuntimeError: the AI tripped"]
    assert run.stderr.count("ValueError: no one to tell") == failed
    assert 'in on_caught\n    raise ValueError("no one to tell")' in run.stderr
    if run.summary:
        assert run.summary.endswith("; 1 Python error\n")


# The colours main.lua draws each kind of thing in, as 8-bit RGB.
FORAGER, HUNTER, FOOD = (51, 153, 255), (235, 46, 51), (255, 204, 38)


def pixels(image, colour, within=40):
    """Where image has colour, give or take within on each channel."""
    rgb = numpy.asarray(image.convert("RGB")).astype(int)
    near = (abs(rgb - colour) <= within).all(axis=2)
    return numpy.argwhere(near)


class Screen:
    """A virtual X server of the window's size, with a LÖVE game on it."""

    def __init__(self, game, width, height):
        read, write = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp"], pass_fds=[write], stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as numbers:
            self.display = ":" + numbers.readline().strip()
        self.output = open(game.parent / "love.out", "w+")
        # one drawing thread: Mesa's software renderer takes every core otherwise
        self.love = subprocess.Popen(["love", "."], cwd=game,
                                     env=cleared_environment(DISPLAY=self.display,
                                                             LP_NUM_THREADS="1"),
                                     stdout=self.output, stderr=subprocess.STDOUT)

    def grab(self):
        return ImageGrab.grab(xdisplay=self.display)

    def close(self):
        for process in (self.love, self.server):
            process.terminate()
            process.wait(timeout=PATIENCE)
        self.output.seek(0)
        return self.output.read()


def watch(game, seconds=PATIENCE):
    """Runs the LÖVE game until a screenshot shows all the foragers, the
    hunters and the food, and a later one shows the foragers moved; returns
    the two screenshots (None where not seen) and what LÖVE printed."""
    screen = Screen(game, 24 * 32, 16 * 32 + 64)
    first = last = None
    try:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and screen.love.poll() is None:
            time.sleep(0.5)
            shot = screen.grab()
            seen = len(pixels(shot, FORAGER)) >= 4 * 300 and len(pixels(shot, HUNTER)) >= 3 * 200 \
                and len(pixels(shot, FOOD)) >= 6 * 100
            if seen and first is None:
                first = shot
            elif seen and not numpy.array_equal(pixels(shot, FORAGER), pixels(first, FORAGER)):
                last = shot
                break
    finally:
        printed = screen.close()
    return first, last, printed


def test_the_love_game_shows_the_ai_playing(game):
    first, last, printed = watch(game)
    assert first is not None, f"no screenshot showed the foragers, hunters and food; LÖVE wrote:\n{printed}"
    assert last is not None, f"the foragers did not move; LÖVE wrote:\n{printed}"
    last.save(game.parent / "screenshot.png")
    assert "AI: ready" in printed
    assert "Traceback" not in printed and "Error" not in printed


def test_games_in_a_row_each_play_as_alone(game):
    # the AI starts afresh on each new game, its handlers and counts too:
    # the last of four games is the game of its seed played alone
    row = play(game, "native", "5", "200", "4")
    alone = play(game, "native", "8", "200")
    assert row.returncode == alone.returncode == 0
    results = re.findall(r"^seed (\d+): score (\d+) on tick (\d+), (\d+) foragers left$",
                         row.stdout, re.M)
    assert [seed for seed, *_ in results] == ["5", "6", "7", "8"]
    mean = sum(int(score) for _, score, *_ in results) / 4
    assert row.stdout.endswith(f"\nmean score over 4 games: {mean:.1f}\n")
    (tick, score, left), = re.findall(
        r"^game over on tick (\d+): score (\d+), (\d+) foragers left$", alone.stdout, re.M)
    assert results[-1] == ("8", score, tick, left)
    caught = re.findall(r"^AI: forager .*$", alone.stdout, re.M)
    assert caught and re.findall(r"^AI: forager .*$", row.stdout.split("\nseed 7: ")[1], re.M) \
        == caught


def test_an_edited_ai_takes_over_the_game_under_watch(game):
    # vantor-run --watch loads the package again between two ticks; the
    # AI keeps the game it plays, so it registers its handlers once a game
    # appending: the runner writes at the end whatever this process reads
    output = open(game.parent / "run.out", "a+")
    errors = open(game.parent / "run.err", "a+")
    runner = subprocess.Popen([str(BUILD / "bin" / "vantor-run"), "--watch", "--script",
                               "host.lua", "1", "600", "100000"], cwd=game,
                              env=cleared_environment(), stdout=output, stderr=errors)
    brain = game / "AI" / "brain.py"

    def wait_for(text, stream):
        """Looks at what the runner wrote to stream until text is in it."""
        deadline = time.monotonic() + PATIENCE
        while True:
            stream.seek(0)
            written = stream.read()
            if text in written:
                return
            assert runner.poll() is None and time.monotonic() < deadline, \
                f"waited for {text!r} in {stream.name}, but the runner " + (
                    f"was still running after {PATIENCE} s" if runner.poll() is None
                    else f"ended (exit status {runner.returncode})") + f"; it wrote:\n{written}"
            time.sleep(0.1)

    try:
        wait_for("seed 1: ", output)
        write_at_once(brain, brain.read_text().replace("DANGER = 2 ", "DANGER = 3 "))
        wait_for("reloaded", errors)
        output.seek(0)
        games_then = output.read().count("\nseed ")
        wait_for(f"seed {games_then + 3}: ", output)
    finally:
        runner.send_signal(signal.SIGINT)
        runner.wait(timeout=PATIENCE)
    output.seek(0)
    errors.seek(0)
    played, failed = output.read(), errors.read()
    assert played.count("AI: ready\n") == 2
    assert "vantor-run: reloaded brain, Core (changed: AI/brain.py)" in failed
    assert "Traceback" not in failed
    # each game's catches told once: as many as the foragers it lost
    results = re.findall(r"((?:AI: .*\n)*)seed \d+: score \d+ on tick \d+, (\d) foragers left\n",
                         played)
    assert len(results) >= games_then + 3
    for told, left in results:
        assert told.replace("AI: ready\n", "").count("AI: forager ") == 4 - int(left), told


@pytest.mark.parametrize("version", [version for version in LUA_VERSIONS if version != "5.1"])
def test_the_runner_of_each_lua_runs_the_example(tmp_path, version):
    # The runner built for another Lua (vantor-run5.4 and so on) runs the
    # example package as the 5.1 one does: every tick, its trace, its page
    # and its summary.
    runner = lua_build(version) / "bin" / f"vantor-run{version}"
    run = subprocess.run([str(runner), "-C", str(ROOT / "examples"), "--ticks", "12",
                          "--trace", str(tmp_path / "trace.json"),
                          "--report", str(tmp_path / "report.html"),
                          "--json", str(tmp_path / "summary.json")],
                         env=cleared_environment(), capture_output=True, text=True, timeout=PATIENCE)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == "Load: the AI package is ready"
    assert [line.split(" at ")[0] for line in lines[1:]] == [f"Main: tick {n}" for n in range(1, 13)]
    assert re.fullmatch(r"vantor-run: 12 calls, [^\n]*; 0 Python errors\n", run.stderr)
    summary = json.loads((tmp_path / "summary.json").read_text())
    assert (summary["calls"], summary["python_errors"]) == (12, 0)
    events = json.loads((tmp_path / "trace.json").read_text())["traceEvents"]
    assert len([event for event in events if event["name"] == "userMain"]) == 12
    page = re.search(r'<script type="application/json" id="run-data">(.*?)</script>',
                     (tmp_path / "report.html").read_text(), re.S)
    shown = json.loads(page.group(1))
    assert (shown["calls"], len(shown["durations_us"]), shown["python_errors"]) == (12, 12, 0)
