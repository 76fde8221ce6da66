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


class _IntoItsOwn:
    """The loader of a module of the package imported again: it empties the
    module object that the module had and runs the new code in it."""

    def __init__(self, loader, module):
        self.loader, self.module = loader, module

    def create_module(self, found):
        self.module.__dict__.clear()
        return self.module

    def exec_module(self, module):
        module.__loader__ = module.__spec__.loader = self.loader
        self.loader.exec_module(module)


class _Again:
    """Finds each module of the package as a first import would, for its
    own module object."""

    def __init__(self, modules):
        self.modules = modules

    def find_spec(self, name, path=None, target=None):
        module = self.modules.get(name)
        if module is None:
            return None
        for finder in sys.meta_path:
            find = getattr(finder, "find_spec", None)
            found = find(name, path, target) if finder is not self and find else None
            if found is not None:
                if found.loader is not None:
                    found.loader = _IntoItsOwn(found.loader, module)
                return found
        return None


def reload_package(folders, changed):
    """Imports the package again between two calls, as the new code imports
    it: each module that it imports again into its own module object, its
    namespace emptied first, so that what the new code no longer has is
    gone, and Core too, where the host's next lookup finds the new Main.
    Returns their names, Core last, or None when Core never loaded. On
    failure every module and every namespace is left as it was and the
    error is returned, its traceback starting in the package's own code."""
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
    before = {name: sys.modules.pop(name) for name in _package(folders)}
    before["Core"] = sys.modules.pop("Core", core)
    namespaces = {name: dict(module.__dict__) for name, module in before.items()}
    again = _Again(before)
    sys.meta_path.insert(0, again)
    try:
        importlib.import_module("Core")
    except BaseException as error:
        for name in _package(folders):
            del sys.modules[name]
        sys.modules.pop("Core", None)
        sys.modules.update(before)
        for name, module in before.items():
            module.__dict__.clear()
            module.__dict__.update(namespaces[name])
        return error.with_traceback(_from_the_package(error.__traceback__))
    finally:
        sys.meta_path.remove(again)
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
