"""The result cache of a Dask worker: small, and a small part of the worker's memory limit.

A worker holds its chunks and its tasks' results itself, and its nanny counts the whole
process against the memory limit (pausing the worker at 80 %, restarting it at 95 %): result
buffers kept idle there are memory that Dask can neither see nor spill. So on its first task a
worker keeps at most WORKER_LIMIT bytes idle, and at most a LIMIT_SHARE-th of its memory
limit (300 MB gives 18.75 MB), unless the user chose a limit (BITMORPH_RESULT_CACHE, which a
worker started with it inherits, or bitmorph.set_result_cache in the worker).
"""

from bitmorph import _result_cache

WORKER_LIMIT = 32 << 20
LIMIT_SHARE = 16

_fitted = False


def fit():
    """In a task: lowers this process's result cache to a worker's, once; a process that is no
    distributed worker (a local scheduler's thread, the client) keeps its own."""
    global _fitted
    if _fitted:
        return
    _fitted = True
    try:
        from distributed import get_worker
        worker = get_worker()
    except (ImportError, ValueError):
        return
    memory = getattr(getattr(worker, "memory_manager", None), "memory_limit", None)
    limit = WORKER_LIMIT
    if memory:
        limit = min(limit, int(memory) // LIMIT_SHARE)
    _result_cache.keep_at_most(limit)
