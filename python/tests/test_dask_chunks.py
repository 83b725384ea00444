"""Whatever the chunking, bitmorph.dask and the image command give one whole-image bitmorph
run: chunks of 1 to 8 pixels against halos narrower, as wide and wider, uneven chunks
narrower than the halo, a 2333 x 3001 store in chunks of 1000 (the last column one pixel
wide). Results come in the chunks they were given and go into Zarr stores; the command's
messages are one line."""


import dask
import dask.array as da
import numpy as np
import pytest
import zarr

import bitmorph
import bitmorph.dask as bd
from bitmorph.dask import _cli
from conftest import structured
from dask_cluster import command, local_cluster


@pytest.fixture(scope="module")
def client():
    with local_cluster() as client:
        yield client


def blobs(height, width, seed):
    """Blobs of 4 x 4 pixels and up, about half the image, with scattered holes and dots:
    erosions and dilations change it for a few dozen passes, across every chunk edge."""
    rng = np.random.default_rng(seed)
    coarse = rng.random((height // 4 + 1, width // 4 + 1)) < 0.45
    image = np.kron(coarse, np.ones((4, 4), dtype=bool))[:height, :width]
    return image ^ (rng.random((height, width)) < 0.02)


def _call(module, operation, image, iterations, alternate):
    extra = {"alternate": alternate} if operation in ("erode", "dilate") else {}
    return getattr(module, operation)(image, iterations, **extra)


# (id, shape, chunks, [(operation, iterations, alternate)]): each chunk size with halos
# narrower than the chunks, as wide, one wider and several chunks wide.
CHUNKINGS = [
    ("chunk1", (19, 21), 1, [("erode", 1, False), ("dilate", 3, False), ("erode", 2, True)]),
    ("chunk2", (26, 35), 2, [("erode", 1, False), ("dilate", 2, False), ("erode", 3, False),
                             ("closing", 2, False)]),
    ("chunk6", (45, 61), 6, [("dilate", 5, False), ("erode", 6, False), ("dilate", 7, False),
                             ("opening", 4, False)]),
    ("chunk7", (45, 61), 7, [("erode", 6, False), ("dilate", 7, False), ("erode", 8, False),
                             ("dilate", 3, True)]),
    ("chunk8", (45, 61), 8, [("dilate", 7, False), ("erode", 8, False), ("erode", 9, False),
                             ("dilate", 20, False), ("closing", 5, False)]),
    # Regular chunks whose last one (5 rows, 1 column) is narrower than the halo.
    ("chunk20", (45, 61), 20, [("erode", 3, False), ("dilate", 10, False),
                               ("erode", 30, True)]),
    ("uneven", (45, 61), ((5, 1, 9, 2, 20, 8), (3, 17, 1, 1, 30, 9)),
     [("erode", 1, False), ("erode", 4, False), ("dilate", 10, False), ("opening", 3, False)]),
]

CASES = [pytest.param(shape, chunks, op, n, alt,
                      id=f"{name}-{op}{n}{'-alt' if alt else ''}")
         for name, shape, chunks, operations in CHUNKINGS
         for op, n, alt in operations]


@pytest.mark.parametrize("shape,chunks,operation,iterations,alternate", CASES)
def test_every_chunking_gives_the_whole_image_run_in_its_chunks(shape, chunks, operation,
                                                                iterations, alternate):
    image = blobs(*shape, seed=shape[1])
    array = da.from_array(image, chunks=chunks)
    result = _call(bd, operation, array, iterations, alternate)
    assert result.chunks == array.chunks and result.dtype == bool
    expected = _call(bitmorph, operation, image, iterations, alternate)
    with dask.config.set(scheduler="threads"):
        if isinstance(chunks, int):
            # Regular chunks: the result goes into a Zarr store as it is.
            store = zarr.storage.MemoryStore()
            result.to_zarr(store)
            np.testing.assert_array_equal(zarr.open_array(store, mode="r")[:], expected)
        else:
            np.testing.assert_array_equal(result.compute(), expected)


@pytest.fixture(scope="module")
def big_store(client, tmp_path_factory):
    """A 2333 x 3001 store made as the command makes it with --chunk 1000, and its image."""
    folder = tmp_path_factory.mktemp("big")
    image = blobs(2333, 3001, 3)
    bitmorph.write(folder / "big.pbm", bitmorph.pack(image))
    status, out, err = command("to-zarr", folder / "big.pbm", folder / "big.zarr",
                               "--chunk", 1000)
    assert status == 0 and err == "", err
    return folder / "big.zarr", image


# 10 erosions: the last column (1 wide) joins its neighbour; 1 dilation: nothing joined;
# a closing of 400 passes: the last rows (333) join theirs too.
@pytest.mark.parametrize("operation,iterations", [("erode", 10), ("dilate", 1),
                                                  ("closing", 200)])
def test_a_store_in_chunks_of_1000_filtered_into_a_store(client, big_store, tmp_path,
                                                         operation, iterations):
    store, image = big_store
    array = da.from_zarr(str(store))
    assert array.chunks == ((1000, 1000, 333), (1000, 1000, 1000, 1))
    result = _call(bd, operation, array, iterations, False)
    assert result.chunks == array.chunks
    result.to_zarr(str(tmp_path / "out.zarr"))
    written = zarr.open_array(str(tmp_path / "out.zarr"), mode="r")
    assert written.chunks == (1000, 1000)
    np.testing.assert_array_equal(written[:], _call(bitmorph, operation, image, iterations,
                                                    False))


def test_the_command_on_a_store_in_chunks_of_1000(client, big_store, tmp_path):
    store, image = big_store
    status, out, err = command("image", store, "-o", tmp_path / "out.zarr", "-e", 10,
                               "--chunk", 1000, "--scheduler", client.scheduler.address)
    assert status == 0 and err == "", err
    assert "2333 x 3001 pixels, 10 passes, chunks of 1000" in out
    written = zarr.open_array(str(tmp_path / "out.zarr"), mode="r")
    assert written.chunks == (1000, 1000)
    np.testing.assert_array_equal(written[:], bitmorph.erode(image, 10))


@pytest.fixture(scope="module")
def small_store(client, tmp_path_factory):
    """A 700 x 523 store in chunks of 100 x 100, and its image."""
    folder = tmp_path_factory.mktemp("small")
    image = structured(700, 523, 523) ^ blobs(700, 523, 5)
    bitmorph.write(folder / "small.png", bitmorph.pack(image))
    bd.to_zarr(folder / "small.png", folder / "small.zarr", chunks=100)
    return folder / "small.zarr", image


# (arguments, the chunk the run takes): chunks below the least are raised to it, 256 or the
# halo in whole bytes; others are kept, even when the last chunk (3 columns of 523 in chunks
# of 260) is narrower than the halo.
COMMANDS = [
    (["-e", "1", "--chunk", "1"], 256),
    (["-e", "3", "--chunk", "2"], 256),
    (["-d", "7", "--chunk", "6"], 256),
    (["-d", "7", "--chunk", "7"], 256),
    (["-d", "7", "--chunk", "8"], 256),
    (["--open", "2", "--chunk", "8"], 256),
    (["-e", "150", "-a", "--chunk", "8"], 304),   # 300 passes
    (["-d", "7", "--chunk", "260"], 260),
    (["--close", "4", "--chunk", "300"], 300),
    (["-e", "5000", "--chunk", "7"], 5000),       # a halo over the whole image: one chunk
]


def _operation(args):
    """(operation, iterations, alternate) of the command's arguments."""
    flags = {"-e": "erode", "-d": "dilate", "--open": "opening", "--close": "closing"}
    return flags[args[0]], int(args[1]), "-a" in args


@pytest.mark.parametrize("args,chunk", COMMANDS, ids=[" ".join(a) for a, _ in COMMANDS])
def test_the_command_raises_small_chunks_and_gives_the_whole_image_run(client, small_store,
                                                                       tmp_path, args, chunk):
    store, image = small_store
    status, out, err = command("image", store, "-o", tmp_path / "out.zarr", *args,
                               "--scheduler", client.scheduler.address)
    given = int(args[args.index("--chunk") + 1])
    operation, iterations, alternate = _operation(args)
    passes = bd.passes(operation, iterations, alternate)
    assert status == 0, err
    # The program's own lines only: on a loaded machine the cluster's connections may log a
    # timeout of their own there.
    ours = [line for line in err.splitlines() if line.startswith(f"{_cli.PROGRAM}:")]
    if chunk == given:
        assert ours == []
    else:
        assert ours == [f"{_cli.PROGRAM}: --chunk {given} raised to {chunk}, the least for "
                        f"{passes} passes"]
    assert f"700 x 523 pixels, {passes} passes, chunks of {chunk}," in out
    written = zarr.open_array(str(tmp_path / "out.zarr"), mode="r")
    assert written.chunks == (min(chunk, 700), min(chunk, 523))
    np.testing.assert_array_equal(written[:], _call(bitmorph, operation, image, iterations,
                                                    alternate))


def test_the_least_chunk():
    assert [_cli.least_chunk(p) for p in (0, 1, 255, 256, 257, 300, 5000)] == \
        [256, 256, 256, 256, 264, 304, 5000]


@pytest.mark.parametrize("argv,message", [
    (["-e", "1", "--chunk", "-5"], "argument --chunk: must be 1 or more, not -5"),
    (["-e", "1", "--chunk", "0"], "argument --chunk: must be 1 or more, not 0"),
    (["-e", "-1"], "argument -e/--erode: must be 0 or more, not -1"),
])
def test_number_errors_say_the_same_thing(argv, message, capsys):
    with pytest.raises(SystemExit) as stop:
        _cli.main(["image", "in.zarr", "-o", "out.zarr", *argv])
    assert stop.value.code == 2
    assert capsys.readouterr().err.splitlines()[-1].endswith(f"error: {message}")


def test_the_help_states_the_least_chunk(capsys):
    with pytest.raises(SystemExit) as stop:
        _cli.main(["image", "--help"])
    assert stop.value.code == 0
    assert " ".join(capsys.readouterr().out.split()).count(
        f"at least {_cli.MIN_CHUNK} and at least the passes rounded up to a multiple of 8") == 1


NOT_A_STORE = "exists but is not a directory (a Zarr store is one)"


# Each problem with a store is one line naming the store as given, checked before any
# cluster starts or in the command's own process.
@pytest.mark.parametrize("argv,message", [
    (["to-zarr", "page.pbm", "file"], f"file: {NOT_A_STORE}"),
    (["to-zarr", "page.pbm", "file", "--force"], f"file: {NOT_A_STORE}"),
    (["to-zarr", "page.pbm", "store.zarr"], "store.zarr: exists (--force replaces it)"),
    (["to-zarr", "missing.pbm", "new.zarr"], "missing.pbm: No such file or directory"),
    (["image", "file", "-o", "out.zarr", "-e", "1"],
     f"file: cannot open as a Zarr array: {NOT_A_STORE}"),
    (["image", "empty", "-o", "out.zarr", "-e", "1"],
     "empty: cannot open as a Zarr array: holds no Zarr array"),
    (["image", "missing.zarr", "-o", "out.zarr", "-e", "1"], "missing.zarr: no such Zarr store"),
    (["image", "store.zarr", "-o", "file", "-e", "1", "--force"], f"file: {NOT_A_STORE}"),
    (["image", "store.zarr", "-o", "empty", "-e", "1"], "empty: exists (--force replaces it)"),
    (["to-file", "file", "out.pbm"], f"file: {NOT_A_STORE}"),
    (["to-file", "empty", "out.pbm"], "empty: holds no Zarr array"),
    (["to-file", "missing.zarr", "out.pbm"], "missing.zarr: no such Zarr store"),
])
def test_store_problems_are_one_line_naming_the_store(tmp_path, monkeypatch, capsys, argv,
                                                      message):
    monkeypatch.chdir(tmp_path)
    image = blobs(30, 40, 1)
    bitmorph.write("page.pbm", bitmorph.pack(image))
    zarr.open_array("store.zarr", mode="w", shape=image.shape, dtype=bool)[:] = image
    (tmp_path / "file").write_bytes(b"not a store")
    (tmp_path / "empty").mkdir()
    with dask.config.set(scheduler="sync"):
        assert _cli.main(argv) == 1
    err = capsys.readouterr().err
    assert err == f"{_cli.PROGRAM}: {message}\n"
    assert (tmp_path / "file").read_bytes() == b"not a store"
    assert not (tmp_path / "out.zarr").exists() and not (tmp_path / "new.zarr").exists()
