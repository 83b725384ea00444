"""Erosion, dilation, opening and closing of 2-D Dask arrays, chunk by chunk with halos."""

import operator

import dask.array as da
import numpy as np
from dask.array.overlap import ensure_minimum_chunksize

import bitmorph

from . import _threads

# One module call may hold at most this many pixels (its counters are 32-bit).
MAX_BLOCK_PIXELS = 2**31 - 1
# The widest halo we compute: a chunk's halo grows with every pass, and past this the halo
# costs more than the chunk it serves (and the passes cost more than a whole-image run).
MAX_DEPTH = 4096


def _iterations(iterations):
    if isinstance(iterations, bool):
        raise TypeError("iterations must be an int, not bool")
    try:
        n = operator.index(iterations)
    except TypeError:
        raise TypeError(f"iterations must be an int, not {type(iterations).__name__}") from None
    if n < 0:
        raise ValueError(f"iterations must be 0 or more, not {n}")
    return n


def passes(operation, iterations, alternate=False):
    """How many 3 x 3 passes `operation` makes: the halo, in pixels, that a chunk needs so
    that its pixels come out as in one run over the whole image."""
    n = _iterations(iterations)
    if operation in ("opening", "closing") or alternate:
        return 2 * n
    return n


def _plan_chunks(array, depth):
    """Chunks and per-axis halos for `depth` passes: an axis that the halo would cover whole
    becomes one chunk (no halo needed), chunks narrower than the halo are merged with their
    neighbours (map_overlap reads its halo from the adjacent chunk only)."""
    chunks, depths = [], []
    for axis, (size, axis_chunks) in enumerate(zip(array.shape, array.chunks)):
        if depth == 0 or len(axis_chunks) <= 1:
            chunks.append(axis_chunks)
            depths.append(0)
        elif depth >= size:
            chunks.append((size,))
            depths.append(0)
        else:
            merged = ensure_minimum_chunksize(depth, axis_chunks)
            if len(merged) == 1:
                chunks.append(merged)
                depths.append(0)
                continue
            if depth > MAX_DEPTH:
                raise ValueError(
                    f"{depth} passes need a halo of {depth} pixels around every chunk along "
                    f"axis {axis}, more than the {MAX_DEPTH} allowed; use fewer iterations "
                    f"or one chunk along that axis")
            chunks.append(merged)
            depths.append(depth)
    # A block holds its chunk and a halo on each side that has a neighbour.
    widest = [max(c + d * (i > 0) + d * (i < len(axis) - 1) for i, c in enumerate(axis))
              for axis, d in zip(chunks, depths)]
    if widest[0] * widest[1] > MAX_BLOCK_PIXELS:
        raise ValueError(
            f"a chunk with its halo would be {widest[0]} x {widest[1]} pixels, more than the "
            f"module's {MAX_BLOCK_PIXELS} per call; rechunk the array smaller")
    return tuple(chunks), tuple(depths)


def _filter_block(block, *, operation, iterations, alternate, threads):
    function = getattr(bitmorph, operation)
    extra = {"alternate": alternate} if operation in ("erode", "dilate") else {}
    return function(np.ascontiguousarray(block), iterations,
                    threads=_threads.resolve(threads), **extra)


def _filtered(array, operation, iterations, alternate, threads):
    iterations = _iterations(iterations)
    array = da.asarray(array)
    if array.ndim != 2:
        raise ValueError(f"a 2-D array is needed, not {array.ndim}-D")
    if array.dtype not in (np.dtype(bool), np.dtype(np.uint8)):
        raise TypeError(f"the array must be bool or uint8, not {array.dtype}")
    depth = passes(operation, iterations, alternate)
    chunks, depths = _plan_chunks(array, depth)
    if chunks != array.chunks:
        array = array.rechunk(chunks)
    threads = _threads.plan(threads, tasks=array.npartitions)
    return da.map_overlap(
        _filter_block, array, depth={0: depths[0], 1: depths[1]}, boundary="none", trim=True,
        allow_rechunk=False, dtype=array.dtype, meta=np.empty((0, 0), array.dtype),
        operation=operation, iterations=iterations, alternate=bool(alternate),
        threads=threads, name=f"bitmorph-{operation}")


def erode(array, iterations=1, *, alternate=False, threads=None):
    """`iterations` erosions of a 2-D bool or uint8 Dask array (True / non-zero: object), or
    with alternate=True that many erosion-dilation pairs, as a lazy Dask array of the same
    dtype and chunks (chunks narrower than the halo are merged). Bit for bit the result of
    bitmorph.erode on the whole image, whatever the chunking.

    Every chunk is filtered with a halo of one pixel per pass, taken from its neighbours;
    at the image's own edges the module's border rule holds as in a whole-image run. A
    count whose halo is wider than MAX_DEPTH pixels (unless the array is one chunk along
    that axis), or a chunk whose halo makes it larger than MAX_BLOCK_PIXELS, is refused
    with ValueError. threads: the module's own threads in each task (None: on where the
    machine has more cores than Dask task threads, see bitmorph.dask._threads)."""
    return _filtered(array, "erode", iterations, alternate, threads)


def dilate(array, iterations=1, *, alternate=False, threads=None):
    """`iterations` dilations (alternate=True: dilation-erosion pairs); see erode."""
    return _filtered(array, "dilate", iterations, alternate, threads)


def opening(array, iterations=1, *, threads=None):
    """`iterations` erosions then as many dilations; see erode."""
    return _filtered(array, "opening", iterations, False, threads)


def closing(array, iterations=1, *, threads=None):
    """`iterations` dilations then as many erosions; see erode."""
    return _filtered(array, "closing", iterations, False, threads)
