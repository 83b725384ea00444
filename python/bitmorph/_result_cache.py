"""The cache of result buffers: its limit, from BITMORPH_RESULT_CACHE or set_result_cache.

Large results (2 MiB and more) live in mapped blocks that the package keeps when their arrays
are gone, so that the next result of about the same size is written into memory that is
already there instead of taking a page fault for every 4 KiB of it, which on a large image
costs more than ten passes of the module. Idle blocks hold at most the limit in bytes, the
one given back longest ago going first; blocks that results use never count against it.
"""

import os
import re
import warnings

from . import _bitmorph

ENVIRONMENT = "BITMORPH_RESULT_CACHE"
_SIZE = re.compile(r"\s*(\d+)\s*([kmg]?)\s*", re.IGNORECASE)
_UNITS = {"": 1, "k": 1 << 10, "m": 1 << 20, "g": 1 << 30}

# Whether the limit is the user's choice (the environment or set_result_cache), which
# keep_at_most leaves alone.
_chosen = False


def set_result_cache(limit):
    """Sets the most bytes that idle result buffers may hold (default 128 MiB, or what the
    environment variable BITMORPH_RESULT_CACHE says: bytes, or a number with K, M or G) and
    returns the limit it replaces. 0 keeps none: every large result is mapped anew. Lowering
    it gives up idle buffers at once; results alive keep theirs."""
    global _chosen
    previous = _bitmorph._set_result_cache_limit(limit)
    _chosen = True
    return previous


def result_cache():
    """What the cache holds: a dict of limit, idle_bytes and idle_blocks (kept for the next
    results), lent_bytes and lent_blocks (the buffers of large results alive now)."""
    return _bitmorph._result_cache_usage()


def keep_at_most(limit):
    """Lowers the limit to `limit` bytes unless the user chose one (a Dask worker does, on its
    first task)."""
    if not _chosen and limit < _bitmorph._result_cache_usage()["limit"]:
        _bitmorph._set_result_cache_limit(limit)


def parse_size(text):
    """Bytes from "268435456", "256M", "1g" and the like; None for anything else."""
    match = _SIZE.fullmatch(text)
    if match is None:
        return None
    return int(match.group(1)) * _UNITS[match.group(2).lower()]


def apply_environment():
    """The limit from BITMORPH_RESULT_CACHE, if set; a value that is no size is warned about
    and leaves the default."""
    text = os.environ.get(ENVIRONMENT)
    if text is None:
        return
    size = parse_size(text)
    if size is None:
        warnings.warn(f"{ENVIRONMENT}={text!r} is no size in bytes (such as 268435456, 256M "
                      f"or 1G); the result cache keeps its default limit", RuntimeWarning,
                      stacklevel=3)
        return
    set_result_cache(size)
