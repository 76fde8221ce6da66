"""Making the runs on a Dask cluster, its scheduler given by its address:
the tasks sent in seed order a window at a time, their lines given as
they end."""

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
    logging.getLogger("distributed").setLevel(logging.ERROR)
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


def made(options, todo, versions):
    """Makes every run of todo on the scheduler's workers (in order, a
    window at a time); yields each line as its task ends. Closed early
    (decided, interrupted), it cancels what is in flight."""
    from distributed import as_completed
    cloudpickle.register_pickle_by_value(worker)
    archives = {version.name: version for version in versions}
    pending = list(reversed(todo))
    flying = {}
    with connected(options) as client:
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
        try:
            for future in done:
                _, task = flying.pop(future.key)
                if future.status == "finished":
                    yield future.result()
                elif future.status != "cancelled":
                    yield failed_task(task, future.exception())
                submit()
        finally:
            # decided, interrupted or failed: whatever is still in flight ends
            if flying:
                client.cancel([future for future, _ in flying.values()])
