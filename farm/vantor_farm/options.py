"""vantor-farm's options: each with its help, and the checks of how they go
together."""

import argparse
import math
import os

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
                   help="an AI package folder, or FOLDER@REV for the folder at a git revision: "
                        "a version to compare (default: RUN_FOLDER/AI)")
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
    p.add_argument("--runner", metavar="PATH",
                   help="the runner to make each run with (default: the vantor-run beside vantor-farm)")
    p.add_argument("--script", default="host.lua", metavar="NAME",
                   help="the host script in RUN_FOLDER (default host.lua)")
    p.add_argument("--follow-links", action="store_true",
                   help="ship what links out of a version's or the run folder point at (else refused)")
    p.add_argument("--allow-python-errors", action="store_true",
                   help="count runs whose program reported Python errors as ok (still counted)")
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
    p.add_argument("--lower-is-better", action="append", default=[], metavar="FIELD",
                   help="FIELD is better lower (a time, losses): for the verdicts, the wins "
                        "and the exit status; may be given for several fields")
    p.add_argument("--report", metavar="FILE", help="also write the answer as a page (HTML)")
    p.add_argument("--json", metavar="FILE", help="also write the answer as JSON")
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
    options.jobs_given = options.jobs is not None
    if options.jobs is None:
        options.jobs = cores()
    return options


RERUN_USAGE = "vantor-farm --rerun RESULTS VERSION SEED [-- RUNNER-OPTION...]"
RERUN_DESCRIPTION = """Makes one run of a results file again, in the foreground on this
terminal, in a fresh copy of its run folder with its version as the AI
(a FOLDER@REV version from git as it was), in a folder that it names; the
RUNNER-OPTIONs (--trace FILE, --report FILE, --watch...) go to vantor-run.
Its exit status is the run's."""


def parse_rerun(argv):
    """The options of --rerun, what follows "--" the runner's."""
    runner_options = []
    if "--" in argv:
        at = argv.index("--")
        argv, runner_options = argv[:at], argv[at + 1:]
    p = argparse.ArgumentParser(prog="vantor-farm --rerun", usage=RERUN_USAGE,
                                description=RERUN_DESCRIPTION)
    p.add_argument("results", metavar="RESULTS", help="the results file that holds the run")
    p.add_argument("version", metavar="VERSION", help="the version's name, as the results name it")
    p.add_argument("seed", metavar="SEED", type=int, help="the run's seed")
    options = p.parse_args(argv)
    options.runner_options = runner_options
    return options
