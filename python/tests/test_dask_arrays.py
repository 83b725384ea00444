"""bitmorph.dask on Dask arrays, computed on a local cluster of two worker processes: every
chunking gives, bit for bit, what one bitmorph call gives on the whole image."""

import dask
import dask.array as da
import numpy as np
import pytest

import bitmorph
import bitmorph.dask as bd
from bitmorph.dask import _arrays, _threads
from conftest import as_kind, structured
from dask_cluster import local_cluster


@pytest.fixture(scope="module")
def client():
    with local_cluster() as client:
        yield client


HEIGHT, WIDTH = 97, 133
IMAGES = {
    "structured": structured(HEIGHT, WIDTH, 7),
    # Half the pixels at random: erosion reaches a fixed point within a few passes, so the
    # module stops early inside the chunks.
    "random": np.random.default_rng(11).random((HEIGHT, WIDTH)) < 0.5,
}

# (operation, iterations, alternate)
OPERATIONS = [
    ("erode", 3, False),
    ("dilate", 2, False),
    ("erode", 2, True),
    ("dilate", 3, True),
    ("opening", 2, False),
    ("closing", 3, False),
    ("erode", 0, False),
    ("erode", 40, False),     # past the random image's fixed point
    ("dilate", 100, False),   # a halo taller than the image: one chunk along the rows
]


def chunkings(passes):
    """(id, crop, chunks): one chunk, even chunks, uneven ones (one of 7 columns, narrower
    than most halos), rows exactly one halo tall, columns exactly one halo wide, and chunks
    narrower than the halo (merged). The cases of small chunks take a crop of the image
    (rows, columns) a few halos long, so that they stay a few dozen chunks."""
    halo = max(passes, 1)
    few = 5 * halo + 3
    return [
        ("whole", None, (HEIGHT, WIDTH)),
        ("32", None, (32, 32)),
        ("uneven", None, ((40, 20, 37), (60, 7, 66))),
        ("halo-rows", (few, WIDTH), (halo, 50)),
        ("halo-columns", (HEIGHT, few), (45, halo)),
        ("half-halo", (few, WIDTH), (max(1, halo // 2), (60, 7, 66))),
    ]


def _call(module, operation, image, iterations, alternate):
    extra = {"alternate": alternate} if operation in ("erode", "dilate") else {}
    return getattr(module, operation)(image, iterations, **extra)


def _cases(image_name, operations):
    return [pytest.param(image_name, op, n, alt, crop, chunks,
                         id=f"{image_name}-{op}{n}{'-alt' if alt else ''}-{name}")
            for op, n, alt in operations
            for name, crop, chunks in chunkings(bd.passes(op, n, alt))]


# Every operation on the structured image; on the random one those that stop early.
CASES = _cases("structured", OPERATIONS) + _cases("random", [
    ("erode", 2, True), ("opening", 1, False), ("erode", 40, False)])


def _check(image_name, operation, iterations, alternate, crop, chunks):
    image = IMAGES[image_name]
    if crop is not None:
        image = np.ascontiguousarray(image[:crop[0], :crop[1]])
    array = da.from_array(image, chunks=chunks)
    result = _call(bd, operation, array, iterations, alternate)
    assert result.shape == image.shape and result.dtype == bool
    expected = _call(bitmorph, operation, image, iterations, alternate)
    np.testing.assert_array_equal(result.compute(), expected)


# The whole table on Dask's thread pool (a few milliseconds a case); the halos are the same
# graph on any scheduler.
@pytest.mark.parametrize("image_name,operation,iterations,alternate,crop,chunks", CASES)
def test_chunked_equals_whole_image_run(image_name, operation, iterations, alternate, crop,
                                        chunks):
    with dask.config.set(scheduler="threads"):
        _check(image_name, operation, iterations, alternate, crop, chunks)


# Uneven chunks and one-halo-wide columns on the cluster, where chunks and halos travel
# between worker processes.
@pytest.mark.parametrize("image_name,operation,iterations,alternate,crop,chunks",
                         [case for case in CASES if case.id.endswith(("-uneven",
                                                                      "-halo-columns"))])
def test_chunked_equals_whole_image_run_on_a_cluster(client, image_name, operation,
                                                     iterations, alternate, crop, chunks):
    _check(image_name, operation, iterations, alternate, crop, chunks)


# Column chunks of whole bytes travel packed. (operation, n, alternate, column chunks, width):
# the last chunk ends within a byte, or on one; the block before it takes in the whole last
# chunk as its halo (halo bytes >= last chunk's bytes), so it too ends at the image's edge.
PACKED = [
    ("erode", 1, False, (48, 48, 37), 133),
    ("erode", 17, True, (48, 48, 37), 133),      # 34 passes: 5 halo bytes, last chunk 5
    ("dilate", 5, False, (8,) * 16 + (5,), 133),  # one-byte chunks, last chunk one byte
    ("opening", 20, False, (88, 45), 133),
    ("closing", 3, False, (64, 72), 136),         # no pad bits
    ("dilate", 2, True, (16, 16, 16, 8), 56),
]


@pytest.mark.parametrize("kind", ["bool", "uint8"])
@pytest.mark.parametrize("operation,iterations,alternate,columns,width", PACKED)
def test_chunks_of_whole_bytes_travel_packed(kind, operation, iterations, alternate, columns,
                                             width):
    image = as_kind(structured(HEIGHT, width, width), kind)
    array = da.from_array(image, chunks=((40, 57), columns))
    result = _call(bd, operation, array, iterations, alternate)
    assert any(name.startswith("bitmorph-pack") for name in result.dask.layers)
    assert result.chunks == array.chunks and result.dtype == image.dtype
    with dask.config.set(scheduler="threads"):
        np.testing.assert_array_equal(result.compute(),
                                      _call(bitmorph, operation, image, iterations, alternate))


@pytest.mark.parametrize("operation,iterations,alternate", OPERATIONS[:6])
def test_uint8_gives_0_and_255_as_the_package_does(client, operation, iterations, alternate):
    image = as_kind(IMAGES["structured"], "uint8")
    array = da.from_array(image, chunks=((40, 20, 37), (60, 7, 66)))
    result = _call(bd, operation, array, iterations, alternate).compute()
    assert result.dtype == np.uint8
    np.testing.assert_array_equal(result, _call(bitmorph, operation, image, iterations,
                                                alternate))


def test_only_chunks_narrower_than_the_halo_are_joined_and_the_result_has_the_given_ones():
    array = da.from_array(IMAGES["structured"], chunks=((40, 20, 37), (60, 7, 66)))
    # For the run: the 7 columns join the 66 after them; the rows, none narrower, stay.
    assert _arrays._plan_chunks(array, 20) == (((40, 20, 37), (60, 73)), (20, 20))
    assert _arrays._plan_chunks(array, 21)[0] == ((40, 57), (60, 73))
    assert _arrays._plan_chunks(array, 1) == (array.chunks, (1, 1))
    # A narrow remainder joins the run before it; a halo over the whole axis leaves one chunk.
    assert _arrays._joined((1000, 1000, 1000, 1), 10) == (1000, 1000, 1001)
    assert _arrays._joined((3,) * 10, 7) == (9, 9, 12)
    assert _arrays._joined((40, 20, 37), 97) == (97,)
    assert bd.erode(array, 20).chunks == array.chunks
    assert bd.erode(array, 1).chunks == array.chunks


@pytest.mark.parametrize("call,error", [
    (lambda a: bd.erode(a, bd.MAX_DEPTH + 1), ValueError),        # halo too wide
    (lambda a: bd.opening(a, bd.MAX_DEPTH // 2 + 1), ValueError),  # 2n passes
    (lambda a: bd.dilate(a, -1), ValueError),
    (lambda a: bd.dilate(a, 1.5), TypeError),
    (lambda a: bd.dilate(a, True), TypeError),
    (lambda a: bd.erode(a.astype(np.float32)), TypeError),
    (lambda a: bd.erode(a[None]), ValueError),
])
def test_refused_before_anything_runs(call, error):
    array = da.zeros((3 * bd.MAX_DEPTH, 3 * bd.MAX_DEPTH), dtype=bool,
                     chunks=bd.MAX_DEPTH + 2)
    with pytest.raises(error):
        call(array)


def test_a_chunk_too_large_for_one_module_call_is_refused():
    # 46341 x 46341 chunks with their 1-pixel halos pass 2^31 - 1 pixels.
    array = da.zeros((2 * 46340, 2 * 46340), dtype=bool, chunks=46340)
    with pytest.raises(ValueError, match="halo"):
        bd.erode(array, 1)
    bd.erode(array[:46341, :46340], 1)  # 46341 x 46340 fits: one chunk along the rows


def test_a_halo_covering_the_whole_axis_needs_no_limit(client):
    image = IMAGES["structured"][:50, :60]
    array = da.from_array(image, chunks=10)
    result = bd.erode(array, bd.MAX_DEPTH + 1)
    assert _arrays._plan_chunks(array, bd.MAX_DEPTH + 1) == (((50,), (60,)), (0, 0))
    assert result.chunks == array.chunks
    np.testing.assert_array_equal(result.compute(), bitmorph.erode(image, bd.MAX_DEPTH + 1))


# Squares (top, left, side): across the corner of four chunks, on a chunk edge, in the image's
# corners (whose outer sides the border rule keeps), and the last row.
def _squares(height, width):
    return [(8192 - 20, 16384 - 20, 41), (3 * 8192 - 5, 1000, 30), (0, 0, 20),
            (height - 25, width - 25, 25), (height - 1, 5000, 1)]


def _square_block(squares, iterations, height, width, block_info=None):
    (r0, r1), (c0, c1) = block_info[None]["array-location"]
    out = np.zeros((r1 - r0, c1 - c0), dtype=bool)
    for top, left, side in squares:
        bottom, right = top + side, left + side
        if iterations:
            # Eroded: the sides inside the image move in, those on its border stay.
            top, left = (top + iterations if top > 0 else 0), (left + iterations if left > 0
                                                               else 0)
            bottom = bottom - iterations if bottom < height else height
            right = right - iterations if right < width else width
        out[max(top, r0) - r0:max(min(bottom, r1) - r0, 0),
            max(left, c0) - c0:max(min(right, c1) - c0, 0)] = True
    return out


def test_an_image_larger_than_one_module_call(client):
    height, width = 32769, 65536  # 2^31 + 65536 pixels
    assert height * width > bd.MAX_BLOCK_PIXELS
    squares = _squares(height, width)
    chunks = (8192, 16384)

    def image(iterations):
        return da.map_blocks(_square_block, squares, iterations, height, width,
                             chunks=da.core.normalize_chunks(chunks, (height, width)),
                             dtype=bool, meta=np.empty((0, 0), bool))

    result = bd.erode(image(0), 3)
    assert bool(da.all(result == image(3)).compute())


def test_module_threads_are_on_only_where_cores_would_idle(client):
    cores = _threads.usable_cores()
    assert _threads.plan(True, tasks=4) is True and _threads.plan(False, tasks=4) is False
    # Both workers run here, one task thread each.
    assert _threads.plan(None, tasks=4, client=client) == (2 < cores)
    with dask.config.set(scheduler="sync"):
        assert _threads.plan(None, tasks=50) == (1 < cores)
    with dask.config.set(scheduler="threads", num_workers=cores):
        assert _threads.plan(None, tasks=50) is False
        assert _threads.plan(None, tasks=1) == (1 < cores)
    # A plan per machine: each worker looks up its own address.
    host = next(iter(client.scheduler_info()["workers"].values()))["host"]
    choice = {host: True, "elsewhere.invalid": False}
    assert client.submit(_threads.resolve, choice).result() is True
    assert client.submit(_threads.resolve, {"elsewhere.invalid": True}).result() is False
