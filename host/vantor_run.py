"""vantor-run's own side inside the interpreter, built into the runner as
the module vantor_run. The program finds CallTimeout here."""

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
