"""The Forage AI. Each tick: read the game's state out of its Lua table,
decide every forager's step (brain.py), and send the orders back through
the game's own Lua functions. It listens to the game's events through
handlers that it registers with the game."""

import keshel

from brain import decide

game = None    # the game being played: a view of its Lua table
eaten = 0


def Load():
    print("AI: ready", flush=True)


def on_eat(forager, x, y):
    global eaten
    eaten += 1


def on_caught(forager, x, y):
    print("AI: forager %d caught at (%d, %d) on tick %d"
          % (forager, x, y, game["state"]["tick"]), flush=True)


def Main():
    global game
    current = keshel.globals()["game"]
    if current is None:
        return
    if current != game:
        game = current
        game["on"]("eat", on_eat)
        game["on"]("caught", on_caught)
    state = keshel.copy(game["state"], recursive=True)
    for forager, (dx, dy) in decide(state).items():
        game["move"](forager, dx, dy)
