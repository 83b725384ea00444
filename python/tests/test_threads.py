"""Several Python threads filtering at once, on small images (inline runs) and large ones
(runs on helper threads, several sharing the module's workers): every result is right."""

import concurrent.futures
import os

import numpy as np

import bitmorph
from conftest import as_kind, reference, to_bool


def test_threads_at_once_give_the_results_of_one_at_a_time():
    rng = np.random.default_rng(17)
    jobs = []
    for k in range(48):
        operation = ["erode", "dilate", "opening", "closing"][k % 4]
        kind = ["bool", "uint8", "packed"][k % 3]
        if k % 4 == 0:
            # Large enough for a watched run on a helper thread (more than 2^27 pixel-passes).
            image = rng.random((2048, 1031)) < 0.6
            n = 70
        else:
            image = rng.random((int(rng.integers(1, 90)), int(rng.integers(1, 300)))) < 0.5
            n = int(rng.integers(1, 6))
        jobs.append((operation, kind, image, n, k % 2 == 0))

    # The one-at-a-time results: scipy for the small images, the package itself, alone, for
    # the large ones (scipy's equivalence is the filter tests' matter).
    expected = []
    for operation, kind, image, n, threads in jobs:
        if image.size > 100_000:
            expected.append(getattr(bitmorph, operation)(image, n))
        else:
            expected.append(reference(operation, image, n))

    def run(job):
        operation, kind, image, n, threads = job
        return to_bool(getattr(bitmorph, operation)(as_kind(image, kind), n, threads=threads),
                       kind)

    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        for _ in range(3):
            for job, result, want in zip(jobs, pool.map(run, jobs), expected):
                np.testing.assert_array_equal(result, want, err_msg=f"{job[0]} {job[1]} {job[3]}")


def test_one_out_array_per_thread():
    rng = np.random.default_rng(18)
    image = rng.random((400, 333)) < 0.5
    want = reference("closing", image, 3)
    outs = [np.empty(image.shape, dtype=np.uint8) for _ in range(8)]
    source = image.astype(np.uint8)
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        list(pool.map(lambda out: bitmorph.closing(source, 3, out=out), outs))
    for out in outs:
        np.testing.assert_array_equal(out == 255, want)


def test_long_runs_from_many_threads_while_the_helper_is_parked_between_them():
    # Long runs (watched, on the parked helper or a thread of their own when it is busy) in
    # turn and at once, on buffers kept between calls: every result is the lone one's.
    rng = np.random.default_rng(19)
    images = [rng.random((1024 + 64 * k, 2100 - 40 * k)) < 0.55 for k in range(6)]
    want = [bitmorph.closing(image, 40) for image in images]

    def run(k):
        results = []
        for kind in ("bool", "packed", "uint8"):
            results.append(to_bool(bitmorph.closing(as_kind(images[k], kind), 40), kind))
        return results

    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        for _ in range(3):
            for k, results in zip(range(6), pool.map(run, range(6))):
                for result in results:
                    np.testing.assert_array_equal(result, want[k])


def test_a_fork_child_runs_long_runs_of_its_own():
    rng = np.random.default_rng(20)
    image = rng.random((2048, 1500)) < 0.6
    want = bitmorph.dilate(image, 60)  # the parent's helper is parked from here on
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            ok = all(np.array_equal(bitmorph.dilate(image, 60), want) for _ in range(3))
            code = 0 if ok else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    np.testing.assert_array_equal(bitmorph.dilate(image, 60), want)


def test_large_results_and_kept_buffers_of_changing_sizes():
    # Sizes that grow and shrink, so that kept buffers are reused for smaller images and
    # replaced for larger ones; fresh results of more than 2 MB are mapped by the package.
    rng = np.random.default_rng(21)
    for height, width in [(1600, 1700), (300, 250), (2100, 1900), (1600, 1700), (1, 3000000)]:
        image = rng.random((height, width)) < 0.5
        for kind in ("bool", "uint8", "packed"):
            source = as_kind(image, kind)
            result = bitmorph.opening(source, 2)
            if height > 1:
                np.testing.assert_array_equal(to_bool(result, kind), reference("opening", image, 2))
            again = bitmorph.opening(source, 2)
            np.testing.assert_array_equal(to_bool(again, kind), to_bool(result, kind))
            if kind != "packed":
                kept = again.copy()
                result[...] = 0  # writable, and sharing no byte with the next result
                np.testing.assert_array_equal(again, kept)
