"""The Dask cluster of a command: the one at an address, or a local one for the command."""

import contextlib
import logging
import os
import signal
import sys
import threading

import dask

from . import _threads


# The scheduler and every worker also serve HTTP (status and metrics; the dashboard, where
# bokeh is installed); left unset, those servers listen on every interface, port 8787 and
# random ones. A local cluster is for this machine only.
LOOPBACK_HTTP = {"dashboard_address": "127.0.0.1:0", "worker_dashboard_address": "127.0.0.1:0"}


class SchedulerUnreachable(OSError):
    """The scheduler at the address given does not answer; the message names the address."""


@contextlib.contextmanager
def connect(address=None, *, n_workers=None):
    """A distributed Client on the scheduler at `address`, or on a LocalCluster started here:
    one single-threaded worker process per usable core (the module's passes are the work, so
    processes rather than threads; each worker loads its own module), listening on
    127.0.0.1 only. Both are closed on leaving."""
    from distributed import Client, LocalCluster
    if address:
        try:
            client = Client(address)
        except OSError as error:  # nothing there, or it does not answer in time
            raise SchedulerUnreachable(
                f"{address}: cannot reach a Dask scheduler there ({' '.join(str(error).split())})"
            ) from None
        quiet = _QuietAfterInterrupt(workers_too=False)  # the workers are not ours
        with quiet.restoring(), client, quiet.noticing(client):
            yield client
        return
    # Every task is sent to its worker at once instead of a few at a time per worker (the
    # scheduler reads this when it starts): a file of a batch takes some 10 ms, about what a
    # round trip to the scheduler for the next one costs.
    with dask.config.set({"distributed.scheduler.worker-saturation": float("inf")}), \
            _main_without_a_missing_file():
        with _workers_ignore_ctrl_c():
            cluster = LocalCluster(n_workers=n_workers or _threads.usable_cores(),
                                   threads_per_worker=1, processes=True, host="127.0.0.1",
                                   **LOOPBACK_HTTP)
        quiet = _QuietAfterInterrupt(workers_too=True)
        with quiet.restoring(), cluster, Client(cluster) as client, quiet.noticing(client):
            yield client


@contextlib.contextmanager
def _workers_ignore_ctrl_c():
    """Starts the cluster's worker processes with SIGINT ignored (a process inherits that
    through exec), so that Ctrl-C at a terminal, sent to the whole process group, interrupts
    only the command, which then closes the cluster, rather than every worker with a
    traceback of its own. This process handles it again once they have started."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


@contextlib.contextmanager
def _main_without_a_missing_file():
    """Worker processes start as new interpreters that import the main module from its file
    first; a script read from standard input (python3 - <<EOF) names the file "<stdin>",
    which does not exist, and every worker would fail to start, again and again. While the
    cluster lives, such a main module shows no file, as for python3 -c."""
    main = sys.modules.get("__main__")
    path = getattr(main, "__file__", None)
    if path is None or os.path.exists(path):
        yield
        return
    del main.__file__
    try:
        yield
    finally:
        main.__file__ = path


class _QuietAfterInterrupt:
    """After Ctrl-C, the client and the cluster are closed with results still on their way,
    and distributed and tornado log each broken connection, some with a traceback. The
    interrupt is said once by the command: from the interrupt until both are closed, logging
    is off, here and (for a cluster of the command's own) in its worker processes, which
    would otherwise log their lost heartbeats. `noticing()` goes innermost, around the yield;
    `restoring()` outermost."""

    def __init__(self, *, workers_too):
        self.workers_too = workers_too
        self.previous = None

    @contextlib.contextmanager
    def noticing(self, client):
        try:
            yield
        except KeyboardInterrupt:
            self.previous = logging.root.manager.disable
            logging.disable(logging.CRITICAL)
            if self.workers_too:
                with contextlib.suppress(Exception):  # a worker already gone says nothing
                    client.run(logging.disable, logging.CRITICAL, on_error="ignore")
            raise

    @contextlib.contextmanager
    def restoring(self):
        try:
            yield
        finally:
            if self.previous is not None:
                logging.disable(self.previous)
