"""Runs each case in a fresh host process, in a working directory of its own
that holds a copy of a fixture package and of the built lib/ folder."""

import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("VANTOR_BUILD", ROOT / "build")).resolve()
FIXTURES = Path(__file__).resolve().parent / "fixtures"
HOSTS = ["lua5.1", "luajit", "native"]
STOCK_HOSTS = ["lua5.1", "luajit"]

IMPORT_FAILED = "导入Python模块失败...\n".encode()
INIT_FAILED = "Python环境初始化失败...\n".encode()

# The native host's summary: the last line of its standard error.
SUMMARY = re.compile(rb"vantor-run: \d+ calls?[^\n]*\n\Z")

# Every script starts with this: say() writes and flushes at once, so that
# its lines keep their place among what Python prints.
PRELUDE = """\
local function say(...) io.write(table.concat({...}, " "), "\\n") io.flush() end
local Vantor = require "lib.Vantor"
"""

# Variables of this machine or the caller that would change what a host
# does; a user's machine has none of them.
CLEARED = ("PYTHONUNBUFFERED", "PYTHONDONTWRITEBYTECODE", "PYTHONHOME", "PYTHONPATH",
           "PYTHONSTARTUP", "LUA_INIT", "LUA_PATH", "LUA_CPATH")


def build_python():
    """(executable, home) of the Python the build links."""
    cache = (BUILD / "CMakeCache.txt").read_text()
    exe = next(line.split("=", 1)[1] for line in cache.splitlines()
               if line.startswith("_Python3_EXECUTABLE:"))
    home = subprocess.run([exe, "-c", "import sys; print(sys.base_prefix)"],
                          capture_output=True, text=True, check=True).stdout.strip()
    return exe, home


def build_python_version():
    """(major, minor) of the Python the build links."""
    exe, _ = build_python()
    run = subprocess.run([exe, "-c", "import sys; print(*sys.version_info[:2])"],
                         capture_output=True, text=True, check=True)
    return tuple(int(part) for part in run.stdout.split())


class Workdir:
    def __init__(self, root: Path):
        self.root = root
        self.path = root / "work"
        self.path.mkdir(parents=True)
        shutil.copytree(BUILD / "lib", self.path / "lib")

    def add(self, fixture):
        """Copies tests/fixtures/NAME: its AI/ goes into the working
        directory, its shared/ becomes the lib folder beside it."""
        source = FIXTURES / fixture
        if (source / "AI").exists():
            shutil.copytree(source / "AI", self.path / "AI", dirs_exist_ok=True)
        if (source / "shared").exists():
            shutil.copytree(source / "shared", self.root / "lib", dirs_exist_ok=True)
        return self

    def write(self, relative, text):
        target = self.path / relative
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)
        return target

    def run(self, host, script, env=None, merge=False, init=True, timeout=60, args=(), wrap=()):
        """Runs script (after PRELUDE) in host; merge puts stderr on stdout;
        wrap is a command that runs the host, valgrind for instance. The
        native host's summary line, which must end its output, is taken off
        it into .summary."""
        self.write("host.lua", PRELUDE + script)
        if host == "native":
            command = [str(BUILD / "bin" / "vantor-run")] + ([] if init else ["--no-init"])
            command += ["--script", "host.lua", *args]
        else:
            command = [host, "host.lua", *args]
        command = [*wrap, *command]
        environment = {k: v for k, v in os.environ.items() if k not in CLEARED}
        environment.update(env or {})
        run = subprocess.run(command, cwd=self.path, env=environment, timeout=timeout,
                             stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT if merge else subprocess.PIPE)
        run.summary = None
        if host == "native":
            stream = "stdout" if merge else "stderr"
            output = getattr(run, stream)
            match = SUMMARY.search(output)
            assert match, f"no summary at the end of {output!r}"
            run.summary = match.group().decode()
            setattr(run, stream, output[:match.start()])
        return run


@pytest.fixture
def work(tmp_path):
    return Workdir(tmp_path)


def pytest_configure(config):
    if not (BUILD / "lib" / "Vantor.so").exists():
        raise pytest.UsageError(f"no build in {BUILD}: build first (see README)")
    if not (BUILD / "bin" / "reference-embedder").exists():
        raise pytest.UsageError(f"the build in {BUILD} has no test programs: configure it again "
                                "with lua5.1, luajit and pytest installed (VANTOR_TESTS)")


# --- the table of test_pythons.py: one row per CPython, printed last -------

PYTHON_ROWS = {}


def pytest_runtest_logreport(report):
    for name, value in report.user_properties:
        if name == "python-row":
            PYTHON_ROWS[report.nodeid] = json.loads(value)


def pytest_terminal_summary(terminalreporter):
    if not PYTHON_ROWS:
        return
    rows = sorted(PYTHON_ROWS.values(),
                  key=lambda row: tuple(int(part) for part in row["version"].split(".")))
    table = [("version", "prefix", "passed", "failed", "")]
    for row in rows:
        prefix = row["prefix"] + (" (system)" if row["origin"] == "system" else "")
        counted = row["counted"]
        table.append((row["version"], prefix or "-", str(row["passed"]) if counted else "-",
                      str(row["failed"]) if counted else "-", row["note"]))
    widths = [max(len(line[column]) for line in table) for column in range(4)]
    terminalreporter.section("CPython builds")
    for line in table:
        terminalreporter.line(("  ".join(cell.ljust(width) for cell, width in zip(line, widths))
                              + "  " + line[4]).rstrip())
