"""Several Python threads filtering at once, on small images (inline runs) and large ones
(runs on helper threads, several sharing the module's workers): every result is right."""

import concurrent.futures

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
