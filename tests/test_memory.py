"""Memory checks: the whole suite again against a build with
AddressSanitizer and UndefinedBehaviorSanitizer, and valgrind's memcheck
over a few cases of the normal build."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import BUILD, ROOT, build_python, cache_value, owner_environment

SANITIZED = BUILD.with_name(BUILD.name + "-asan")
PYTHON_SUPPRESSIONS = Path("/usr/lib/valgrind/python3.supp")  # Debian's python3 ships it
SUPPRESSIONS = Path(__file__).resolve().parent / "memcheck.supp"


def build_sanitized():
    """Configures the checking build beside the normal one, with its Python,
    once; then brings it up to date with the sources."""
    if not (SANITIZED / "CMakeCache.txt").exists():
        exe, _ = build_python()
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(SANITIZED), "-DVANTOR_SANITIZE=ON",
                        "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DPython3_EXECUTABLE=" + exe],
                       check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(SANITIZED), "-j", str(os.cpu_count() or 2)],
                   check=True, capture_output=True)


def sanitizer_runtime():
    """The runtime libraries, as the compiler of the checking build finds
    them: a host that was not built with them must load them first."""
    compiler = cache_value("CMAKE_CXX_COMPILER", SANITIZED)
    paths = [subprocess.run([compiler, "-print-file-name=" + name], capture_output=True,
                            text=True, check=True).stdout.strip()
             for name in ("libasan.so", "libubsan.so")]
    assert all(os.path.isabs(path) for path in paths), paths
    return paths


def test_the_suite_under_sanitizers(tmp_path):
    build_sanitized()
    imports = subprocess.run(["nm", "-D", "--undefined-only", str(SANITIZED / "lib" / "Vantor.so")],
                             capture_output=True, text=True, check=True).stdout
    assert "__asan_report_" in imports and "__ubsan_handle_" in imports
    # ASan writes its reports to files, so that none can hide in a host's
    # standard error. UBSan has no working log file beside ASan; the build
    # lets it not recover, so its first report stops the host instead and
    # fails that case.
    # The interpreter is never finalized: what it holds at exit is no leak.
    # The hosts are those of the Lua 5.1 build, which is the checking one.
    env = dict(os.environ, VANTOR_BUILD=str(SANITIZED), LD_PRELOAD=" ".join(sanitizer_runtime()),
               VANTOR_HOSTS="lua5.1 luajit native",
               ASAN_OPTIONS="detect_leaks=0:log_path=" + str(tmp_path / "asan"),
               UBSAN_OPTIONS="print_stacktrace=1")
    run = subprocess.run([sys.executable, "-m", "pytest", str(ROOT / "tests"), "-q", "-rfE", "-n", "auto",
                          "-p", "no:cacheprovider", "--basetemp", str(tmp_path / "cases"),
                          # the matrix and the packaging cases make builds of their own, unsanitized;
                          # the wine cases run the Windows build; the applications' cases run
                          # Debian's programs, with threads of their own that the preloaded
                          # runtime can stall in setlocale (the same locking is checked here by
                          # test_hosts.py's cases)
                          "--ignore", __file__, "--ignore", str(ROOT / "tests" / "test_pythons.py"),
                          "--ignore", str(ROOT / "tests" / "test_packaging.py"),
                          "--ignore", str(ROOT / "tests" / "test_windows.py"),
                          "--ignore", str(ROOT / "tests" / "test_applications.py")],
                         # some six minutes on two loaded cores: only a hang takes this long
                         cwd=ROOT, env=env, capture_output=True, text=True, timeout=2700)
    reports = "".join(path.read_text() for path in sorted(tmp_path.glob("asan.*")))
    assert reports == ""
    # the failed cases first: the first line is what the run's summary shows
    failed = [line.split()[1] for line in run.stdout.splitlines()
              if line.startswith(("FAILED ", "ERROR ")) and len(line.split()) > 1]
    assert run.returncode == 0, (f"failed under the sanitizers: {', '.join(failed)}\n"
                                 + run.stdout[-20000:] + run.stderr[-5000:])
    assert " passed" in run.stdout.splitlines()[-1]


def memcheck(log):
    return ["valgrind", "--tool=memcheck", "--error-exitcode=99", "--log-file=" + str(log),
            "--leak-check=full", "--show-leak-kinds=definite", "--errors-for-leak-kinds=definite",
            "--suppressions=" + str(PYTHON_SUPPRESSIONS), "--suppressions=" + str(SUPPRESSIONS),
            "--num-callers=30"]


REENTER = 'function reenter() require("lib.Vantor").userMain() end'
ECHO = "function echo(...) return ... end"
BIND_HOOK = 'KeshelOnBind = function() require("lib.Vantor").userMain() end'


# A normal run in both kinds of host, each failure path of a call, each way
# back into the module, and a Main whose last reference is the call's own.
@pytest.mark.parametrize("host, fixture, env, expected", [
    ("lua5.1", "values", {"LUA_INIT": ECHO}, b"main 3 text 3 3.5\n"),
    ("native", "values", {"LUA_INIT": ECHO}, b"main 3 text 3 3.5\n"),
    ("lua5.1", "import-fails", {}, "导入Python模块失败...\n".encode()),
    ("lua5.1", "main-raises", {}, b"main 3\n"),
    ("lua5.1", "main-deleted", {}, b"main\n"),
    ("lua5.1", "counting", {"LUA_INIT": BIND_HOOK}, b"main 3\n"),
    ("native", "reenter-load", {"LUA_INIT": REENTER}, b"main 4\n"),
    ("lua5.1", "reenter-main", {"LUA_INIT": REENTER}, b"back in main 5\n"),
    ("lua5.1", "reenter-deep", {"LUA_INIT": REENTER}, b"deepest"),
    ("lua5.1", "system-exit", {"LUA_INIT": REENTER}, b"main 3\n"),
    ("lua5.1", "bridge", {}, b"bridge 3 3 True\n"),
    ("native", "bridge", {}, b"bridge 3 3 True\n"),
], ids=["normal", "normal-native", "import-fails", "main-raises", "main-deleted",
        "reenter-bind", "reenter-load", "reenter-main", "reenter-deep", "system-exit",
        "bridge", "bridge-native"])
def test_memcheck(work, tmp_path, host, fixture, env, expected):
    assert PYTHON_SUPPRESSIONS.exists(), "Python's suppressions come with Debian's python3"
    log = tmp_path / "memcheck.log"
    # Python's own allocator would hide its objects from memcheck.
    run = work.add(fixture).run(host, "for i = 1, 3 do Vantor.userMain() end", timeout=600,
                                env=dict(env, PYTHONMALLOC="malloc"), wrap=memcheck(log))
    report = log.read_text()
    assert "ERROR SUMMARY: 0 errors" in report and "definitely lost: 0 bytes" in report, report
    assert run.returncode == 0, report
    assert expected in run.stdout


# A host whose Python a Lua library started: the lock taken on every call,
# the module's pending error kept apart, and nothing touched once the owner
# has shut the interpreter down.
@pytest.mark.parametrize("mode", ["release", "keep"])
@pytest.mark.parametrize("finalize", [False, True], ids=["running", "finalized"])
def test_memcheck_in_an_owner_s_process(work, tmp_path, mode, finalize):
    log = tmp_path / "memcheck.log"
    script = "for i = 1, 3 do Vantor.userMain() end" + (
        " owner.finalize() Vantor.userMain()" if finalize else "")
    run = work.add("owned").run("lua5.1", script, timeout=600, wrap=memcheck(log),
                                env=dict(owner_environment(mode), PYTHONMALLOC="malloc"))
    report = log.read_text()
    assert "ERROR SUMMARY: 0 errors" in report and "definitely lost: 0 bytes" in report, report
    assert run.returncode == 0, report
    assert b"main 3\n" in run.stdout
