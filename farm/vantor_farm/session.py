"""One call of vantor-farm: the runs that its results file lacks made, on
this machine or a Dask cluster, and the answer said."""

import contextlib
import json
import os
import shutil
import sys
import tempfile
from pathlib import Path

from .answer import Tracker, answer, check_lower, table
from .errors import FarmError
from .progress import Progress
from .results import Results
from .versions import pack, parse_seeds, versions
from .worker import make_task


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
    if options.scheduler or options.scheduler_file:
        from . import cluster
        runs = cluster.made(options, todo, versions)
    else:
        from . import local
        runs = local.made(todo, versions, options.jobs)
    progress = Progress(len(todo), tracker=tracker)
    with contextlib.closing(runs):
        try:
            for line in runs:
                results.append(line)
                progress.count(line["status"] == "ok")
                if tracker is not None and tracker.feed(results.latest) is not None:
                    break
        finally:
            progress.close()


def farm(options):
    """Returns the exit status."""
    remote = options.scheduler or options.scheduler_file
    if remote:
        try:
            import distributed  # noqa: F401
        except ImportError:
            raise FarmError("needs Dask for this Python: Debian's python3-distributed "
                            "(apt-get install python3-distributed)")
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
        interrupted = False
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
        check_lower(lower, found, results.latest)
        shown = answer(found, seeds, results.latest, tracker, lower, results.others(found))
        print(table(shown, options.results), flush=True)
        if options.report:
            from . import page
            page.write(options.report, shown, sys.argv)
        if options.json:
            write_json(options.json, shown)
    finally:
        results.close()
    if interrupted:
        return 130
    if shown["failed"]:
        return 1
    return 3 if tracker is not None and tracker.verdict == "worse" else 0


def write_json(path, shown):
    try:
        Path(path).write_text(json.dumps(shown, allow_nan=False) + "\n")
    except OSError as error:
        raise FarmError(f"cannot write the answer to {path}: {error.strerror}")
