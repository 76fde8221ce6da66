"""Getting Vantor the ways its users do: the example host script under the
stock interpreters, run.sh's install step as a user."""

import os
import shutil
import subprocess

import pytest

from conftest import BUILD, CLEARED, ROOT, STOCK_HOSTS


def environment(**extra):
    env = {k: v for k, v in os.environ.items() if k not in CLEARED}
    env.update(extra)
    return env


def check_example(run):
    """examples/host.lua's run: Load once, then one Main for each tick."""
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stderr == ""
    lines = run.stdout.splitlines()
    ticks = [n for n, line in enumerate(lines) if line.startswith("host: tick")]
    loads = [n for n, line in enumerate(lines) if line.startswith("Load:")]
    mains = [n for n, line in enumerate(lines) if line.startswith("Main:")]
    assert ticks and len(mains) == len(ticks)
    assert len(loads) == 1 and loads[0] < mains[0]


# --- examples/host.lua under lua5.1 and luajit ------------------------------

@pytest.mark.parametrize("host", STOCK_HOSTS)
@pytest.mark.parametrize("recipe", ["LUA_CPATH", "lib beside"])
def test_example_host_script(tmp_path, host, recipe):
    examples = tmp_path / "examples"
    shutil.copytree(ROOT / "examples", examples)
    env = environment()
    if recipe == "LUA_CPATH":
        # lib.Vantor is lib/Vantor.so under a folder on the C path
        env["LUA_CPATH"] = f"{BUILD}/?.so;;"
    else:
        (examples / "lib").symlink_to(BUILD / "lib")
    check_example(subprocess.run([host, "host.lua"], cwd=examples, env=env,
                                 capture_output=True, text=True, timeout=60))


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
