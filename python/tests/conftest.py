"""Shared images and references of the package's tests.

The package comes from the build tree (PYTHONPATH=build/python, as CTest sets it). The
BITMORPH_TEST_* variables name the build's files (python/CMakeLists.txt); run by hand, the
tests find them beside the package (build/plugin, build/host, build/tests).
"""

import os
import pathlib
import struct
import zlib

import numpy as np
from scipy import ndimage

import bitmorph

SQUARE = np.ones((3, 3), dtype=bool)
SAMPLES = pathlib.Path(os.environ.get("BITMORPH_TEST_SAMPLES",
                                      pathlib.Path(__file__).resolve().parents[2] / "samples"))
BUILD = pathlib.Path(bitmorph.__file__).resolve().parents[2]


def build_file(variable, relative):
    """The build's file that `variable` names, else the one at `relative` in the build tree;
    None when there is neither."""
    if os.environ.get(variable):
        return os.environ[variable]
    path = BUILD / relative
    return str(path) if path.exists() else None


MODULE = build_file("BITMORPH_TEST_MODULE", "plugin/libbitmorph.so")
HOST = build_file("BITMORPH_TEST_HOST", "host/bitmorph")
WRONG_API_MODULE = build_file("BITMORPH_TEST_WRONG_API_MODULE",
                              "tests/libhost_test_wrong_api_module.so")


def footprint_passes(function, a, n, footprint, border):
    """n passes of scipy's `function` one at a time, each over the image padded with the
    border value: scipy 1.10 writes past the image for an element taller or wider than it."""
    rows, cols = (side // 2 + 1 for side in footprint.shape)  # past the element's reach
    for _ in range(n):
        padded = np.pad(a, ((rows, rows), (cols, cols)), constant_values=border)
        a = function(padded, footprint, border_value=border)[rows:-rows, cols:-cols]
    return a.copy()


def reference_erode(a, n, footprint=None):
    """scipy's erosion with the module's border rule; n == 0 is a copy (scipy would repeat)."""
    if footprint is not None:
        return footprint_passes(ndimage.binary_erosion, a, n, footprint, 1)
    return ndimage.binary_erosion(a, SQUARE, n, border_value=1) if n else a.copy()


def reference_dilate(a, n, footprint=None):
    if footprint is not None:
        return footprint_passes(ndimage.binary_dilation, a, n, footprint, 0)
    return ndimage.binary_dilation(a, SQUARE, n, border_value=0) if n else a.copy()


def reference(operation, a, n, alternate=False, footprint=None):
    """The result of bitmorph.<operation>(a, n, alternate=..., footprint=...) on a bool array,
    pass by pass."""
    def erode(b, m):
        return reference_erode(b, m, footprint)

    def dilate(b, m):
        return reference_dilate(b, m, footprint)

    if operation == "opening":
        return dilate(erode(a, n), n)
    if operation == "closing":
        return erode(dilate(a, n), n)
    if not alternate:
        return erode(a, n) if operation == "erode" else dilate(a, n)
    first, second = (erode, dilate) if operation == "erode" else (dilate, erode)
    for _ in range(n):
        a = second(first(a, 1), 1)
    return a


def structured(height, width, seed):
    """Rectangles, strokes one and two pixels thin, single pixels at the corners and holes:
    shapes whose borders cross byte and word boundaries."""
    rng = np.random.default_rng(seed)
    a = np.zeros((height, width), dtype=bool)
    for _ in range(max(1, height * width // 400)):
        y, x = rng.integers(0, height), rng.integers(0, width)
        h, w = rng.integers(1, max(2, height // 3)), rng.integers(1, max(2, width // 3))
        a[y:y + h, x:x + w] = True
    for _ in range(max(1, height // 8)):
        a[rng.integers(0, height), :] ^= True
        a[:, rng.integers(0, width)] = rng.integers(0, 2)
    a[0, 0] = a[-1, -1] = a[0, -1] = a[-1, 0] = True
    holes = rng.random((height, width)) < 0.02
    return a & ~holes


def image_table():
    """(id, bool array): random of three densities and structured images, in shapes from one
    pixel to several 64-bit words a row, most of odd width."""
    rng = np.random.default_rng(20240601)
    table = [
        ("1x1-set", np.ones((1, 1), dtype=bool)),
        ("1x1-clear", np.zeros((1, 1), dtype=bool)),
        ("1x9", rng.random((1, 9)) < 0.5),
        ("9x1", rng.random((9, 1)) < 0.5),
        ("2x3", rng.random((2, 3)) < 0.5),
        ("all-set-13x70", np.ones((13, 70), dtype=bool)),
        ("all-clear-5x8", np.zeros((5, 8), dtype=bool)),
    ]
    for height, width in [(17, 13), (31, 65), (64, 77), (40, 129), (23, 257)]:
        for density in (0.15, 0.5, 0.85):
            table.append((f"random{density}-{height}x{width}",
                          rng.random((height, width)) < density))
        table.append((f"structured-{height}x{width}", structured(height, width, height * width)))
    return table


IMAGES = image_table()


def as_kind(a, kind):
    """The bool array `a` as the kind the package is given: bool, uint8 (object pixels of
    varied non-zero values) or PackedImage."""
    if kind == "bool":
        return a.copy()
    if kind == "uint8":
        values = (np.arange(a.size, dtype=np.int64).reshape(a.shape) % 255 + 1).astype(np.uint8)
        return np.where(a, values, 0).astype(np.uint8)
    return bitmorph.PackedImage(np.packbits(a, axis=1), a.shape[1])


def to_bool(result, kind):
    """A result of the kind given back as a bool array, checking that it is of that kind."""
    if kind == "bool":
        assert result.dtype == bool
        return result
    if kind == "uint8":
        assert result.dtype == np.uint8
        assert set(np.unique(result)) <= {0, 255}
        return result == 255
    assert isinstance(result, bitmorph.PackedImage)
    return bitmorph.unpack(result)


def grey_png(path, pixels):
    """An 8-bit grey PNG written by hand, for the reader's thresholding."""
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
    height, width = pixels.shape
    raw = b"".join(b"\0" + pixels[y].tobytes() for y in range(height))
    path.write_bytes(b"\x89PNG\r\n\x1a\n" +
                     chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)) +
                     chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
