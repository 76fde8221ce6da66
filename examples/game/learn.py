#!/usr/bin/python3
"""Learns to play Forage: the cross-entropy method, in numpy, over the
weights of env/policy.py's features, each candidate played for one episode
in one of GAMES games that vantor_env steps together. Prints the score of a
random policy and of what it learned over the same seeds, and saves what it
learned as an AI package that plays it (see docs/learn.md).

    PYTHONPATH=$PWD/build/python /usr/bin/python3 examples/game/learn.py [--out learned] ...
"""

import argparse
import os
import shutil
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "env"))
from board import FORAGERS  # noqa: E402
from policy import FEATURES, choose  # noqa: E402
from vantor_env import VectorEnv  # noqa: E402

# The package that plays what was learned: the adapter, the policy, the
# weights, and this Core.
PLAYER = '''"""Forage played by the weights that examples/game/learn.py learned."""

from pathlib import Path

import numpy as np

from forage import Forage
from policy import choose
from vantor_env.adapter import serve

WEIGHTS = np.load(Path(__file__).with_name("weights.npy"))

Load, Main = serve(Forage, policy=lambda observation: choose(observation[None], WEIGHTS)[0])
'''


def play(envs, policies, episodes, seed):
    """The score of each of episodes episodes, the i-th played by policy
    policies(i) (a function of the observations, for all games at once,
    that gives their actions), from reset(seed) on."""
    n = envs.num_envs
    obs, _ = envs.reset(seed=seed)
    playing = list(range(min(n, episodes)))          # the episode that each game plays
    playing += [None] * (n - len(playing))
    following, scores, totals = len(playing), {}, np.zeros(n)
    resetting = np.zeros(n, bool)
    while len(scores) < episodes:
        actions = np.zeros((n, *envs.single_action_space.shape), np.int64)
        for episode in set(playing) - {None}:
            games = [i for i, e in enumerate(playing) if e == episode and not resetting[i]]
            if games:
                actions[games] = policies(episode)(obs[games])
        obs, rewards, terminations, truncations, _ = envs.step(actions)
        totals += rewards
        ended = terminations | truncations
        for i in np.flatnonzero(ended & ~resetting):
            if playing[i] is not None:
                scores[playing[i]] = totals[i]
            playing[i] = following if following < episodes else None
            following += 1
        totals[resetting] = 0.0
        resetting = ended & ~resetting
    return np.array([scores[i] for i in range(episodes)])


def random_policy(rng):
    return lambda obs: rng.integers(0, 5, (len(obs), FORAGERS))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--games", type=int, default=len(os.sched_getaffinity(0)),
                        help="games stepped at once (default: the cores)")
    parser.add_argument("--generations", type=int, default=12)
    parser.add_argument("--population", type=int, default=24, help="candidates a generation")
    parser.add_argument("--elite", type=float, default=0.25, help="the share that the next generation follows")
    parser.add_argument("--ticks", type=int, default=300, help="ticks a game")
    parser.add_argument("--episodes", type=int, default=16, help="episodes of each final comparison")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--out", default="learned", help="the AI package folder to save (default: learned)")
    options = parser.parse_args()

    rng = np.random.default_rng(options.seed)
    mean, spread = np.zeros(len(FEATURES)), np.ones(len(FEATURES))
    elite = max(2, int(options.population * options.elite))
    # the host script plays game after game on the seeds from each game's own
    with VectorEnv(HERE, options.games, ai=HERE / "env", args=(options.ticks, 10 ** 6)) as envs:
        for generation in range(options.generations):
            candidates = mean + spread * rng.standard_normal((options.population, len(FEATURES)))
            scores = play(envs, lambda i: lambda obs: choose(obs, candidates[i]), options.population,
                          seed=1000 * (generation + 1))
            best = candidates[np.argsort(scores)[-elite:]]
            mean, spread = best.mean(axis=0), best.std(axis=0) + 0.05
            print(f"generation {generation + 1}: candidates' mean score {scores.mean():.1f}, "
                  f"best {scores.max():.0f}", flush=True)
        seed = 10 ** 6  # seeds that no generation played
        guessed = play(envs, lambda i: random_policy(rng), options.episodes, seed)
        learned = play(envs, lambda i: lambda obs: choose(obs, mean), options.episodes, seed)
    print(f"random policy: mean score {guessed.mean():.1f} over {options.episodes} games")
    print(f"learned policy: mean score {learned.mean():.1f} over {options.episodes} games")
    print("weights:", ", ".join(f"{name} {weight:+.2f}" for name, weight in zip(FEATURES, mean)))

    out = Path(options.out)
    if out.exists():
        shutil.rmtree(out)
    out.mkdir(parents=True)
    for name in ("board.py", "forage.py", "policy.py"):
        shutil.copy(HERE / "env" / name, out / name)
    np.save(out / "weights.npy", mean)
    (out / "Core.py").write_text(PLAYER)
    print(f"saved in {out}/: vantor-run -C examples/game plays it as AI, vantor-farm compares it")


if __name__ == "__main__":
    main()
