"""A policy for Forage's foragers, in numpy, for a batch of games at once:
each forager scores its five steps (stay, east, west, south, north) by a
few features of the cell that the step leads to, weighed by weights that
examples/game/learn.py learns, and takes the best."""

import numpy as np

from board import ROWS

MOVES = np.array([(0, 0), (1, 0), (-1, 0), (0, 1), (0, -1)])
FEATURES = ("near food", "closer to food", "a hunter can step there", "a hunter two steps away",
            "room from the hunters", "stay")
HUNTER_HORIZON = 8


def _nearest(cells, things):
    """Steps from each cell (B, F, 5, 2) to the nearest of things (B, T, 2)
    that is on the board (x > 0); inf where there is none."""
    steps = np.abs(cells[:, :, :, None, :] - things[:, None, None, :, :]).sum(axis=-1)
    return np.where(things[:, None, None, :, 0] > 0, steps, np.inf).min(axis=-1)


def features(observations):
    """(features (B, F, 5, K), inside (B, F, 5)) of observations (B, cells, 2)."""
    cells = observations.astype(np.float64)
    size = cells[:, 0]
    foragers = cells[:, ROWS["foragers"]]
    to = foragers[:, :, None, :] + MOVES
    scale = size.sum(axis=-1)[:, None, None]
    food = np.minimum(_nearest(to, cells[:, ROWS["food"]]), scale)
    hunters = _nearest(to, cells[:, ROWS["hunters"]])
    stay = np.broadcast_to(np.arange(len(MOVES)) == 0, food.shape)
    found = np.stack([-food / scale, food < food[..., :1], hunters <= 1, hunters <= 2,
                      np.minimum(hunters, HUNTER_HORIZON) / HUNTER_HORIZON, stay], axis=-1)
    inside = ((to >= 1) & (to <= size[:, None, None, :])).all(axis=-1)
    return found, inside


def choose(observations, weights):
    """Each forager's step, (B, F), for weights (K,) or one row of them a
    game (B, K)."""
    found, inside = features(observations)
    weights = np.asarray(weights, np.float64)
    if weights.ndim == 1:
        weights = np.broadcast_to(weights, (len(found), len(weights)))
    scores = np.einsum("bfmk,bk->bfm", found, weights)
    scores[~inside] = -np.inf
    return scores.argmax(axis=-1)
