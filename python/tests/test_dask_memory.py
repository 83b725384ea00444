"""The image command on a cluster whose workers may each hold less than the image: the
store is read, filtered and written chunk by chunk, and the result is still that of one run
over the whole image. Workers keep few idle result buffers: a part of their memory limit."""

import subprocess
import sys

import dask.array as da
import numpy as np
import pytest
import zarr

import bitmorph
import bitmorph.dask
from conftest import structured
from dask_cluster import command_env, local_cluster

LIMIT = 300_000_000  # per worker process; an idle one holds about 130 MB


@pytest.fixture(scope="module")
def client():
    with local_cluster(memory_limit=LIMIT) as client:
        yield client


def test_an_image_larger_than_a_worker_may_hold(client, tmp_path):
    # 20000 x 20000 bool: 400 MB; a tile of odd size, so that no chunk repeats another.
    image = np.tile(structured(997, 1009, 2), (21, 20))[:20000, :20000]
    assert image.nbytes > LIMIT
    assert all(w["memory_limit"] == LIMIT for w in client.scheduler_info()["workers"].values())
    zarr.open_array(str(tmp_path / "in.zarr"), mode="w", shape=image.shape, chunks=2048,
                    dtype=bool)[:] = image
    done = subprocess.run(
        [sys.executable, "-m", "bitmorph.dask", "image", str(tmp_path / "in.zarr"), "-o",
         str(tmp_path / "out.zarr"), "--open", "2", "--chunk", "2048", "--scheduler",
         client.scheduler.address], capture_output=True, text=True, env=command_env(),
        timeout=300)
    assert done.returncode == 0, done.stderr
    result = zarr.open_array(str(tmp_path / "out.zarr"), mode="r")[:]
    np.testing.assert_array_equal(result, bitmorph.opening(image, 2))


def result_cache_limits(client):
    """Each worker's result cache limit after it ran a task of bitmorph.dask."""
    image = da.from_array(structured(600, 640, 4), chunks=160)
    for address in client.scheduler_info()["workers"]:
        client.compute(bitmorph.dask.erode(image, 1), workers=[address]).result()
    return client.run(lambda: bitmorph.result_cache()["limit"])


def test_workers_keep_a_sixteenth_of_their_memory_limit_for_results(client):
    limits = result_cache_limits(client)
    assert len(limits) == 2
    assert set(limits.values()) == {LIMIT // 16}


@pytest.mark.parametrize("env, memory_limit, limit", [
    ({}, 0, 32 << 20),  # no memory limit: a worker's own small default
    ({"BITMORPH_RESULT_CACHE": "8M"}, LIMIT, 8 << 20),  # the user's choice stays
    ({"BITMORPH_RESULT_CACHE": "64M"}, LIMIT, 64 << 20),
])
def test_a_workers_result_cache(env, memory_limit, limit):
    with local_cluster(n_workers=1, env=env, memory_limit=memory_limit) as client:
        assert list(result_cache_limits(client).values()) == [limit]
