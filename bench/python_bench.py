"""Benchmark of the Python package against the C++ host's run and the Python peers.

    PYTHONPATH=build-bench/python /usr/bin/python3 bench/python_bench.py [--sizes 8192,32768] [--repeat N]
        [--only all|fresh|sizes|loop|callers]

scripts/bench runs it after the C++ benchmarks (the Release build in build-bench). On each size,
10 dilations of an image of sparse object dots, so that every pass changes pixels and no run
stops early:

  packed            bitmorph.dilate on a PackedImage, a fresh result
  packed, out=      the same into a PackedImage given as out=
  bool              bitmorph.dilate on a bool array, a fresh bool result (conversions included)
  bool, out=        the same into a bool array given as out=
  C++ run           bench/module_run_bench: the same ExecuteFilter from C++ on the same image
  cv2.dilate        OpenCV, 3 x 3, iterations=10, on the image as 0/255 uint8 (object 255)
  scipy             scipy.ndimage.binary_dilation, 3 x 3, iterations=10
  skimage           skimage.morphology.binary_dilation with a 3 x 3 footprint, 10 times

Then 768 x 64 called in a loop (the per-call cost against cv2.dilate), and callers at once:
CALLERS Python threads, each calling bitmorph.dilate(a, 10) with the default threads=True on
its own 1024 x 1024 bool array, against as many processes doing the same, and both again with
threads=False; total calls per second of each, medians of rounds that take turns (--only
callers runs these alone, --only sizes and --only loop the parts above).

Peers that are not installed are skipped with a note; scipy and scikit-image only run at the
smallest size (they take seconds a pass there). Times are medians of --repeat runs; the table
gives each one's ratio to the packed call, so that figures from one run compare.

Fresh results (--only fresh runs these alone): 8192 x 8192 bool, 10 dilations, the loop a
caller writes, `b = bitmorph.dilate(a, 10)`, so that each result is made while the one before
is still alive, against cv2.dilate(iterations=10) (which makes a fresh array too), the same
call with out= and cv2.dilate into a dst= array, in rounds taken in turn. Twice: with
transparent huge pages as the system allows them, and in a child process that has them off
(prctl PR_SET_THP_DISABLE, as MADV_NOHUGEPAGE on every mapping: NumPy's, OpenCV's and the
package's alike), which is what a system whose THP setting is "never" gives. Each says how
much memory huge pages back at its end.
"""

import argparse
import ctypes
import json
import multiprocessing
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import bitmorph

PASSES = 10
HERE = os.path.dirname(os.path.abspath(__file__))


def dots(size, seed=7):
    """Object pixels one in 4096: after 10 dilations they cover a tenth of the image."""
    rng = np.random.default_rng(seed)
    image = np.zeros((size, size), dtype=bool)
    count = size * size // 4096
    image[rng.integers(0, size, count), rng.integers(0, size, count)] = True
    return image


def median_time(call, repeat):
    call()  # warm: pages touched, module loaded, threads parked
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def cpp_run(image, build_dir, repeat):
    """The C++ host's ExecuteFilter on the same pixels, from module_run_bench's JSON."""
    program = os.path.join(build_dir, "bench", "module_run_bench")
    if not os.access(program, os.X_OK):
        return None, "C++ run: %s not built (scripts/bench builds it)" % program
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "dots.pbm")
        bitmorph.write(path, bitmorph.pack(image))
        env = dict(os.environ, BITMORPH_BENCH_IMAGE=path,
                   BITMORPH_BENCH_ITERATIONS=str(-PASSES))  # the module's erosion = our dilation
        out = subprocess.run(
            [program, "--benchmark_filter=threads:1", "--benchmark_format=json",
             "--benchmark_repetitions=%d" % repeat, "--benchmark_report_aggregates_only=true"],
            env=env, check=True, capture_output=True, text=True).stdout
    for entry in json.loads(out)["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            return entry["real_time"] / 1e3, None  # from milliseconds
    return None, "C++ run: no median in module_run_bench's output"


def measure(size, repeat, build_dir, rounds=3):
    image = dots(size)
    packed = bitmorph.pack(image)
    packed_out = bitmorph.pack(np.zeros_like(image))
    bool_out = np.empty_like(image)
    notes = []
    calls = {
        "packed": lambda: median_time(lambda: bitmorph.dilate(packed, PASSES), repeat),
        "packed, out=": lambda: median_time(
            lambda: bitmorph.dilate(packed, PASSES, out=packed_out), repeat),
        "bool": lambda: median_time(lambda: bitmorph.dilate(image, PASSES), repeat),
        "bool, out=": lambda: median_time(
            lambda: bitmorph.dilate(image, PASSES, out=bool_out), repeat),
        "C++ run": lambda: cpp_run(image, build_dir, repeat),
    }
    # Rounds in turn, so that a change in the machine's load falls on every call alike.
    times = {name: [] for name in calls}
    for _ in range(rounds):
        for name, call in calls.items():
            seconds, note = call() if name == "C++ run" else (call(), None)
            if seconds is None:
                notes.append(note)
                calls.pop(name)
                times.pop(name)
                break
            times[name].append(seconds)
    rows = {name: statistics.median(values) for name, values in times.items()}

    try:
        import cv2
        grey = image.astype(np.uint8) * 255
        kernel = np.ones((3, 3), np.uint8)
        rows["cv2.dilate"] = median_time(
            lambda: cv2.dilate(grey, kernel, iterations=PASSES), repeat)
        expected = cv2.dilate(grey, kernel, iterations=PASSES) != 0
        if not np.array_equal(bitmorph.dilate(image, PASSES), expected):
            notes.append("cv2.dilate gave other pixels (border rule?)")
    except ImportError:
        notes.append("cv2.dilate: OpenCV for Python (python3-opencv) is not installed")

    if size <= 8192:
        try:
            from scipy import ndimage
            structure = np.ones((3, 3), bool)
            rows["scipy"] = median_time(
                lambda: ndimage.binary_dilation(image, structure, PASSES), 1)
        except ImportError:
            notes.append("scipy: python3-scipy is not installed")
        try:
            from skimage import morphology

            def skimage_run():
                result = image
                for _ in range(PASSES):
                    result = morphology.binary_dilation(result, np.ones((3, 3), bool))
                return result
            rows["skimage"] = median_time(skimage_run, 1)
        except ImportError:
            notes.append("skimage: python3-skimage is not installed")
    else:
        notes.append("scipy and skimage: only at 8192 (seconds a pass here)")
    return rows, notes


FRESH_SIZE = 8192
PR_SET_THP_DISABLE = 41


def huge_page_bytes():
    """Anonymous memory of this process that huge pages back now."""
    with open("/proc/self/smaps_rollup") as f:
        for line in f:
            if line.startswith("AnonHugePages:"):
                return int(line.split()[1]) * 1024
    return 0


def thp_setting():
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            return f.read().strip()
    except OSError:
        return "unknown"


def fresh_results(repeat, rounds=3):
    """cv2.dilate, the loop of fresh results and the call with out=, in rounds in turn."""
    image = dots(FRESH_SIZE)
    out = np.empty_like(image)
    held = [None]

    def fresh():
        held[0] = bitmorph.dilate(image, PASSES)  # the one before dies after this one is made

    calls = {"bool, fresh": lambda: median_time(fresh, repeat),
             "bool, out=": lambda: median_time(
                 lambda: bitmorph.dilate(image, PASSES, out=out), repeat)}
    try:
        import cv2
        grey = image.astype(np.uint8) * 255
        kernel = np.ones((3, 3), np.uint8)
        grey_out = np.empty_like(grey)
        calls = {"cv2.dilate": lambda: median_time(
                     lambda: cv2.dilate(grey, kernel, iterations=PASSES), repeat),
                 "cv2, dst=": lambda: median_time(
                     lambda: cv2.dilate(grey, kernel, dst=grey_out, iterations=PASSES), repeat),
                 **calls}
    except ImportError:
        print("  note: cv2.dilate: OpenCV for Python (python3-opencv) is not installed")
    times = {name: [] for name in calls}
    for _ in range(rounds):
        for name, call in calls.items():
            times[name].append(call())
    return {name: statistics.median(values) for name, values in times.items()}


def show_fresh(repeat, thp_off):
    if thp_off:
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0:
            print("  note: prctl(PR_SET_THP_DISABLE) failed: %s" % os.strerror(ctypes.get_errno()))
    rows = fresh_results(repeat)
    pages = "off in this process" if thp_off else "as the system allows (%s)" % thp_setting()
    print("\n%d x %d bool, %d dilations, a fresh result each call (median of %d, 3 rounds)"
          % (FRESH_SIZE, FRESH_SIZE, PASSES, repeat))
    print("  huge pages %s: %d MB of them in use at the end" % (pages, huge_page_bytes() >> 20))
    print("  %-14s %10s %14s" % ("call", "ms", "cv2 ÷ call"))
    base = rows.get("cv2.dilate")
    for name, seconds in rows.items():
        ratio = "%13.2fx" % (base / seconds) if base else "%14s" % "-"
        print("  %-14s %10.2f %s" % (name, seconds * 1e3, ratio))
    if "cv2, dst=" in rows:
        print("  cv2, dst= ÷ bool, fresh: %.2fx" % (rows["cv2, dst="] / rows["bool, fresh"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="8192,32768")
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build-bench"),
                        help="the build folder with bench/module_run_bench")
    parser.add_argument("--only", choices=("all", "fresh", "sizes", "loop", "callers"),
                        default="all", help="one part: the fresh results, the large sizes, the "
                        "small loop or the callers at once")
    parser.add_argument("--thp-off", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.thp_off:  # the child process of the fresh results without huge pages
        show_fresh(options.repeat, thp_off=True)
        return
    if options.only in ("all", "fresh"):
        show_fresh(options.repeat, thp_off=False)
        sys.stdout.flush()
        subprocess.run([sys.executable, os.path.abspath(__file__), "--thp-off",
                        "--repeat", str(options.repeat)], check=True)
    if options.only in ("all", "sizes"):
        sizes(options)
    if options.only in ("all", "loop"):
        small_loop()
    if options.only in ("all", "callers"):
        callers_at_once()


def sizes(options):
    for size in (int(s) for s in options.sizes.split(",")):
        rows, notes = measure(size, options.repeat, options.build)
        base = rows["packed"]
        print("\n%d x %d, %d dilations (median of %d)" % (size, size, PASSES, options.repeat))
        print("  %-14s %10s %14s" % ("call", "ms", "÷ packed call"))
        for name, seconds in rows.items():
            print("  %-14s %10.2f %13.2fx" % (name, seconds * 1e3, seconds / base))
        if "C++ run" in rows:
            print("  packed call ÷ C++ run: %.3f, with out=: %.3f" % (
                base / rows["C++ run"], rows["packed, out="] / rows["C++ run"]))
        if "cv2.dilate" in rows:
            print("  cv2.dilate ÷ bool: %.1fx, ÷ bool with out=: %.1fx" % (
                rows["cv2.dilate"] / rows["bool"], rows["cv2.dilate"] / rows["bool, out="]))
        if "scipy" in rows:
            print("  scipy ÷ bool: %.0fx" % (rows["scipy"] / rows["bool"]))
        for note in notes:
            print("  note: " + note)


def calls_in_a_loop(call, calls):
    """`calls` calls of call(), each result dropped when the next one comes, as in a loop of
    `b = f(a)` over the regions of a page (a list of all of them would time fresh pages)."""
    def loop():
        result = None
        for _ in range(calls):
            result = call()
        return result
    return loop


def small_loop():
    """768 x 64, called in a loop: the per-call cost against cv2.dilate."""
    image = dots(768)[:64]  # a dozen dots: every pass changes pixels, as at the other sizes
    calls = 2000
    ours = median_time(calls_in_a_loop(lambda: bitmorph.dilate(image, PASSES), calls), 5) / calls
    print("\n768 x 64 bool, 10 dilations, in a loop: %.1f us a call" % (ours * 1e6))
    try:
        import cv2
        grey = image.astype(np.uint8) * 255
        kernel = np.ones((3, 3), np.uint8)
        theirs = median_time(
            calls_in_a_loop(lambda: cv2.dilate(grey, kernel, iterations=PASSES), calls), 5) / calls
        print("  cv2.dilate: %.1f us a call; cv2 ÷ ours: %.2fx" % (theirs * 1e6, theirs / ours))
    except ImportError:
        print("  note: cv2.dilate: python3-opencv is not installed")


CALLERS = 8
CALLER_SIZE = 1024
CALLS_PER_CALLER = 300


def caller_calls(seed, threads, ready, results):
    """One caller: its own image, one call to warm up, then its calls once every caller is
    ready; puts the time its calls ended."""
    image = dots(CALLER_SIZE, seed)
    bitmorph.dilate(image, PASSES, threads=threads)
    ready.wait()
    for _ in range(CALLS_PER_CALLER):
        bitmorph.dilate(image, PASSES, threads=threads)
    results.put(time.perf_counter())


def callers_round(kind, threads):
    """Calls per second of CALLERS callers at once, threads of this process or processes of
    their own (started by spawn, so that no parked thread or lock comes along from a fork)."""
    if kind == "threads":
        import queue
        ready, results = threading.Barrier(CALLERS + 1), queue.Queue()
        workers = [threading.Thread(target=caller_calls, args=(seed, threads, ready, results))
                   for seed in range(CALLERS)]
    else:
        context = multiprocessing.get_context("spawn")
        ready, results = context.Barrier(CALLERS + 1), context.Queue()
        workers = [context.Process(target=caller_calls, args=(seed, threads, ready, results))
                   for seed in range(CALLERS)]
    for worker in workers:
        worker.start()
    ready.wait()
    start = time.perf_counter()
    end = max(results.get() for _ in workers)
    for worker in workers:
        worker.join()
    return CALLERS * CALLS_PER_CALLER / (end - start)


def callers_at_once(rounds=7):
    """CALLERS threads of one process against as many processes, rounds taking turns; the same
    with threads=False, where the module's threads play no part, as the package's own ceiling."""
    cases = [(kind, threads) for threads in (True, False) for kind in ("threads", "processes")]
    rates = {case: [] for case in cases}
    for _ in range(rounds):
        for case in cases:
            rates[case].append(callers_round(*case))
    rate = {case: statistics.median(values) for case, values in rates.items()}
    print("\n%d callers at once, each bitmorph.dilate(a, %d) on its own %d x %d bool array "
          "(median of %d rounds)" % (CALLERS, PASSES, CALLER_SIZE, CALLER_SIZE, rounds))
    print("  %-10s %16s %16s %12s" % ("", "threads calls/s", "processes", "threads ÷"))
    for threads in (True, False):
        on_threads, on_processes = rate[("threads", threads)], rate[("processes", threads)]
        print("  %-10s %16.0f %16.0f %11.2fx" % ("threads=%s" % threads, on_threads,
                                                 on_processes, on_threads / on_processes))


if __name__ == "__main__":
    sys.exit(main())
