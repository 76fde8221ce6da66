"""vantor-farm: runs a host script over many seeds and AI versions, each run
its own vantor-run, on this machine or on a Dask cluster, and says which
version does better."""

import argparse
import math
import os
import shutil
import signal
import sys
from pathlib import Path

from .answer import Tracker, answer, table
from .results import Results
from .versions import FarmError, pack, parse_seeds, versions

USAGE = """vantor-farm RUN_FOLDER [AI_FOLDER...] --seeds N|LIST --results FILE [option...] [-- SCRIPT-ARG...]"""
DESCRIPTION = """Runs RUN_FOLDER's host.lua under vantor-run --script once for every
seed and AI version (each AI_FOLDER; by default RUN_FOLDER/AI), the seed
and then the SCRIPT-ARGs as the script's arguments, and writes a line of
JSON per run to the results file as it goes. Started again on the same
file, it makes only the runs that are missing. The script's result (a
table of named numbers that it returns) is summed up per version, and
each version is compared with the first on the same seeds."""


def cores():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def positive(kind):
    def parse(text):
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text}")
        if not (value > 0 and math.isfinite(value)):
            raise argparse.ArgumentTypeError(f"not above 0: {text}")
        return value
    return parse


def probability(text):
    value = positive(float)(text)
    if value >= 1:
        raise argparse.ArgumentTypeError(f"not below 1: {text}")
    return value


def parser():
    p = argparse.ArgumentParser(prog="vantor-farm", usage=USAGE, description=DESCRIPTION)
    p.add_argument("run_folder", metavar="RUN_FOLDER", help="the folder of host.lua and what it needs")
    p.add_argument("ai_folders", metavar="AI_FOLDER", nargs="*",
                   help="an AI package folder: a version to compare (default: RUN_FOLDER/AI)")
    p.add_argument("--seeds", required=True, metavar="N|LIST",
                   help="the seeds 1 to N, or a list such as 1,5,10-20")
    p.add_argument("--results", required=True, metavar="FILE", help="the results file (JSON lines)")
    p.add_argument("--jobs", type=positive(int), default=None, metavar="N",
                   help="runs at once on this machine (default: its cores, %d)" % cores())
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="a Dask scheduler's address, tcp://HOST:PORT or tls://HOST:PORT")
    p.add_argument("--scheduler-file", metavar="FILE", help="the file that a Dask scheduler wrote")
    p.add_argument("--tls-ca-file", metavar="FILE", help="TLS: the certificate authority")
    p.add_argument("--tls-cert", metavar="FILE", help="TLS: the client's certificate")
    p.add_argument("--tls-key", metavar="FILE", help="TLS: the client's private key")
    p.add_argument("--connect-timeout", type=positive(float), default=30, metavar="S",
                   help="how long to try to reach the scheduler (default 30 s)")
    p.add_argument("--run-timeout", type=positive(float), metavar="S",
                   help="end a run after S seconds (SIGINT, then SIGKILL 5 s later) as failed")
    p.add_argument("--retry-failed", action="store_true",
                   help="make the failed runs in the results file again")
    p.add_argument("--until-clear", metavar="FIELD",
                   help="for two versions: stop once FIELD's paired differences say better, "
                        "worse or the same within --margin")
    p.add_argument("--margin", type=positive(float), metavar="M",
                   help="with --until-clear: the difference that matters")
    p.add_argument("--alpha", type=probability, default=0.05, help="with --until-clear (default 0.05)")
    p.add_argument("--beta", type=probability, default=0.05, help="with --until-clear (default 0.05)")
    p.add_argument("--min-pairs", type=positive(int), default=10, metavar="N",
                   help="with --until-clear: pairs before any decision (default 10)")
    p.add_argument("--report", metavar="FILE", help="also write the answer as a page (HTML)")
    return p


def parse(argv):
    """The options; what follows a "--" goes to the host script."""
    script_args = []
    if "--" in argv:
        at = argv.index("--")
        argv, script_args = argv[:at], argv[at + 1:]
    p = parser()
    options = p.parse_args(argv)
    options.script_args = script_args
    remote = options.scheduler or options.scheduler_file
    if options.scheduler and options.scheduler_file:
        p.error("--scheduler and --scheduler-file do not go together")
    if remote and options.jobs is not None:
        p.error("--jobs is for the local cluster; a scheduler's workers set their own")
    if not remote and (options.tls_ca_file or options.tls_cert or options.tls_key):
        p.error("the TLS options are for --scheduler")
    if options.until_clear and options.margin is None:
        p.error("--until-clear needs --margin")
    if options.margin is not None and not options.until_clear:
        p.error("--margin goes with --until-clear")
    if options.jobs is None:
        options.jobs = cores()
    return options


def runner_path():
    """vantor-run beside this program, else the one on PATH."""
    beside = Path(sys.argv[0]).resolve().parent / "vantor-run"
    return str(beside) if beside.exists() else shutil.which("vantor-run") or str(beside)


def farm(options):
    """Returns the exit status."""
    try:
        import distributed  # noqa: F401
    except ImportError:
        raise FarmError("needs Dask for this Python: Debian's python3-distributed "
                        "(apt-get install python3-distributed)")
    from . import farm as dask_farm, page
    seeds = parse_seeds(options.seeds)
    found = versions(options.run_folder, options.ai_folders)
    if options.until_clear and len(found) != 2:
        raise FarmError("--until-clear compares two versions: give two AI folders")
    results = Results(options.results)
    try:
        if results.dropped:
            print(f"vantor-farm: {options.results}: dropped its last line, cut short; "
                  "its run is made again", file=sys.stderr)
        results.check(found)
        tracker = None
        if options.until_clear:
            tracker = Tracker(seeds, found[0].name, found[1].name, options.until_clear,
                              options.margin, options.alpha, options.beta, options.min_pairs)
            tracker.feed(results.latest)
        todo = []
        if tracker is None or tracker.verdict is None:
            for seed in seeds:
                for version in found:
                    line = results.latest.get((version.name, seed))
                    if line is None or (options.retry_failed and line["status"] != "ok"):
                        todo.append({"version": version.name, "hash": version.hash, "seed": seed,
                                     "folder": Path(options.run_folder).resolve().name,
                                     "args": options.script_args, "runner": runner_path(),
                                     "timeout": options.run_timeout})
        planned = len(found) * len(seeds)
        print(f"vantor-farm: {len(found)} version{'s' if len(found) != 1 else ''} × "
              f"{len(seeds)} seed{'s' if len(seeds) != 1 else ''}: {len(todo)} of {planned} "
              f"runs to make", file=sys.stderr, flush=True)
        interrupted = False
        if todo:
            for version in found:
                pack(options.run_folder, version)
            print("vantor-farm: archived " + ", ".join(
                f"{v.name} ({v.hash}, {len(v.archive) / 1024:.0f} KiB)" for v in found),
                file=sys.stderr, flush=True)
            try:
                with dask_farm.connected(options) as client:
                    dask_farm.make(client, todo, found, results, options, tracker,
                                   dask_farm.Progress(len(todo)))
            except KeyboardInterrupt:
                interrupted = True
                print("vantor-farm: interrupted; the runs in flight were ended", file=sys.stderr)
        shown = answer(found, seeds, results.latest, tracker)
        print(table(shown, options.results), flush=True)
        if options.report:
            page.write(options.report, shown, sys.argv)
    finally:
        results.close()
    if interrupted:
        return 130
    return 1 if shown["failed"] else 0


def main(argv=None):
    options = parse(sys.argv[1:] if argv is None else argv)
    # a polite stop (SIGTERM) ends the runs in flight as Ctrl-C does
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        return farm(options)
    except FarmError as error:
        print(f"vantor-farm: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
