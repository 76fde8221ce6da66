"""The benchmark's baseline for vantor_env: the example's adapter served
through one pipe per game, a pickled message each way a step, as an
asynchronous vector environment drives its worker processes. Each Main
sends (observation, reward, terminated, truncated) and reads the action."""

import os
import pickle

import numpy as np

from forage import Forage

READ, WRITE = (int(fd) for fd in os.environ["BENCH_PIPES"].split(","))
reader = os.fdopen(READ, "rb", buffering=0)
writer = os.fdopen(WRITE, "wb", buffering=0)
observation = np.zeros(Forage.observation_space.shape, Forage.observation_space.dtype)
playing = {"key": None, "episode": None}


def Load():
    pass


def Main():
    key = Forage.episode()
    if playing["episode"] is None or key != playing["key"]:
        playing["key"], playing["episode"] = key, Forage(key)
    episode = playing["episode"]
    episode.observe(observation)
    message = pickle.dumps((observation, episode.reward(), episode.terminated(), episode.truncated()))
    writer.write(len(message).to_bytes(4, "little") + message)
    size = int.from_bytes(reader.read(4), "little")
    episode.act(pickle.loads(reader.read(size)))
