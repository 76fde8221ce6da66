"""The benchmark's Core: empty Load and Main, and the other Mains that the
driver binds to Main by name."""

depth = 0


def Load():
    pass


def Main():
    pass


empty = Main


# Load's twin that nothing calls: the reference count that Load must keep.
def Unused():
    pass


def raising():
    raise ValueError("raised on every call")


def reentering():
    """Calls userMain once more through the host's Lua; that call returns at once."""
    global depth
    if depth:
        return
    import keshel
    depth = 1
    try:
        keshel.call("reenter")
    finally:
        depth = 0
