"""Erosion, dilation, opening and closing of 2-D Dask arrays, chunk by chunk with halos."""

import operator

import dask.array as da
import numpy as np

import bitmorph

from . import _threads, _worker_cache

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


def _joined(axis_chunks, depth):
    """The chunks of one axis joined into runs of at least `depth` pixels (map_overlap reads a
    halo from the adjacent chunk only): a narrower chunk is joined with those after it, a
    narrow remainder at the end with the run before it. Each run is whole chunks, so the
    result splits back into them without moving pixels between blocks."""
    runs, run = [], 0
    for size in axis_chunks:
        run += size
        if run >= depth:
            runs.append(run)
            run = 0
    if run:
        if runs:
            runs[-1] += run
        else:
            runs.append(run)
    return tuple(runs)


def _plan_chunks(array, depth):
    """Chunks and per-axis halos for `depth` passes: chunks narrower than the halo are joined
    with their neighbours, and an axis that the halo would cover whole becomes one chunk (no
    halo needed)."""
    chunks, depths = [], []
    for axis, axis_chunks in enumerate(array.chunks):
        joined = _joined(axis_chunks, depth) if depth else axis_chunks
        chunks.append(joined)
        if depth == 0 or len(joined) == 1:
            depths.append(0)
            continue
        if depth > MAX_DEPTH:
            raise ValueError(
                f"{depth} passes need a halo of {depth} pixels around every chunk along "
                f"axis {axis}, more than the {MAX_DEPTH} allowed; use fewer iterations "
                f"or one chunk along that axis")
        depths.append(depth)
    # A block holds its chunk and a halo on each side that has a neighbour; along the rows of
    # a packed block the halo is whole bytes.
    halos = (depths[0], 8 * ((depths[1] + 7) // 8))
    widest = [max(c + d * (i > 0) + d * (i < len(axis) - 1) for i, c in enumerate(axis))
              for axis, d in zip(chunks, halos)]
    if widest[0] * widest[1] > MAX_BLOCK_PIXELS:
        raise ValueError(
            f"a chunk with its halo would be {widest[0]} x {widest[1]} pixels, more than the "
            f"module's {MAX_BLOCK_PIXELS} per call; rechunk the array smaller")
    return tuple(chunks), tuple(depths)


def _function(operation, alternate):
    function = getattr(bitmorph, operation)
    if operation in ("erode", "dilate"):
        return lambda image, n, threads: function(image, n, alternate=alternate, threads=threads)
    return lambda image, n, threads: function(image, n, threads=threads)


# A block's run may stop early (a pass that changes nothing, or an alternating pair that
# gives back its start): the module's result is still that of every pass over the block, and
# a block's halo is one pixel per pass, so the chunk inside it is exact either way.

def _filter_block(block, *, operation, iterations, alternate, threads):
    _worker_cache.fit()
    return _function(operation, alternate)(np.ascontiguousarray(block), iterations,
                                           _threads.resolve(threads))


# The packed route: chunks are packed where they are read (eight pixels a byte, as
# np.packbits lays them out), halos travel and are joined as bytes, and each chunk is
# unpacked where it is written. That moves an eighth of the bytes between tasks and workers,
# and the module runs on its own layout without packing and unpacking every halo.

def _pack_block(block):
    return np.packbits(block if block.dtype == bool else block != 0, axis=1)


def _filter_packed_block(block, *, operation, iterations, alternate, threads, right_edge,
                         block_id=None):
    _worker_cache.fit()
    width = 8 * block.shape[1]
    if block_id[1] == right_edge[0]:
        width -= right_edge[1]
    image = bitmorph.PackedImage(np.ascontiguousarray(block), width)
    return _function(operation, alternate)(image, iterations, _threads.resolve(threads)).data


def _unpack_block(block, dtype, block_info=None):
    width = block_info[None]["chunk-shape"][1]
    bits = np.unpackbits(block, axis=1, count=width)
    if dtype == np.dtype(bool):
        return bits.view(bool)
    bits *= 255
    return bits


def _packed(array, depths, **options):
    widths = array.chunks[1]
    bytes_ = tuple((w + 7) // 8 for w in widths)
    halo = (depths[1] + 7) // 8
    # The last column of blocks ends at the image's right edge, within a byte: its width
    # leaves out the pad bits. (The block before it may take in the whole last chunk as its
    # halo, pad bits too; they are at least one halo away from its own pixels, because no
    # chunk is narrower than the halo, so they cannot reach them.)
    right_edge = (len(widths) - 1, 8 * bytes_[-1] - widths[-1])
    packed = da.map_blocks(_pack_block, array, dtype=np.uint8, chunks=(array.chunks[0], bytes_),
                           meta=np.empty((0, 0), np.uint8), name="bitmorph-pack")
    filtered = da.map_overlap(
        _filter_packed_block, packed, depth={0: depths[0], 1: halo}, boundary="none",
        trim=True, allow_rechunk=False, dtype=np.uint8, meta=np.empty((0, 0), np.uint8),
        right_edge=right_edge, name=f"bitmorph-{options['operation']}", **options)
    return da.map_blocks(_unpack_block, filtered, array.dtype, dtype=array.dtype,
                         chunks=array.chunks, meta=np.empty((0, 0), array.dtype),
                         name="bitmorph-unpack")


def _filtered(array, operation, iterations, alternate, threads):
    iterations = _iterations(iterations)
    array = da.asarray(array)
    if array.ndim != 2:
        raise ValueError(f"a 2-D array is needed, not {array.ndim}-D")
    if array.dtype not in (np.dtype(bool), np.dtype(np.uint8)):
        raise TypeError(f"the array must be bool or uint8, not {array.dtype}")
    depth = passes(operation, iterations, alternate)
    given = array.chunks
    chunks, depths = _plan_chunks(array, depth)
    if chunks != given:
        array = array.rechunk(chunks)
    options = dict(operation=operation, iterations=iterations, alternate=bool(alternate),
                   threads=_threads.plan(threads, tasks=array.npartitions))
    if depths != (0, 0) and all(w % 8 == 0 for w in chunks[1][:-1]):
        # Column chunks of whole bytes (all but the last): the packed route.
        result = _packed(array, depths, **options)
    else:
        result = da.map_overlap(
            _filter_block, array, depth={0: depths[0], 1: depths[1]}, boundary="none",
            trim=True, allow_rechunk=False, dtype=array.dtype,
            meta=np.empty((0, 0), array.dtype), name=f"bitmorph-{operation}", **options)
    # The result has the chunks it was given (Zarr stores need regular ones, and the caller
    # chose them): joined chunks are split again, each from the one block that holds it.
    return result.rechunk(given) if chunks != given else result


def erode(array, iterations=1, *, alternate=False, threads=None):
    """`iterations` erosions of a 2-D bool or uint8 Dask array (True / non-zero: object), or
    with alternate=True that many erosion-dilation pairs, as a lazy Dask array of the same
    dtype and chunks, whatever they are (chunks narrower than the halo are joined with their
    neighbours for the run and split again after it). Bit for bit the result of
    bitmorph.erode on the whole image, whatever the chunking.

    Every chunk is filtered with a halo of one pixel per pass, taken from its neighbours;
    at the image's own edges the module's border rule holds as in a whole-image run. A
    count whose halo is wider than MAX_DEPTH pixels (unless the array is one chunk along
    that axis), or a chunk whose halo makes it larger than MAX_BLOCK_PIXELS, is refused
    with ValueError. threads: the module's own threads in each task (None: on where the
    machine has more cores than Dask task threads, see bitmorph.dask._threads). Chunks
    whose widths are multiples of 8 (but the last) travel packed, eight pixels a byte."""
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
