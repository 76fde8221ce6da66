"""One run, where a Dask worker makes it: the version's archive unpacked
once per worker, a fresh copy of it for the run, vantor-run in a process
group of its own, and the line that the results file gets.

The farm sends this module with its tasks (by value), so a worker needs
only Dask and vantor-run: nothing here may import the rest of the farm."""

import ctypes
import io
import json
import os
import select
import shlex
import shutil
import signal
import subprocess
import tarfile
import tempfile
import time

# How long a run has after SIGINT before its process group gets SIGKILL.
GRACE_SECONDS = 5
# How often a run looks at its process, its time limit and its task.
POLL_SECONDS = 0.1
# The part of a failed run's standard error that its line keeps.
TAIL_BYTES = 4000
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
# In each run's environment, and so in its descendants': which run they are
# part of, for the ones that leave the run's process group.
RUN_MARK = "VANTOR_FARM_RUN"


class UnsafeArchive(Exception):
    """An archive member that would land outside its folder, or that is
    neither a plain file nor a folder."""


def _member_path(root, name):
    parts = name.split("/")
    if name.startswith("/") or any(part in ("", ".", "..") for part in parts) or "\\" in name:
        raise UnsafeArchive(f"archive member {name!r} is not a plain relative path")
    path = os.path.join(root, *parts)
    if os.path.commonpath([root, os.path.realpath(os.path.dirname(path))]) != root:
        raise UnsafeArchive(f"archive member {name!r} leads outside the folder")
    return path


def unpack(archive, target):
    """Unpacks archive (bytes of a .tar.gz) into the new folder target:
    plain files and folders only, every one inside target, none through a
    link, modes reduced to rw-r--r-- or rwxr-xr-x."""
    os.makedirs(target)
    root = os.path.realpath(target)
    with tarfile.open(fileobj=io.BytesIO(archive), mode="r:gz") as tar:
        for member in tar:
            path = _member_path(root, member.name)
            if member.isdir():
                os.makedirs(path, exist_ok=True)
            elif member.isreg():
                os.makedirs(os.path.dirname(path), exist_ok=True)
                mode = 0o755 if member.mode & 0o100 else 0o644
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, mode)
                with os.fdopen(fd, "wb") as out:
                    shutil.copyfileobj(tar.extractfile(member), out)
            else:
                raise UnsafeArchive(f"archive member {member.name!r} is not a file or a folder")


def unpacked(archive, key, base):
    """The folder that holds the version's archive unpacked, made once:
    the worker's other runs of it, in other threads too, find it there."""
    folder = os.path.join(base, "versions", key)
    if os.path.isdir(folder):
        return folder
    os.makedirs(os.path.dirname(folder), exist_ok=True)
    scratch = tempfile.mkdtemp(prefix=key + ".", dir=os.path.dirname(folder))
    try:
        unpack(archive, os.path.join(scratch, "files"))
        try:
            os.rename(os.path.join(scratch, "files"), folder)
        except OSError:
            if not os.path.isdir(folder):  # not another thread's copy
                raise
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return folder


def _end_with_parent():
    """In the run's process, before vantor-run starts: it ends when the
    worker does, however the worker ends."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass


def _start(command, out, err, env):
    """vantor-run in a process group of its own that ends with the worker.
    util-linux's setpriv sets that up in the new process, which spares the
    worker the copy of itself that a Python function run there costs
    (tens of milliseconds for a process of Dask's size)."""
    setpriv = shutil.which("setpriv")
    if setpriv:
        command, before = [setpriv, "--pdeathsig", "KILL", "--", *command], None
    else:
        before = _end_with_parent
    return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env,
                            start_new_session=True, preexec_fn=before)


def adopt_orphans():
    """Makes this process the child subreaper of the runs it starts: a
    descendant that leaves its run's process group (a daemon that called
    setsid) comes to it as its parents end, rather than to init, and
    end_orphans ends it with its run. Linux only; elsewhere nothing."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def _children():
    found = set()
    try:
        threads = os.listdir("/proc/self/task")
    except OSError:
        return found
    for thread in threads:
        try:
            with open(f"/proc/self/task/{thread}/children") as listed:
                found.update(int(pid) for pid in listed.read().split())
        except OSError:
            pass
    return found


def _mark_of(pid):
    """The run that the process is part of, by its environment's mark."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as environ:
            variables = environ.read().split(b"\0")
    except OSError:
        return None
    prefix = RUN_MARK.encode() + b"="
    return next((v[len(prefix):].decode() for v in variables if v.startswith(prefix)), None)


def end_orphans(mark=None):
    """Ends, and waits for, the children that this process adopted from the
    run of that mark once the run has ended; with no mark, every child it
    has (once no run is in flight). Each one's own children come here as it
    ends, so until none is left."""
    while True:
        strays = [pid for pid in _children() if mark is None or _mark_of(pid) == mark]
        if not strays:
            return
        for pid in strays:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for pid in strays:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass


def _ended(process, seconds):
    """Waits up to seconds for the process to end; True once it has. A
    process descriptor wakes the wait as the process ends."""
    try:
        fd = os.pidfd_open(process.pid)
    except (AttributeError, OSError):
        try:
            process.wait(seconds)
            return True
        except subprocess.TimeoutExpired:
            return False
    try:
        waiting = select.poll()
        waiting.register(fd, select.POLLIN)
        if not waiting.poll(seconds * 1000):
            return False
    finally:
        os.close(fd)
    process.wait()
    return True


def _signal_group(process, number):
    try:
        os.killpg(process.pid, number)
    except (ProcessLookupError, PermissionError):
        pass


def _task_dropped():
    """Whether the scheduler no longer wants the task that runs here: it
    was cancelled, or its client went away."""
    try:
        from distributed import get_worker
        worker = get_worker()
        task = worker.state.tasks.get(worker.get_current_task())
    except Exception:  # not in a worker, or a Dask that keeps its tasks elsewhere
        return False
    return task is None or task.state in ("cancelled", "released", "forgotten")


def _tail(path):
    try:
        with open(path, "rb") as stream:
            stream.seek(0, os.SEEK_END)
            stream.seek(max(0, stream.tell() - TAIL_BYTES))
            return stream.read().decode(errors="replace")
    except OSError:
        return ""


def _dask_worker():
    """The Dask worker that runs this, or None."""
    try:
        from distributed import get_worker
        return get_worker()
    except Exception:  # not in a worker
        return None


def find_runner(runner):
    """vantor-run at the client's path, or else on this worker's PATH."""
    if os.path.isfile(runner) and os.access(runner, os.X_OK):
        return runner
    return shutil.which("vantor-run")


def make_task(version, seed, plan):
    """A run to make: the version (its name, hash, folder as given and git
    revision) on the seed, and the plan that every run of the farm shares:
    the run folder (its name, and its path on the farm's machine), the
    runner's path, the host script and its args, the timeout in seconds
    (None: never), whether Python errors are allowed, and the farm's path,
    its working directory and its results file, for the rerun."""
    return {"version": version.name, "hash": version.hash, "seed": seed,
            "version_folder": version.given, "revision": version.commit or None, **plan}


def rerun(task):
    """The shell command that makes task's run again on the farm's machine."""
    return shlex.join([task["farm"], "--rerun", task["results"], task["version"], str(task["seed"])])


def begun(task, worker=None, worker_name=None):
    """The line of task's run before it is made: failed, for no reason yet."""
    return {"version": task["version"], "hash": task["hash"], "seed": task["seed"],
            "status": "failed", "reason": None, "result": None, "summary": None,
            "exit_status": None, "signal": None, "seconds": None, "worker": worker,
            "worker_name": worker_name, "version_folder": task["version_folder"],
            "revision": task["revision"], "run_folder": task["run_folder"], "cwd": task["cwd"],
            "script": task["script"], "args": task["args"], "runner": task["runner"],
            "follow_links": task["follow_links"],
            "rerun": rerun(task)}


def play(archive, key, task):
    """On a Dask worker: makes the run that task describes from the
    version's archive; returns its line."""
    dask = _dask_worker()
    base = (os.path.join(dask.local_directory, "vantor-farm") if dask is not None
            else os.path.join(tempfile.gettempdir(), "vantor-farm"))
    line = begun(task, *((dask.address, str(dask.name)) if dask is not None else ()))
    adopt_orphans()
    return make(line, task, unpacked(archive, key, base), base, _task_dropped)


def make(line, task, files, base, dropped):
    """Makes task's run from files, the version's archive unpacked, in a
    fresh copy of them under base; dropped() says when it is no longer
    wanted. Fills in line and returns it."""
    runner = find_runner(task["runner"])
    if runner is None:
        line["reason"] = f"no vantor-run on this worker (not at {task['runner']}, nor on PATH)"
        return line
    os.makedirs(os.path.join(base, "runs"), exist_ok=True)
    # a version's name may hold "/" (game/AI, mygame/AI): not in a folder's name
    name = task["version"].replace("/", "_")
    place = tempfile.mkdtemp(prefix=f"{name}-{task['seed']}.", dir=os.path.join(base, "runs"))
    try:
        work = os.path.join(place, task["folder"])
        shutil.copytree(os.path.join(files, "run"), work, symlinks=True)
        if os.path.isdir(os.path.join(files, "lib")):
            shutil.copytree(os.path.join(files, "lib"), os.path.join(place, "lib"), symlinks=True)
        summary, output, errors = (os.path.join(place, name)
                                   for name in ("summary.json", "stdout", "stderr"))
        return _run(line, [runner, "-C", work, "--json", summary, "--script", task["script"],
                           str(task["seed"]), *task["args"]], summary, output, errors,
                    task["timeout"], dropped, task["allow_python_errors"])
    finally:
        shutil.rmtree(place, ignore_errors=True)


def _error_words(error, where=True):
    """A Python error of the runner's summary, as a reason gives it:
    "TypeError at tactics.py:25", or with where=False its message."""
    if not error:
        return "no Python error reported"  # by a runner that does not say
    if not where:
        return f"{error['type']}: {error['message']}" if error.get("message") else error["type"]
    place = os.path.basename(error.get("file") or "?")
    return f"{error['type']} at {place}:{error.get('line')}"


def _run(line, command, summary, output, errors, timeout, dropped, allow_python_errors):
    mark = os.urandom(8).hex()
    line["started"] = round(time.time(), 6)
    started = time.monotonic()
    with open(output, "wb") as out, open(errors, "wb") as err:
        # a crash's stack on standard error, as its line's stderr_tail
        environment = {"PYTHONFAULTHANDLER": "1", **os.environ, RUN_MARK: mark}
        process = _start(command, out, err, environment)
    ended_by = None
    try:
        while not _ended(process, POLL_SECONDS):
            if timeout is not None and time.monotonic() - started > timeout:
                ended_by = f"ran longer than --run-timeout {timeout:g} s"
            elif dropped():
                ended_by = "cancelled"
            if ended_by is not None:
                _signal_group(process, signal.SIGINT)
                if not _ended(process, GRACE_SECONDS):
                    ended_by += f", and SIGKILL {GRACE_SECONDS} s after SIGINT"
                break
    finally:
        # whatever the run left in its group ends with it
        _signal_group(process, signal.SIGKILL)
        process.wait()
        end_orphans(mark)
    line["seconds"] = round(time.monotonic() - started, 6)
    status = process.returncode
    if status < 0:
        line["signal"] = signal.Signals(-status).name
    else:
        line["exit_status"] = status
    try:
        with open(summary) as stream:
            line["summary"] = json.load(stream)
    except (OSError, ValueError):
        pass
    told = line["summary"] or {}
    result = told.get("result")
    line["python_errors"] = told.get("python_errors")
    if ended_by is not None:
        line["reason"] = ended_by
    elif status < 0:
        line["reason"] = f"killed by {line['signal']}"
    elif status != 0:
        line["reason"] = f"exit status {status}"
    elif told.get("calls") and told.get("core_imported") is False:
        # the program never ran: every call played nothing
        line["reason"] = "no Core: " + _error_words(told.get("first_python_error"), where=False)
    elif told.get("calls") and told.get("main_found") is False:
        line["reason"] = "no Main in Core"
    elif told.get("python_errors") and not allow_python_errors:
        count, first = told["python_errors"], told.get("first_python_error")
        line["reason"] = f"raised {count} Python error{'s' if count != 1 else ''}"
        if first:
            line["reason"] += f"{': ' if count == 1 else '; the first: '}{_error_words(first)}"
    elif not isinstance(result, dict):
        line["reason"] = "the host script returned no result"
    else:
        line["status"], line["result"] = "ok", result
    if line["status"] != "ok":
        line["stderr_tail"] = _tail(errors)
    return line
