"""The Dask cluster of a command: the one at an address, or a local one for the command."""

import contextlib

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
    with LocalCluster(n_workers=n_workers or _threads.usable_cores(), threads_per_worker=1,
                      processes=True, host="127.0.0.1", dashboard_address=None) as cluster, \
            Client(cluster) as client:
        yield client
