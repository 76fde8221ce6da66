"""Making the runs on Dask: a local cluster of worker processes on
127.0.0.1, or a scheduler given by its address, the tasks sent in seed
order a window at a time, their lines written as they end."""

import contextlib
import logging
import os

import cloudpickle

from . import worker
from .errors import FarmError

# Tasks in flight for each thread of the cluster: enough to keep every
# worker busy between two answers of the scheduler, few enough that a
# decision cancels little.
IN_FLIGHT_PER_THREAD = 2


def security(options):
    """Dask's TLS settings from the options, or None: then Dask's own
    configuration (distributed.comm.tls) applies."""
    given = (options.tls_ca_file, options.tls_cert, options.tls_key)
    if not any(given):
        return None
    if not all(given):
        raise FarmError("--tls-ca-file, --tls-cert and --tls-key go together")
    from distributed.security import Security
    return Security(tls_ca_file=options.tls_ca_file, tls_client_cert=options.tls_cert,
                    tls_client_key=options.tls_key, require_encryption=True)


def local_cluster(jobs):
    """Dask's local cluster, as LocalCluster makes it, but every server on
    127.0.0.1: the scheduler, each worker and its nanny, and the HTTP
    servers of their health checks, which Dask's defaults put on every
    interface even with no dashboard; and no dashboard. Its workers, and
    so the runs, get the farm's own environment, as runs made one by one
    would, without the variables that a nanny adds by default (numpy's
    threads, malloc's trimming). They are forked from one server process
    that has imported Dask once, rather than each starting Python anew:
    a second or more sooner on a machine of many cores."""
    import dask
    from distributed import Nanny, Scheduler, SpecCluster
    loopback = {"host": "127.0.0.1", "dashboard": False, "dashboard_address": "127.0.0.1:0"}
    scheduler = {"cls": Scheduler, "options": dict(loopback, port=0)}
    worker = {"cls": Nanny, "options": dict(loopback, nthreads=1, silence_logs=logging.ERROR)}
    with dask.config.set({"distributed.nanny.pre-spawn-environ": {},
                          "distributed.nanny.environ": {},
                          "distributed.worker.multiprocessing-method": "forkserver"}):
        return SpecCluster(scheduler=scheduler, workers={n: worker for n in range(jobs)},
                           silence_logs=logging.ERROR, name="vantor-farm")


@contextlib.contextmanager
def connected(options):
    """A Dask client: of a local cluster of --jobs worker processes, one
    thread each, on 127.0.0.1; or of the scheduler that the options name."""
    from distributed import Client
    logging.getLogger("distributed").setLevel(logging.ERROR)
    if options.scheduler or options.scheduler_file:
        try:
            client = Client(options.scheduler, scheduler_file=options.scheduler_file,
                            security=security(options), timeout=options.connect_timeout)
        except (OSError, TimeoutError, ValueError) as error:
            where = options.scheduler or options.scheduler_file
            raise FarmError(f"cannot reach the scheduler at {where}: {error}")
        with client:
            yield client
        return
    with local_cluster(options.jobs) as cluster, Client(cluster) as client:
        yield client


def failed_task(task, error):
    """The line of a run whose task ended in an error of Dask's or of the
    worker, rather than with a line: recorded, never lost."""
    line = worker.begun(task)
    line["reason"] = f"{type(error).__name__}: {error}"
    return line


def make(client, todo, versions, results, options, tracker=None, progress=None):
    """Runs every task of todo (in order, a window at a time), appending
    each line to results as it comes; stops early, cancelling what is in
    flight, when the tracker decides. Returns the tracker's decision."""
    from distributed import as_completed
    cloudpickle.register_pickle_by_value(worker)
    archives = {version.name: version for version in versions}
    pending = list(reversed(todo))
    flying = {}
    done = as_completed()

    def submit():
        window = max(2, IN_FLIGHT_PER_THREAD * sum(client.nthreads().values()))
        while pending and len(flying) < window:
            task = pending.pop()
            version = archives[task["version"]]
            future = client.submit(worker.play, version.archive, version.key, task, pure=False,
                                   key=f"vantor-farm-{version.name}-{task['seed']}-{os.urandom(6).hex()}")
            flying[future.key] = (future, task)
            done.add(future)

    submit()
    decision = None
    try:
        for future in done:
            _, task = flying.pop(future.key)
            if future.status == "finished":
                line = future.result()
            elif future.status == "cancelled":
                continue
            else:
                line = failed_task(task, future.exception())
            results.append(line)
            if progress:
                progress.count(line["status"] == "ok")
            if tracker is not None:
                decision = tracker.feed(results.latest)
                if decision is not None:
                    break
            submit()
    finally:
        # decided, interrupted or failed: whatever is still in flight ends
        if flying:
            client.cancel([future for future, _ in flying.values()])
        if progress:
            progress.close()
    return decision
