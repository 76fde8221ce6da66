"""Forage as an environment: what a learner sees of a game and how it moves
the foragers.

The observation is the board as cells, int32 rows of (x, y): the board's
width and height first, then the foragers, the hunters and the food in the
order of the game's lists, (0, 0) where a list has fewer. The action is a
step for each forager row, an index into Game.STEPS less one (stay, east,
west, south, north). The reward is the food eaten since the last
observation; the episode ends when every forager is caught (terminated) or
at the game's last tick (truncated)."""

import keshel
import numpy as np

from vantor_env.adapter import Adapter, Box, MultiDiscrete

FORAGERS, HUNTERS, FOOD = 4, 8, 6
ROWS = {"foragers": slice(1, 1 + FORAGERS), "hunters": slice(1 + FORAGERS, 1 + FORAGERS + HUNTERS),
        "food": slice(1 + FORAGERS + HUNTERS, 1 + FORAGERS + HUNTERS + FOOD)}
CELLS = 1 + FORAGERS + HUNTERS + FOOD


class Forage(Adapter):
    observation_space = Box(0, 255, (CELLS, 2), "int32")
    action_space = MultiDiscrete([5] * FORAGERS)

    @staticmethod
    def episode():
        return keshel.globals()["game"]

    def __init__(self, game):
        super().__init__(game)
        self.state = game["state"]
        self.score = 0

    def observe(self, out):
        out[...] = 0
        out[0] = self.state["width"], self.state["height"]
        for name, rows in ROWS.items():
            things = self.state[name]
            count = min(len(things), rows.stop - rows.start)
            if count:
                cells = out[rows.start:rows.start + count]
                cells[:, 0] = keshel.array(things, "x", type="int32", length=count)
                cells[:, 1] = keshel.array(things, "y", type="int32", length=count)

    def act(self, action):
        foragers = self.state["foragers"]
        count = len(foragers)
        if count:
            keshel.store(foragers, np.asarray(action[:count]) + 1, "order")

    def reward(self):
        score = self.state["score"]
        gained, self.score = score - self.score, score
        return gained

    def terminated(self):
        return len(self.state["foragers"]) == 0

    def truncated(self):
        return self.state["tick"] >= self.state["ticks"]
