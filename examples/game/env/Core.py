"""The Forage game played by a learner through vantor_env.VectorEnv (see
docs/learn.md): forage.py says what the learner sees and does."""

from forage import Forage
from vantor_env.adapter import serve

Load, Main = serve(Forage)
