"""vantor-farm --rerun: one run of a results file made again on this
machine, in the foreground, as the farm made it."""

import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

from .errors import FarmError
from .results import read
from .versions import files, folder_hash, lay

# What a line needs for its run to be made again.
NEEDED = ("run_folder", "version_folder", "cwd", "script", "args", "runner")


def _line(options):
    lines = read(options.results)
    found = [line for line in lines if line["version"] == options.version and line["seed"] == options.seed]
    if not found:
        names = ", ".join(sorted({line["version"] for line in lines})) or "none"
        raise FarmError(f"{options.results}: no run of {options.version} on seed {options.seed} "
                        f"(its versions: {names})")
    line = found[-1]
    missing = [key for key in NEEDED if key not in line]
    if missing:
        raise FarmError(f"{options.results}: the line of {options.version} on seed {options.seed} "
                        f"was written by an older vantor-farm and lacks {', '.join(missing)}")
    return line


def _copy(source, target, skip_top=(), follow_links=False):
    for relative in files(source, follow_links):
        if relative.split("/", 1)[0] in skip_top:
            continue
        path, copied = Path(source) / relative, Path(target) / relative
        copied.parent.mkdir(parents=True, exist_ok=True)
        copied.write_bytes(path.read_bytes())
        copied.chmod(0o755 if os.access(path, os.X_OK) else 0o644)


def rerun(options):
    """Returns the run's exit status."""
    line = _line(options)
    run_folder = Path(line["run_folder"])
    if not run_folder.is_dir():
        raise FarmError(f"the run folder {run_folder} is not there any more")
    # the version as it was given, from where the farm was started
    given = os.path.join(line["cwd"], line["version_folder"])
    safe = re.sub(r"[^\w.@-]", "_", options.version)
    place = Path(tempfile.mkdtemp(prefix=f"vantor-farm-rerun-{safe}-{options.seed}."))
    work = place / run_folder.name
    follow = line.get("follow_links", False)
    _copy(run_folder, work, {"AI"}, follow)
    lay(given, work / "AI", follow)
    if (run_folder.parent / "lib").is_dir():
        _copy(run_folder.parent / "lib", place / "lib", (), follow)
    now = folder_hash(work / "AI", follow)
    if now != line["hash"]:
        print(f"vantor-farm: {given}: its files have changed since the run (hash {line['hash']}, "
              f"now {now})", file=sys.stderr)
    command = [line["runner"], "-C", str(work), *options.runner_options, "--script", line["script"],
               str(options.seed), *line["args"]]
    print(f"vantor-farm: {options.version} seed {options.seed} again, in {work}:\n  "
          f"{shlex.join(command)}", file=sys.stderr, flush=True)
    # the run has the terminal: Ctrl-C is its own, and a breakpoint() stops
    # in pdb; a SIGTERM of the farm's goes on to it
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        process = subprocess.Popen(command, env={"PYTHONFAULTHANDLER": "1", **os.environ})
    except OSError as error:
        raise FarmError(f"cannot start {line['runner']}: {error.strerror}")
    signal.signal(signal.SIGTERM, lambda number, frame: process.send_signal(number))
    status = process.wait()
    return status if status >= 0 else 128 - status
