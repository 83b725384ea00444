"""Calls the package must refuse: each raises the right exception with a message naming the
problem, never crashes, and a loop of them does not grow the process."""

import gc

import numpy as np
import pytest

import bitmorph

IMAGE = np.eye(6, 10, dtype=bool)
PACKED = bitmorph.pack(IMAGE)


def read_only(array):
    array = array.copy()
    array.flags.writeable = False
    return array


def reshaped_in_place():
    # NumPy lets the owner of a PackedImage's data change its shape afterwards.
    data = np.packbits(IMAGE, axis=1)
    image = bitmorph.PackedImage(data, 10)
    data.shape = (data.size,)
    return image


def huge_bool():
    # 50000 x 50000 pixels of one byte: refused before anything is copied.
    return np.broadcast_to(np.zeros((1, 1), dtype=bool), (50000, 50000))


def huge_packed():
    data = np.broadcast_to(np.zeros((1, 1), dtype=np.uint8), (70000, 70000 // 8))
    return bitmorph.PackedImage(data, 70000)


HOSTILE = [
    # (id, call, exception, text in the message)
    ("list image", lambda: bitmorph.erode([[True, False]]), TypeError, "not list"),
    ("float image", lambda: bitmorph.erode(np.zeros((3, 3))), TypeError, "dtype float64"),
    ("int64 image", lambda: bitmorph.dilate(np.zeros((3, 3), np.int64)), TypeError, "int64"),
    ("1-D image", lambda: bitmorph.erode(np.zeros(5, bool)), ValueError, "2-D"),
    ("3-D image", lambda: bitmorph.opening(np.zeros((2, 2, 2), bool)), ValueError, "2-D"),
    ("0-D image", lambda: bitmorph.closing(np.array(True)), ValueError, "2-D"),
    ("no rows", lambda: bitmorph.erode(np.zeros((0, 5), bool)), ValueError, "empty"),
    ("no columns", lambda: bitmorph.dilate(np.zeros((5, 0), np.uint8)), ValueError, "empty"),
    ("too many pixels", lambda: bitmorph.erode(huge_bool()), ValueError, "too large"),
    ("too many packed pixels", lambda: bitmorph.dilate(huge_packed()), ValueError, "too large"),
    ("negative iterations", lambda: bitmorph.erode(IMAGE, -1), ValueError, "iterations"),
    ("2^31 iterations", lambda: bitmorph.dilate(IMAGE, 2**31), ValueError, "iterations"),
    ("2^80 iterations", lambda: bitmorph.erode(IMAGE, 2**80), ValueError, "iterations"),
    ("float iterations", lambda: bitmorph.erode(IMAGE, 1.5), TypeError, "iterations"),
    ("text iterations", lambda: bitmorph.opening(IMAGE, "2"), TypeError, "iterations"),
    ("text threads", lambda: bitmorph.erode(IMAGE, threads="yes"), TypeError, ""),
    ("progress not callable", lambda: bitmorph.erode(IMAGE, progress=3), TypeError, "progress"),
    ("read-only out", lambda: bitmorph.erode(IMAGE, out=read_only(IMAGE)), ValueError,
     "read-only"),
    ("out of another shape", lambda: bitmorph.erode(IMAGE, out=np.zeros((6, 9), bool)),
     ValueError, "shape"),
    ("out of another dtype", lambda: bitmorph.erode(IMAGE, out=np.zeros((6, 10), np.uint8)),
     ValueError, "bool"),
    ("packed out for an array", lambda: bitmorph.dilate(IMAGE, out=PACKED.copy()), ValueError,
     "PackedImage"),
    ("array out for a PackedImage", lambda: bitmorph.dilate(PACKED, out=IMAGE.copy()),
     ValueError, "PackedImage"),
    ("out with columns apart", lambda: bitmorph.erode(
        IMAGE, out=np.zeros((6, 20), bool)[:, ::2]), ValueError, "adjacent"),
    ("transposed out", lambda: bitmorph.erode(IMAGE, out=np.zeros((10, 6), bool).T),
     ValueError, "adjacent"),
    ("packed out of another width", lambda: bitmorph.erode(
        PACKED, out=bitmorph.PackedImage(PACKED.data.copy(), 9)), ValueError, "shape"),
    ("packed out not contiguous", lambda: bitmorph.erode(
        PACKED, out=bitmorph.PackedImage(np.zeros((6, 4), np.uint8)[:, :2], 10)), ValueError,
     "C-contiguous"),
    ("read-only packed out", lambda: bitmorph.erode(
        PACKED, out=bitmorph.PackedImage(read_only(PACKED.data), 10)), ValueError, "read-only"),
    ("width past the rows", lambda: bitmorph.PackedImage(np.zeros((2, 2), np.uint8), 17),
     ValueError, "width 17"),
    ("zero width", lambda: bitmorph.PackedImage(np.zeros((2, 2), np.uint8), 0), ValueError,
     "width 0"),
    ("negative width", lambda: bitmorph.PackedImage(np.zeros((2, 2), np.uint8), -8), ValueError,
     "width -8"),
    ("huge width", lambda: bitmorph.PackedImage(np.zeros((2, 2), np.uint8), 2**70), ValueError,
     "width"),
    ("int16 packed data", lambda: bitmorph.PackedImage(np.zeros((2, 2), np.int16)), TypeError,
     "uint8"),
    ("list packed data", lambda: bitmorph.PackedImage([[255]]), TypeError, "uint8"),
    ("1-D packed data", lambda: bitmorph.PackedImage(np.zeros(4, np.uint8)), ValueError, "2-D"),
    ("empty packed data", lambda: bitmorph.PackedImage(np.zeros((0, 2), np.uint8)), ValueError,
     "empty"),
    ("data reshaped in place", lambda: bitmorph.erode(reshaped_in_place()), ValueError, "2-D"),
    ("unpack of an array", lambda: bitmorph.unpack(np.zeros((2, 2), np.uint8)), TypeError,
     "PackedImage"),
    ("unpack to float", lambda: bitmorph.unpack(PACKED, dtype=np.float32), TypeError, "float32"),
    ("unpack to nonsense", lambda: bitmorph.unpack(PACKED, dtype="nonsense"), TypeError, ""),
    ("pack of floats", lambda: bitmorph.pack(np.zeros((2, 2), np.float16)), TypeError,
     "float16"),
    ("pack of nothing", lambda: bitmorph.pack(None), TypeError, "NoneType"),
    ("write of text", lambda: bitmorph.write("/tmp/never.png", "text"), TypeError, "str"),
]


@pytest.mark.parametrize("call,exception,text", [h[1:] for h in HOSTILE],
                         ids=[h[0] for h in HOSTILE])
def test_refused_with_a_clear_exception(call, exception, text):
    with pytest.raises(exception, match=text):
        call()


def test_refused_calls_leave_the_images_alone():
    image = IMAGE.copy()
    packed = PACKED.copy()
    for call, _, _ in [h[1:] for h in HOSTILE]:
        with pytest.raises((TypeError, ValueError)):
            call()
    np.testing.assert_array_equal(image, IMAGE)
    assert packed == PACKED
    np.testing.assert_array_equal(bitmorph.erode(IMAGE), np.zeros_like(IMAGE))


def resident_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_a_loop_of_refused_calls_does_not_grow_the_process():
    calls = [h[1] for h in HOSTILE]

    def round_of_calls():
        for call in calls:
            try:
                call()
            except (TypeError, ValueError):
                pass

    for _ in range(200):
        round_of_calls()
    gc.collect()
    before = resident_kib()
    for _ in range(2000):
        round_of_calls()
    gc.collect()
    grown = resident_kib() - before
    # 2000 x 42 refusals: a leak of even 100 bytes each would be 8 MiB.
    assert grown < 4096, f"resident set grew by {grown} KiB"
