"""Benchmark of bitmorph.dask on a local cluster (not a test; prints a table of ratios).

  batch: 200 Group 4 TIFF copies of samples/page.pbm, 2 erosions, one single-threaded worker
         process per core, against the host program's own batches (-j N, best N);
  large: 40000 x 40000 pixels from a Zarr store to a Zarr store, 10 erosions, 8192-pixel
         chunks, 8 worker processes against 1, and the result against one module run over
         the whole image (1.6 GB as bool);
  threads: the same image with the module's own threads off and on, on half the cores'
         worth of worker processes and on one a core (what threads=None chooses from).

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/dask_bench.py [--build build]
       [--work DIR] [--only batch|large|threads] [--repeats 3] [--verbose]
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import dask
import dask.array as da
import numpy as np
import zarr

import bitmorph
import bitmorph.dask as bd
from bitmorph.dask import _cluster, _threads

ROOT = pathlib.Path(__file__).resolve().parents[1]
FILES = 200
SIDE = 40000
CHUNK = 8192
VERBOSE = False


def best_of(repeats, run, label=None):
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        run()
        times.append(time.perf_counter() - started)
    if label and VERBOSE:
        print(f"    {label}: " + " ".join(f"{t:.3f}" for t in times) + " s", flush=True)
    return min(times)


def bench_batch(build, work, repeats, rows):
    cores = _threads.usable_cores()
    source = work / "batch-in"
    if not source.exists():
        source.mkdir(parents=True)
        bitmorph.write(source / "page000.tif", bitmorph.read(ROOT / "samples" / "page.pbm"))
        for i in range(1, FILES):
            shutil.copyfile(source / "page000.tif", source / f"page{i:03}.tif")
    inputs = sorted(str(p) for p in source.iterdir())
    host = build / "host" / "bitmorph"

    # The host's runs and ours take turns, repeat after repeat, so that both meet the same
    # load of the machine; each keeps its best time.
    jobs_tried = sorted({1, 2, 4, 8, cores, 2 * cores})
    host_times = {jobs: [] for jobs in jobs_tried}
    dask_times = []
    out = work / "batch-dask"
    started = time.perf_counter()
    with _cluster.connect(None) as client:
        startup = time.perf_counter() - started
        bd.run_files(inputs[:2 * cores], out, erode=2, client=client, force=True)  # warm
        for _ in range(repeats):
            for jobs in jobs_tried:
                host_out = work / f"batch-host-{jobs}"
                shutil.rmtree(host_out, ignore_errors=True)
                begun = time.perf_counter()
                subprocess.run([str(host), "-e", "2", *inputs, "-O", str(host_out), "-j",
                                str(jobs)], check=True, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
                host_times[jobs].append(time.perf_counter() - begun)
            shutil.rmtree(out, ignore_errors=True)  # new files, as the host writes them
            begun = time.perf_counter()
            summary = bd.run_files(inputs, out, erode=2, client=client)
            dask_times.append(time.perf_counter() - begun)
            assert summary.ok and summary.done == FILES, summary
    host_rates = {jobs: FILES / min(times) for jobs, times in host_times.items()}
    for jobs, times in host_times.items():
        if VERBOSE:
            print(f"    host -j {jobs}: " + " ".join(f"{t:.3f}" for t in times) + " s")
        print(f"  host -j {jobs}: {host_rates[jobs]:.0f} pages/s", flush=True)
    best_jobs = max(host_rates, key=host_rates.get)
    dask_rate = FILES / min(dask_times)
    if VERBOSE:
        print("    dask: " + " ".join(f"{t:.3f}" for t in dask_times) + " s")
    for name in (os.path.basename(inputs[0]), os.path.basename(inputs[-1])):
        assert bitmorph.read_pages(out / name) == bitmorph.read_pages(
            work / f"batch-host-{best_jobs}" / name), name
    print(f"  dask, {cores} workers: {dask_rate:.0f} pages/s (cluster start {startup:.1f} s)")
    rows.append((f"batch, {FILES} pages, 2 erosions: dask {cores} workers / host -j "
                 f"{best_jobs}", f"{dask_rate:.0f} / {host_rates[best_jobs]:.0f} pages/s",
                 dask_rate / host_rates[best_jobs], 0.8))


def _blobs(block, block_info=None):
    (r0, r1), (c0, c1) = block_info[None]["array-location"]
    y = np.arange(r0, r1, dtype=np.float32)[:, None]
    x = np.arange(c0, c1, dtype=np.float32)[None, :]
    v = np.sin(x / 37) + np.sin(y / 53) + np.sin((x + y) / 71) + 0.5 * np.sin((x - 2 * y) / 13)
    return v > 0.4


def large_source(work):
    source = work / "large-in.zarr"
    if not source.exists():
        # Blobs tens of pixels across, so that each of the 10 erosions changes the image.
        shapes = da.zeros((SIDE, SIDE), dtype=bool, chunks=CHUNK)
        with dask.config.set(scheduler="threads"):
            da.map_blocks(_blobs, shapes, dtype=bool).to_zarr(str(source))
    return source


def bench_large(work, repeats, rows):
    source = large_source(work)
    times = {}
    for workers in (1, 8):
        target = work / f"large-out-{workers}.zarr"
        with _cluster.connect(None, n_workers=workers):
            def run():
                image = da.from_zarr(str(source))
                bd.erode(image, 10).to_zarr(str(target), overwrite=True)

            run()  # warm: module loaded in every worker
            times[workers] = best_of(repeats, run, f"{workers} worker(s)")
        print(f"  {workers} worker(s): {times[workers]:.2f} s", flush=True)
    whole = zarr.open_array(str(source), mode="r")[:]
    started = time.perf_counter()
    expected = bitmorph.erode(whole, 10)
    module_time = time.perf_counter() - started
    del whole
    for workers in (1, 8):
        same = np.array_equal(zarr.open_array(str(work / f"large-out-{workers}.zarr"),
                                              mode="r")[:], expected)
        assert same, f"{workers} workers: result differs from the whole-image run"
    print(f"  whole-image run in one call (all cores): {module_time:.2f} s; results identical")
    rows.append((f"large, {SIDE}^2, 10 erosions: 1 worker / 8 workers",
                 f"{times[1]:.2f} / {times[8]:.2f} s", times[1] / times[8], 5.0))


def bench_threads(work, repeats, rows):
    """The module's own threads inside single-threaded worker processes, on and off: one
    worker, and half as many as cores; one a core with 25 chunks (the last round leaves cores
    idle); one a core with 100 chunks of 4096 pixels (every core busy to the end)."""
    cores = _threads.usable_cores()
    source = large_source(work)
    small = work / "large-in-4096.zarr"
    if not small.exists():
        with dask.config.set(scheduler="threads"):
            da.from_zarr(str(source)).rechunk(4096).to_zarr(str(small))
    for workers, store, label in [(1, source, "25 chunks"),
                                  (max(1, cores // 2), source, "25 chunks"),
                                  (cores, source, "25 chunks"),
                                  (cores, small, "100 chunks")]:
        times = {}
        with _cluster.connect(None, n_workers=workers):
            for threads in (False, True):
                def run():
                    image = da.from_zarr(str(store))
                    bd.erode(image, 10, threads=threads).to_zarr(
                        str(work / "threads-out.zarr"), overwrite=True)

                run()
                times[threads] = best_of(repeats, run, f"{workers} workers, {label}, "
                                                        f"threads {threads}")
        print(f"  {workers} workers, {label}: module threads off {times[False]:.2f} s, on "
              f"{times[True]:.2f} s", flush=True)
        rows.append((f"large, {workers} workers, {label}: module threads off / on",
                     f"{times[False]:.2f} / {times[True]:.2f} s", times[False] / times[True],
                     None))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build")
    parser.add_argument("--work", type=pathlib.Path)
    parser.add_argument("--only", choices=("batch", "large", "threads"))
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--verbose", action="store_true", help="print every repeat's time")
    args = parser.parse_args()
    global VERBOSE
    VERBOSE = args.verbose
    os.environ.setdefault("BITMORPH_MODULE", str(args.build / "plugin" / "libbitmorph.so"))
    work = args.work or pathlib.Path(tempfile.gettempdir()) / "bitmorph-bench-dask"
    work.mkdir(parents=True, exist_ok=True)
    print(f"{_threads.usable_cores()} cores; work folder {work}")
    rows = []
    if args.only in (None, "batch"):
        print("batch:")
        bench_batch(args.build, work, args.repeats, rows)
    if args.only in (None, "large"):
        print("large image:")
        bench_large(work, args.repeats, rows)
    if args.only in (None, "threads"):
        print("module threads in the workers:")
        bench_threads(work, args.repeats, rows)
    print()
    print(f"| {'measure':<62} | {'figures':<22} | ratio | goal   |")
    print(f"|{'-' * 64}|{'-' * 24}|-------|--------|")
    for name, figures, ratio, target in rows:
        goal = f"≥ {target}×" if target else "—"
        print(f"| {name:<62} | {figures:<22} | {ratio:4.2f}× | {goal:<6} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
