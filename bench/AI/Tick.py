"""A typical tick of a game AI: one unit looks at the 64 others on the map,
keeps away from those too near, heads for the nearest target and moves."""

try:
    import numpy
except ImportError:
    numpy = None

UNITS = 64
KIND = "numpy" if numpy is not None else "pure Python"

if numpy is not None:
    rng = numpy.random.default_rng(7)
    units = rng.uniform(0.0, 100.0, (UNITS, 2))
    velocities = rng.uniform(-1.0, 1.0, (UNITS, 2))
    me = numpy.array([50.0, 50.0])

    def Main():
        global units
        offsets = units - me
        distances = numpy.hypot(offsets[:, 0], offsets[:, 1])
        near = distances < 10.0
        steer = offsets[int(numpy.argmin(distances))] * 0.1
        if near.any():
            steer -= offsets[near].mean(axis=0)
        me[:] = numpy.clip(me + steer * 0.01, 0.0, 100.0)
        units = numpy.clip(units + velocities, 0.0, 100.0)
else:
    import math
    import random

    rng = random.Random(7)
    units = [[rng.uniform(0.0, 100.0), rng.uniform(0.0, 100.0)] for _ in range(UNITS)]
    velocities = [(rng.uniform(-1.0, 1.0), rng.uniform(-1.0, 1.0)) for _ in range(UNITS)]
    me = [50.0, 50.0]

    def Main():
        offsets = [(x - me[0], y - me[1]) for x, y in units]
        distances = [math.hypot(dx, dy) for dx, dy in offsets]
        nearest = min(range(UNITS), key=distances.__getitem__)
        steer = [offsets[nearest][0] * 0.1, offsets[nearest][1] * 0.1]
        near = [o for o, d in zip(offsets, distances) if d < 10.0]
        if near:
            steer[0] -= sum(dx for dx, _ in near) / len(near)
            steer[1] -= sum(dy for _, dy in near) / len(near)
        me[0] = min(max(me[0] + steer[0] * 0.01, 0.0), 100.0)
        me[1] = min(max(me[1] + steer[1] * 0.01, 0.0), 100.0)
        for unit, (vx, vy) in zip(units, velocities):
            unit[0] = min(max(unit[0] + vx, 0.0), 100.0)
            unit[1] = min(max(unit[1] + vy, 0.0), 100.0)
