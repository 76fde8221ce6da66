"""Games of a Vantor host as environments that a learner steps: see
docs/learn.md. VectorEnv is the learner's side; vantor_env.adapter the
game's, inside the host."""

from .spaces import Box, Discrete, MultiDiscrete
from .vector import GameError, VectorEnv, find_runner

__all__ = ["Box", "Discrete", "GameError", "MultiDiscrete", "VectorEnv", "find_runner"]
