"""The Windows build (build-windows, made by ./run.sh windows) under wine:
the names a Windows host links by, and the module's and the reliability
cases run again with Windows hosts: the Windows lua.exe as "lua5.1" and
vantor-run.exe as "native". The cases that need a Linux-only tool are
left out, each with the reason (LEFT_OUT)."""

import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

import pytest

import conftest
import test_module
import test_reliability
from builds import ROOT, cache_value, cleared_environment

WINDOWS_BUILD = Path(os.environ.get("VANTOR_WINDOWS_BUILD", ROOT / "build-windows")).resolve()
OBJDUMP = "x86_64-w64-mingw32-objdump"
WINE_DLLS = Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows")

pytestmark = pytest.mark.skipif(not (WINDOWS_BUILD / "lib" / "Vantor.dll").exists(),
                                reason=f"no Windows build in {WINDOWS_BUILD} (./run.sh windows)")

# Cases that are not run under wine, and why.
LEFT_OUT = {
    "test_a_second_init_does_nothing":
        "reads /proc/self/maps to find the loaded module",
    "test_a_global_that_is_not_a_table_is_a_lua_error":
        "runs the Linux host itself with -e",
    "test_an_interpreter_that_cannot_start":
        "gives PYTHONHOME a Linux path",
    "test_extension_modules_import_from_load":
        "imports extension modules, which the Windows CPython here is built without",
    "test_a_foreign_python3_first_on_path":
        "puts a Linux python3 first on PATH",
    "test_pythonhome_set_by_the_user_still_counts":
        "gives PYTHONHOME the Linux Python's prefix",
    "test_pythonpath_set_by_the_user_still_counts":
        "gives PYTHONPATH a Linux path",
    "test_start_up_keeps_the_defaults_of_py_initialize":
        "compares with the Linux reference embedder and Linux locales",
    "test_exports_and_imports":
        "reads ELF files (the names on Windows: test_names_a_windows_host_links_by)",
    "test_luajit_never_loads_a_second_lua":
        "needs LuaJIT, which has no Windows build here",
    "test_the_lib_folder_works_wherever_it_is_copied":
        "reads /proc/self/maps and LD_LIBRARY_PATH",
    "test_opening_the_module_twice_keeps_one_table_and_starts_nothing":
        "loads lib/Vantor.so by its Linux file name",
    "test_an_owner_s_python_interleaved_with_usermain":
        "loads the Linux build's tests/owner.so, with the Linux Python's PYTHONHOME",
    "test_an_owner_s_threads_run_before_between_and_after_calls":
        "loads the Linux build's tests/owner.so, with the Linux Python's PYTHONHOME",
    "test_an_owner_that_shuts_python_down_first":
        "loads the Linux build's tests/owner.so, with the Linux Python's PYTHONHOME",
    "test_calls_from_another_thread_of_the_host":
        "loads the Linux build's tests/owner.so, with the Linux Python's PYTHONHOME",
    "test_exit_from_another_thread_leaves_the_interpreter_alone":
        "calls exit through ctypes, an extension module the Windows CPython here is built without",
}

CASES = {name: function for module in (test_module, test_reliability)
         for name, function in vars(module).items()
         if name.startswith("test_") and callable(function) and name not in LEFT_OUT}
globals().update(CASES)


# --- wine: one prefix for every run, kept in the cache ---------------------

def deps():
    """The folder of the Windows Lua and CPython that the build used."""
    return Path(cache_value("VANTOR_WINDOWS_DEPS", WINDOWS_BUILD))


def wine_prefix():
    cache = Path(os.environ.get("VANTOR_CACHE", Path.home() / ".cache" / "vantor"))
    return cache / "windows" / "wine"


def wine_environment(**settings):
    """The environment of a Windows host: none of this machine's PYTHON*
    variables, wine's own errors only (its other messages off), and the
    DLLs found through PATH."""
    environment = {k: v for k, v in cleared_environment().items() if not k.startswith("PYTHON")}
    path = [WINDOWS_BUILD / "bin", deps() / "python", deps() / "lua"]
    environment.update(WINEPREFIX=str(wine_prefix()), WINEDEBUG="-all,err+all",
                       WINEPATH=";".join("Z:" + str(folder).replace("/", "\\") for folder in path))
    environment.update(settings)
    return environment


# A line of wine's own ("0024:err:module:import_dll ..."): what a case
# compares goes without them; a failing case's report shows them all.
WINE_LINE = re.compile(rb"^[0-9a-f]{4,}:err:[^\n]*\n?", re.M)


def without_wine(output):
    return WINE_LINE.sub(b"", output) if output is not None else None


# Now and then wine's loader finds the address of the page that it shares
# with every Windows process taken, and ends with status 1 before the
# program starts (STATUS_CONFLICTING_ADDRESSES): nothing of the program ran,
# so the host is started again.
WINE_NOT_STARTED = b"wine: failed to map the shared user data"


def wine_step(command, environment):
    """A step of wine's own set-up: its status, and what it and wine
    printed, for the message when it fails. Into a file, not a pipe: the
    server and wine's services that a step starts keep its streams."""
    with tempfile.TemporaryFile() as output:
        status = subprocess.run(command, env=environment, stdin=subprocess.DEVNULL, stdout=output,
                                stderr=subprocess.STDOUT, timeout=300).returncode
        output.seek(0)
        return status, output.read().decode(errors="backslashreplace")


# Written once the prefix is whole, its registry saved by the server that
# made it: until that server ends, the prefix has no system.reg.
MADE = ".made-by-the-tests"


def set_up_wine(prefix):
    """Makes the prefix if it is not made yet and starts a wine server that
    lasts a minute after its last host, so that each host starts quickly.
    Every test worker comes here: a lock keeps them in turn, and the next
    finds the prefix whole and the server running. True where it made the
    prefix."""
    prefix.parent.mkdir(parents=True, exist_ok=True)
    environment = wine_environment(WINEPREFIX=str(prefix))
    made = False
    with open(prefix.parent / "wine.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (prefix / MADE).exists():
            if not (prefix / "system.reg").exists():
                status, said = wine_step(["wineboot", "--init"], environment)
                assert status == 0, f"wineboot --init: status {status}\n{said}"
                # The server that made it (Debian's wineserver runs it with
                # -p0) goes on a moment after wineboot, its processes ending,
                # and saves the registry as it ends: a persistent server
                # asked for meanwhile would not start, the next worker would
                # find no system.reg and make the prefix again, and the
                # first cases would meet a server that is ending.
                wine_step(["wineserver", "--wait"], environment)
                made = True
            (prefix / MADE).write_text("")
        # 0: started; 2: one runs already
        status, said = wine_step(["wineserver", "--persistent=60"], environment)
        assert status in (0, 2), f"wineserver --persistent=60: status {status}\n{said}"
        # The first program a new server runs starts wine's own services,
        # which keep that program's standard streams open as long as they
        # run: a case would wait for the end of its output until then.
        status, said = wine_step(["wine", "cmd", "/c", "exit"], environment)
        assert status == 0, f"wine cmd /c exit: status {status}\n{said}"
    return made


@pytest.fixture(scope="session", autouse=True)
def wine():
    set_up_wine(wine_prefix())


# --- the hosts --------------------------------------------------------------

class WineWorkdir(conftest.Workdir):
    """A working directory whose hosts are the Windows ones, run by wine."""

    LIB = WINDOWS_BUILD / "lib"

    def command(self, host, init, args):
        if host == "native":
            return ["wine", str(WINDOWS_BUILD / "bin" / "vantor-run.exe"),
                    *([] if init else ["--no-init"]), "--script", "host.lua", *args]
        assert host == "lua5.1", host
        return ["wine", str(deps() / "lua" / "lua.exe"), "host.lua", *args]

    def environment(self, env):
        return wine_environment(**(env or {}))

    def launch(self, command, **options):
        for _ in range(3):
            run = subprocess.run(command, **options)
            said = (run.stdout or b"") + (run.stderr or b"")
            if run.returncode != 1 or WINE_NOT_STARTED not in said:
                break
        return run

    def text(self, output):
        """Python writes CRLF line ends on Windows; wine's own lines go."""
        return without_wine(output).replace(b"\r\n", b"\n") if output is not None else None


@pytest.fixture(params=["lua5.1", "native"])
def host(request):
    return request.param


@pytest.fixture(params=["lua5.1"])
def stock_host(request):
    return request.param


@pytest.fixture
def work(tmp_path):
    return WineWorkdir(tmp_path)


def test_every_case_left_out_is_one():
    names = {name for module in (test_module, test_reliability)
             for name in vars(module) if name.startswith("test_")}
    assert set(LEFT_OUT) - names == set()


# --- the names a Windows host links by --------------------------------------

def pe_names(path):
    """(exports, {DLL: imported names}) of a PE file, as objdump reads them."""
    text = subprocess.run([OBJDUMP, "-p", str(path)], capture_output=True, text=True,
                          check=True).stdout
    exports = set()
    table = text.split("[Ordinal/Name Pointer] Table", 1)
    if len(table) == 2:
        exports = set(re.findall(r"^\t\[\s*\d+\] (\S+)$", table[1].split("\n\n", 1)[0], re.M))
    imports = {}
    for block in re.split(r"\n\s*DLL Name: ", text)[1:]:
        name, _, rest = block.partition("\n")
        entries = rest.split("\n\n", 1)[0]
        imports[name.strip()] = set(re.findall(r"^\t[0-9a-f]+\s+\d+\s+(\S+)$", entries, re.M))
    return exports, imports


def test_names_a_windows_host_links_by():
    exports, imports = pe_names(WINDOWS_BUILD / "lib" / "Vantor.dll")
    assert {"luaopen_lib_Vantor", "?Init@@YAXPEAUlua_State@@@Z"} <= exports
    assert imports["Keshel.dll"] == {"?Singleton@Keshel@@YAPEAUlua_State@@PEAU2@@Z"}
    assert {name.lower() for name in imports} == {
        "lua51.dll", "python311.dll", "keshel.dll", "kernel32.dll", "msvcrt.dll"}


@pytest.mark.parametrize("file", ["lib/Vantor.dll", "bin/Keshel.dll", "bin/vantor-run.exe"])
def test_every_import_is_exported_by_its_dll(file):
    # wine only fails when a missing function is called; Windows refuses to
    # load the file.
    found = {"lua51.dll": deps() / "lua" / "lua51.dll",
             "python311.dll": deps() / "python" / "python311.dll",
             "keshel.dll": WINDOWS_BUILD / "bin" / "Keshel.dll"}
    _, imports = pe_names(WINDOWS_BUILD / file)
    for dll, names in imports.items():
        source = found.get(dll.lower(), WINE_DLLS / dll.lower())
        exports, _ = pe_names(source)
        assert names <= exports, f"{file}: {dll} does not export {sorted(names - exports)}"


def test_the_runner_loads_the_module_once_through_require(work):
    # Linked in, the module would be a second copy beside the one require
    # loads, with Load run by each.
    _, imports = pe_names(WINDOWS_BUILD / "bin" / "vantor-run.exe")
    assert "vantor.dll" not in {name.lower() for name in imports}
    run = work.add("counting").run("native", "Vantor.userMain() Vantor.userMain()")
    assert run.stdout == b"load\nmain 1\nmain 2\n"


def test_python_writes_crlf_and_the_host_keeps_its_own_line_ends(work):
    # Python's start-up sets the standard streams of the C runtime it shares
    # with lua.exe to binary mode: Lua's own lines end in LF from then on.
    work.write("AI/Core.py", "def Load(): pass\ndef Main(): print('main')\n")
    work.write("host.lua", 'io.write("before\\n") io.flush()\n'
               'require("lib.Vantor").userMain()\nio.write("after\\n")\n')
    run = work.launch(work.command("lua5.1", True, ()), cwd=work.path,
                      env=wine_environment(), capture_output=True, timeout=conftest.PATIENCE)
    assert without_wine(run.stdout) == b"before\r\nmain\r\nafter\n"


def test_the_standard_library_of_the_dll_the_module_loaded(work, tmp_path):
    # A ._pth file beside the host program would otherwise give the
    # interpreter its path: here, a folder whose encodings is a decoy.
    host = tmp_path / "host"
    decoy = host / "decoy"
    shutil.copytree(deps() / "lua", host, ignore=shutil.ignore_patterns("include", "lib"))
    shutil.copytree(deps() / "python" / "Lib" / "encodings", decoy / "encodings")
    (host / "lua._pth").write_text("decoy\n")
    work.write("AI/Core.py", "import encodings, sys\n"
               "def Load(): print(encodings.__file__, sys.prefix, sep='\\n')\ndef Main(): pass\n")
    work.write("host.lua", 'require("lib.Vantor").userMain()\n')
    run = work.launch(["wine", str(host / "lua.exe"), "host.lua"], cwd=work.path,
                      env=wine_environment(), capture_output=True, timeout=conftest.PATIENCE)
    python = "Z:" + str(deps() / "python").replace("/", "\\")
    assert without_wine(run.stdout).decode().splitlines() == [
        python + "\\Lib\\encodings\\__init__.py", python], run.stderr


def test_ctrl_c_ends_the_runner_with_its_summary(work):
    work.write("AI/Core.py", "import time\ndef Load(): pass\n"
               "def Main():\n    print('main', flush=True)\n    time.sleep(0.05)\n")
    command = ["wine", str(WINDOWS_BUILD / "bin" / "vantor-run.exe"), "--json", "run.json"]
    with subprocess.Popen(command, cwd=work.path, env=wine_environment(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE) as runner:
        out = conftest.Streams(runner)
        assert out.wait("stdout", b"\r\n") == b"main"
        runner.send_signal(signal.SIGINT)
        _, stderr = out.finish()
    assert runner.returncode == 130
    assert re.fullmatch(rb"vantor-run: \d+ calls?\b.*; 0 Python errors; interrupted\n",
                        without_wine(stderr))
    summary = json.loads((work.path / "run.json").read_text())
    assert summary["interrupted"] and summary["exit_status"] == 130


def test_every_left_out_case_is_in_the_windows_page():
    page = (ROOT / "docs" / "windows.md").read_text()
    assert [name for name in LEFT_OUT if f"`{name}`" not in page] == []


# --- wine itself --------------------------------------------------------------

def test_a_new_prefix_is_whole_before_any_case_runs_in_it(tmp_path):
    prefix = tmp_path / "wine"
    try:
        assert set_up_wine(prefix)
        # the registry saved and the server that will serve the cases running
        assert (prefix / "system.reg").exists() and (prefix / "user.reg").exists()
        status, said = wine_step(["wineserver", "--persistent=60"],
                                 wine_environment(WINEPREFIX=str(prefix)))
        assert status == 2, said
        # the next worker makes nothing again
        assert not set_up_wine(prefix)
    finally:
        wine_step(["wineserver", "--kill"], wine_environment(WINEPREFIX=str(prefix)))


def test_what_wine_itself_prints_is_in_the_streams_a_failing_case_shows(work):
    # Vantor.dll needs Keshel.dll, which is not on this PATH: wine says so
    # in a line of its own, on standard error beside the host's message.
    work.write("host.lua", 'print(pcall(require, "lib.Vantor"))\n')
    path = ";".join("Z:" + str(folder).replace("/", "\\") for folder in [deps() / "python", deps() / "lua"])
    run = work.launch(work.command("lua5.1", True, ()), cwd=work.path,
                      env=wine_environment(WINEPATH=path), capture_output=True,
                      timeout=conftest.PATIENCE)
    assert re.search(rb"^[0-9a-f]{4,}:err:module:import_dll Library Keshel\.dll ", run.stderr, re.M), \
        run.stderr
    assert b"Keshel" not in without_wine(run.stderr)
    assert b"error loading module 'lib.Vantor'" in run.stdout
