"""Forage as an environment: what a learner sees of a game (board.py) and
how it moves the foragers. The action is a step for each forager row, an
index into Game.STEPS less one (stay, east, west, south, north). The reward is the food eaten since the last
observation; the episode ends when every forager is caught (terminated) or
at the game's last tick (truncated)."""

import keshel
import numpy as np

from board import CELLS, FORAGERS, ROWS
from vantor_env.adapter import Adapter, Box, MultiDiscrete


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
        out[0] = self.state["width"], self.state["height"]
        # each list's cells straight into its rows, (0, 0) past its end
        for name, rows in ROWS.items():
            keshel.array(self.state[name], ("x", "y"), out=out[rows],
                         length=rows.stop - rows.start, fill=0)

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
