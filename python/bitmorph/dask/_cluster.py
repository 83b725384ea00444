"""The Dask cluster of a command: the one at an address, or a local one for the command."""

import contextlib

import dask

from . import _threads


@contextlib.contextmanager
def connect(address=None, *, n_workers=None):
    """A distributed Client on the scheduler at `address`, or on a LocalCluster started here:
    one single-threaded worker process per usable core (the module's passes are the work, so
    processes rather than threads; each worker loads its own module), on 127.0.0.1 only,
    without a dashboard. Both are closed on leaving."""
    from distributed import Client, LocalCluster
    if address:
        with Client(address) as client:
            yield client
        return
    # Every task is sent to its worker at once instead of a few at a time per worker (the
    # scheduler reads this when it starts): a file of a batch takes some 10 ms, about what a
    # round trip to the scheduler for the next one costs.
    with dask.config.set({"distributed.scheduler.worker-saturation": float("inf")}), \
            LocalCluster(n_workers=n_workers or _threads.usable_cores(), threads_per_worker=1,
                         processes=True, host="127.0.0.1", dashboard_address=None) as cluster, \
            Client(cluster) as client:
        yield client
