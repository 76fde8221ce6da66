"""How the foragers decide where to step, with numpy, all of them at once.

decide(state) takes what Core read of the game's state (the board's width
and height, the hunters' rest, and the cells of the foragers, the hunters
and the food as arrays of (x, y) rows) and returns each forager's step, an
index into MOVES. Every forager weighs its five choices (stay or one of four
steps) by a cost and takes the cheapest: steps to its food, plus a fine for
each hunter near, less a bonus for the room it keeps to run. Change the weights, or the rules, and watch the score.
"""

import numpy as np

# stay, east, west, south, north
MOVES = np.array([(0, 0), (1, 0), (-1, 0), (0, 1), (0, -1)])

DANGER = 2    # a hunter nearer than this many steps is a threat: it can step onto us
FEAR = 10.0   # the fine for each step that a threat is inside that distance
ROOM = 0.01   # the bonus for each cell that we would reach before any hunter


def steps(a, b):
    """Steps (grid distance) between every cell of a and every cell of b."""
    return np.abs(a[..., :, None, :] - b[..., None, :, :]).sum(axis=-1)


def assign(foragers, food):
    """A target for each forager: the nearest pairs first, so that two
    foragers do not run for the same food while other food waits."""
    if not len(food):
        return foragers.copy()
    distances = steps(foragers, food).astype(float)
    targets = food[distances.argmin(axis=1)]
    for _ in range(min(len(foragers), len(food))):
        unit, item = np.unravel_index(distances.argmin(), distances.shape)
        targets[unit] = food[item]
        distances[unit, :] = np.inf
        distances[:, item] = np.inf
    return targets


def decide(state):
    foragers = state["foragers"]
    if not len(foragers):
        return np.zeros(0, dtype=int)
    hunters, food = state["hunters"], state["food"]
    size = np.array([state["width"], state["height"]])

    options = foragers[:, None, :] + MOVES          # each forager's five cells
    cost = np.abs(options - assign(foragers, food)[:, None, :]).sum(axis=2).astype(float)
    if len(hunters):
        cost += FEAR * np.clip(DANGER - steps(options, hunters), 0, None).sum(axis=2)
        # The cells that each choice reaches before every hunter, who rests
        # one tick in state["rest"].
        cells = np.indices(size).reshape(2, -1).T + 1
        hunter_time = steps(cells, hunters).min(axis=1) / (1 - 1 / state["rest"])
        cost -= ROOM * (steps(options, cells) < hunter_time).sum(axis=2)
    cost[~((options >= 1) & (options <= size)).all(axis=2)] = np.inf

    return cost.argmin(axis=1)
