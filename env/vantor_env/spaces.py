"""What a game's observations and actions are: a box of numbers, a choice
of n, or a choice of n for each of several. The game's adapter declares
them; the learner gets them as Gymnasium's spaces when Gymnasium is
importable, and as these otherwise, with the same attributes."""

import numpy as np


class Box:
    """Numbers of one dtype and shape, each between low and high."""

    def __init__(self, low, high, shape=None, dtype="float32"):
        self.dtype = np.dtype(dtype)
        if shape is None:
            shape = np.broadcast(np.asarray(low), np.asarray(high)).shape
        self.shape = tuple(int(size) for size in shape)
        self.low = np.broadcast_to(np.asarray(low, self.dtype), self.shape).copy()
        self.high = np.broadcast_to(np.asarray(high, self.dtype), self.shape).copy()

    def sample(self, rng=None):
        rng = rng if rng is not None else np.random.default_rng()
        if self.dtype.kind in "iu":
            return rng.integers(self.low, self.high, endpoint=True, dtype=self.dtype)
        low = np.maximum(self.low, np.finfo(self.dtype).min / 2)
        high = np.minimum(self.high, np.finfo(self.dtype).max / 2)
        return rng.uniform(low, high).astype(self.dtype)

    def contains(self, value):
        value = np.asarray(value)
        return value.shape == self.shape and bool(np.all((value >= self.low) & (value <= self.high)))

    def describe(self):
        return {"kind": "box", "low": self.low.tolist(), "high": self.high.tolist(),
                "shape": list(self.shape), "dtype": self.dtype.str}

    def __repr__(self):
        return f"Box({self.low.min()}, {self.high.max()}, {self.shape}, {self.dtype})"


class Discrete:
    """One of n choices, start to start + n - 1."""

    def __init__(self, n, start=0):
        self.n, self.start = int(n), int(start)
        if self.n < 1:
            raise ValueError(f"Discrete({n}): a choice needs at least one option")
        self.shape, self.dtype = (), np.dtype(np.int64)

    def sample(self, rng=None):
        rng = rng if rng is not None else np.random.default_rng()
        return np.int64(self.start + rng.integers(self.n))

    def contains(self, value):
        value = np.asarray(value)
        return value.shape == () and self.start <= value < self.start + self.n

    def describe(self):
        return {"kind": "discrete", "n": self.n, "start": self.start}

    def __repr__(self):
        return f"Discrete({self.n})" if not self.start else f"Discrete({self.n}, start={self.start})"


class MultiDiscrete:
    """A choice of nvec[i] for each i, each from 0."""

    def __init__(self, nvec):
        self.nvec = np.asarray(nvec, np.int64)
        if self.nvec.size == 0 or (self.nvec < 1).any():
            raise ValueError(f"MultiDiscrete({nvec}): every choice needs at least one option")
        self.shape, self.dtype = self.nvec.shape, np.dtype(np.int64)

    def sample(self, rng=None):
        rng = rng if rng is not None else np.random.default_rng()
        return rng.integers(self.nvec)

    def contains(self, value):
        value = np.asarray(value)
        return value.shape == self.shape and bool(np.all((value >= 0) & (value < self.nvec)))

    def describe(self):
        return {"kind": "multi-discrete", "nvec": self.nvec.tolist()}

    def __repr__(self):
        return f"MultiDiscrete({self.nvec.tolist()})"


def described(text):
    """The space that describe() described."""
    if text["kind"] == "box":
        return Box(np.asarray(text["low"]), np.asarray(text["high"]), text["shape"], text["dtype"])
    if text["kind"] == "discrete":
        return Discrete(text["n"], text["start"])
    return MultiDiscrete(text["nvec"])


def batched(space, n):
    """The space of n of them at once, as a vector of games has them."""
    if isinstance(space, Box):
        return Box(np.broadcast_to(space.low, (n, *space.shape)),
                   np.broadcast_to(space.high, (n, *space.shape)), (n, *space.shape), space.dtype)
    if isinstance(space, Discrete):
        if space.start:
            return Box(space.start, space.start + space.n - 1, (n,), np.int64)
        return MultiDiscrete([space.n] * n)
    return MultiDiscrete(np.broadcast_to(space.nvec, (n, *space.shape)))


def as_gymnasium(space):
    """Gymnasium's own space for space, or space itself when Gymnasium is
    not importable."""
    try:
        from gymnasium import spaces
    except ImportError:
        return space
    if isinstance(space, Box):
        return spaces.Box(space.low, space.high, space.shape, space.dtype)
    if isinstance(space, Discrete):
        return spaces.Discrete(space.n, start=space.start)
    return spaces.MultiDiscrete(space.nvec)
