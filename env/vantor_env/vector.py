"""The learner's side: VectorEnv, n games of a host script stepped in
lockstep, with the vector API that Gymnasium defines."""

import json
import os
import secrets
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import weakref
from pathlib import Path

import numpy as np

from . import spaces
from .adapter import BLOCK_VARIABLE, SOCKET_VARIABLE
from .block import FAILED, Block, Layout, new_file

PACKAGE = Path(__file__).resolve().parent
# The part of a failed game's standard error that its error shows.
TAIL_BYTES = 3000
# How often a step that waits looks at the games' processes.
LOOK_SECONDS = 0.05
# Left out of each game's copy of the run folder.
SKIPPED = shutil.ignore_patterns("__pycache__", "*.pyc")


class GameError(RuntimeError):
    """A game that failed: it died, made no handshake, hung or raised. The
    environment is closed by then, every other game ended with it."""


def find_runner(runner=None):
    """vantor-run: the one given, else the one of the build or install that
    this package is part of, else the one on PATH."""
    if runner is not None:
        return str(runner)
    for up in (PACKAGE.parent.parent, PACKAGE.parents[3] if len(PACKAGE.parents) > 3 else None):
        if up is not None and os.access(up / "bin" / "vantor-run", os.X_OK):
            return str(up / "bin" / "vantor-run")
    found = shutil.which("vantor-run")
    if found is None:
        raise FileNotFoundError("no vantor-run beside vantor_env nor on PATH: give runner=")
    return found


def _start_session():
    """In a game's process before the runner starts: it ends when the
    learner does, however the learner ends."""
    import ctypes
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class _Game:
    """One game: its copy of the run folder, its process and its seed."""

    def __init__(self, env, index):
        self.env, self.index = env, index
        self.place = env.scratch / f"game-{index}"
        self.process = self.channel = None
        # played: the episodes this process ended, after which its host
        # script's next game is on seed + played
        self.seed, self.played = None, 0

    def name(self):
        return f"game {self.index} (seed {self.seed})"

    def start(self, seed):
        """A fresh copy of the run folder, and the runner in it on seed."""
        env = self.env
        self.stop()
        shutil.rmtree(self.place, ignore_errors=True)
        work = self.place / env.run_folder.name
        shutil.copytree(env.run_folder, work, ignore=shutil.ignore_patterns("AI", "__pycache__"))
        shutil.copytree(env.ai, work / "AI", ignore=SKIPPED)
        if env.lib is not None:
            shutil.copytree(env.lib, self.place / "lib", ignore=SKIPPED)
        self.seed, self.played = seed, 0
        ours, theirs = socket.socketpair()
        variables = dict(os.environ, **{SOCKET_VARIABLE: str(theirs.fileno()),
                                        BLOCK_VARIABLE: str(env.file)})
        variables["PYTHONPATH"] = os.pathsep.join(
            [str(env.scratch / "python"), *filter(None, [os.environ.get("PYTHONPATH")])])
        command = [env.runner, "-C", str(work), "--script", env.script, str(seed), *env.args]
        setpriv = shutil.which("setpriv")
        with open(self.place / "stdout", "wb") as out, open(self.place / "stderr", "wb") as err:
            try:
                self.process = subprocess.Popen(
                    [setpriv, "--pdeathsig", "KILL", "--", *command] if setpriv else command,
                    stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=variables,
                    pass_fds=(theirs.fileno(), env.file), start_new_session=True,
                    preexec_fn=None if setpriv else _start_session)
            finally:
                theirs.close()
        self.channel = ours
        self.lines = b""

    def fail(self, what):
        tail = self.stderr_tail()
        where = f"; its standard error ended with:\n{tail}" if tail.strip() else \
            "; its standard error is empty"
        return GameError(f"{self.name()} {what}{where}")

    def stderr_tail(self):
        try:
            with open(self.place / "stderr", "rb") as stream:
                stream.seek(0, os.SEEK_END)
                stream.seek(max(0, stream.tell() - TAIL_BYTES))
                return stream.read().decode(errors="replace")
        except OSError:
            return ""

    def ended(self):
        """How the process ended, or None while it runs."""
        status = self.process.poll()
        if status is None:
            return None
        return f"was killed by {signal.Signals(-status).name}" if status < 0 \
            else f"exited with status {status}"

    def hello(self, deadline):
        """The game's first message: its spaces, as JSON."""
        while b"\n" not in self.lines:
            left = deadline - time.monotonic()
            if left <= 0:
                raise self.fail(f"made no handshake within {self.env.start_timeout:g} s")
            if select.select([self.channel], [], [], min(left, LOOK_SECONDS))[0]:
                chunk = self.channel.recv(65536)
                if not chunk:
                    self.process.wait()
                    raise self.fail(f"{self.ended()} before its handshake")
                self.lines += chunk
        line, _, self.lines = self.lines.partition(b"\n")
        message = json.loads(line)
        if "error" in message:
            raise self.fail(message["error"])
        return message

    def stop(self):
        if self.process is not None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            self.process.wait()
            self.process = None
        if self.channel is not None:
            self.channel.close()
            self.channel = None


def _close(games, block, file, scratch):
    """Ends every game and frees what the environment holds: also run when
    the learner's interpreter exits."""
    for game in games:
        game.stop()
    if block is not None:
        block.close()
    if file is not None:
        os.close(file)
    shutil.rmtree(scratch, ignore_errors=True)


class VectorEnv:
    """n games of the run folder's host script, each a vantor-run process in
    its own copy of the folder with ai as its AI package, stepped together.

    obs, infos = envs.reset(seed=None)
    obs, rewards, terminations, truncations, infos = envs.step(actions)

    obs is one array in memory that the games share, its row i game i's
    observation: the next step writes over it (copy what you keep). An
    episode's end is followed by a step that resets the game (its action
    unused), whose observation is the next episode's first."""

    metadata = {"autoreset_mode": "NextStep"}

    def __init__(self, run_folder, n, ai=None, script="host.lua", args=(), runner=None,
                 step_timeout=10.0, start_timeout=60.0):
        if not isinstance(n, (int, np.integer)) or isinstance(n, bool) or n < 1:
            raise ValueError(f"n is the number of games, at least 1, not {n!r}")
        self.run_folder = Path(run_folder).resolve()
        self.ai = Path(ai).resolve() if ai is not None else self.run_folder / "AI"
        if not (self.run_folder / script).is_file():
            raise FileNotFoundError(f"no host script {script} in the run folder {self.run_folder}")
        if not self.ai.is_dir():
            raise FileNotFoundError(f"no AI package folder {self.ai}")
        lib = self.run_folder.parent / "lib"
        self.lib = lib if lib.is_dir() else None
        self.num_envs, self.script, self.args = int(n), script, [str(arg) for arg in args]
        self.runner = find_runner(runner)
        self.step_timeout, self.start_timeout = step_timeout, start_timeout
        self.block = self.file = None
        self.closed, self.started, self.waiting = False, False, False
        self.scratch = Path(tempfile.mkdtemp(prefix="vantor-env-"))
        (self.scratch / "python").mkdir()
        (self.scratch / "python" / "vantor_env").symlink_to(PACKAGE)
        self.games = [_Game(self, i) for i in range(self.num_envs)]
        self.file = new_file()
        self._closer = weakref.finalize(self, _close, self.games, None, self.file, self.scratch)
        try:
            self._start_all(secrets.randbelow(2 ** 31 - self.num_envs))
        except BaseException:
            self.close()
            raise

    # --- the games' processes ---------------------------------------------

    def _start_all(self, seed):
        for game in self.games:
            game.start(seed + game.index)
        deadline = time.monotonic() + self.start_timeout
        for game in self.games:
            self._handshake(game, deadline)
        for game in self.games:
            self._await(game, deadline, first=True)

    def _handshake(self, game, deadline):
        hello = game.hello(deadline)
        if self.block is None:
            self._spaces = hello
            observation = spaces.described(hello["observation"])
            action = spaces.described(hello["action"])
            layout = Layout(self.num_envs, (observation.shape, observation.dtype),
                            (action.shape, action.dtype))
            os.ftruncate(self.file, layout.size)
            self.block = Block(self.file, layout)
            self._closer.detach()
            self._closer = weakref.finalize(self, _close, self.games, self.block, self.file,
                                            self.scratch)
            self.single_observation_space = spaces.as_gymnasium(observation)
            self.single_action_space = spaces.as_gymnasium(action)
            self.observation_space = self._batched(observation)
            self.action_space = self._batched(action)
            self._action = action
            if not isinstance(action, spaces.Box):
                self._low = action.start if isinstance(action, spaces.Discrete) else 0
                self._span = np.asarray(action.n if isinstance(action, spaces.Discrete)
                                        else action.nvec, np.uint64)
        elif hello != self._spaces:
            raise game.fail(f"declares other spaces than game 0: {hello} rather than {self._spaces}")
        self.block.give(game.index)  # the game's turn: its first observation
        game.channel.sendall(json.dumps({"slot": game.index,
                                         "layout": self.block.layout.describe()}).encode() + b"\n")

    def _batched(self, space):
        try:
            from gymnasium.vector.utils import batch_space
        except ImportError:
            return spaces.batched(space, self.num_envs)
        return batch_space(spaces.as_gymnasium(space), self.num_envs)

    def _await(self, game, deadline, first=False):
        """Waits for the game's turn to end; False when its host script
        ended instead, as an episode's end or a restart may find it."""
        block, index = self.block, game.index
        while not block.wait_turn(index, LOOK_SECONDS):
            how = game.ended()
            if how is not None:
                if how == "exited with status 0" and not first:
                    return False
                raise game.fail(f"{how} " + ("before its first observation" if first else
                                            "during a step"))
            if time.monotonic() > deadline:
                limit = self.start_timeout if first else self.step_timeout
                raise game.fail(f"hung: no observation within {limit:g} s")
        if block.status(index) == FAILED:
            raise game.fail("failed in its adapter")
        return True

    # --- the vector API -----------------------------------------------------

    def _usable(self, when):
        if self.closed:
            raise RuntimeError(f"{when} on a closed VectorEnv")

    def reset(self, seed=None, options=None):
        """Starts every game anew, game i on seed + i (a random seed when
        seed is None); returns the first observations and infos."""
        self._usable("reset()")
        if self.waiting:
            raise RuntimeError("reset() while a step_async() awaits its step_wait()")
        if seed is not None and (not isinstance(seed, (int, np.integer)) or seed < 0):
            raise ValueError(f"seed is a whole number from 0, not {seed!r}")
        try:
            if self.started or seed is not None:
                self._start_all(int(seed) if seed is not None
                                else secrets.randbelow(2 ** 31 - self.num_envs))
            self.started = True
            self._restart = set()  # the games whose next step starts them anew
            self._ended = np.zeros(self.num_envs, bool)
        except BaseException:
            self.close()
            raise
        return self.block.observations, {}

    def step_async(self, actions):
        self._usable("step_async()")
        if not self.started:
            raise RuntimeError("step before reset(): reset the games first")
        if self.waiting:
            raise RuntimeError("step_async() twice without step_wait()")
        actions = self._checked(actions)
        block = self.block
        try:
            block.actions[...] = actions
            block.step(np.array([i not in self._restart for i in range(self.num_envs)])
                       if self._restart else slice(None))
        except BaseException:
            self.close()
            raise
        self.waiting = True

    def _checked(self, actions):
        space, n = self._action, self.num_envs
        actions = np.asarray(actions)
        if actions.shape != (n, *space.shape):
            raise ValueError(f"actions of shape {actions.shape}: {n} games take actions of shape "
                             f"{(n, *space.shape)}")
        if isinstance(space, spaces.Box):
            if not np.can_cast(actions.dtype, space.dtype, "same_kind"):
                raise TypeError(f"actions of dtype {actions.dtype}: the games take {space.dtype}")
            return actions
        if actions.dtype.kind not in "iu":
            raise TypeError(f"actions of dtype {actions.dtype}: the games take whole numbers")
        # one comparison for both bounds: below low is far above the span
        # as unsigned
        shifted = actions
        if actions.dtype != np.int64 or self._low:
            shifted = actions.astype(np.int64) - self._low
        outside = shifted.view(np.uint64) >= self._span
        if np.count_nonzero(outside):
            where = tuple(int(i) for i in np.argwhere(outside)[0])
            raise ValueError(f"action {actions[where]} at {where} is outside {space}")
        return actions

    def step_wait(self):
        self._usable("step_wait()")
        if not self.waiting:
            raise RuntimeError("step_wait() without step_async()")
        block = self.block
        try:
            deadline = time.monotonic() + self.step_timeout
            restarting = sorted(self._restart)
            if not block.all_back() or np.count_nonzero(block.statuses):
                for game in self.games:
                    i = game.index
                    if i not in self._restart and not self._await(game, deadline):
                        if self._ended[i]:
                            restarting.append(i)
                            continue
                        # The host script ended with the episode: its last
                        # tick is not seen, the episode cut short there.
                        self._restart.add(i)
                        block.rewards[i] = 0.0
                        block.terminations[i], block.truncations[i] = False, True
            for i in restarting:
                self._restart_game(self.games[i])
            terminations, truncations = block.terminations.copy(), block.truncations.copy()
            self._ended = terminations | truncations
            if np.count_nonzero(self._ended):
                for i in np.flatnonzero(self._ended):
                    self.games[i].played += 1
        except BaseException:
            self.close()
            raise
        self.waiting = False
        return block.observations, block.rewards.copy(), terminations, truncations, {}

    def _restart_game(self, game):
        """A game whose host script ended goes on with the script's next
        game, in a new process: seed + the episodes it played."""
        self._restart.discard(game.index)
        block = self.block
        block.terminations[game.index] = block.truncations[game.index] = False
        game.start(game.seed + game.played)
        deadline = time.monotonic() + self.start_timeout
        self._handshake(game, deadline)
        self._await(game, deadline, first=True)

    def step(self, actions):
        self.step_async(actions)
        return self.step_wait()

    def close(self):
        """Ends every game and frees the shared memory; again is harmless."""
        self.closed = True
        self.waiting = False
        self._closer()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def __repr__(self):
        return f"VectorEnv({str(self.run_folder)!r}, {self.num_envs}, ai={str(self.ai)!r})"
