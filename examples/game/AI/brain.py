"""How the foragers decide where to step, with numpy, all of them at once.

decide(state) takes the game's state, as Core copies it out of Lua, and
returns each forager's step, {id: (dx, dy)}. Every forager weighs its five
choices (stay or one of four steps) by a cost and takes the cheapest:
steps to its food, plus a fine for each hunter near, less a bonus for the
room it keeps to run. Change the weights, or the rules, and watch the score.
"""

import numpy as np

# stay, east, west, south, north
MOVES = np.array([(0, 0), (1, 0), (-1, 0), (0, 1), (0, -1)])

DANGER = 2    # a hunter nearer than this many steps is a threat: it can step onto us
FEAR = 10.0   # the fine for each step that a threat is inside that distance
ROOM = 0.01   # the bonus for each cell that we would reach before any hunter


def positions(things):
    return np.array([(thing["x"], thing["y"]) for thing in things], dtype=int).reshape(-1, 2)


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
    foragers = positions(state["foragers"])
    if not len(foragers):
        return {}
    hunters, food = positions(state["hunters"]), positions(state["food"])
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

    best = MOVES[cost.argmin(axis=1)]
    return {unit["id"]: (int(dx), int(dy)) for unit, (dx, dy) in zip(state["foragers"], best)}
