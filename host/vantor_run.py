"""vantor-run's own side inside the interpreter, built into the runner as
the module vantor_run. The program finds CallTimeout here."""

import importlib
import importlib.util
import os
import sys


class CallTimeout(BaseException):
    """A call of Main or Load ran past vantor-run's --timeout.

    Like KeyboardInterrupt, it is no Exception: `except Exception` lets it
    through, so that the call really ends."""


# Modules whose frames on the stack mean a debugger has stopped the program.
DEBUGGERS = ("bdb", "pdb", "pydevd", "debugpy")


def in_debugger():
    """True while the code running belongs to a debugger: the program is
    stopped in it, or it is doing its own work between two steps."""
    frame = sys._getframe(1)
    while frame is not None:
        name = frame.f_globals.get("__name__") or ""
        if name.split(".")[0] in DEBUGGERS or name.startswith("_pydev"):
            return True
        frame = frame.f_back
    return False


def _package(folders):
    """The names of the modules loaded from files in the package's folders,
    in the order their imports began."""
    found = []
    for name, module in list(sys.modules.items()):
        path = getattr(module, "__file__", None)
        if path and os.path.realpath(path).startswith(folders):
            found.append(name)
    return found


def _from_the_package(trace):
    """The traceback without the frames of the reload and of importlib."""
    while trace is not None:
        name = trace.tb_frame.f_globals.get("__name__") or ""
        if name != __name__ and not name.startswith(("importlib", "_frozen_importlib")):
            break
        trace = trace.tb_next
    return trace


def reload_package(folders, changed):
    """Imports the package again between two calls: Core into its own
    module object, where the host's next lookup finds the new Main, and the
    package's other modules afresh, as the new code imports them. Returns
    their names, Core last, or None when Core never loaded. On failure
    every module is left as it was and the error is returned, its
    traceback starting in the package's own code."""
    core = sys.modules.get("Core")
    if core is None:
        return None
    folders = tuple(os.path.join(os.path.realpath(folder), "") for folder in folders)
    # a file changed twice within a second may keep its size and time stamp
    for path in changed:
        try:
            os.remove(importlib.util.cache_from_source(path))
        except (OSError, ValueError, NotImplementedError):
            pass
    importlib.invalidate_caches()
    before = {name: sys.modules.pop(name) for name in _package(folders) if name != "Core"}
    names = dict(core.__dict__)
    try:
        importlib.reload(core)
    except BaseException as error:
        for name in _package(folders):
            if name != "Core":
                del sys.modules[name]
        sys.modules.update(before)
        sys.modules["Core"] = core
        core.__dict__.clear()
        core.__dict__.update(names)
        return error.with_traceback(_from_the_package(error.__traceback__))
    return [name for name in _package(folders) if name != "Core"] + ["Core"]


def listen(port, wait):
    """Lets a debug adapter client in on 127.0.0.1:port, before Core is
    imported; with wait, holds the start-up until one is there."""
    # Its helper library for tracing every thread expects a Python of its
    # own process, not one embedded in a host.
    os.environ.setdefault("PYDEVD_LOAD_NATIVE_LIB", "0")
    # The interpreter's frozen standard library modules are no breakpoints'
    # business here; the warning about them would only puzzle.
    os.environ.setdefault("PYDEVD_DISABLE_FILE_VALIDATION", "1")
    try:
        import debugpy
        debugpy.listen(("127.0.0.1", port))
    except Exception as error:
        raise RuntimeError("--debugpy %d: %s" % (port, error)) from error
    if wait:
        print("vantor-run: waiting for a debugger on 127.0.0.1:%d" % port, file=sys.stderr,
              flush=True)
        debugpy.wait_for_client()
