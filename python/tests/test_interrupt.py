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


@pytest.mark.parametrize("operation,n,passes", [
    ("erode", 3, 3), ("dilate", 2, 2), ("opening", 4, 8), ("closing", 1, 2)])
def test_progress_hears_the_end_of_every_call(operation, n, passes):
    calls = []
    image = np.eye(20, 30, dtype=bool)
    getattr(bitmorph, operation)(image, n, progress=lambda *a: calls.append(a))
    assert calls[-1] == (passes, 600, 600)
    calls.clear()
    bitmorph.erode(image, 2, alternate=True, progress=lambda *a: calls.append(a))
    assert calls == [(4, 600, 600)]
    calls.clear()
    bitmorph.erode(image, 0, progress=lambda *a: calls.append(a))
    assert calls == []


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
