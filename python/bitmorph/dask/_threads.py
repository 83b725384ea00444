"""Whether the module spreads a task's passes over the cores (its threads=), chosen per machine.

A Dask cluster already runs tasks side by side; module threads on top only pay where cores
would otherwise sit idle. threads=None chooses, once per graph, on the client: on for the
machines whose Dask task threads (summed over their worker processes) are fewer than their
cores, off for the others. Measured with bench/dask_bench.py (40000 x 40000 pixels
from Zarr to Zarr, 10 erosions, single-threaded worker processes, 15 cores, best of 5): with
one worker a core and 100 chunks, so that every core has a chunk to the end, threads off
took 1.14 s and on 1.37 s (15 worker processes of up to 15 module threads each compete for
the cores); with 25 chunks, or 7 workers, the two stay within 2 % of each other, a chunk's
module run being a small part of its task beside reading, halos and compression.
"""

import os

import dask


def usable_cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not Linux
        return os.cpu_count() or 1


def current_client():
    """The distributed Client that compute() would use now, or None."""
    try:
        from distributed import Client
    except ImportError:
        return None
    scheduler = dask.base.get_scheduler()
    client = getattr(scheduler, "__self__", None)
    return client if isinstance(client, Client) else None


def plan(threads, *, tasks, client=None):
    """The threads= for tasks: True, False, or {worker host: bool} for a distributed cluster.
    `tasks` is how many tasks the graph can run at once at most (for a local scheduler)."""
    if threads is not None:
        return bool(threads)
    client = client or current_client()
    if client is None:
        return _local_plan(tasks)
    workers = client.scheduler_info()["workers"]
    if not workers:
        return False
    cores = client.run(usable_cores)
    hosts = {}
    for address, worker in workers.items():
        busy, machine = hosts.get(worker["host"], (0, 0))
        hosts[worker["host"]] = (busy + worker["nthreads"],
                                 max(machine, cores.get(address, 1)))
    choice = {host: busy < machine for host, (busy, machine) in hosts.items()}
    values = set(choice.values())
    return values.pop() if len(values) == 1 else choice


def _local_plan(tasks):
    """Dask's own schedulers: the synchronous one runs one task at a time, the thread and
    process pools num_workers (default: a task per core)."""
    import dask.local
    if dask.base.get_scheduler() is dask.local.get_sync:
        pool = 1
    else:
        pool = dask.config.get("num_workers", None) or os.cpu_count() or 1
    return min(tasks, pool) < usable_cores()


def resolve(choice):
    """In a task: the module's threads= that `choice` (from plan) gives this process."""
    if not isinstance(choice, dict):
        return choice
    try:
        from distributed import get_worker
        return choice.get(get_worker().ip, False)
    except (ImportError, ValueError):
        return False
