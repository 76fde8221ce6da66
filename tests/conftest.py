"""Runs each case in a fresh host process, in a working directory of its own
that holds a copy of a fixture package and of the built lib/ folder.

A test that takes `host` runs in each of HOSTS, one that takes `stock_host`
in each of STOCK_HOSTS; a test may still parametrize "host" itself. When a
case fails, its report shows every process it ran (the host's whole standard
output and standard error, and its exit status), one section each."""

import json
import re
import shlex
import shutil
import subprocess
from pathlib import Path

import pytest

from builds import (BUILD, CLEARED, ROOT, build_python, build_python_version,  # noqa: F401
                    cache_value, cleared_environment)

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

# Three calls, each followed by a line of the host's own.
AFTER_EACH = """
    for i = 1, 3 do Vantor.userMain() say("after", i) end
"""


@pytest.fixture(params=HOSTS)
def host(request):
    return request.param


@pytest.fixture(params=STOCK_HOSTS)
def stock_host(request):
    return request.param


def tracebacks(text):
    """The exception lines of the tracebacks in text, in order."""
    if isinstance(text, bytes):
        text = text.decode()
    return re.findall(r"^Traceback \(most recent call last\):\n(?:[ \t].*\n)*(\S.*)$",
                      text, re.MULTILINE)


def errors(stderr):
    """The exception lines on a host's standard error: its only lines that
    are neither indented nor a traceback's heading."""
    return [line for line in stderr.decode().splitlines()
            if line and not line[0].isspace() and not line.startswith("Traceback")]


def owner_environment(mode):
    """The environment of a host in which tests/owner.cpp, loaded as the
    global owner, starts Python before the host's script and the module
    load, and either gives the interpreter's lock back between its calls
    ("release") or keeps it ("keep"). The owner finds its home where the
    user tells it to."""
    return {"LUA_CPATH": f"{BUILD / 'tests'}/?.so;;", "PYTHONHOME": build_python()[1],
            "LUA_INIT": f'owner = require "owner" owner.start "{mode}"'}


class Workdir:
    LIB = BUILD / "lib"  # copied into each working directory
    SUMMARY = SUMMARY

    def __init__(self, root: Path):
        self.root = root
        self.path = root / "work"
        self.path.mkdir(parents=True)
        shutil.copytree(self.LIB, self.path / "lib")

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
        command = [*wrap, *self.command(host, init, args)]
        run = subprocess.run(command, cwd=self.path, env=self.environment(env),
                             timeout=timeout,
                             stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT if merge else subprocess.PIPE)
        run.stdout, run.stderr = self.text(run.stdout), self.text(run.stderr)
        run.summary = None
        if host == "native":
            stream = "stdout" if merge else "stderr"
            output = getattr(run, stream)
            match = self.SUMMARY.search(output)
            assert match, f"no summary at the end of {output!r}"
            run.summary = match.group().decode()
            setattr(run, stream, output[:match.start()] + output[match.end():])
        return run

    # What another platform's hosts change (see test_windows.py).

    def command(self, host, init, args):
        """The command that runs host.lua in host."""
        if host == "native":
            return [str(BUILD / "bin" / "vantor-run"), *([] if init else ["--no-init"]),
                    "--script", "host.lua", *args]
        return [host, "host.lua", *args]

    def environment(self, env):
        return cleared_environment(**(env or {}))

    def text(self, output):
        """A host's output as the cases compare it."""
        return output


@pytest.fixture
def work(tmp_path):
    return Workdir(tmp_path)


def pytest_configure(config):
    if not (BUILD / "lib" / "Vantor.so").exists():
        raise pytest.UsageError(f"no build in {BUILD}: build first (see docs/host.md)")
    if not (BUILD / "bin" / "reference-embedder").exists():
        raise pytest.UsageError(f"the build in {BUILD} has no test programs: configure it again "
                                "with lua5.1, luajit and pytest installed (VANTOR_TESTS)")


# --- what each case's processes wrote, shown when the case fails ----------

def shown(stream):
    if stream is None:
        return "(not captured)\n"
    if isinstance(stream, bytes):
        stream = stream.decode(errors="backslashreplace")
    return stream if stream.endswith("\n") or not stream else stream + "\n"


@pytest.fixture(autouse=True)
def processes(request, monkeypatch):
    """Records every subprocess.run of the case: (command, cwd, status,
    stdout, stderr)."""
    ran = request.node.processes = []
    original = subprocess.run

    def run(command, *args, **kwargs):
        where = kwargs.get("cwd")
        try:
            result = original(command, *args, **kwargs)
        except subprocess.SubprocessError as error:
            ran.append((command, where, type(error).__name__,
                        getattr(error, "stdout", None), getattr(error, "stderr", None)))
            raise
        stderr = result.stderr
        if kwargs.get("stderr") == subprocess.STDOUT:
            stderr = "(on standard output)"
        ran.append((command, where, f"exit status {result.returncode}", result.stdout, stderr))
        return result

    monkeypatch.setattr(subprocess, "run", run)
    return ran


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    report = (yield).get_result()
    if not report.failed:
        return
    for number, (command, where, status, stdout, stderr) in enumerate(
            getattr(item, "processes", []), 1):
        if not isinstance(command, (str, bytes)):
            command = shlex.join(map(str, command))
        report.sections.append((
            f"process {number}: {status}",
            f"$ {command}\n" + (f"(in {where})\n" if where else "") + f"{status}\n"
            f"--- standard output ---\n{shown(stdout)}--- standard error ---\n{shown(stderr)}"))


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
