"""vantor_env: games of a host script stepped in lockstep by one learner.
The API's shapes and spaces, seeds, the autoreset at an episode's end,
bad input, games that die, hang, raise or never shake hands, Ctrl-C and
SIGKILL of the learner, the installs, and the example's learner."""

import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import psutil
import pytest

from conftest import BUILD, FIXTURES, PATIENCE, ROOT, Streams, cleared_environment

sys.path.insert(0, str(BUILD / "python"))
import vantor_env  # noqa: E402
from vantor_env import GameError, VectorEnv  # noqa: E402

GAME = ROOT / "examples" / "game"
COUNTING = FIXTURES / "env"
RUNNER = BUILD / "bin" / "vantor-run"


def counting(n, ticks=4, games=100, fault=(), **options):
    """The counting game's environment: GAMES games of TICKS ticks a process."""
    return VectorEnv(COUNTING, n, runner=RUNNER, args=(ticks, games, *fault), **options)


def gone(pids, timeout=PATIENCE):
    """Whether every one of pids has ended (a zombie counts as ended)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        alive = [pid for pid in pids if psutil.pid_exists(pid)
                 and psutil.Process(pid).status() != psutil.STATUS_ZOMBIE]
        if not alive:
            return True
        time.sleep(0.05)
    return False


def test_the_example_as_environments_has_the_vector_api():
    with VectorEnv(GAME, 3, ai=GAME / "env", runner=RUNNER, args=(300, 1000)) as envs:
        assert envs.num_envs == 3
        assert envs.single_observation_space.shape == (19, 2)
        assert envs.single_observation_space.dtype == np.int32
        assert list(envs.single_action_space.nvec) == [5, 5, 5, 5]
        assert envs.observation_space.shape == (3, 19, 2)
        obs, infos = envs.reset(seed=1)
        assert (obs.shape, obs.dtype, infos) == ((3, 19, 2), np.int32, {})
        assert (obs[:, 0] == (24, 16)).all()   # the board's size
        assert (obs[:, 1:5] > 0).all()         # four foragers on it
        rng = np.random.default_rng(0)
        for _ in range(5):
            actions = np.stack([envs.single_action_space.sample(rng) for _ in range(3)])
            stepped = envs.step(actions)
            obs, rewards, terminations, truncations, infos = stepped
            assert stepped[0] is obs and obs.shape == (3, 19, 2)
            assert (rewards.dtype, rewards.shape) == (np.float64, (3,))
            assert terminations.dtype == truncations.dtype == np.bool_
            assert terminations.shape == truncations.shape == (3,)
        envs.step_async(np.zeros((3, 4), np.int64))
        assert envs.step_wait()[0].shape == (3, 19, 2)


def test_a_seed_gives_the_same_games_and_game_i_plays_seed_plus_i():
    def play(n, seed):
        with VectorEnv(GAME, n, ai=GAME / "env", runner=RUNNER, args=(300, 1000)) as envs:
            seen = [envs.reset(seed=seed)[0].copy()]
            for step in range(30):
                actions = np.full((n, 4), step % 5)
                seen.append(envs.step(actions)[0].copy())
                seen[-1][:, 0] = envs.step(actions)[1][:, None]  # rewards kept too
            return np.stack(seen, axis=1)

    twice = play(2, 11), play(2, 11)
    assert (twice[0] == twice[1]).all()
    assert (play(1, 12)[0] == twice[0][1]).all()
    assert not (twice[0][0] == twice[0][1]).all()


@pytest.mark.parametrize("games, after_end", [
    # the host script's next game follows in the same process: the last
    # tick seen as the next game starts
    (100, [(1, 4, 4)]),
    # a host script of one game ends with it: the episode cut at the last
    # tick seen, and a new process on the next seed
    (1, []),
])
def test_an_episode_ends_and_the_next_step_resets(games, after_end):
    with counting(2, ticks=4, games=games) as envs:
        obs, _ = envs.reset(seed=1)
        assert obs.tolist() == [[1, 0, 0], [2, 0, 0]]
        seen = []
        for _ in range(6):
            obs, rewards, terminations, truncations, _ = envs.step(np.array([1, 1]))
            seen.append((obs[0].tolist(), rewards[0], terminations[0], truncations[0]))
        last = [(1, 4, 4)] if after_end else [(1, 3, 3)]
        assert seen == [
            ([1, 1, 1], 1, False, False),
            ([1, 2, 2], 1, False, False),
            ([1, 3, 3], 1, False, False),
            (list(last[0]), 1 if after_end else 0, False, True),
            ([2, 0, 0], 0, False, False),     # the reset: the next seed's game
            ([2, 1, 1], 1, False, False),
        ]
        assert obs[1].tolist() == [3, 1, 1]


def test_an_episode_that_terminates_and_games_that_end_apart():
    with counting(2, ticks=100, games=100) as envs:
        envs.reset(seed=5)
        ends = []
        for step in range(12):
            _, rewards, terminations, truncations, _ = envs.step(np.array([2, 1]))
            ends += [(step, game) for game in np.flatnonzero(terminations)]
            assert not truncations.any()
        # 2 a tick reaches 10 on the fifth step, 1 a tick on the tenth; the
        # step after an end resets that game alone, and its next episode
        # ends five steps later
        assert ends == [(4, 0), (9, 1), (10, 0)]


@pytest.mark.parametrize("call, error, message", [
    (lambda envs: envs.step(np.zeros(2, np.int64)), RuntimeError, "step before reset"),
    (lambda envs: (envs.reset(), envs.step(np.zeros(3, np.int64))), ValueError,
     r"actions of shape \(3,\): 2 games take actions of shape \(2,\)"),
    (lambda envs: (envs.reset(), envs.step(np.zeros(2))), TypeError,
     "actions of dtype float64: the games take whole numbers"),
    (lambda envs: (envs.reset(), envs.step([0, 3])), ValueError, r"action 3 at \(1,\) is outside"),
    (lambda envs: (envs.reset(), envs.step_wait()), RuntimeError, "step_wait.. without step_async"),
    (lambda envs: (envs.reset(), envs.step_async([0, 0]), envs.step_async([0, 0])), RuntimeError,
     "twice"),
    (lambda envs: envs.reset(seed=-1), ValueError, "seed is a whole number"),
])
def test_bad_input_is_refused_before_any_game_moves(call, error, message):
    with counting(2) as envs:
        with pytest.raises(error, match=message):
            call(envs)
        if envs.waiting:
            envs.step_wait()
        obs, _ = envs.reset(seed=1)
        assert envs.step([1, 1])[0].tolist() == [[1, 1, 1], [2, 1, 1]]
    with pytest.raises(RuntimeError, match="closed"):
        envs.step([1, 1])
    with pytest.raises(RuntimeError, match="closed"):
        envs.reset()


@pytest.mark.parametrize("n", [0, -1, 1.5, True])
def test_n_below_one_is_refused(n):
    with pytest.raises(ValueError, match="number of games"):
        VectorEnv(COUNTING, n, runner=RUNNER)


@pytest.mark.parametrize("fault, options, message", [
    ("die", {}, "exited with status 3 during a step"),
    ("hang", {"step_timeout": 1.0}, "hung: no observation within 1 s"),
    ("raise", {}, "failed in its adapter"),
])
def test_a_game_that_fails_in_a_step_ends_them_all(fault, options, message):
    envs = counting(3, ticks=10, fault=(fault, 2, 3), **options)
    envs.reset(seed=1)
    pids = [game.process.pid for game in envs.games]
    for _ in range(2):
        envs.step([1, 1, 1])
    with pytest.raises(GameError) as raised:
        envs.step([1, 1, 1])
    text = str(raised.value)
    assert text.startswith(f"game 1 (seed 2) {message}; its standard error ended with:\n")
    assert f"making the fault {fault}" in text
    if fault == "raise":
        assert "ValueError: the adapter's own error" in text
    assert gone(pids)
    with pytest.raises(RuntimeError, match="closed"):
        envs.step([1, 1, 1])


@pytest.mark.parametrize("args, options, message", [
    (("no-handshake", 1, 0), {"start_timeout": 1.0}, "game 0 (seed 1) made no handshake within 1 s"),
    (("die", 2, 0), {}, "game 1 (seed 2) exited with status 3 before its first observation"),
])
def test_a_game_that_never_starts_is_named(args, options, message):
    before = set(psutil.Process().children(recursive=True))
    with pytest.raises(GameError, match=message.replace("(", r"\(").replace(")", r"\)")):
        VectorEnv(COUNTING, 2, runner=RUNNER, args=(4, 10, *args), **options).reset(seed=1)
    left = set(psutil.Process().children(recursive=True)) - before
    assert gone([process.pid for process in left])


def test_a_host_script_that_fails_before_its_handshake(tmp_path):
    folder = tmp_path / "run"
    folder.mkdir()
    (folder / "host.lua").write_text('error("the host script fails at once")\n')
    (folder / "AI").mkdir()
    with pytest.raises(GameError, match=r"(?s)game 0 \(seed \d+\) exited with status 1 before its "
                                        r"handshake; .*the host script fails at once"):
        VectorEnv(folder, 1, runner=RUNNER)


LEARNER = """
import os, sys
import numpy as np
from vantor_env import VectorEnv
envs = VectorEnv(sys.argv[1], 2, runner=sys.argv[2], args=(4, 1000000))
envs.reset(seed=1)
print("games", *[game.process.pid for game in envs.games], flush=True)
while True:
    envs.step(np.ones(2, np.int64))
"""


@pytest.mark.parametrize("number, status", [(signal.SIGINT, -signal.SIGINT), (signal.SIGKILL, -signal.SIGKILL)])
def test_no_game_outlives_its_learner(tmp_path, number, status):
    # the games' copies of the run folder, which a SIGKILL leaves, in the case's own folder
    learner = subprocess.Popen([sys.executable, "-c", LEARNER, str(COUNTING), str(RUNNER)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=tmp_path,
                               env=cleared_environment(PYTHONPATH=str(BUILD / "python"),
                                                       TMPDIR=str(tmp_path)))
    streams = Streams(learner)
    streams.wait("stdout", b"games ")
    pids = [int(pid) for pid in streams.wait("stdout", b"\n").split()]
    # the block is a memory file with no name, which goes with the last
    # process that maps it: none to leave behind in /dev/shm
    maps = [Path(f"/proc/{pid}/maps").read_text() for pid in [learner.pid, *pids]]
    assert all("/memfd:vantor-env (deleted)" in text and "/dev/shm/" not in text for text in maps)
    learner.send_signal(number)
    _, err = streams.finish()
    assert learner.returncode == status
    if number == signal.SIGINT:
        assert err.rstrip().endswith(b"KeyboardInterrupt")
    assert gone(pids)


def test_the_adapter_plays_alone_with_a_policy(tmp_path):
    run = subprocess.run([str(RUNNER), "-C", str(COUNTING), "--script", "host.lua", "1", "100", "1"],
                         capture_output=True, text=True, timeout=PATIENCE, cwd=tmp_path,
                         env=cleared_environment(COUNTING_ALONE="1", PYTHONPATH=str(BUILD / "python")))
    assert run.returncode == 0, run.stderr
    assert "5 calls" in run.stderr  # 2 a tick: the total reaches 10 in 5 ticks


def test_the_spaces_and_api_match_gymnasium():
    gymnasium = pytest.importorskip("gymnasium")
    with VectorEnv(GAME, 2, ai=GAME / "env", runner=RUNNER, args=(300, 1000)) as envs:
        assert isinstance(envs.single_observation_space, gymnasium.spaces.Box)
        assert isinstance(envs.single_action_space, gymnasium.spaces.MultiDiscrete)
        obs, _ = envs.reset(seed=3)
        assert envs.observation_space.contains(obs)
        step = envs.step(envs.action_space.sample())
        assert len(step) == 5 and envs.observation_space.contains(step[0])


def test_installs_put_the_package_where_python_finds_it(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], check=True,
                   capture_output=True, timeout=PATIENCE)
    found = subprocess.run(
        ["/usr/bin/python3", "-c", "import vantor_env; print(vantor_env.find_runner())"],
        capture_output=True, text=True, timeout=PATIENCE, cwd=tmp_path,
        env=cleared_environment(PYTHONUSERBASE=str(prefix)))
    assert found.stdout.strip() == str(prefix / "bin" / "vantor-run"), found.stderr
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)],
                   check=True, capture_output=True, timeout=PATIENCE)
    pip = subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install", "--no-index",
                          str(ROOT / "env")], capture_output=True, text=True, timeout=PATIENCE,
                         cwd=tmp_path, env=cleared_environment())
    assert pip.returncode == 0, pip.stdout + pip.stderr
    imported = subprocess.run([str(venv / "bin" / "python"), "-c",
                               "import vantor_env.adapter, vantor_env; print(vantor_env.__file__)"],
                              capture_output=True, text=True, timeout=PATIENCE, cwd=tmp_path,
                              env=cleared_environment())
    assert imported.stdout.startswith(str(venv)), imported.stderr


def test_the_example_learner_beats_a_random_policy_and_saves_a_player(tmp_path):
    learned = tmp_path / "learned"
    run = subprocess.run(
        ["/usr/bin/python3", str(GAME / "learn.py"), "--games", "2", "--generations", "2",
         "--population", "6", "--ticks", "100", "--episodes", "6", "--out", str(learned)],
        capture_output=True, text=True, timeout=PATIENCE * 5, cwd=tmp_path,
        env=cleared_environment(PYTHONPATH=str(BUILD / "python")))
    assert run.returncode == 0, run.stderr
    means = dict(re.findall(r"^(random|learned) policy: mean score ([\d.]+)", run.stdout, re.MULTILINE))
    # a loose bound: a random forager seldom finds food, a learned one goes for it
    assert float(means["learned"]) >= float(means["random"]) + 5, run.stdout
    work = tmp_path / "game"
    shutil.copytree(GAME, work, ignore=shutil.ignore_patterns("AI", "env", "__pycache__"))
    shutil.copytree(learned, work / "AI")
    played = subprocess.run([str(RUNNER), "--strict", "--script", "host.lua", "1", "100"],
                            capture_output=True, text=True, timeout=PATIENCE, cwd=work,
                            env=cleared_environment(PYTHONPATH=str(BUILD / "python")))
    assert played.returncode == 0, played.stderr
    assert re.search(r"^game over on tick \d+: score [1-9]\d*", played.stdout, re.MULTILINE), played.stdout
