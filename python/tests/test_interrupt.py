"""Long runs: Ctrl-C (SIGINT) ends them with KeyboardInterrupt and the input untouched;
progress is called with growing values, and an exception it raises ends the run too."""

import signal
import threading
import time

import numpy as np
import pytest

import bitmorph


def slow_image(kind):
    """Clear but for one object pixel in a corner: every dilation grows it by a row and a
    column, so a run goes on for as many passes as the image is tall (neither early stop ends
    it sooner)."""
    if kind == "packed":
        data = np.zeros((32768, 4096 // 8), dtype=np.uint8)
        data[0, 0] = 0x80
        return bitmorph.PackedImage(data, 4096)
    image = np.zeros((16384, 2048), dtype=bool)
    image[0, 0] = True
    return image


def snapshot(image):
    return image.copy() if isinstance(image, bitmorph.PackedImage) else image.copy()


@pytest.mark.parametrize("kind,threads", [("packed", True), ("bool", False)])
def test_sigint_ends_a_long_run(kind, threads):
    image = slow_image(kind)
    before = snapshot(image)
    started = threading.Event()
    sent = []

    def interrupt():
        started.wait(60)
        sent.append(time.monotonic())
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    killer = threading.Thread(target=interrupt)
    killer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            bitmorph.dilate(image, 1_000_000, threads=threads,
                            progress=lambda *_: started.set())
        ended = time.monotonic()
    finally:
        started.set()
        killer.join()
    assert sent, "the run ended before the interrupt"
    assert ended - sent[0] < 2.0, f"KeyboardInterrupt came {ended - sent[0]:.2f} s after SIGINT"
    if kind == "packed":
        assert image == before
    else:
        np.testing.assert_array_equal(image, before)
    # The module is usable at once.
    np.testing.assert_array_equal(bitmorph.dilate(np.eye(4, dtype=bool), 2), np.ones((4, 4), bool))


class Enough(Exception):
    pass


@pytest.mark.parametrize("operation,passes_each", [("dilate", 1_000_000), ("closing", 100_000)])
def test_progress_grows_and_its_exception_ends_the_run(operation, passes_each):
    image = slow_image("packed")
    before = image.copy()
    calls = []

    def progress(pass_number, done, total):
        calls.append((pass_number, done, total))
        if len(calls) == 4:
            raise Enough

    with pytest.raises(Enough):
        getattr(bitmorph, operation)(image, passes_each, threads=False, progress=progress)
    assert image == before
    assert len(calls) == 4
    pixels = 4096 * 32768
    for (pass_a, done_a, _), (pass_b, done_b, _) in zip(calls, calls[1:]):
        assert pass_b > pass_a or (pass_b == pass_a and done_b >= done_a), calls
    for pass_number, done, total in calls:
        assert total == pixels and 0 <= done <= total
        assert 1 <= pass_number <= passes_each


# The last call gives the pass reached. A diagonal line is gone after one erosion, so the
# second changes nothing and the run stops there; an opening's dilations of the empty image
# stop at their first pass, numbered after the erosions' planned passes.
@pytest.mark.parametrize("operation,n,reached", [
    ("erode", 3, 2), ("dilate", 2, 2), ("opening", 4, 4 + 1), ("closing", 1, 2)])
def test_progress_hears_the_end_of_every_call(operation, n, reached):
    calls = []
    image = np.eye(20, 30, dtype=bool)
    getattr(bitmorph, operation)(image, n, progress=lambda *a: calls.append(a))
    assert calls[-1] == (reached, 600, 600)
    calls.clear()
    bitmorph.erode(image, 2, alternate=True, progress=lambda *a: calls.append(a))
    assert calls == [(4, 600, 600)]
    calls.clear()
    bitmorph.erode(image, 0, progress=lambda *a: calls.append(a))
    assert calls == []


@pytest.mark.parametrize("passes,reached", [(6000, 6000), (100_000, 8192)])
def test_progress_of_a_long_run_follows_the_passes_done(passes, reached):
    # One object pixel in a corner of 1024 x 8192: each dilation grows it by a row, and pass
    # 8192 is the first that changes nothing. The pass comes from the module's count of passes
    # done, not from restarts of the pixel counter (which lag by up to the 16 passes computed
    # in one visit of the image): it never falls but at an early stop's end, never passes the
    # passes asked for, and the last call gives the pass reached.
    data = np.zeros((8192, 1024 // 8), dtype=np.uint8)
    data[0, 0] = 0x80
    calls = []
    bitmorph.dilate(bitmorph.PackedImage(data, 1024), passes, threads=False,
                    progress=lambda *a: calls.append(a))
    pixels = 1024 * 8192
    assert len(calls) >= 2, calls
    assert calls[-1] == (reached, pixels, pixels)
    during = calls[:-1]
    for (pass_a, done_a, _), (pass_b, done_b, _) in zip(during, during[1:]):
        assert pass_b > pass_a or (pass_b == pass_a and done_b >= done_a), during
    for pass_number, done, total in during:
        assert 1 <= pass_number <= min(passes, reached + 15), during
        assert total == pixels and 0 <= done <= total


def test_progress_may_call_the_package_again():
    # The callback runs on the calling thread while the run goes on, and may itself filter.
    image = slow_image("packed")
    inner = []

    def progress(*_):
        inner.append(bitmorph.erode(np.ones((5, 7), dtype=bool), 1).all())
        if len(inner) == 2:
            raise Enough

    with pytest.raises(Enough):
        bitmorph.dilate(image, 1_000_000, progress=progress)
    assert inner == [True, True]


def test_sigint_leaves_runs_on_other_threads_alone():
    # Signal handlers run on the main thread only: its KeyboardInterrupt does not cancel a run
    # that another thread watches, which completes.
    data = np.zeros((2048, 2048 // 8), dtype=np.uint8)
    data[0, 0] = 0x80
    image = bitmorph.PackedImage(data, 2048)
    results = []
    worker = threading.Thread(
        target=lambda: results.append(bitmorph.dilate(image, 1500, threads=False)))
    worker.start()
    with pytest.raises(KeyboardInterrupt):
        time.sleep(0.05)
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        time.sleep(5)
    worker.join()
    grown = bitmorph.unpack(results[0])
    assert grown[:1501, :1501].all()
    assert not grown[1501:].any() and not grown[:, 1501:].any()
