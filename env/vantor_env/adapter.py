"""The game's side of vantor_env, which runs inside the host: the AI package
that adapts a game to a learner subclasses Adapter and hands it to serve().

    from vantor_env.adapter import Adapter, Box, Discrete, serve

    class Game(Adapter):
        observation_space = Box(0, 1, (8,), "float32")
        action_space = Discrete(4)

        @staticmethod
        def episode():          # what the host plays now: a new value, a new episode
            return keshel.globals()["game"]

        def observe(self, out): ...   # fill out, this game's row of the observations
        def act(self, action): ...    # give the host the learner's action
        def reward(self): ...         # since the last observation
        def terminated(self): ...     # the episode's own end
        def truncated(self): ...      # cut short, by a limit of ticks for instance

    Load, Main = serve(Game)

Under a VectorEnv each Main observes, hands the turn to the learner, and
acts on the action it gets back. Run on its own (vantor-run, vantor-farm),
serve(Game, policy) plays with policy(observation) -> action instead."""

import json
import os
import socket
import sys
import traceback

import numpy as np

from .block import FAILED, Block, Layout
from .spaces import Box, Discrete, MultiDiscrete  # noqa: F401  (for adapters)

# Where a VectorEnv tells its games the descriptors of the handshake's
# socket and of the block.
SOCKET_VARIABLE = "VANTOR_ENV_SOCKET"
BLOCK_VARIABLE = "VANTOR_ENV_BLOCK"


class Adapter:
    """One episode of the game, as the learner sees it. A new one is made
    for each episode, with the value episode() returned for it."""

    observation_space = None
    action_space = None

    @staticmethod
    def episode():
        """The episode the host plays now (any value that == compares), or
        None between episodes."""
        raise NotImplementedError

    def __init__(self, episode):
        self.key = episode

    def observe(self, out):
        raise NotImplementedError

    def act(self, action):
        raise NotImplementedError

    def reward(self):
        return 0.0

    def terminated(self):
        return False

    def truncated(self):
        return False


def serve(adapter, policy=None):
    """(Load, Main) for the package's Core: served to the VectorEnv that
    started this host, or else played with policy."""
    if os.environ.get(SOCKET_VARIABLE):
        player = _Served(adapter)
    elif policy is not None:
        player = _Played(adapter, policy)
    else:
        raise RuntimeError(f"{adapter.__name__} plays for a learner: run it through "
                           "vantor_env.VectorEnv, or give serve() a policy to play with")
    return player.load, player.main


class _Served:
    """The game's side of the handshake and of every step."""

    def __init__(self, adapter):
        self.adapter = adapter
        self.block = self.slot = self.channel = None
        self.key = self.episode = None
        self.ended = self.failed = False

    def load(self):
        pass

    def main(self):
        if self.failed:
            return
        try:
            self.tick()
        except Exception:
            self.failed = True
            traceback.print_exc()
            sys.stderr.flush()
            if self.block is not None:
                self.block.hand_back(self.slot, FAILED)
            elif self.channel is not None:
                self.say({"error": "the adapter failed before its first observation"})

    def say(self, message):
        self.channel.sendall(json.dumps(message).encode() + b"\n")

    def connect(self):
        """The handshake: the spaces to the learner, the block's layout and
        this game's slot back."""
        self.channel = socket.socket(fileno=int(os.environ[SOCKET_VARIABLE]))
        self.say({"observation": self.adapter.observation_space.describe(),
                  "action": self.adapter.action_space.describe()})
        reply = self.channel.makefile("rb").readline()
        if not reply:
            raise RuntimeError("the learner went away during the handshake")
        reply = json.loads(reply)
        self.slot = reply["slot"]
        self.block = Block(int(os.environ[BLOCK_VARIABLE]), Layout.described(reply["layout"]))

    def tick(self):
        key = self.adapter.episode()
        if key is None:
            return
        if self.block is None:
            self.connect()
        if self.episode is None or key != self.key:
            if self.episode is not None and not self.ended:
                # The host moved on to its next game: that episode's last
                # tick is seen only now, and the learner's next step resets.
                self.post(self.episode, cut=True)
                self.await_turn()
            self.key, self.episode, self.ended = key, self.adapter(key), False
            self.post(self.episode, first=True)
            self.act()
        elif not self.ended:
            if self.post(self.episode):
                self.ended = True
                self.await_turn()  # the learner's reset step: its action is for no game
            else:
                self.act()

    def post(self, episode, first=False, cut=False):
        """The episode's observation, reward and flags into the slot, and the
        turn to the learner; whether the episode ended."""
        block, slot = self.block, self.slot
        episode.observe(block.observations[slot])
        if first:
            reward, terminated, truncated = 0.0, False, False
        else:
            reward = float(episode.reward())
            terminated, truncated = bool(episode.terminated()), bool(episode.truncated())
            truncated = truncated or (cut and not terminated)
        block.rewards[slot] = reward
        block.terminations[slot] = terminated
        block.truncations[slot] = truncated
        block.hand_back(slot)
        return terminated or truncated

    def await_turn(self):
        self.block.await_turn(self.slot)

    def act(self):
        self.await_turn()
        self.episode.act(self.block.actions[self.slot])


class _Played:
    """The adapter played on its own, by a policy: the package that a
    learner saved."""

    def __init__(self, adapter, policy):
        self.adapter, self.policy = adapter, policy
        space = adapter.observation_space
        self.observation = np.zeros(space.shape, space.dtype)
        self.action_dtype = adapter.action_space.dtype
        self.key = self.episode = None
        self.ended = False

    def load(self):
        pass

    def main(self):
        key = self.adapter.episode()
        if key is None:
            return
        if self.episode is None or key != self.key:
            self.key, self.episode, self.ended = key, self.adapter(key), False
        elif self.ended:
            return
        self.episode.observe(self.observation)
        if self.episode.terminated() or self.episode.truncated():
            self.ended = True
            return
        self.episode.act(np.asarray(self.policy(self.observation), self.action_dtype))
