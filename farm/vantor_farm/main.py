"""vantor-farm: runs a host script over many seeds and AI versions, each run
its own vantor-run, on this machine or on a Dask cluster, and says which
version does better."""

import signal
import sys

from .errors import FarmError
from .options import parse, parse_rerun
from .rerun import rerun
from .session import farm


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["--rerun"]:
        options, start = parse_rerun(argv[1:]), rerun
    else:
        options, start = parse(argv), farm
    # a polite stop (SIGTERM) ends the runs in flight as Ctrl-C does
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        return start(options)
    except FarmError as error:
        print(f"vantor-farm: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
