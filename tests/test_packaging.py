"""Getting Vantor the ways its users do: run.sh as a user (the line that installs
what is missing, the install step), luarocks make into a tree of its own."""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import CLEARED, PATIENCE, ROOT


def environment(**extra):
    env = {k: v for k, v in os.environ.items() if k not in CLEARED}
    env.update(extra)
    return env


# --- run.sh install as a user -------------------------------------------------

def as_a_user(folder, *args, missing=False):
    """A copy of run.sh in folder, run as nobody; missing: as if no Debian
    package were installed, through a dpkg-query that finds none. A clone in
    /root is closed to another user, and the checks come before run.sh needs
    anything beside itself."""
    os.chmod(folder, 0o755)
    shutil.copy(ROOT / "run.sh", folder)
    env = environment(HOME=folder)
    if missing:
        stub = Path(folder) / "stub"
        stub.mkdir()
        (stub / "dpkg-query").write_text("#!/bin/sh\nexit 1\n")
        (stub / "dpkg-query").chmod(0o755)
        env["PATH"] = f"{stub}:{env['PATH']}"
    return subprocess.run([f"{folder}/run.sh", *args], cwd=folder, env=env, user="nobody",
                          group="nogroup", capture_output=True, text=True, timeout=PATIENCE)


needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root, to run as another user")


@needs_root
def test_install_as_a_user_says_what_to_do_first():
    with tempfile.TemporaryDirectory() as folder:
        run = as_a_user(folder, "install")
    assert run.returncode == 1
    assert run.stdout == ""
    assert "/usr/local needs root" in run.stderr
    assert "./run.sh install ~/.local" in run.stderr


@needs_root
@pytest.mark.parametrize("command, test_only", [("example", False), ("test", True)])
def test_missing_packages_print_a_line_that_root_can_run(command, test_only):
    with tempfile.TemporaryDirectory() as folder:
        run = as_a_user(folder, command, missing=True)
    assert (run.returncode, run.stdout) == (1, ""), run.stderr
    lines = run.stderr.splitlines()
    su = [line for line in lines if line.startswith("  su -c ")]
    sudo = [line for line in lines if line.startswith("  sudo sh -c ")]
    assert len(su) == len(sudo) == 1, run.stderr
    # the lists may be missing on a fresh machine: apt-get update comes first
    command_line = su[0][len("  su -c "):]
    assert sudo[0][len("  sudo sh -c "):] == command_line
    assert command_line.startswith("'apt-get update && apt-get install -y ")
    assert command_line.endswith("'") and command_line.count("'") == 2
    packages = command_line[len("'apt-get update && apt-get install -y "):-1].split()
    assert {"cmake", "g++", "pkg-config", "python3-dev", "liblua5.1-0-dev"} <= set(packages)
    # building alone needs neither Google Benchmark nor the tests' tools, nor
    # the Luas other than 5.1 that the tests build for
    assert ({"libbenchmark-dev", "python3-pytest"} <= set(packages)) == test_only
    assert ({"lua5.2", "lua5.3", "lua5.4", "liblua5.2-dev", "liblua5.3-dev", "liblua5.4-dev"}
            <= set(packages)) == test_only


# --- luarocks make into a tree of one's own ---------------------------------

CORE = """\
import sys
def Load():
    print("Load", "%d.%d" % sys.version_info[:2], flush=True)
def Main():
    print("Main", flush=True)
"""


def make_rock(tmp_path, *variables, lua="5.1"):
    """luarocks make for Lua lua from a copy of the project (luarocks builds
    inside the source folder) into tmp_path/tree."""
    source = tmp_path / ("source" if lua == "5.1" else f"source-{lua}")
    def left_out(folder, names):
        """The clone's history and build folders."""
        if Path(folder) != ROOT:
            return []
        return [name for name in names if name == ".git" or name.startswith("build")]
    shutil.copytree(ROOT, source, symlinks=True, ignore=left_out)
    tree = tmp_path / "tree"
    run = subprocess.run(["luarocks", f"--lua-version={lua}", "--tree", str(tree), "make", *variables],
                         cwd=source, env=environment(), capture_output=True, text=True,
                         timeout=600)
    return tree, run


def run_from_tree(tree, folder, command, lua="5.1"):
    """command in folder, a bash line, with the tree's paths for Lua lua
    set as users set them."""
    return subprocess.run(["bash", "-c", f'eval "$(luarocks --lua-version={lua} --tree "$TREE" path)"'
                           f' && {command}'], cwd=folder, env=environment(TREE=str(tree)),
                          capture_output=True, text=True, timeout=PATIENCE)


def system_python_version():
    return subprocess.run(["/usr/bin/python3", "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                          capture_output=True, text=True, check=True).stdout.strip()


def test_luarocks_make_serves_each_lua_and_its_runner_from_any_folder(tmp_path):
    # The builds for Lua 5.1 (which LuaJIT shares) and for 5.4, made into
    # one tree, side by side: each Lua finds its own in the tree's folder
    # for its version, and each runner its module.
    tree, make = make_rock(tmp_path)
    assert make.returncode == 0, make.stdout + make.stderr
    tree, make = make_rock(tmp_path, lua="5.4")
    assert make.returncode == 0, make.stdout + make.stderr
    assert (tree / "lib" / "lua" / "5.1" / "lib" / "Vantor.so").exists()
    assert (tree / "lib" / "lua" / "5.4" / "lib" / "Vantor.so").exists()
    package = tmp_path / "anywhere" / "game"
    (package / "AI").mkdir(parents=True)
    (package / "AI" / "Core.py").write_text(CORE)
    expected = f"Load {system_python_version()}\nMain\nMain\n"
    for host, lua in (("lua5.1", "5.1"), ("luajit", "5.1"), ("lua5.4", "5.4")):
        run = run_from_tree(tree, package, f"{host} -e 'local V = require \"lib.Vantor\" "
                                           "V.userMain() V.userMain()'", lua)
        assert (run.returncode, run.stdout, run.stderr) == (0, expected, ""), host
    for runner, lua in (("vantor-run", "5.1"), ("vantor-run5.4", "5.4")):
        run = run_from_tree(tree, package, f"{runner} --ticks 2", lua)
        assert (run.returncode, run.stdout) == (0, expected), run.stderr
        assert "vantor-run: 2 calls" in run.stderr
    run = run_from_tree(tree, package, "vantor-farm --help")
    assert run.returncode == 0 and run.stdout.startswith("usage: vantor-farm"), run.stderr


def test_luarocks_make_takes_the_python_it_is_given(tmp_path):
    system = system_python_version()
    versions = Path.home() / ".pyenv" / "versions"
    others = sorted(folder for folder in versions.glob("3.*")
                    if not folder.name.startswith(system + ".")
                    and any((folder / "lib").glob("libpython3*.so*")))
    tree, make = make_rock(tmp_path, "PYTHON3_ROOT_DIR=/nonexistent")
    assert make.returncode != 0
    assert "Python3_ROOT_DIR is /nonexistent" in make.stdout + make.stderr
    if not others:
        pytest.skip("no shared CPython but the system's to build against")
    chosen = others[-1]
    shutil.rmtree(tmp_path / "source")
    tree, make = make_rock(tmp_path, f"PYTHON3_EXECUTABLE={chosen / 'bin' / 'python3'}")
    assert make.returncode == 0, make.stdout + make.stderr
    package = tmp_path / "game"
    (package / "AI").mkdir(parents=True)
    (package / "AI" / "Core.py").write_text(CORE)
    run = run_from_tree(tree, package, "lua5.1 -e 'require \"lib.Vantor\".userMain()'")
    version = ".".join(chosen.name.split(".")[:2])
    assert (run.returncode, run.stdout) == (0, f"Load {version}\nMain\n"), run.stderr
