"""Getting Vantor the ways its users do: run.sh's install step as a user."""

import os
import subprocess

import pytest

from conftest import CLEARED, ROOT


def environment(**extra):
    env = {k: v for k, v in os.environ.items() if k not in CLEARED}
    env.update(extra)
    return env


# --- run.sh install as a user -------------------------------------------------

@pytest.mark.skipif(os.geteuid() != 0, reason="needs root, to run as another user")
def test_install_as_a_user_says_what_to_do_first(tmp_path):
    run = subprocess.run(["runuser", "-u", "nobody", "--", str(ROOT / "run.sh"), "install"],
                         cwd=tmp_path, env=environment(HOME=str(tmp_path)),
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 1
    assert run.stdout == ""
    assert "/usr/local needs root" in run.stderr
    assert "./run.sh install ~/.local" in run.stderr
