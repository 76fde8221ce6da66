"""An example AI package: Load runs once, Main on every tick of the host."""

import time

ticks = 0
started = None


def Load():
    global started
    started = time.monotonic()
    print("Load: the AI package is ready", flush=True)


def Main():
    global ticks
    ticks += 1
    print("Main: tick %d at %.1f ms" % (ticks, (time.monotonic() - started) * 1000), flush=True)
