"""Results in kept buffers: every result is a new writable C-contiguous array that does not own
its data; a buffer comes back for another result only once nothing holds its array (views,
lists, garbage cycles, memoryviews, pickles' out-of-band buffers), is then written whole, and
idle buffers stay within the limit, also from eight threads at once."""

import collections
import concurrent.futures
import gc
import os
import pickle
import resource
import subprocess
import sys
import threading

import numpy as np
import pytest

import bitmorph
from conftest import as_kind

MIB = 1 << 20
# Large enough that results of every kind come from the cache (2 MiB and more): 17 MB as bool,
# 2.1 MB packed, the last byte of a packed row half padding.
LARGE = (2000, 8500)


def structure(shape, seed):
    rng = np.random.default_rng(seed)
    return rng.random(shape) < 0.3


def array_of(result):
    return result.data if isinstance(result, bitmorph.PackedImage) else result


def packed_bytes(a):
    return np.packbits(a, axis=1)


@pytest.fixture
def cache():
    """An empty cache of 64 MiB for the test, the earlier limit back after it."""
    previous = bitmorph.set_result_cache(0)
    bitmorph.set_result_cache(64 * MIB)
    yield
    bitmorph.set_result_cache(previous)


def written_file(tmp_path, image):
    path = tmp_path / "page.pbm"
    bitmorph.write(path, bitmorph.pack(image))
    return path


# (id, kind of the input, the call, its result's exact bytes from the image a): every call
# that makes a new result.
CALLS = [
    ("erode-bool", "bool", lambda x, a, p: bitmorph.erode(x, 1),
     lambda a, x: bitmorph.erode(x, 1, out=np.zeros_like(x))),
    ("dilate-uint8", "uint8", lambda x, a, p: bitmorph.dilate(x, 2),
     lambda a, x: bitmorph.dilate(x, 2, out=np.zeros_like(x))),
    ("opening-packed", "packed", lambda x, a, p: bitmorph.opening(x, 1),
     lambda a, x: packed_bytes(bitmorph.opening(a, 1, out=np.zeros_like(a)))),
    ("closing-bool", "bool", lambda x, a, p: bitmorph.closing(x, 1),
     lambda a, x: bitmorph.closing(x, 1, out=np.zeros_like(x))),
    ("erode-alternate-packed", "packed", lambda x, a, p: bitmorph.erode(x, 1, alternate=True),
     lambda a, x: packed_bytes(bitmorph.erode(a, 1, alternate=True, out=np.zeros_like(a)))),
    ("dilate-packed", "packed", lambda x, a, p: bitmorph.dilate(x, 3),
     lambda a, x: packed_bytes(bitmorph.dilate(a, 3, out=np.zeros_like(a)))),
    ("copy-uint8", "uint8", lambda x, a, p: bitmorph.erode(x, 0), lambda a, x: a * np.uint8(255)),
    ("copy-packed", "packed", lambda x, a, p: bitmorph.dilate(x, 0), lambda a, x: packed_bytes(a)),
    ("pack", "bool", lambda x, a, p: bitmorph.pack(x), lambda a, x: packed_bytes(a)),
    ("pack-packed", "packed", lambda x, a, p: bitmorph.pack(x), lambda a, x: packed_bytes(a)),
    ("unpack-bool", "packed", lambda x, a, p: bitmorph.unpack(x), lambda a, x: a),
    ("unpack-uint8", "packed", lambda x, a, p: bitmorph.unpack(x, np.uint8),
     lambda a, x: a * np.uint8(255)),
    ("PackedImage.copy", "packed", lambda x, a, p: x.copy(), lambda a, x: packed_bytes(a)),
    ("read", "packed", lambda x, a, p: bitmorph.read(p), lambda a, x: packed_bytes(a)),
]


@pytest.mark.parametrize("shape", [(31, 65), LARGE], ids=["small", "large"])
@pytest.mark.parametrize("name, kind, call, expected", CALLS, ids=[c[0] for c in CALLS])
def test_every_result_is_a_new_array_that_does_not_own_its_data(
        cache, tmp_path, shape, name, kind, call, expected):
    a = structure(shape, 1)
    image = as_kind(a, kind)
    want = expected(a, image)
    result = call(image, a, written_file(tmp_path, a))
    data = array_of(result)
    assert type(data) is np.ndarray
    assert data.flags.c_contiguous and data.flags.writeable and not data.flags.owndata
    assert data.dtype == want.dtype and data.shape == want.shape
    np.testing.assert_array_equal(data.view(np.uint8), want.view(np.uint8))
    assert not np.shares_memory(data, array_of(image))
    data[...] = 0  # writable through and through


@pytest.mark.parametrize("name, kind, call, expected", CALLS, ids=[c[0] for c in CALLS])
def test_a_buffer_used_again_is_written_whole(cache, tmp_path, name, kind, call, expected):
    a = structure(LARGE, 2)
    a[:, -3:] = True  # the last column's byte: pixels beside its padding bits
    image = as_kind(a, kind)
    path = written_file(tmp_path, a)
    want = expected(a, image)
    first = array_of(call(image, a, path))
    first.view(np.uint8)[...] = 0xFF  # what an earlier result might leave: every bit set
    where = np.byte_bounds(first)
    del first
    again = array_of(call(image, a, path))
    assert np.byte_bounds(again) == where  # the same buffer
    np.testing.assert_array_equal(again.view(np.uint8), want.view(np.uint8))


def pickled_out_of_band(result):
    buffers = []
    data = pickle.dumps(result, protocol=5, buffer_callback=buffers.append)
    return pickle.loads(data, buffers=buffers)


# (id, what holds the result, the array to read through it)
HOLDERS = [
    ("view", lambda r: array_of(r)[7:, 3:], lambda h: h),
    ("list", lambda r: [0, r], lambda h: array_of(h[1])),
    ("cycle", lambda r: (lambda c: (c.append(c), c)[1])([r]), lambda h: array_of(h[0])),
    ("memoryview", lambda r: memoryview(array_of(r)), lambda h: np.asarray(h)),
    ("pickled", pickled_out_of_band, array_of),
    ("PackedImage-over-it", lambda r: bitmorph.PackedImage(array_of(r).view(np.uint8)),
     lambda h: h.data),
]


@pytest.mark.parametrize("kind", ["bool", "packed"])
@pytest.mark.parametrize("name, hold, read", HOLDERS, ids=[h[0] for h in HOLDERS])
def test_a_buffer_is_lent_again_only_once_nothing_holds_it(kind, name, hold, read):
    image = as_kind(structure(LARGE, 3), kind)
    previous = bitmorph.set_result_cache(0)
    gc.disable()  # the cycle lives until collected
    try:
        result = bitmorph.dilate(image, 1)
        # One buffer's worth: an idle buffer given back pushes the older one out.
        bitmorph.set_result_cache(array_of(result).nbytes + 2 * MIB)
        array_of(result).view(np.uint8)[...] = 0x5A
        where = np.byte_bounds(array_of(result))
        holder = hold(result)
        del result
        if name == "pickled":
            assert np.byte_bounds(read(holder)) == where  # out of band: the same bytes
        for _ in range(4):
            other = bitmorph.dilate(image, 1)
            assert not np.shares_memory(array_of(other), read(holder))
            del other
        assert np.all(read(holder).view(np.uint8) == 0x5A)
        del holder
        gc.collect()
        after = bitmorph.dilate(image, 1)
        assert np.byte_bounds(array_of(after)) == where  # given back once nothing held it
    finally:
        gc.enable()
        bitmorph.set_result_cache(previous)


def test_eight_threads_at_once_never_get_one_buffer():
    # Each thread its own images, so that a buffer lent twice shows in the other's pixels.
    jobs = []
    for t in range(8):
        kinds = [((1100, 2000), "bool"), ((1500, 1500 + t), "uint8"),
                 ((2000, 8500 + 8 * t), "packed")]
        for k, (shape, kind) in enumerate(kinds):
            image = as_kind(structure(shape, 100 + 10 * t + k), kind)
            operation = ["erode", "dilate", "opening", "closing"][(t + k) % 4]
            out = (bitmorph.PackedImage(np.zeros_like(image.data), image.width)
                   if kind == "packed" else np.zeros_like(image))
            want = array_of(getattr(bitmorph, operation)(image, 2, out=out))
            jobs.append((t, operation, image, want))
    by_thread = collections.defaultdict(list)
    for job in jobs:
        by_thread[job[0]].append(job)
    alive = {}
    lock = threading.Lock()
    previous = bitmorph.set_result_cache(40 * MIB)  # smaller than what all threads hold

    def work(t):
        kept = collections.deque()
        for round in range(12):
            _, operation, image, want = by_thread[t][round % 3]
            data = array_of(getattr(bitmorph, operation)(image, 2))
            with lock:
                for key, (other, _) in alive.items():
                    assert not np.shares_memory(data, other), (t, round, key)
                alive[(t, round)] = (data, want)
            kept.append(((t, round), data, want))
            if len(kept) > 3:
                key, _, _ = kept.popleft()
                with lock:
                    del alive[key]
            for key, held, expected in kept:
                np.testing.assert_array_equal(held, expected, err_msg=str(key))
        with lock:
            for key, _, _ in kept:
                del alive[key]

    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            list(pool.map(work, range(8)))
    finally:
        bitmorph.set_result_cache(previous)
    usage = bitmorph.result_cache()
    assert usage["idle_bytes"] <= 40 * MIB


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_a_loop_of_varying_sizes_stays_under_the_limit(cache):
    limit = 24 * MIB
    bitmorph.set_result_cache(limit)
    source = structure((4096, 5000), 5)
    rng = np.random.default_rng(6)
    shapes = [(int(rng.integers(1500, 4097)), int(rng.integers(1400, 5001))) for _ in range(30)]

    def one_round():
        held = collections.deque()
        for k, (height, width) in enumerate(shapes):
            view = source[:height, :width]
            held.append(array_of(bitmorph.dilate(view if k % 2 else bitmorph.pack(view), 1)))
            if len(held) > 3:
                held.popleft()
            usage = bitmorph.result_cache()
            assert usage["idle_bytes"] <= limit
            cached = [a.nbytes for a in held if a.nbytes >= 2 * MIB]  # smaller: the heap's
            assert usage["lent_blocks"] == len(cached)
            # A block is whole 2 MiB pages, lent for sizes up to a quarter smaller.
            assert sum(cached) <= usage["lent_bytes"] <= 1.25 * (sum(cached) + len(cached) * 2 * MIB)
        held.clear()
        assert bitmorph.result_cache()["lent_blocks"] == 0

    def other_than_idle():
        return resident_bytes() - bitmorph.result_cache()["idle_bytes"]

    one_round()
    before = other_than_idle()
    for _ in range(4):
        one_round()
    assert other_than_idle() - before < 16 * MIB


def test_a_loop_of_fresh_results_touches_no_fresh_page(cache):
    image = structure((4096, 8192), 7)  # 32 MiB results

    def faults():
        return resource.getrusage(resource.RUSAGE_SELF).ru_minflt

    start = faults()
    result = bitmorph.dilate(image, 10)
    first = faults() - start  # the result's pages (and the call's packed buffers)
    result = bitmorph.dilate(image, 10)  # the first one is still alive: a second buffer
    start = faults()
    for _ in range(10):
        result = bitmorph.dilate(image, 10)
    steady = faults() - start
    assert result.flags.c_contiguous
    # A fresh result each call would fault as often as the first call, ten times over.
    assert steady < 2.5 * first, (first, steady)


@pytest.mark.parametrize("value, message", [
    (-1, "0 or more"), (2**70, "out of range"), (1.5, "integer"), ("64M", "integer"),
    (None, "integer"),
])
def test_set_result_cache_refuses_what_is_no_byte_count(value, message):
    error = ValueError if isinstance(value, int) else TypeError
    with pytest.raises(error, match=message):
        bitmorph.set_result_cache(value)


def test_set_result_cache_returns_the_limit_it_replaces():
    previous = bitmorph.set_result_cache(np.int64(5 * MIB))
    try:
        assert bitmorph.set_result_cache(7 * MIB) == 5 * MIB
        assert bitmorph.result_cache()["limit"] == 7 * MIB
    finally:
        bitmorph.set_result_cache(previous)


def child(code, **environment):
    """Runs `code` after importing bitmorph in a new interpreter: (status, stdout, stderr)."""
    env = {k: v for k, v in os.environ.items() if k != "BITMORPH_RESULT_CACHE"}
    env.update(environment)
    done = subprocess.run([sys.executable, "-c", "import bitmorph, numpy as np\n" + code],
                          capture_output=True, text=True, env=env, timeout=60)
    return done.returncode, done.stdout, done.stderr


@pytest.mark.parametrize("value, limit, warned", [
    ("67108864", 64 * MIB, False), ("64M", 64 * MIB, False), (" 2g ", 2 << 30, False),
    ("512k", 512 << 10, False), ("0", 0, False), ("lots", 128 * MIB, True),
    ("-5", 128 * MIB, True), ("1.5G", 128 * MIB, True),
])
def test_the_environment_sets_the_limit(value, limit, warned):
    status, out, err = child("print(bitmorph.result_cache()['limit'])",
                             BITMORPH_RESULT_CACHE=value)
    assert status == 0, err
    assert int(out) == limit
    assert ("RuntimeWarning" in err and "BITMORPH_RESULT_CACHE" in err) == warned, err


def test_the_default_limit_is_128_mib():
    status, out, err = child("print(bitmorph.result_cache()['limit'])")
    assert status == 0, err
    assert int(out) == 128 * MIB


def test_exit_gives_up_the_idle_buffers_and_those_of_later_results():
    status, out, err = child(
        "import atexit\n"
        "image = np.zeros((2048, 4096), bool)\n"
        "kept = bitmorph.erode(image, 1)\n"
        "bitmorph.erode(image, 1)\n"  # made and gone: idle
        "assert bitmorph.result_cache()['idle_blocks'] == 1\n"
        "atexit._run_exitfuncs()\n"
        "del kept\n"
        "print(bitmorph.result_cache())\n")
    assert status == 0, err
    usage = eval(out)
    assert usage == {"limit": 0, "idle_bytes": 0, "idle_blocks": 0, "lent_bytes": 0,
                     "lent_blocks": 0}


def test_a_forked_child_starts_with_no_idle_buffer(cache):
    image = structure(LARGE, 8)
    kept = bitmorph.dilate(image, 1)
    bitmorph.dilate(image, 1)  # idle
    assert bitmorph.result_cache()["idle_blocks"] == 1
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            if bitmorph.result_cache()["idle_blocks"] == 0:
                np.testing.assert_array_equal(kept, bitmorph.dilate(image, 1))
                code = 0
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert bitmorph.result_cache()["idle_blocks"] == 1
