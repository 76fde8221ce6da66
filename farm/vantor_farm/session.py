"""One call of vantor-farm: the runs that its results file lacks made, on
this machine or a Dask cluster, and the answer said."""

import contextlib
import json
import os
import re
import resource
import shutil
import signal
import sys
import tempfile
from pathlib import Path

from .answer import Tracker, answer, check_lower, table
from .errors import FarmError, RunsLost
from .progress import Progress
from .results import Results
from .versions import pack, parse_seeds, versions
from .worker import make_task

# Runs at once on this machine, at most: each is a thread of the farm.
MAX_JOBS = 1024


def runner_path():
    """vantor-run beside this program, else the one on PATH."""
    beside = Path(sys.argv[0]).resolve().parent / "vantor-run"
    return str(beside) if beside.exists() else shutil.which("vantor-run") or str(beside)


def run_plan(options):
    """What every run of this farm shares (see worker.make_task)."""
    run_folder = Path(options.run_folder).resolve()
    return {"folder": run_folder.name, "run_folder": str(run_folder),
            "args": options.script_args, "script": options.script,
            "runner": os.path.abspath(options.runner) if options.runner else runner_path(),
            "timeout": options.run_timeout, "allow_python_errors": options.allow_python_errors,
            "follow_links": options.follow_links,
            "farm": str(Path(sys.argv[0]).resolve()), "cwd": os.getcwd(),
            "results": os.path.abspath(options.results)}


def make(options, todo, versions, results, tracker):
    """Makes the runs of todo, on the scheduler's workers or else on this
    machine, appending each line to results as it comes; stops early once
    the tracker decides."""
    progress = Progress(len(todo), tracker=tracker)
    if options.scheduler or options.scheduler_file:
        from . import cluster
        runs = cluster.made(options, todo, versions, progress.lost)
    else:
        from . import local
        runs = local.made(todo, versions, options.jobs)
    stop = Interrupts()
    with contextlib.closing(runs), stop:
        try:
            for line in runs:
                with stop.held():
                    results.append(line)
                progress.count(line["status"] == "ok")
                if tracker is not None and tracker.feed(results.latest) is not None:
                    break
        finally:
            progress.close()


class Interrupts:
    """Ctrl-C and SIGTERM as KeyboardInterrupt, as Python raises it, but
    held while a line goes into the results: the file and the answer then
    count the same runs."""

    def __init__(self):
        self.holding = self.pending = False

    def _raise(self, number, frame):
        if self.holding:
            self.pending = True
        else:
            raise KeyboardInterrupt

    def __enter__(self):
        self.before = {number: signal.signal(number, self._raise)
                       for number in (signal.SIGINT, signal.SIGTERM)}
        return self

    def __exit__(self, *exception):
        for number, handler in self.before.items():
            signal.signal(number, handler)

    @contextlib.contextmanager
    def held(self):
        self.holding = True
        try:
            yield
        finally:
            self.holding = False
            if self.pending:
                raise KeyboardInterrupt


def dask_scheduler_address():
    """Dask's scheduler-address setting, as a Dask client takes it: the
    variable DASK_SCHEDULER_ADDRESS, or Dask's configuration files, read
    through Dask only when one names it (importing Dask takes a tenth of a
    second that a farm on this machine need not wait)."""
    if os.environ.get("DASK_SCHEDULER_ADDRESS"):
        return os.environ["DASK_SCHEDULER_ADDRESS"]
    folders = [os.environ.get("DASK_CONFIG", os.path.expanduser("~/.config/dask")),
               os.path.join(sys.prefix, "etc", "dask"), "/etc/dask"]
    for folder in folders:
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            try:
                with open(os.path.join(folder, name), "rb") as stream:
                    named = re.search(rb"scheduler[-_]address", stream.read())
            except OSError:
                continue
            if named:
                import dask.config
                return dask.config.get("scheduler-address", None)
    return None


def check_jobs(jobs):
    """--jobs within what this machine lets the farm start."""
    if jobs > MAX_JOBS:
        raise FarmError(f"--jobs {jobs}: more than {MAX_JOBS:,} runs at once")
    limit = resource.getrlimit(resource.RLIMIT_NPROC)[0]
    if limit != resource.RLIM_INFINITY and jobs > limit:
        raise FarmError(f"--jobs {jobs}: more than the {limit} processes that this user may have "
                        "(ulimit -u)")


def farm(options):
    """Returns the exit status."""
    remote = options.scheduler or options.scheduler_file
    if not remote:
        address = dask_scheduler_address()
        if address and options.jobs_given:
            print(f"vantor-farm: --jobs runs on this machine: Dask's scheduler-address {address} "
                  "left aside", file=sys.stderr)
        elif address:
            options.scheduler = remote = address
    if remote:
        try:
            import distributed  # noqa: F401
        except ImportError:
            raise FarmError("needs Dask for this Python: Debian's python3-distributed "
                            "(apt-get install python3-distributed)")
        from . import cluster
        cluster.check(options)
    else:
        check_jobs(options.jobs)
    if options.runner and not remote and not (os.path.isfile(options.runner)
                                              and os.access(options.runner, os.X_OK)):
        raise FarmError(f"--runner {options.runner}: no such program")
    seeds = parse_seeds(options.seeds)
    with tempfile.TemporaryDirectory(prefix="vantor-farm-") as scratch:
        return compare(options, seeds, versions(options.run_folder, options.ai_folders, scratch,
                                                options.script, options.follow_links))


def compare(options, seeds, found):
    """Makes the runs of the versions found that the results file lacks;
    returns the exit status."""
    if options.until_clear and len(found) != 2:
        raise FarmError(f"--until-clear is a test of two versions, the first and another; "
                        f"{len(found)} were given")
    results = Results(options.results)
    try:
        if results.dropped:
            print(f"vantor-farm: {options.results}: dropped its last line, cut short; "
                  "its run is made again", file=sys.stderr)
        tracker = None
        lower = set(options.lower_is_better)
        check_lower(lower, found, results.latest)
        if options.until_clear:
            tracker = Tracker(seeds, found[0], found[1], options.until_clear, options.margin,
                              options.alpha, options.beta, options.min_pairs,
                              options.until_clear in lower)
            tracker.feed(results.latest)
        todo, plan = [], run_plan(options)
        if tracker is None or tracker.verdict is None:
            for seed in seeds:
                for version in found:
                    line = results.latest.get((version.name, version.hash, seed))
                    if line is None or (options.retry_failed and line["status"] != "ok"):
                        todo.append(make_task(version, seed, plan))
        planned = len(found) * len(seeds)
        print(f"vantor-farm: {len(found)} version{'s' if len(found) != 1 else ''} × "
              f"{len(seeds)} seed{'s' if len(seeds) != 1 else ''}: {len(todo)} of {planned} "
              f"runs to make", file=sys.stderr, flush=True)
        interrupted, not_made = False, []
        if todo:
            for version in found:
                pack(options.run_folder, version, options.follow_links)
            print("vantor-farm: archived " + ", ".join(
                f"{v.name} ({v.hash}, {len(v.archive) / 1024:.0f} KiB)" for v in found),
                file=sys.stderr, flush=True)
            try:
                make(options, todo, found, results, tracker)
            except KeyboardInterrupt:
                interrupted = True
                print("vantor-farm: interrupted; the runs in flight were ended", file=sys.stderr)
            except RunsLost as error:
                not_made = error.not_made
                print(f"vantor-farm: {error}; {len(not_made)} run{'s' if len(not_made) != 1 else ''} "
                      "not made (started again, the farm makes them)", file=sys.stderr)
        check_lower(lower, found, results.latest)
        shown = answer(found, seeds, results.latest, tracker, lower, results.others(found))
        print(table(shown, options.results), flush=True)
        for name in dict.fromkeys(task["version"] for task in not_made):
            print(f"not made: {name} seeds " + ",".join(
                str(task["seed"]) for task in not_made if task["version"] == name), flush=True)
        if options.report:
            from . import page
            page.write(options.report, shown, sys.argv)
        if options.json:
            write_json(options.json, shown)
    finally:
        results.close()
    if interrupted:
        return 130
    if shown["failed"] or not_made:
        return 1
    return 3 if tracker is not None and tracker.verdict == "worse" else 0


def write_json(path, shown):
    try:
        Path(path).write_text(json.dumps(shown, allow_nan=False) + "\n")
    except OSError as error:
        raise FarmError(f"cannot write the answer to {path}: {error.strerror}")
