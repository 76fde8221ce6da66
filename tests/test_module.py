"""The module in real hosts: start-up, dispatch, the Lua binding and the
mends around them. Each case is a fresh host process."""

import os
import re
import shutil
import signal
import subprocess

import pytest

from conftest import (AFTER_EACH, BUILD, FIXTURES, IMPORT_FAILED, INIT_FAILED, Workdir,
                      build_python, build_python_version, errors, owner_environment, tracebacks)


# --- start-up and dispatch -------------------------------------------------

def test_load_once_then_main_on_every_call(work, host):
    run = work.add("counting").run(host, """
        say("before")
        Vantor.userMain()
        say("between")
        Vantor.userMain()
        Vantor.userMain()
    """)
    loaded = b"load\n" if host != "native" else b""
    expected = b"before\n" + loaded + b"main 1\nbetween\nmain 2\nmain 3\n"
    if host == "native":  # Init ran before the script
        expected = b"load\n" + expected
    assert run.stdout == expected
    assert run.stderr == b""
    assert run.returncode == 0


def test_arguments_are_ignored_and_nothing_is_returned(work, host):
    run = work.add("counting").run(host, """
        say("results", select("#", Vantor.userMain(42, {1, 2}, "x")))
        say("results", select("#", Vantor.userMain()))
    """)
    assert run.stdout.endswith(b"main 1\nresults 0\nmain 2\nresults 0\n")
    assert run.stderr == b""


def test_binding_gets_the_callers_state_once_before_the_interpreter(work, stock_host):
    # started from a coroutine, whose address Lua's tostring shows
    run = work.add("binding").run(stock_host, """
        function answer(a, b) return a * 2 + b end
        local co = coroutine.create(function() Vantor.userMain() end)
        assert(coroutine.resume(co))
        say(tostring(co))
        Vantor.userMain()
    """)
    lines = run.stdout.decode().splitlines()
    assert len(lines) == 4
    state = int(lines[2].split()[-1], 16)
    assert lines[0] == "calls 1 running False state " + hex(state)
    assert lines[1] == lines[3] == "lua says 41"
    assert run.stderr == b""


def test_init_binds_before_the_first_usermain(work):
    run = work.add("binding").run("native", """
        function answer(a, b) return a * 2 + b end
        say("script starts")
        Vantor.userMain()
        Vantor.userMain()
    """)
    assert run.stdout.splitlines()[0].startswith(b"calls 1 running False state 0x")
    assert run.stdout.splitlines()[1:] == [b"script starts", b"lua says 41", b"lua says 41"]
    assert run.stderr == b""


def test_a_second_init_does_nothing(work, host):
    # Init is called again from native code: through ctypes, in the library
    # the host loaded, with the state that the first start-up bound.
    work.write("AI/Core.py", """
import ctypes
import os
import keshel

def Load():
    print("load", flush=True)

def Main():
    path = next(line.split()[-1] for line in open("/proc/self/maps") if line.endswith("/Vantor.so\\n"))
    init = ctypes.CDLL(path, mode=os.RTLD_NOLOAD)["_Z4InitP9lua_State"]
    init.argtypes = [ctypes.c_void_p]
    init(keshel.binding()["state"])
    print("main, binding calls", keshel.binding()["calls"], flush=True)
""")
    run = work.run(host, "Vantor.userMain() Vantor.userMain()")
    assert run.stdout == b"load\nmain, binding calls 1\nmain, binding calls 1\n"
    assert run.stderr == b""


def test_opening_the_module_twice_keeps_one_table_and_starts_nothing(work, host):
    run = work.add("counting").run(host, """
        local open = assert(package.loadlib("lib/Vantor.so", "luaopen_lib_Vantor"))
        local again = open()
        package.loaded["lib.Vantor"] = nil
        local third = require "lib.Vantor"
        say("same table", tostring(again == Vantor and third == Vantor and _G.Vantor == Vantor))
        say("entries", tostring(next(Vantor, next(Vantor))), type(Vantor.userMain))
        say("started", tostring(io.open("AI/__pycache__") ~= nil))
        Vantor.userMain()
    """, init=False)
    assert run.stdout == b"same table true\nentries nil function\nstarted false\nload\nmain 1\n"
    assert run.stderr == b""


def test_a_global_that_is_not_a_table_is_a_lua_error(work, stock_host):
    work.add("counting")
    run = subprocess.run([stock_host, "-e", 'Vantor = 1 print(pcall(require, "lib.Vantor"))'],
                         cwd=work.path, capture_output=True)
    assert run.stdout.startswith(b"false\t")
    assert b"Vantor" in run.stdout
    assert run.returncode == 0


def test_main_rebinding_main(work, host):
    run = work.add("rebinding").run(host, "for i = 1, 3 do Vantor.userMain() end")
    assert run.stdout == b"first\nsecond\nsecond\n"
    assert run.stderr == b""


# Each kind of callable takes its own path through the interpreter's call.
CALLABLES = {
    "bound method": "class Bot:\n    def tick(self):\n        say('tick')\nMain = Bot().tick\n",
    "object with __call__": "class Bot:\n    def __call__(self):\n        say('call')\nMain = Bot()\n",
    "class": "class Main:\n    def __init__(self):\n        say('new')\n",
    "partial": "import functools\nMain = functools.partial(say, 'partial')\n",
    "builtin": "import sys\nMain = sys.stdout.flush\n",
    "lambda": "Main = lambda: say('lambda')\n",
    "generator function": "def Main():\n    say('never')\n    yield\n",
}


@pytest.mark.parametrize("kind", CALLABLES)
def test_main_may_be_any_callable(work, host, kind):
    work.write("AI/Core.py", "def say(*words):\n    print(*words, flush=True)\n"
               "def Load(): pass\n" + CALLABLES[kind])
    run = work.run(host, AFTER_EACH)
    said = {"bound method": "tick", "object with __call__": "call", "class": "new",
            "partial": "partial", "lambda": "lambda"}.get(kind)
    assert run.stdout.decode() == "".join(
        (f"{said}\n" if said else "") + f"after {i}\n" for i in (1, 2, 3))
    assert run.stderr == b""


def test_a_main_that_the_module_finds_through_getattr(work, host):
    # a module-level __getattr__ answers lookups from 3.7 on
    work.write("AI/Core.py", "def Load(): pass\n"
               "def __getattr__(name):\n    print('looked up', name, flush=True)\n"
               "    return lambda: print('found', flush=True)\n")
    run = work.run(host, AFTER_EACH)
    if build_python_version() >= (3, 7):
        assert run.stdout == b"".join(b"looked up Main\nfound\nafter %d\n" % i for i in (1, 2, 3))
        assert errors(run.stderr) == []
    else:
        assert run.stdout == b"after 1\nafter 2\nafter 3\n"
        assert errors(run.stderr) == ["AttributeError: module 'Core' has no attribute 'Main'"] * 3


# --- the search path --------------------------------------------------------

def test_core_only_in_the_lib_folder_beside_the_working_directory(work, host):
    run = work.add("lib-only").run(host, "Vantor.userMain()")
    assert not (work.path / "AI").exists()
    assert run.stdout == b"from lib\ntail True\nmain\n"
    assert run.stderr == b""


def test_the_ai_folder_comes_before_the_lib_folder(work, host):
    run = work.add("both").run(host, "Vantor.userMain()")
    assert run.stdout == b"Core from AI\n"


def test_a_changed_working_directory_does_not_move_the_search_path(work, host):
    work.add("chdir")
    shutil.copytree(FIXTURES / "chdir-other" / "AI", work.root / "other" / "AI")
    run = work.run(host, "Vantor.userMain()")
    assert run.stdout == (b"path kept True\nearly first AI folder\n"
                          b"late No module named 'late'\n")
    assert run.stderr == b""


# --- failures and how they are reported -----------------------------------

def package(work, core):
    """Puts core into the working directory: a fixture's name, or the
    source of AI/Core.py."""
    return work.write("AI/Core.py", core) if "\n" in core else work.add(core)


@pytest.mark.parametrize("core, printed, error, where", [
    ("", "", "ModuleNotFoundError: No module named 'Core'", ""),
    # Core's own print is still in Python's buffer when the message goes out
    ("import-fails", "importing Core\n", "ImportError: Core cannot load its data",
     'Core.py", line 2, in <module>'),
    ("syntax-error", "", "SyntaxError: ", 'Core.py", line 5'),
    ("core-raises", "", "KeyError: 'level'", 'Core.py", line 2, in <module>'),
    ("package-init-fails", "", "RuntimeError: Core.config has no settings file",
     'config.py", line 1, in <module>'),
], ids=["no-core", "import-fails", "syntax-error", "core-raises", "package-init-fails"])
def test_a_core_that_cannot_be_imported(work, host, core, printed, error, where):
    if core:
        package(work, core)
    # the message on standard output, the traceback on standard error,
    # once; the host goes on
    run = work.run(host, AFTER_EACH)
    assert run.stdout == printed.encode() + IMPORT_FAILED + b"after 1\nafter 2\nafter 3\n"
    reported = errors(run.stderr)
    assert len(reported) == 1 and reported[0].startswith(error)
    assert where in run.stderr.decode()
    assert run.returncode == 0
    # and the message comes before the error
    merged = work.run(host, AFTER_EACH, merge=True).stdout.decode()
    assert merged.startswith(printed + IMPORT_FAILED.decode()) and error in merged


def test_load_raising_is_reported_before_the_first_main(work, host):
    run = work.add("load-raises").run(host, """
        say("script")
        Vantor.userMain()
        Vantor.userMain()
    """, merge=True)
    out = run.stdout.decode()
    start = "load\nscript\n" if host == "native" else "script\nload\n"
    assert out.startswith(start + "Traceback")
    assert tracebacks(out) == ["RuntimeError: raised in Load"]
    assert out.endswith("RuntimeError: raised in Load\nmain\nmain\n")


def test_main_raising_on_every_call_is_reported_one_call_late(work, host):
    run = work.add("main-raises").run(host, """
        for i = 1, 3 do Vantor.userMain() say("tick", i) end
    """, merge=True)
    out = run.stdout.decode()
    # each error comes out at the start of the next call; the last at exit
    pieces = re.split(r"Traceback \(most recent call last\):\n(?:[ \t].*\n)*", out)
    assert pieces == ["main 1\ntick 1\n", "ValueError: bad tick 1\nmain 2\ntick 2\n",
                      "ValueError: bad tick 2\nmain 3\ntick 3\n", "ValueError: bad tick 3\n"]


NOT_CALLABLE = "TypeError: '{}' object is not callable"


# Load's error comes at the first call, each Main's at the next, the last at exit.
@pytest.mark.parametrize("core, printed, reported", [
    ("def Main():\n    print('main', flush=True)\n", "main\nafter 1\nmain\nafter 2\nmain\nafter 3\n",
     ["AttributeError: module 'Core' has no attribute 'Load'"]),
    ("def Load():\n    print('load', flush=True)\n", "load\nafter 1\nafter 2\nafter 3\n",
     ["AttributeError: module 'Core' has no attribute 'Main'"] * 3),
    ("Load = None\nMain = 5\n", "after 1\nafter 2\nafter 3\n",
     [NOT_CALLABLE.format("NoneType")] + [NOT_CALLABLE.format("int")] * 3),
    ("not-callable-none", "after 1\nafter 2\nafter 3\n",
     [NOT_CALLABLE.format("NoneType")] + [NOT_CALLABLE.format("NoneType")] * 3),
    ("not-callable-number", "after 1\nafter 2\nafter 3\n",
     [NOT_CALLABLE.format("int")] + [NOT_CALLABLE.format("float")] * 3),
    ("not-callable-object", "after 1\nafter 2\nafter 3\n",
     [NOT_CALLABLE.format("Settings")] + [NOT_CALLABLE.format("Settings")] * 3),
], ids=["no-Load", "no-Main", "not-callable", "not-callable-none", "not-callable-number",
        "not-callable-object"])
def test_missing_or_uncallable_entry_points(work, host, core, printed, reported):
    package(work, core)
    run = work.run(host, AFTER_EACH)
    assert errors(run.stderr) == reported
    assert run.stdout == printed.encode()
    assert run.returncode == 0


@pytest.mark.parametrize("attribute", ["__cause__", "__context__"])
@pytest.mark.parametrize("hook", [False, True], ids=["default-hook", "own-hook"])
def test_a_long_chain_of_exceptions_prints_cut(work, host, attribute, hook):
    # 10^5 links, which the interpreter's printing would recurse through
    # in C: the first 100 are printed, the hook is given just those, and
    # the chain is whole again afterwards
    run = work.add("long-chain").run(host, "Vantor.userMain() Vantor.userMain() say('host runs')",
                                     env={"CHAIN_BY": attribute, "CHAIN_HOOK": "1" if hook else ""})
    assert run.returncode == 0, run.stderr[-2000:]
    seen = ["the hook sees 100 links"] if hook else []
    assert run.stdout.decode().splitlines() == seen + ["whole again: True", "host runs"]
    printed = [line for line in errors(run.stderr) if line.startswith("ValueError")]
    assert printed == ["ValueError: link %d" % link for link in range(99900, 100000)]
    assert run.stderr.endswith(b"ValueError: link 99999\n(99900 more chained exceptions left out)\n")


def test_an_interpreter_that_cannot_start(work, host, tmp_path):
    home = tmp_path / "no-python-here"
    home.mkdir()
    work.add("counting")
    run = work.run(host, """
        Vantor.userMain()
        Vantor.userMain()
        say("host runs")
    """, env={"PYTHONHOME": str(home)})
    if build_python_version() < (3, 8):
        # Py_Initialize cannot fail there: it aborts the process itself
        assert run.stdout == b""
        assert b"Fatal Python error" in run.stderr
        assert run.returncode == -signal.SIGABRT
    else:
        assert run.stdout == INIT_FAILED + b"host runs\n"
        # and CPython's reason, whole, as a line of its own
        reason = (b"Failed to import encodings module" if build_python_version() >= (3, 13) else
                  b"init_fs_encoding: failed to get the Python codec of the filesystem encoding")
        assert reason in run.stderr.splitlines(), run.stderr
        assert run.returncode == 0


# --- re-entry ------------------------------------------------------------------

def test_reentry_from_inside_the_binding_call(work, host):
    hook = 'KeshelOnBind = function() require("lib.Vantor").userMain() io.write("bind hook\\n") io.flush() end'
    work.add("counting")
    if host == "native":
        run = work.run(host, "say('script') Vantor.userMain()", env={"LUA_INIT": hook})
        assert run.stdout == b"bind hook\nload\nscript\nmain 1\n"
    else:
        run = work.run(host, hook + "\nVantor.userMain() Vantor.userMain()")
        assert run.stdout == b"bind hook\nload\nmain 1\nmain 2\n"
    assert run.stderr == b""


def test_reentry_from_inside_load(work, host):
    # LUA_INIT defines the callback before the native host's Init runs Load
    run = work.add("reenter-load").run(host, """
        Vantor.userMain()
        Vantor.userMain()
    """, env={"LUA_INIT": 'function reenter() require("lib.Vantor").userMain() end'})
    assert run.stdout == b"load begins\nmain 1\nload ends\nmain 2\nmain 3\n"
    assert run.stderr == b""


def test_reentry_from_inside_main_releases_what_each_call_fetched(work, host):
    run = work.add("reenter-main").run(host, """
        function reenter() Vantor.userMain() end
        Vantor.userMain()
        say("lua after first")
        Vantor.userMain()
    """, merge=True)
    out = run.stdout.decode()
    assert "SystemError" not in out
    assert tracebacks(out) == ["ValueError: raised in nested Main"] * 2
    # the nested Main's error is printed when control comes back to Python
    assert re.sub(r"Traceback.*?\n(?=ValueError)", "", out, flags=re.S) == (
        "main 1\nnested main 2\nValueError: raised in nested Main\nback in main 1\n"
        "lua after first\n"
        "main 3\nnested main 4\nValueError: raised in nested Main\nback in main 3\n")


def test_reference_counts_survive_reentry(work, host):
    # Re-entered from Load and from Main on every call: a call that released
    # the slot's object instead of its own would shift these counts.
    work.write("AI/Core.py", """
import sys
import keshel

depth = 0
loading = False

def Load():
    global loading
    loading = True
    keshel.call("reenter")
    loading = False

def Main():
    global depth
    if depth == 0:
        depth += 1
        keshel.call("reenter")
        depth -= 1
        if not loading:
            print("Load", sys.getrefcount(Load) - before, "Main", sys.getrefcount(Main), flush=True)

before = sys.getrefcount(Load)
""")
    run = work.run(host, "for i = 1, 5 do Vantor.userMain() end",
                   env={"LUA_INIT": 'function reenter() require("lib.Vantor").userMain() end'})
    lines = run.stdout.decode().splitlines()
    assert len(lines) == 5 and len(set(lines)) == 1
    assert lines[0].startswith("Load 0 Main ")
    assert run.stderr == b""


def test_lua_errors_come_back_as_python_exceptions(work, host):
    work.write("AI/Core.py", """
import keshel

def Load():
    try:
        keshel.call("fails", "in Load")
    except keshel.LuaError as error:
        print("Load caught", type(error).__mro__[1].__name__, error, flush=True)

def Main():
    try:
        keshel.call("no_such_function")
    except keshel.LuaError as error:
        print("Main caught", error, flush=True)
    print("results", keshel.call("several"), flush=True)
""")
    run = work.run(host, """
        Vantor.userMain()
        say("host runs")
    """, env={"LUA_INIT": 'function fails(where) error("failed " .. where, 0) end '
                         'function several() return nil, true, 1.5, "text" end'})
    assert run.stdout.decode().splitlines() == [
        "Load caught RuntimeError failed in Load",
        "Main caught attempt to call a nil value",
        "results (None, True, 1.5, 'text')",
        "host runs"]
    assert run.stderr == b""


# --- the interpreter: extensions, its home and its defaults -----------------

def test_extension_modules_import_from_load(work, host):
    run = work.add("extensions").run(host, "Vantor.userMain()")
    lines = run.stdout.decode().splitlines()
    assert lines[:4] == ["ctypes 6", "sqlite3 42", "decimal 0.3", "asyncio done"]
    exe, _ = build_python()
    has_numpy = subprocess.run([exe, "-c", "import numpy"], capture_output=True).returncode == 0
    assert lines[4] == ("numpy 10" if has_numpy else "numpy absent")
    assert run.stderr == b""


def fake_python(root):
    """A python3 whose prefix looks like a Python installation but is not."""
    (root / "bin").mkdir(parents=True)
    exe = root / "bin" / "python3"
    exe.write_text("#!/bin/sh\nexit 1\n")
    exe.chmod(0o755)
    for version in ("3.6", "3.7", "3.8", "3.9", "3.10", "3.11", "3.12", "3.13"):
        stdlib = root / "lib" / ("python" + version)
        stdlib.mkdir(parents=True)
        (stdlib / "os.py").write_text("raise ImportError('foreign standard library')\n")
    return root / "bin"


PROBE = """
import os, sys
def Load():
    print(sys.base_prefix, os.__file__.startswith(sys.base_prefix), flush=True)
def Main():
    pass
"""


def test_a_foreign_python3_first_on_path(work, host, tmp_path):
    # the home, and sys.executable: what the program starts is the same Python
    path = str(fake_python(tmp_path / "foreign")) + os.pathsep + os.environ["PATH"]
    work.write("AI/Core.py", PROBE)
    run = work.run(host, "Vantor.userMain()", env={"PATH": path})
    exe, home = build_python()
    assert run.stdout == f"{home} True\n".encode()
    assert run.stderr == b""

    started = Workdir(tmp_path / "started", host).add("executable")
    run = started.run(host, "Vantor.userMain()", env={"PATH": path})
    lines = run.stdout.decode().splitlines()
    assert lines[0].startswith("executable /") and os.path.samefile(lines[0].split(" ", 1)[1], exe)
    assert lines[1:] == ["subprocess 0 True"] + (
        ["spawn pool [0, 1, 4, 9, 16]", "forkserver pool [0, 1, 4, 9, 16]"]
        if build_python_version() >= (3, 7) else [])
    assert run.stderr == b""


def test_pythonhome_set_by_the_user_still_counts(work, stock_host, tmp_path):
    _, home = build_python()
    work.write("AI/Core.py", PROBE)
    run = work.run(stock_host, "Vantor.userMain()", env={"PYTHONHOME": home})
    assert run.stdout == f"{home} True\n".encode()


def test_pythonpath_set_by_the_user_still_counts(work, stock_host, tmp_path):
    (tmp_path / "extra").mkdir()
    (tmp_path / "extra" / "helper.py").write_text("WORD = 'from PYTHONPATH'\n")
    work.write("AI/Core.py", "import helper\ndef Load():\n    print(helper.WORD, flush=True)\ndef Main(): pass\n")
    run = work.run(stock_host, "Vantor.userMain()", env={"PYTHONPATH": str(tmp_path / "extra")})
    assert run.stdout == b"from PYTHONPATH\n"


DEFAULTS_PROBE = """
import locale, signal, sys
print(sys.flags, getattr(sys, "argv", "no sys.argv"), sys.getfilesystemencoding(), sys.stdout.encoding,
      sys.stdout.errors, sys.stdout.line_buffering, locale.setlocale(locale.LC_CTYPE),
      sys._xoptions, sys.warnoptions, sys.path[:-2] if sys.path[-1].endswith('lib') else sys.path)
sys.stdout.flush()
"""


@pytest.mark.parametrize("env", [{}, {"LC_ALL": "C"}, {"LC_ALL": "C", "PYTHONUTF8": "1"},
                                 {"PYTHONIOENCODING": "latin-1"}, {"PYTHONUNBUFFERED": "1"}],
                         ids=["default", "C-locale", "C-locale-utf8", "ioencoding", "unbuffered"])
def test_start_up_keeps_the_defaults_of_py_initialize(work, env):
    # The reference embedder calls plain Py_Initialize; with only the
    # system's own directories on PATH its home is found right as well.
    exe, home = build_python()
    work.write("probe.py", DEFAULTS_PROBE)
    work.write("AI/Core.py", "def Load():\n    exec(open('probe.py').read())\ndef Main(): pass\n")
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("PYTHONUNBUFFERED", "PYTHONDONTWRITEBYTECODE")}
    environment.update(env, PATH=os.path.dirname(exe) + ":/usr/bin:/bin")
    reference = subprocess.run([str(BUILD / "bin" / "reference-embedder"), "probe.py"],
                               cwd=work.path, env=environment, capture_output=True)
    assert reference.returncode == 0, reference.stderr
    module = subprocess.run([str(BUILD / "bin" / "vantor-run"), "--ticks", "1"], cwd=work.path,
                            env=environment, capture_output=True)
    assert module.stdout == reference.stdout
    assert module.stdout.startswith(b"sys.flags(")


# --- output at exit -----------------------------------------------------------

def test_buffered_output_and_the_last_error_survive_exit(work, host):
    run = work.add("exit-flush").run(host, "for i = 1, 3 do Vantor.userMain() end")
    expected = b"load\n" + b"".join(b"main %d line %d\n" % (call, line)
                                    for call in (1, 2, 3) for line in range(100))
    assert run.stdout == expected
    assert errors(run.stderr) == ["LookupError: left by the last Main"]
    assert run.returncode == 0


@pytest.mark.parametrize("core, out, err", [
    # a pending SystemExit at exit is dropped quietly
    ("def Main():\n    print('main')\n    raise SystemExit(3)\n", b"main\n", []),
    # a Python thread still calling into the host library while the host
    # exits, its Lua state closed, and the exit handler's flush lets it run
    ("import threading, keshel\n"
     "def spin():\n    while True:\n"
     "        try:\n            keshel.call('tostring', 1)\n"
     "        except keshel.LuaError:\n            pass\n"
     "def Main():\n    threading.Thread(target=spin, daemon=True).start()\n"
     "    for i in range(20000):\n        print('main', i)\n",
     b"".join(b"main %d\n" % i for i in range(20000)), []),
    # an excepthook that fails while the last error is printed
    ("import sys\n"
     "def hook(*args):\n    raise OSError('hook broke')\n"
     "def Main():\n    sys.excepthook = hook\n    print('main')\n    raise KeyError('last')\n",
     b"main\n", None),
], ids=["SystemExit", "thread", "broken-excepthook"])
def test_exit_never_hangs_or_crashes(work, host, core, out, err):
    work.write("AI/Core.py", "def Load(): pass\n" + core)
    run = work.run(host, "Vantor.userMain()")
    assert run.stdout == out
    if err is not None:
        assert errors(run.stderr) == err
    assert run.returncode == 0


def test_exit_from_another_thread_leaves_the_interpreter_alone(work, host):
    # libc's exit called from a Python thread that does not hold the
    # interpreter: the exit handler must not touch Python.
    work.write("AI/Core.py", """
import ctypes, threading, time
def Load(): pass
def Main():
    print("main", flush=True)
    threading.Thread(target=lambda: ctypes.CDLL(None).exit(7)).start()
    time.sleep(600)
""")
    run = work.run(host, "Vantor.userMain()")
    assert run.stdout == b"main\n"
    assert run.returncode == 7


# --- a process that already runs Python ----------------------------------------

OWNER_MODES = ["release", "keep"]


def owned(work, host, mode, script, **kwargs):
    """Runs script in a host whose Python tests/owner.cpp started."""
    return work.run(host, script, env=owner_environment(mode, host), **kwargs)


def without_tracebacks(text):
    return re.sub(r"Traceback \(most recent call last\):\n(?:[ \t].*\n)*", "", text.decode())


@pytest.mark.parametrize("mode", OWNER_MODES)
def test_an_owner_s_python_interleaved_with_usermain(work, stock_host, mode):
    # the owner's namespace, its error state and its settings stay its own
    work.add("owned")
    run = owned(work, stock_host, mode, """
        say("owner", owner.run("import signal, sys; plugins = []; "
                               .. "result = sys.executable, signal.getsignal(signal.SIGINT)"))
        for i = 1, 3 do
          owner.seterror("left by the owner " .. i)
          Vantor.userMain()
          say("owner", owner.takeerror(), owner.run("plugins.append(1); result = len(plugins)"))
        end
        say("owner", owner.run("result = sys.executable, signal.getsignal(signal.SIGINT)"))
    """, merge=True)
    out = without_tracebacks(run.stdout)
    settings = out.splitlines()[0][len("owner "):]
    assert out == (f"owner {settings}\n"
                   f"load True {settings}\n"
                   "main 1\nowner RuntimeError: left by the owner 1 1\n"
                   "main 2\nowner RuntimeError: left by the owner 2 2\n"
                   "ValueError: raised by Main 2\n"
                   "main 3\nowner RuntimeError: left by the owner 3 3\n"
                   f"owner {settings}\n"
                   "ValueError: raised by Main 3\n")
    assert run.returncode == 0


@pytest.mark.parametrize("mode", OWNER_MODES)
def test_an_owner_s_threads_run_before_between_and_after_calls(work, stock_host, mode):
    # Each wait ends as soon as the owner's thread has counted on, or after
    # a minute with "stopped".
    work.write("AI/Core.py", """
import sys, time
def wait():
    start, deadline = sys.owner_ticks[0], time.time() + 60
    while sys.owner_ticks[0] == start and time.time() < deadline:
        time.sleep(0.001)
    return "counting" if sys.owner_ticks[0] != start else "stopped"
def Load():
    print("load", wait(), flush=True)
def Main():
    print("main", wait(), flush=True)
""")
    run = owned(work, stock_host, mode, """
        owner.run([[
import sys, threading, time
ticks = sys.owner_ticks = [0]
def count():
    while True:
        ticks[0] += 1
        time.sleep(0.001)
threading.Thread(target=count, daemon=True).start()
result = None]])
        local function wait(what)
          local start, deadline = owner.run("result = ticks[0]"), os.time() + 60
          while owner.run("result = ticks[0]") == start and os.time() < deadline do end
          say(what, owner.run("result = ticks[0]") ~= start and "counting" or "stopped")
        end
        wait("before")
        for i = 1, 2 do
          Vantor.userMain()
          wait("between")
        end
    """)
    assert run.stdout == (b"before counting\nload counting\nmain counting\nbetween counting\n"
                          b"main counting\nbetween counting\n")
    assert run.stderr == b""
    assert run.returncode == 0


@pytest.mark.parametrize("mode", OWNER_MODES)
def test_calls_from_another_thread_of_the_host(work, stock_host, mode):
    # Call 2 comes from a thread with no Python thread state of its own;
    # its error is printed by call 3, back on the host thread.
    work.write("AI/Core.py", """
import threading
host, calls = threading.get_ident(), 0
def Load(): pass
def Main():
    global calls
    calls += 1
    print("main", calls, "host" if threading.get_ident() == host else "other", flush=True)
    if calls == 2:
        raise ValueError("raised on the other thread")
""")
    run = owned(work, stock_host, mode, """
        Vantor.userMain()
        owner.onthread(Vantor.userMain)
        Vantor.userMain()
        say("owner", owner.run("result = 'runs'"))
    """, merge=True)
    assert without_tracebacks(run.stdout) == (
        "main 1 host\nmain 2 other\nValueError: raised on the other thread\nmain 3 host\n"
        "owner runs\n")
    assert run.returncode == 0


@pytest.mark.parametrize("mode", OWNER_MODES)
def test_an_owner_that_shuts_python_down_first(work, stock_host, mode):
    # Main 2's error is still pending when the owner finalizes: nothing
    # touches the interpreter after that, neither userMain nor the exit.
    work.add("owned")
    run = owned(work, stock_host, mode, """
        Vantor.userMain()
        Vantor.userMain()
        say("finalized", owner.finalize())
        Vantor.userMain()
        say("host runs")
    """)
    assert run.stdout.splitlines()[1:] == [b"main 1", b"main 2", b"finalized 0", b"host runs"]
    assert run.stderr == b""
    assert run.returncode == 0


# --- the library itself ----------------------------------------------------------

def test_exports_and_imports():
    def symbols(*flags):
        listing = subprocess.run(["nm", "-D", *flags, str(BUILD / "lib" / "Vantor.so")],
                                 capture_output=True, text=True, check=True).stdout
        return {line.split()[-1] for line in listing.splitlines()}
    linker = {"_init", "_fini", "_edata", "_end", "__bss_start"}
    assert symbols("--defined-only") - linker == {"luaopen_lib_Vantor", "_Z4InitP9lua_State",
                                                  "_Z15HoldInterpreterv"}
    assert "_ZN6Keshel9SingletonEP9lua_State" in symbols("--undefined-only")
    needed = subprocess.run(["readelf", "-d", str(BUILD / "lib" / "Vantor.so")],
                            capture_output=True, text=True, check=True).stdout
    assert "liblua" not in needed and "libluajit" not in needed


def test_luajit_never_loads_a_second_lua(work):
    work.write("AI/Core.py", """
def Load():
    maps = open("/proc/self/maps").read()
    print("liblua5.1" in maps, "luajit" in maps, flush=True)
def Main(): pass
""")
    run = work.run("luajit", "Vantor.userMain()")
    assert run.stdout == b"False True\n"


def test_the_lib_folder_works_wherever_it_is_copied(work, stock_host):
    # Workdir copies build/lib: the module must take the host library
    # beside itself, not the one in the build tree.
    work.write("AI/Core.py", """
import os
def Load():
    mapped = {line.split()[-1] for line in open("/proc/self/maps") if "/lib" in line}
    ours = sorted(os.path.relpath(p) for p in mapped
                  if os.path.basename(p) in ("Vantor.so", "libKeshel.so"))
    print(ours, flush=True)
def Main(): pass
""")
    run = work.run(stock_host, "Vantor.userMain()", env={"LD_LIBRARY_PATH": ""})
    assert run.stdout == b"['lib/Vantor.so', 'lib/libKeshel.so']\n"
