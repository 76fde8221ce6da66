"""Making the runs on this machine, without Dask: each run is a process of
its own already, so --jobs threads of the farm start them, one at a time
each, and the farm writes their lines as they end."""

import queue
import shutil
import tempfile
import threading

from . import worker


def made(todo, versions, jobs):
    """Makes the runs of todo, in order, jobs at once; yields each line as
    its run ends. Closed early (decided, interrupted), it ends the runs in
    flight and waits for them; their lines are not made."""
    base = tempfile.mkdtemp(prefix="vantor-farm.")
    # the farm is the parent of every run: what a run leaves comes back to it
    worker.adopt_orphans()
    wanted = threading.Event()
    wanted.set()
    tasks, ended = queue.SimpleQueue(), queue.SimpleQueue()
    for task in todo:
        tasks.put(task)

    def dropped():
        return not wanted.is_set()

    def work(files):
        # a run's PDEATHSIG fires when the thread that started it ends: each
        # of these lives until no run is left for it or the farm ends
        while wanted.is_set():
            try:
                task = tasks.get_nowait()
            except queue.Empty:
                break
            try:
                line = worker.make(worker.begun(task), task, files[task["version"]], base, dropped)
            except Exception as error:  # the farm's own fault, on this run alone
                line = worker.begun(task)
                line["reason"] = f"{type(error).__name__}: {error}"
            ended.put(None if dropped() else line)
        ended.put(StopIteration)

    threads = []
    try:
        files = {version.name: worker.unpacked(version.archive, version.key, base)
                 for version in versions}
        threads = [threading.Thread(target=work, args=(files,), name=f"vantor-farm run {n + 1}",
                                    daemon=True) for n in range(min(jobs, len(todo)))]
        for thread in threads:
            thread.start()
        working = len(threads)
        while working:
            line = ended.get()
            if line is StopIteration:
                working -= 1
            elif line is not None:
                yield line
    finally:
        wanted.clear()
        for thread in threads:
            thread.join()
        worker.end_orphans()
        shutil.rmtree(base, ignore_errors=True)
