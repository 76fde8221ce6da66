"""Runs each case in a fresh host process, in a working directory of its own
that holds a copy of a fixture package and of the built lib/ folder.

A test that takes `host` runs in each of HOSTS, one that takes `stock_host`
in each of STOCK_HOSTS; a test may still parametrize "host" itself. Each
host loads the build for its Lua (builds.LUA_OF): build/ for Lua 5.1, and
build-lua5.2 to build-lua5.4 beside it. VANTOR_HOSTS, a list of hosts,
runs the suite in those only. When a case fails, its report shows every
process it ran or started (its command, its whole standard output and
standard error, and its exit status), one section each.

A case waits for the event it means (a line written, a process ended),
never for a while: each wait has PATIENCE as its limit, which only a hang
reaches, however loaded the machine."""

import json
import os
import re
import select
import shlex
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from builds import (BUILD, CLEARED, LUA_OF, ROOT, build_python,  # noqa: F401
                    build_python_version, cache_value, cleared_environment, host_build, lua_build)

FIXTURES = Path(__file__).resolve().parent / "fixtures"
HOSTS = os.environ.get("VANTOR_HOSTS", "lua5.1 luajit lua5.2 lua5.3 lua5.4 native").split()
STOCK_HOSTS = [host for host in HOSTS if host != "native"]
LUA_VERSIONS = sorted({LUA_OF[host] for host in HOSTS})

# Seconds a case waits for what it wants before it calls it a hang.
PATIENCE = 120

IMPORT_FAILED = "导入Python模块失败...\n".encode()
INIT_FAILED = "Python环境初始化失败...\n".encode()

# The native host's summary: the last line of its standard error.
SUMMARY = re.compile(rb"vantor-run: \d+ calls?[^\n]*\n\Z")

# Every script starts with this: say() writes and flushes at once, so that
# its lines keep their place among what Python prints, each line in one
# write, so that the lines of host threads writing at once stay whole.
PRELUDE = """\
local function say(...) io.write(table.concat({...}, " ") .. "\\n") io.flush() end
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


def write_at_once(target, text):
    """Writes text to the file target as one change, so that a reader (the
    runner's --watch) never sees it half written."""
    target = Path(target)
    target.parent.mkdir(parents=True, exist_ok=True)
    part = target.with_name(target.name + ".part")
    part.write_text(text)
    part.replace(target)
    return target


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


def owner_environment(mode, host="lua5.1"):
    """The environment of a host in which tests/owner.cpp, loaded as the
    global owner, starts Python before the host's script and the module
    load, and either gives the interpreter's lock back between its calls
    ("release") or keeps it ("keep"). The owner finds its home where the
    user tells it to."""
    return {"LUA_CPATH": f"{host_build(host) / 'tests'}/?.so;;", "PYTHONHOME": build_python()[1],
            "LUA_INIT": f'owner = require "owner" owner.start "{mode}"'}


class Workdir:
    LIB = BUILD / "lib"  # copied into each working directory
    SUMMARY = SUMMARY

    def __init__(self, root: Path, host=None):
        """host: the host whose build's lib/ to copy, or LIB's."""
        self.root = root
        self.path = root / "work"
        self.path.mkdir(parents=True)
        shutil.copytree(host_build(host) / "lib" if host else self.LIB, self.path / "lib")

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
        return write_at_once(self.path / relative, text)

    def run(self, host, script, env=None, merge=False, init=True, timeout=PATIENCE, args=(), wrap=()):
        """Runs script (after PRELUDE) in host; merge puts stderr on stdout;
        wrap is a command that runs the host, valgrind for instance. The
        native host's summary line, which must end its output, is taken off
        it into .summary."""
        self.write("host.lua", PRELUDE + script)
        command = [*wrap, *self.command(host, init, args)]
        run = self.launch(command, cwd=self.path, env=self.environment(env), timeout=timeout,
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

    def launch(self, command, **options):
        """Runs a host's command."""
        return subprocess.run(command, **options)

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


def case_host(request):
    """The host a case runs in, whether a fixture or the case's own
    parameters give it; None for a case with no host."""
    params = getattr(request.node, "callspec", None)
    params = params.params if params else {}
    return params.get("host", params.get("stock_host"))


@pytest.fixture
def work(request, tmp_path):
    return Workdir(tmp_path, case_host(request))


def pytest_configure(config):
    for version in LUA_VERSIONS:
        build = lua_build(version)
        configure = f"cmake -S . -B {build.name}" + (f" -DVANTOR_LUA={version}" if version != "5.1" else "")
        if not (build / "lib" / "Vantor.so").exists():
            raise pytest.UsageError(f"no build for Lua {version} in {build}: build first with "
                                    f"{configure} && cmake --build {build.name} (see docs/host.md), "
                                    "or name the hosts to test in VANTOR_HOSTS")
        if not (build / "tests" / "owner.so").exists():
            raise pytest.UsageError(f"the build in {build} has no test programs: configure it again "
                                    f"with lua{version}, " + ("luajit, " if version == "5.1" else "")
                                    + "and pytest installed (VANTOR_TESTS)")


# --- what each case's processes wrote, shown when the case fails ----------

def shown(stream):
    if stream is None:
        return "(not captured)\n"
    if isinstance(stream, (bytes, bytearray)):
        stream = bytes(stream).decode(errors="backslashreplace")
    return stream if stream.endswith("\n") or not stream else stream + "\n"


def ending(returncode):
    if returncode is None:
        return "still running"
    if returncode < 0:
        return f"killed by signal {-returncode}"
    return f"exit status {returncode}"


class Started(subprocess.Popen):
    """A process the case starts and drives itself. What the case reads of
    its pipes or its terminal (through Streams, communicate or by hand) is
    kept in .written, for the report; a stream sent to a file is read from
    the file."""

    recording = None  # the running case's list, while it runs

    def __init__(self, args, *rest, **kwargs):
        super().__init__(args, *rest, **kwargs)
        self.written = {"stdout": bytearray(), "stderr": bytearray()}
        self.targets = {name: kwargs.get(name) for name in ("stdout", "stderr")}
        self.where = kwargs.get("cwd")
        if Started.recording is not None:
            Started.recording.append(self)

    def communicate(self, input=None, timeout=None):
        out, err = super().communicate(input, timeout)
        for name, data in (("stdout", out), ("stderr", err)):
            if data:
                self.written[name] += data.encode() if isinstance(data, str) else data
        return out, err

    def drain(self):
        """Reads what the pipes still hold, for a little while: a child of
        the process may hold them open."""
        for name in ("stdout", "stderr"):
            pipe = getattr(self, name)
            deadline = time.monotonic() + 2
            while pipe is not None and not pipe.closed and time.monotonic() < deadline:
                if not select.select([pipe], [], [], max(0, deadline - time.monotonic()))[0]:
                    break
                chunk = os.read(pipe.fileno(), 65536)
                if not chunk:
                    break
                self.written[name] += chunk

    def stream(self, name):
        target = self.targets[name]
        if target == subprocess.STDOUT:
            return "(on standard output)"
        if target == subprocess.DEVNULL:
            return "(discarded)"
        if isinstance(getattr(target, "name", None), str):
            try:
                return Path(target.name).read_bytes()
            except OSError as error:
                return f"(its file: {error})"
        if target is None:
            return "(not captured)"
        if name == "stderr" and isinstance(target, int) and target >= 0 \
                and target == self.targets["stdout"]:
            return "(on the terminal of standard output)"
        return self.written[name]  # a pipe or a terminal the case read

    def record(self):
        """(command, cwd, status, stdout, stderr) as the report shows them."""
        self.drain()
        return (self.args, self.where, ending(self.poll()), self.stream("stdout"), self.stream("stderr"))


class Streams:
    """The output pipes of a process the case started, read as they come."""

    def __init__(self, process):
        self.process = process
        self.fds = {name: getattr(process, name).fileno() for name in ("stdout", "stderr")
                    if getattr(process, name) is not None}
        self.unread = {name: b"" for name in self.fds}
        self.ended = set()

    def wait(self, stream, wanted, timeout=PATIENCE):
        """Reads until wanted has come on stream (stdout or stderr) after
        what an earlier wait took; returns what came before it."""
        deadline = time.monotonic() + timeout
        while wanted not in self.unread[stream]:
            left = deadline - time.monotonic()
            if stream in self.ended or left <= 0:
                why = f"ended ({ending(self.process.poll())})" if stream in self.ended \
                    else f"was still running after {timeout} s"
                raise AssertionError(
                    f"waited for {wanted!r} on {stream}, but the process {why}; it wrote since "
                    f"the last wait: {self.unread[stream]!r}")
            open_fds = [fd for name, fd in self.fds.items() if name not in self.ended]
            for fd in select.select(open_fds, [], [], left)[0]:
                name = next(name for name, number in self.fds.items() if number == fd)
                chunk = os.read(fd, 65536)
                if not chunk:
                    self.ended.add(name)
                self.unread[name] += chunk
                if isinstance(self.process, Started):
                    self.process.written[name] += chunk
        before, _, self.unread[stream] = self.unread[stream].partition(wanted)
        return before

    def finish(self, timeout=PATIENCE):
        """Waits for the process to end; returns what no wait took of its
        standard output and its standard error."""
        out, err = self.process.communicate(timeout=timeout)
        return self.unread.get("stdout", b"") + (out or b""), self.unread.get("stderr", b"") + (err or b"")


@pytest.fixture(autouse=True)
def processes(request, monkeypatch):
    """Records every subprocess.run of the case (command, cwd, status,
    stdout, stderr) and every process it starts itself (Started)."""
    ran = request.node.processes = []
    original = subprocess.run

    def run(command, *args, **kwargs):
        where = kwargs.get("cwd")
        Started.recording = None  # its own record below
        try:
            result = original(command, *args, **kwargs)
        except subprocess.SubprocessError as error:
            ran.append((command, where, type(error).__name__,
                        getattr(error, "stdout", None), getattr(error, "stderr", None)))
            raise
        finally:
            Started.recording = ran
        stderr = result.stderr
        if kwargs.get("stderr") == subprocess.STDOUT:
            stderr = "(on standard output)"
        ran.append((command, where, f"exit status {result.returncode}", result.stdout, stderr))
        return result

    monkeypatch.setattr(subprocess, "run", run)
    monkeypatch.setattr(subprocess, "Popen", Started)
    Started.recording = ran
    yield ran
    Started.recording = None


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    report = (yield).get_result()
    if not report.failed:
        return
    # The short summary at the end of the run (-rfE) names each failed case
    # on a line of its own, with the first line of its error only: the
    # failure's own section above has it whole.
    crash = getattr(report.longrepr, "reprcrash", None)
    if crash is not None:
        first = crash.message.split("\n", 1)[0]
        if first != crash.message or len(first) > 200:
            crash.message = first[:200] + " [...]"
    for number, entry in enumerate(getattr(item, "processes", []), 1):
        command, where, status, stdout, stderr = entry.record() if isinstance(entry, Started) \
            else entry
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
