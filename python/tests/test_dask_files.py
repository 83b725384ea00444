"""bitmorph.dask with files on a local cluster of two worker processes: Zarr stores made from
image files and back, the image command end to end, and batches (failures by name, resume,
--force, stale temporary files, a worker killed in the middle)."""

import contextlib
import os
import signal
import socket
import subprocess
import sys
import time

import numpy as np
import pytest
import zarr

import bitmorph
import bitmorph.dask as bd
from bitmorph.dask import _cli
from conftest import SAMPLES, grey_png, structured
from dask_cluster import command, command_env, local_cluster


@pytest.fixture(scope="module")
def client():
    with local_cluster() as client:
        yield client


PAGE = bitmorph.read(SAMPLES / "page.pbm")


def _patch(name, replacement_of):
    """Run on each worker: bitmorph._images.NAME becomes replacement_of(the real one)."""
    module = bitmorph._images
    real = getattr(module, name)
    setattr(module, f"_real_{name}", real)
    setattr(module, name, replacement_of(real))


def _unpatch(name):
    module = bitmorph._images
    setattr(module, name, getattr(module, f"_real_{name}"))


@pytest.mark.parametrize("chunks", [8192, (500, 300), (333, 1001)])
def test_a_page_goes_into_a_store_and_back(client, tmp_path, chunks):
    second = bitmorph.PackedImage(np.packbits(structured(700, 333, 5), axis=1), 333)
    bitmorph.write(tmp_path / "scan.tif", [PAGE, second])  # Group 4
    stored = bd.to_zarr(tmp_path / "scan.tif", tmp_path / "scan.zarr", chunks=chunks, page=1)
    assert stored.dtype == bool and stored.shape == (700, 333)
    np.testing.assert_array_equal(stored[:], bitmorph.unpack(second))
    stored = bd.to_zarr(tmp_path / "scan.tif", tmp_path / "scan.zarr", chunks=chunks,
                        overwrite=True)
    assert stored.chunks == tuple(min(c, s) for c, s in
                                  zip(np.broadcast_to(chunks, 2), stored.shape))
    np.testing.assert_array_equal(stored[:], bitmorph.unpack(PAGE))
    assert bd.zarr_to_file(tmp_path / "scan.zarr", tmp_path / "back.pbm") == stored.shape
    assert bitmorph.read(tmp_path / "back.pbm") == PAGE
    with pytest.raises(zarr.errors.ContainsArrayError):
        bd.to_zarr(tmp_path / "scan.tif", tmp_path / "scan.zarr")


def test_the_image_command_end_to_end(client, tmp_path):
    address = client.scheduler.address
    bitmorph.write(tmp_path / "page.tif", PAGE)
    status, out, err = command("to-zarr", tmp_path / "page.tif", tmp_path / "in.zarr",
                               "--chunk", 512)
    assert status == 0, err
    status, out, err = command("image", tmp_path / "in.zarr", "-o", tmp_path / "out.zarr",
                               "--erode", 2, "--alternate", "--chunk", 300,
                               "--scheduler", address)
    assert status == 0, err
    assert "2200 x 1700 pixels, 4 passes" in out
    expected = bitmorph.erode(bitmorph.unpack(PAGE), 2, alternate=True)
    result = zarr.open_array(str(tmp_path / "out.zarr"), mode="r")
    assert result.chunks == (300, 300)
    np.testing.assert_array_equal(result[:], expected)

    status, out, err = command("image", tmp_path / "in.zarr", "-o", tmp_path / "out.zarr",
                               "--close", 1, "--scheduler", address)
    assert status == 1 and "out.zarr: exists (--force replaces it)" in err
    status, out, err = command("to-file", tmp_path / "out.zarr", tmp_path / "out.png",
                               "--scheduler", address)
    assert status == 0, err
    np.testing.assert_array_equal(bitmorph.unpack(bitmorph.read(tmp_path / "out.png")),
                                  expected)


def test_to_zarr_names_the_input_once_when_it_fails(tmp_path):
    bitmorph.write(tmp_path / "multi.tif", [PAGE, PAGE])
    # The worker names the file by absolute path: a relative one is said as given.
    for given in (tmp_path / "multi.tif", os.path.relpath(tmp_path / "multi.tif")):
        status, _, err = command("to-zarr", given, tmp_path / "x.zarr", "--page", 3)
        assert status == 1
        assert err == f"python3 -m bitmorph.dask: {given}: no page 3 (the file has 2 pages)\n"
    status, _, err = command("to-zarr", tmp_path / "missing.tif", tmp_path / "x.zarr")
    assert status == 1
    assert err == (f"python3 -m bitmorph.dask: {tmp_path / 'missing.tif'}: No such file or "
                   "directory\n")
    assert not (tmp_path / "x.zarr").exists()


def test_resolution_and_orientation_travel_through_stores_and_batches(client, tmp_path):
    address = client.scheduler.address
    page = PAGE.copy()
    page.resolution, page.orientation = 300, 6
    bitmorph.write(tmp_path / "scan.tif", page)
    assert command("to-zarr", tmp_path / "scan.tif", tmp_path / "in.zarr")[0] == 0
    status, _, err = command("image", tmp_path / "in.zarr", "-o", tmp_path / "out.zarr",
                             "--erode", 1, "--scheduler", address)
    assert status == 0, err
    assert command("to-file", tmp_path / "out.zarr", tmp_path / "back.tif")[0] == 0
    back = bitmorph.read(tmp_path / "back.tif")
    assert back == bitmorph.erode(PAGE, 1)
    assert (back.resolution, back.resolution_unit, back.orientation) == ((300, 300), "inch", 6)
    status, _, err = command("to-file", tmp_path / "out.zarr", tmp_path / "back.pbm")
    assert status == 0
    assert err == (f"python3 -m bitmorph.dask: note: {tmp_path / 'back.pbm'}: PBM holds no "
                   "resolution or orientation: the input's 300 dpi and orientation 6 are not "
                   "kept\n")

    # A batch keeps them, and says a file's notes once, as one line each.
    grey_png(tmp_path / "grey.png", np.tile(np.arange(0, 256, 8, dtype=np.uint8), (4, 1)))
    status, out, err = command("batch", tmp_path / "scan.tif", tmp_path / "grey.png",
                               "-O", tmp_path / "clean", "--erode", 1, "--scheduler", address)
    assert status == 0, err
    kept = bitmorph.read(tmp_path / "clean" / "scan.tif")
    assert (kept.resolution, kept.orientation) == ((300, 300), 6)
    assert err == (f"python3 -m bitmorph.dask: note: {tmp_path / 'grey.png'}: 8-bit greyscale "
                   "image thresholded at mid-grey to 1 bit\n")


@pytest.mark.parametrize("argv", [
    ["image", "in.zarr", "-o", "out.zarr"],                        # no operation
    ["image", "in.zarr", "-o", "out.zarr", "-e", "1", "-d", "1"],  # two
    ["image", "in.zarr", "-o", "out.zarr", "--open", "1", "--alternate"],
    ["image", "in.zarr", "-o", "out.zarr", "-e", "-1"],
    ["image", "in.zarr", "-o", "out.zarr", "-e", "x"],
    ["image", "in.zarr", "-o", "out.zarr", "-e", "1", "--chunk", "0"],
    ["image", "in.zarr", "-e", "1"],                               # no output
    ["batch", "-O", "out", "-e", "1"],                             # no inputs
    ["batch", "a.pbm", "-e", "1"],                                 # no folder
    ["batch", "a.pbm", "-O", "out", "--close", "2", "-a"],
    ["erode", "a.pbm"],
    [],
])
def test_usage_errors_exit_2(argv, capsys):
    with pytest.raises(SystemExit) as stop:
        _cli.main(argv)
    assert stop.value.code == 2
    assert "usage:" in capsys.readouterr().err


def make_inputs(folder):
    """Good files of each format (a two-page TIFF among them), a damaged one and a missing
    one; returns (paths, {name: pages})."""
    folder.mkdir()
    small = bitmorph.PackedImage(np.packbits(structured(90, 130, 3), axis=1), 130)
    good = {"page.pbm": [PAGE], "pages.tif": [PAGE, small], "small.png": [small],
            "small.pbm": [small]}
    for name, pages in good.items():
        bitmorph.write(folder / name, pages)
    (folder / "damaged.pbm").write_bytes((folder / "small.pbm").read_bytes()[:200])
    paths = [folder / name for name in good] + [folder / "damaged.pbm", folder / "missing.tif"]
    return paths, good


def check_outputs(folder, good, operation, iterations):
    assert sorted(os.listdir(folder)) == sorted(good)  # nothing else, no temporary file
    for name, pages in good.items():
        expected = [getattr(bitmorph, operation)(page, iterations) for page in pages]
        assert bitmorph.read_pages(folder / name) == expected, name


def test_a_batch_reports_failures_by_name_resumes_and_redoes(client, tmp_path, capsys):
    inputs, good = make_inputs(tmp_path / "in")
    out = tmp_path / "out"
    reported = []
    summary = bd.run_files(inputs, out, erode=2, client=client,
                           report=lambda path, message: reported.append((path, message)))
    assert (summary.done, summary.failed, summary.skipped) == (4, 2, 0)
    assert not summary.ok and summary.seconds > 0
    assert dict(summary.failures) == dict(reported)
    messages = dict(reported)
    assert "truncated" in messages[str(tmp_path / "in" / "damaged.pbm")]
    assert "No such file" in messages[str(tmp_path / "in" / "missing.tif")]
    check_outputs(out, good, "erode", 2)

    # --skip-existing skips what is up to date; what killed workers left an hour ago goes,
    # what another batch may be writing now stays.
    stale = [".page.pbm.bitmorph-tmp-0123456789ab-01234567.pbm",
             "..pages.tif.bitmorph-tmp-x.tif.Ab12Cd"]
    for name in stale:
        (out / name).write_bytes(b"partial")
        os.utime(out / name, (time.time() - 7200,) * 2)
    live = ".page.pbm.bitmorph-tmp-ba7c4000000b-76543210.pbm"
    (out / live).write_bytes(b"being written")
    (out / ".keep").write_bytes(b"")
    before = {name: (out / name).stat().st_mtime_ns for name in good}
    address = client.scheduler.address
    argv = ["batch", *map(str, inputs), "-O", str(out), "--erode", "2", "--skip-existing",
            "--scheduler", address]
    assert _cli.main(argv) == 1
    captured = capsys.readouterr()
    assert "0 of 6 files written, 4 skipped (up to date), 2 failed" in captured.out
    assert f"bitmorph.dask: {tmp_path / 'in' / 'damaged.pbm'}: " in captured.err
    assert {name: (out / name).stat().st_mtime_ns for name in good} == before
    (out / ".keep").unlink()
    (out / live).unlink()
    check_outputs(out, good, "erode", 2)

    # Without it every file is done again, another operation included; --force is a no-op
    # now, with a note.
    good_inputs = [path for path in inputs if path.name in good]
    assert _cli.main(["batch", *map(str, good_inputs), "-O", str(out), "--erode", "2",
                      "--force", "--scheduler", address]) == 0
    captured = capsys.readouterr()
    assert "4 of 4 files written, 0 skipped" in captured.out
    assert "note: --force is what a batch does anyway now" in captured.err
    assert all((out / name).stat().st_mtime_ns > before[name] for name in good)
    summary = bd.run_files(good_inputs, out, opening=1, client=client)
    assert summary.ok and summary.done == 4
    check_outputs(out, good, "opening", 1)
    os.utime(good_inputs[0])  # touched: newer than its output
    summary = bd.run_files(good_inputs, out, opening=1, client=client, skip_existing=True)
    assert (summary.done, summary.skipped) == (1, 3)
    # One path, as a str, is one input.
    summary = bd.run_files(str(good_inputs[0]), out, opening=1, client=client)
    assert (summary.done, summary.total) == (1, 1)


def test_a_batch_fails_damaged_tiffs_by_name_and_writes_nothing_for_them(client, tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    bitmorph.write(folder / "good.tif", PAGE)
    damaged = {"cut-pages.tif": "page 3: cannot read its directory",
               "zeroed-g4.tif": "page 1: damaged pixel data"}
    for name in damaged:
        (folder / name).write_bytes((SAMPLES / "bad" / name).read_bytes())
    summary = bd.run_files(sorted(folder.iterdir()), tmp_path / "out", erode=1, client=client)
    assert (summary.done, summary.failed) == (1, 2)
    for path, message in summary.failures:
        assert message.startswith(damaged[os.path.basename(path)]), message
    assert os.listdir(tmp_path / "out") == ["good.tif"]


def test_a_batch_writes_through_an_output_that_is_a_symbolic_link(client, tmp_path):
    bitmorph.write(tmp_path / "page.tif", PAGE)
    (tmp_path / "real").mkdir()
    (tmp_path / "real" / "kept.tif").write_bytes(b"old")
    os.chmod(tmp_path / "real" / "kept.tif", 0o640)
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "page.tif").symlink_to("../real/kept.tif")
    summary = bd.run_files(tmp_path / "page.tif", tmp_path / "out", erode=1, client=client)
    assert summary.ok and summary.done == 1
    assert (tmp_path / "out" / "page.tif").is_symlink()
    assert bitmorph.read(tmp_path / "real" / "kept.tif") == bitmorph.erode(PAGE, 1)
    assert (tmp_path / "real" / "kept.tif").stat().st_mode & 0o777 == 0o640
    assert sorted(os.listdir(tmp_path / "real")) == ["kept.tif"]


def test_outputs_that_would_collide_or_replace_their_input_fail(client, tmp_path):
    inputs, good = make_inputs(tmp_path / "in")
    (tmp_path / "other").mkdir()
    bitmorph.write(tmp_path / "other" / "small.pbm", PAGE)
    summary = bd.run_files([inputs[0], inputs[3], tmp_path / "other" / "small.pbm"],
                           tmp_path / "in", dilate=1, client=client)
    assert summary.done == 0 and summary.failed == 3
    assert bitmorph.read(inputs[3]) == good["small.pbm"][0]   # inputs untouched
    out = tmp_path / "out"
    summary = bd.run_files([inputs[3], tmp_path / "other" / "small.pbm"], out, dilate=1,
                           client=client)
    assert (summary.done, summary.failed) == (1, 1)
    assert "same output name" in summary.failures[0][1]


def _hold_first_temporary(name, marker):
    """Run on each worker: the batch's write of the output `name` leaves its temporary file
    in place until `marker` exists (a minute at most), as a slow write of a large file
    would."""
    def replacement_of(real):
        def write_noting(path, images, **options):
            note = real(path, images, **options)
            if os.path.basename(path).startswith(f".{name}.bitmorph-tmp-"):
                for _ in range(600):
                    if os.path.exists(marker):
                        break
                    time.sleep(0.1)
            return note
        return write_noting

    _patch("write_noting", replacement_of)


def test_two_batches_into_one_folder_keep_each_others_temporaries(client, tmp_path):
    folders = {"a": tmp_path / "a", "b": tmp_path / "b"}
    for prefix, folder in folders.items():
        folder.mkdir()
        for i in range(6):
            bitmorph.write(folder / f"{prefix}{i}.tif", PAGE)
    out, marker = tmp_path / "out", tmp_path / "go on"
    client.run(_hold_first_temporary, "a0.tif", str(marker))
    try:
        first = subprocess.Popen(
            [sys.executable, "-m", "bitmorph.dask", "batch",
             *sorted(map(str, folders["a"].iterdir())), "-O", str(out), "--close", "1",
             "--scheduler", client.scheduler.address],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=command_env())
        for _ in range(1200):  # the first batch is writing a0.tif
            if out.is_dir() and any(n.startswith(".a0.tif.") for n in os.listdir(out)):
                break
            time.sleep(0.05)
        second = bd.run_files(sorted(folders["b"].iterdir()), out, opening=1, client=client)
        marker.touch()
        stdout, stderr = first.communicate(timeout=120)
    finally:
        marker.touch()
        client.run(_unpatch, "write_noting")
    assert second.ok and second.done == 6
    assert first.returncode == 0, stderr
    assert "6 of 6 files written" in stdout
    assert sorted(os.listdir(out)) == sorted(f"{p}{i}.tif" for p in folders for i in range(6))


def _kill_on_first_read(marker):
    """Run on each worker: the first read of the batch, on whichever worker, kills that
    worker's process (once: the marker file says it has happened)."""
    def replacement_of(real):
        def read_noting(path, page=None):
            try:
                descriptor = os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
            except FileExistsError:
                return real(path, page)
            os.close(descriptor)
            os.kill(os.getpid(), signal.SIGKILL)
        return read_noting

    _patch("read_noting", replacement_of)


def test_a_batch_survives_a_killed_worker(client, tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    pages = {f"page{i}.pbm": bitmorph.PackedImage(
        np.packbits(structured(120, 200 + i, i), axis=1), 200 + i) for i in range(8)}
    for name, page in pages.items():
        bitmorph.write(folder / name, page)
    marker = tmp_path / "killed"
    client.run(_kill_on_first_read, str(marker))
    try:
        summary = bd.run_files(sorted(folder.iterdir()), tmp_path / "out", closing=2,
                               client=client)
    finally:
        client.run(_unpatch, "read_noting")
    assert marker.exists()
    assert summary.ok and summary.done == 8
    check_outputs(tmp_path / "out", {name: [page] for name, page in pages.items()},
                  "closing", 2)
    client.wait_for_workers(2, timeout=60)


def test_the_image_command_starts_and_closes_a_cluster_of_its_own(tmp_path):
    image = structured(300, 410, 9)
    zarr.open_array(str(tmp_path / "in.zarr"), mode="w", shape=image.shape, chunks=128,
                    dtype=bool)[:] = image
    status, out, err = command("image", tmp_path / "in.zarr", "-o", tmp_path / "out.zarr",
                               "--dilate", 3, "--chunk", 128)
    assert status == 0, err
    assert "300 x 410 pixels, 3 passes" in out
    np.testing.assert_array_equal(zarr.open_array(str(tmp_path / "out.zarr"), mode="r")[:],
                                  bitmorph.dilate(image, 3))


def _listening_addresses(pid):
    """The (address, port) pairs that process `pid` listens on, from /proc."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(OSError):
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    found = []
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as rows:
            for row in list(rows)[1:]:
                fields = row.split()
                if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                    address, port = fields[1].split(":")
                    found.append((address, int(port, 16)))
    return found


def test_a_commands_local_cluster_listens_on_loopback_only():
    from bitmorph.dask import _cluster
    loopback = {"0100007F", "00000000000000000000000001000000"}  # 127.0.0.1, ::1
    with _cluster.connect(None, n_workers=1) as client:
        pids = [os.getpid(), *client.run(os.getpid).values()]
        addresses = [pair for pid in pids for pair in _listening_addresses(pid)]
    assert addresses and all(address in loopback for address, _ in addresses), addresses


def test_ctrl_c_ends_a_batch_with_one_line(tmp_path):
    dot = np.zeros((2000, 2000), dtype=bool)
    dot[1000, 1000] = True  # each file takes some 1900 passes
    (tmp_path / "in").mkdir()
    for i in range(40):
        bitmorph.write(tmp_path / "in" / f"dot{i:02}.pbm", dot)
    out = tmp_path / "out"
    batch = subprocess.Popen(
        [sys.executable, "-m", "bitmorph.dask", "batch",
         *sorted(map(str, (tmp_path / "in").iterdir())), "-O", str(out), "-d", "1900"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=command_env(),
        start_new_session=True)  # a group of its own, as a terminal's job is
    try:
        for _ in range(2400):  # the local cluster has started and written a file
            if out.is_dir() and any(not name.startswith(".") for name in os.listdir(out)):
                break
            time.sleep(0.05)
        os.killpg(batch.pid, signal.SIGINT)  # what Ctrl-C at the terminal sends
        stdout, stderr = batch.communicate(timeout=120)
    finally:
        if batch.poll() is None:
            batch.kill()
            batch.wait()
    assert batch.returncode == 130
    assert stderr == "python3 -m bitmorph.dask: interrupted\n"
    assert stdout == ""


def test_a_scheduler_that_does_not_answer_is_one_line():
    with socket.socket() as listener:  # a port of ours that is closed again: nothing there
        listener.bind(("127.0.0.1", 0))
        address = f"tcp://127.0.0.1:{listener.getsockname()[1]}"
    status, out, err = command("batch", SAMPLES / "page.pbm", "-O", "/nonexistent/out", "-e",
                               "1", "--scheduler", address,
                               DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="2s")
    assert status == 1 and out == ""
    assert err.startswith(f"python3 -m bitmorph.dask: {address}: cannot reach a Dask scheduler")
    assert err.count("\n") == 1, err
