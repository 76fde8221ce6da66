"""The Forage AI. Each tick: read the positions of the game's foragers,
hunters and food out of its Lua tables into arrays, decide every forager's
step (brain.py), and give all the orders back at once, a number in each
forager's record. It hears of the game's events through handlers that it
registers with the game."""

import keshel
import numpy as np

from brain import decide

# What the AI keeps of a game, the food each forager ate, is in the game's
# own Lua table (the host's global "game"): a reload by --watch runs this
# file again in an emptied module, and leaves the game as it is, so that
# the handlers are registered once a game.
EATEN = "eaten by the AI"

game = None  # the game being played, as the last Main found it


def Load():
    print("AI: ready", flush=True)


def on_eat(forager, x, y):
    eaten = game[EATEN]
    eaten[forager] = (eaten[forager] or 0) + 1


def on_caught(forager, x, y):
    print("AI: forager %d caught at (%d, %d) on tick %d, after %d food"
          % (forager, x, y, game["state"]["tick"], game[EATEN][forager] or 0), flush=True)


def Main():
    global game
    game = keshel.globals()["game"]
    if game is None:
        return
    if game[EATEN] is None:
        # A new game: listen to it. The handlers look up on_eat and
        # on_caught when called, so that an edited version takes over.
        game[EATEN] = {}
        game["on"]("eat", lambda *event: on_eat(*event))
        game["on"]("caught", lambda *event: on_caught(*event))
    state = game["state"]
    foragers = state["foragers"]
    seen = {name: state[name] for name in ("width", "height", "rest")}
    for name in ("foragers", "hunters", "food"):
        seen[name] = positions(state[name])
    # Game.STEPS numbers the steps from 1, in the order of brain.MOVES.
    keshel.store(foragers, decide(seen) + 1, "order")


def positions(things):
    """The cells of a list of records: (x, y) rows, read in one pass."""
    return np.asarray(keshel.array(things, ("x", "y"), type="int64"))
