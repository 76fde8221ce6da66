"""One call of vantor-farm: the runs that its results file lacks made, on
this machine or a Dask cluster, and the answer said."""

import shutil
import sys
from pathlib import Path

from .answer import Tracker, answer, table
from .errors import FarmError
from .progress import Progress
from .results import Results
from .versions import pack, parse_seeds, versions
from .worker import make_task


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
    from . import cluster, page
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
                        todo.append(make_task(version, seed, Path(options.run_folder).resolve().name,
                                              options.script_args, runner_path(), options.run_timeout))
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
                with cluster.connected(options) as client:
                    cluster.make(client, todo, found, results, options, tracker,
                                 Progress(len(todo)))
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
