"""The benchmark's rows for vantor_env: steps per second of VectorEnv over
the example game with 1, 2 and all the cores' worth of games, beside the
same game's plain ticks under vantor-run and the same games driven through
one pipe per game. Every game plays with the same constant action, so that
each way does the same work; n games run on n cores, the learner among them."""

import os
import pickle
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
GAME = HERE.parent / "examples" / "game"
sys.path.insert(0, str(HERE.parent / "tests"))
from builds import BUILD, cleared_environment  # noqa: E402

sys.path.insert(0, str(BUILD / "python"))
from vantor_env import VectorEnv  # noqa: E402

FULL = {"steps": 20_000, "rounds": 3}
QUICK = {"steps": 300, "rounds": 1}
OVERHEAD_TARGET_US = 10
SCALING_TARGET = 0.8
# the host script's games: many short ones (the foragers stand still), a
# process never restarting
ARGS = ("600", "1000000")
PLAIN = '''import numpy as np
from forage import Forage
from vantor_env.adapter import serve
Load, Main = serve(Forage, policy=lambda observation: np.zeros(4, np.int64))
'''


def folder(root, name, core=None):
    """A copy of the example game whose AI is the example's adapter, with
    core as its Core (the adapter's own by default)."""
    work = Path(root) / name
    shutil.rmtree(work, ignore_errors=True)  # a round before this one's
    shutil.copytree(GAME, work, ignore=shutil.ignore_patterns("AI", "env", "__pycache__"))
    shutil.copytree(GAME / "env", work / "AI")
    if core is not None:
        shutil.copy(core, work / "AI" / "Core.py")
    return work


def plain_rate(root, plan):
    """Ticks per second of vantor-run alone, the adapter playing: the
    difference of two runs of different lengths, so that start-up drops out."""
    work = folder(root, "plain")
    (work / "AI" / "Core.py").write_text(PLAIN)
    env = cleared_environment(PYTHONPATH=str(BUILD / "python"))

    def timed(games):
        start = time.perf_counter()
        run = subprocess.run([str(BUILD / "bin" / "vantor-run"), "--script", "host.lua", "1", "600",
                              str(games)], cwd=work, env=env, capture_output=True, text=True, check=True)
        calls = int(run.stderr.rsplit("vantor-run: ", 1)[1].split()[0])
        return calls, time.perf_counter() - start

    few, many = timed(1), timed(max(40, plan["steps"] // 20))
    if many[1] <= few[1]:  # a start-up slower than the whole: a noisy quick run
        return many[0] / many[1]
    return (many[0] - few[0]) / (many[1] - few[1])


def env_rate(root, n, plan):
    """Game steps per second (lockstep steps × n) of VectorEnv."""
    work = folder(root, f"env-{n}")
    with VectorEnv(work, n, args=ARGS) as envs:
        envs.reset(seed=1)
        actions = np.zeros((n, 4), np.int64)
        for _ in range(plan["steps"] // 10):
            envs.step(actions)
        start = time.perf_counter()
        for _ in range(plan["steps"]):
            envs.step(actions)
        return n * plan["steps"] / (time.perf_counter() - start)


def pipe_rate(root, n, plan):
    """Game steps per second of the same games through one pipe per game."""
    work = folder(root, f"pipes-{n}", HERE / "env_pipes" / "Core.py")
    games = []
    for i in range(n):
        copy = work.with_name(f"{work.name}-{i}")
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(work, copy)
        from_learner, to_game = os.pipe()
        from_game, to_learner = os.pipe()
        env = cleared_environment(PYTHONPATH=str(BUILD / "python"),
                                  BENCH_PIPES=f"{from_learner},{to_learner}")
        process = subprocess.Popen([str(BUILD / "bin" / "vantor-run"), "--script", "host.lua",
                                    str(1 + i), *ARGS], cwd=copy, env=env,
                                   pass_fds=(from_learner, to_learner),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(from_learner), os.close(to_learner)
        games.append((process, os.fdopen(to_game, "wb", buffering=0),
                      os.fdopen(from_game, "rb", buffering=0)))
    actions = np.zeros((n, 4), np.int64)
    observations = np.zeros((n, 19, 2), np.int32)

    def step():
        """What the asynchronous vector environment's step does: each game's
        result unpickled, its observation into the batch, the rewards and
        flags as arrays; each game's action pickled and sent."""
        results = []
        for i, (_, _, reader) in enumerate(games):
            size = int.from_bytes(reader.read(4), "little")
            observation, *rest = pickle.loads(reader.read(size))
            observations[i] = observation
            results.append(rest)
        rewards, terminations, truncations = zip(*results)
        np.array(rewards), np.array(terminations, bool), np.array(truncations, bool)
        for (_, writer, _), action in zip(games, actions):
            message = pickle.dumps(action)
            writer.write(len(message).to_bytes(4, "little") + message)

    try:
        for _ in range(plan["steps"] // 10):
            step()
        start = time.perf_counter()
        for _ in range(plan["steps"]):
            step()
        return n * plan["steps"] / (time.perf_counter() - start)
    finally:
        for process, writer, reader in games:
            process.kill()
            process.wait()
            writer.close()
            reader.close()


def measure_env(root, quick, cpus):
    """Each figure's best of the rounds: n games on the first n of cpus, the
    learner among them, and one game beside a learner on a core of its own."""
    plan = QUICK if quick else FULL
    cpus = sorted(cpus)
    counts = sorted({1, min(2, len(cpus)), len(cpus)})
    found = {"plain": 0.0, "env": {}, "pipes": {}, "beside": 0.0, "steps": plan["steps"]}
    mine = os.sched_getaffinity(0)
    try:
        for _ in range(plan["rounds"]):
            os.sched_setaffinity(0, {cpus[0]})
            found["plain"] = max(found["plain"], plain_rate(root, plan))
            os.sched_setaffinity(0, set(cpus[:2]))
            found["beside"] = max(found["beside"], env_rate(root, 1, plan))
            for n in counts:
                os.sched_setaffinity(0, set(cpus[:n]))
                for kind, rate in (("env", env_rate), ("pipes", pipe_rate)):
                    found[kind][n] = max(found[kind].get(n, 0.0), rate(root, n, plan))
    finally:
        os.sched_setaffinity(0, mine)
    return found


def env_rows(found):
    plain, env, pipes, beside = found["plain"], found["env"], found["pipes"], found["beside"]
    overhead = (1 / beside - 1 / plain) * 1e6
    rows = [("vantor_env, overhead per step, 1 game", "VectorEnv", f"{overhead:.1f} µs",
             f"{1e6 / plain:.1f} µs a plain tick ({plain:,.0f} ticks/s under vantor-run); "
             f"{1e6 / beside:.1f} µs a step, the learner on a core of its own", "",
             f"≤ {OVERHEAD_TARGET_US} µs", "yes" if overhead <= OVERHEAD_TARGET_US else "**no**")]
    one = env[1]
    for n in sorted(env):
        scaling = env[n] / (n * one)
        rows.append((f"vantor_env, {n} game{'s' if n > 1 else ''} on {n} core{'s' if n > 1 else ''}",
                     "VectorEnv", f"{env[n]:,.0f} steps/s",
                     f"{n} × {one:,.0f} steps/s of 1 game; one pipe per game: {pipes[n]:,.0f} steps/s",
                     f"{scaling:.2f}; {env[n] / pipes[n]:.2f}× the pipes",
                     f"≥ {SCALING_TARGET}, ahead of the pipes",
                     "yes" if scaling >= SCALING_TARGET and env[n] > pipes[n] else "**no**"))
    return rows


if __name__ == "__main__":
    import tempfile
    with tempfile.TemporaryDirectory(prefix="vantor-bench-env-") as root:
        found = measure_env(root, "--quick" in sys.argv, os.sched_getaffinity(0))
    for row in env_rows(found):
        print("| " + " | ".join(row) + " |")
