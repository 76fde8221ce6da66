"""Making the runs on a Dask cluster, its scheduler given by its address:
the tasks sent in seed order a window at a time, their lines given as
they end."""

import contextlib
import logging
from concurrent.futures import CancelledError
import os
import time

import cloudpickle

from . import worker
from .errors import FarmError, RunsLost

# Tasks in flight for each thread of the cluster: enough to keep every
# worker busy between two answers of the scheduler, few enough that a
# decision cancels little.
IN_FLIGHT_PER_THREAD = 2
# How often the farm looks at the cluster's workers while no run ends.
WATCH_SECONDS = 1.0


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


def check(options):
    """Refuses, before anything is archived, what Dask would refuse only
    once connecting: a tls:// scheduler without certificates, a tcp:// one
    where Dask's configuration requires encryption, certificates that do
    not load."""
    import dask.config
    address = options.scheduler or ""
    settings = security(options)
    configured = dask.config.get("distributed.comm.tls.client.cert", None) and \
        dask.config.get("distributed.comm.tls.ca-file", None)
    if address.startswith("tls://") and settings is None and not configured:
        raise FarmError(f"--scheduler {address}: a tls:// scheduler needs --tls-ca-file, --tls-cert "
                        "and --tls-key (or Dask's distributed.comm.tls settings)")
    if address.startswith("tcp://") and (settings is not None or
                                         dask.config.get("distributed.comm.require-encryption", False)):
        raise FarmError(f"--scheduler {address}: " + (
            "the TLS options need a tls:// address" if settings is not None else
            "Dask's configuration requires encryption (distributed.comm.require-encryption): "
            "give a tls:// address and its certificates"))
    if settings is not None:
        try:
            settings.get_connection_args("client")
        except (OSError, ValueError) as error:
            raise FarmError(f"the TLS options: {error}")


@contextlib.contextmanager
def connected(options):
    """A Dask client of the scheduler that the options name."""
    from distributed import Client
    # the farm says in its own words what went wrong: Dask's logs go
    # nowhere, those that it makes under its callers' names neither
    logs = logging.getLogger("distributed")
    for handler in list(logs.handlers):
        logs.removeHandler(handler)
    logs.propagate = False
    for quiet in (logs, logging.getLogger()):
        quiet.addHandler(logging.NullHandler())
    try:
        client = Client(options.scheduler, scheduler_file=options.scheduler_file,
                        security=security(options), timeout=options.connect_timeout)
    except (OSError, TimeoutError, ValueError) as error:
        where = options.scheduler or options.scheduler_file
        raise FarmError(f"cannot reach the scheduler at {where}: {error}")
    with client:
        yield client


def failed_task(task, error):
    """The line of a run whose task ended in an error of Dask's or of the
    worker, rather than with a line: recorded, never lost."""
    line = worker.begun(task)
    line["reason"] = f"{type(error).__name__}: {error}"
    return line


def made(options, todo, versions, on_lost=lambda address: None):
    """Makes every run of todo on the scheduler's workers (in order, a
    window at a time); yields each line as its task ends, and tells on_lost
    of each worker that went away. Closed early (decided, interrupted), it
    cancels what is in flight; when the scheduler, or every worker for
    longer than --connect-timeout, is lost, it raises RunsLost."""
    from distributed import wait
    cloudpickle.register_pickle_by_value(worker)
    archives = {version.name: version for version in versions}
    pending = list(reversed(todo))
    flying = {}
    where = options.scheduler or options.scheduler_file

    def lost(why):
        return RunsLost(why, [task for _, task in flying.values()] + list(reversed(pending)))

    with connected(options) as client:
        known, alone_since = set(), None

        def workers():
            try:
                current = set(client.nthreads())
            except (OSError, TimeoutError) as error:
                raise lost(f"lost the scheduler at {where}: {error}")
            for address in sorted(known - current):
                on_lost(address)
            known.clear()
            known.update(current)
            return current

        def submit():
            window = max(2, IN_FLIGHT_PER_THREAD * len(known))
            while pending and len(flying) < window:
                task = pending.pop()
                version = archives[task["version"]]
                future = client.submit(worker.play, version.archive, version.key, task, pure=False,
                                       key=f"vantor-farm-{version.name}-{task['seed']}-{os.urandom(6).hex()}")
                flying[future.key] = (future, task)

        try:
            workers()
            submit()
            while flying:
                try:
                    wait([future for future, _ in flying.values()], timeout=WATCH_SECONDS,
                         return_when="FIRST_COMPLETED")
                except TimeoutError:
                    pass
                except CancelledError:
                    pass  # looked at below
                for key, (future, task) in list(flying.items()):
                    if future.status == "finished":
                        try:
                            line = future.result()  # fetched through the scheduler
                        except (OSError, TimeoutError, CancelledError) as error:
                            raise lost(f"lost the scheduler at {where}: {error}")
                        del flying[key]
                        yield line
                    elif future.status == "cancelled":
                        # not by the farm, which cancels only once it stops
                        raise lost(f"lost the scheduler at {where}: it cancelled the runs in flight")
                    elif future.status != "pending":
                        del flying[key]
                        yield failed_task(task, future.exception())
                if client.status != "running":
                    continue  # reconnecting, until --connect-timeout
                if workers():
                    alone_since = None
                elif alone_since is None:
                    alone_since = time.monotonic()
                elif time.monotonic() - alone_since > options.connect_timeout:
                    raise lost(f"lost every worker of the scheduler at {where}: none for "
                               f"{options.connect_timeout:g} s")
                submit()
        finally:
            # decided, interrupted or failed: whatever is still in flight ends
            if flying and client.status == "running":
                try:
                    client.cancel([future for future, _ in flying.values()])
                except (OSError, TimeoutError):
                    pass
