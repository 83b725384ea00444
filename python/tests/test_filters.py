"""erode, dilate, opening and closing against scipy.ndimage, bit for bit, in every kind."""

import numpy as np
import pytest

import bitmorph
from conftest import IMAGES, as_kind, reference, to_bool

OPERATIONS = ["erode", "dilate", "opening", "closing"]
KINDS = ["bool", "uint8", "packed"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("name,image", IMAGES, ids=[name for name, _ in IMAGES])
def test_matches_scipy(name, image, operation, kind):
    for n in (1, 2, 5):
        given = as_kind(image, kind)
        result = getattr(bitmorph, operation)(given, n)
        np.testing.assert_array_equal(to_bool(result, kind), reference(operation, image, n),
                                      err_msg=f"{operation}({name}, {n}) as {kind}")


@pytest.mark.parametrize("operation", ["erode", "dilate"])
@pytest.mark.parametrize("name,image", IMAGES[::3], ids=[name for name, _ in IMAGES[::3]])
def test_alternate_is_the_passes_in_turn(name, image, operation):
    for n in (1, 2, 3):
        for kind in KINDS:
            result = getattr(bitmorph, operation)(as_kind(image, kind), n, alternate=True)
            np.testing.assert_array_equal(to_bool(result, kind),
                                          reference(operation, image, n, alternate=True),
                                          err_msg=f"{operation}({name}, {n}, alternate) as {kind}")


@pytest.mark.parametrize("operation", OPERATIONS)
def test_many_passes_and_threads_off(operation):
    # Runs long enough to reach a fixed point (the module stops early; the result is that of
    # every pass), threads on and off, and an image large enough to be split into bands.
    rng = np.random.default_rng(5)
    image = rng.random((300, 517)) < 0.6
    for n in (40, 1000):
        expected = reference(operation, image, n)
        for threads in (True, False):
            result = getattr(bitmorph, operation)(image, n, threads=threads)
            np.testing.assert_array_equal(result, expected, err_msg=f"{n}, threads {threads}")


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("operation", OPERATIONS)
def test_zero_iterations_give_a_copy(operation, kind):
    image = IMAGES[-1][1]
    given = as_kind(image, kind)
    result = getattr(bitmorph, operation)(given, 0)
    np.testing.assert_array_equal(to_bool(result, kind), image)
    if kind != "packed":
        assert result is not given and not np.shares_memory(result, given)
    else:
        assert result is not given and not np.shares_memory(result.data, given.data)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("operation", OPERATIONS)
def test_out_receives_the_result(operation, kind):
    image = IMAGES[-2][1]
    expected = reference(operation, image, 2)
    given = as_kind(image, kind)
    before = as_kind(image, kind)
    if kind == "packed":
        out = bitmorph.PackedImage(np.full_like(given.data, 0xFF), image.shape[1])
    else:
        out = np.full(image.shape, 7, dtype=given.dtype)
    result = getattr(bitmorph, operation)(given, 2, out=out)
    assert result is out
    np.testing.assert_array_equal(to_bool(out, kind), expected)
    if kind == "packed":
        assert given == before
        # The padding bits of out's rows are cleared, as np.packbits leaves them.
        np.testing.assert_array_equal(out.data, np.packbits(expected, axis=1))
    else:
        np.testing.assert_array_equal(given, before)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("n", [0, 1, 3])
def test_out_may_be_the_image_itself(operation, kind, n):
    image = IMAGES[-4][1]
    given = as_kind(image, kind)
    result = getattr(bitmorph, operation)(given, n, out=given)
    assert result is given
    np.testing.assert_array_equal(to_bool(given, kind), reference(operation, image, n))


def test_out_rows_with_a_larger_stride():
    # Byte-per-pixel out may be a view whose rows are further apart than its width; the bytes
    # between the rows are left alone.
    image = IMAGES[-3][1]
    h, w = image.shape
    backing = np.full((h, w + 5), 9, dtype=np.uint8)
    out = backing[:, 2:2 + w]
    bitmorph.dilate(image.astype(np.uint8), 3, out=out)
    np.testing.assert_array_equal(out == 255, reference("dilate", image, 3))
    assert (backing[:, :2] == 9).all() and (backing[:, 2 + w:] == 9).all()


def test_packed_out_wider_than_its_rows():
    # A PackedImage whose data has more bytes a row than its width needs: the pixels land in
    # each row's first bytes.
    image = IMAGES[-5][1]
    h, w = image.shape
    out = bitmorph.PackedImage(np.zeros((h, (w + 7) // 8 + 3), dtype=np.uint8), w)
    bitmorph.erode(bitmorph.pack(image), 2, out=out)
    np.testing.assert_array_equal(bitmorph.unpack(out), reference("erode", image, 2))


@pytest.mark.parametrize("view", ["transposed", "reversed-rows", "reversed-columns",
                                  "every-other-column", "every-other-row", "fortran"])
@pytest.mark.parametrize("dtype", [bool, np.uint8])
def test_views_of_any_layout(view, dtype):
    rng = np.random.default_rng(11)
    base = (rng.random((70, 90)) < 0.5).astype(dtype)
    image = {
        "transposed": base.T,
        "reversed-rows": base[::-1],
        "reversed-columns": base[:, ::-1],
        "every-other-column": base[:, ::2],
        "every-other-row": base[::2],
        "fortran": np.asfortranarray(base),
    }[view]
    before = image.copy()
    expected = reference("erode", image.astype(bool), 2)
    result = bitmorph.erode(image, 2)
    np.testing.assert_array_equal(result.astype(bool), expected)
    np.testing.assert_array_equal(image, before)


@pytest.mark.parametrize("layout", ["column-slice", "every-other-column", "every-other-row",
                                    "reversed-rows"])
def test_packed_data_of_any_layout(layout):
    rng = np.random.default_rng(12)
    image = rng.random((40, 100)) < 0.5
    rows = np.packbits(image, axis=1)
    wide = np.zeros((40, 2 * rows.shape[1] + 3), dtype=np.uint8)
    if layout == "column-slice":
        wide[:, 3:3 + rows.shape[1]] = rows
        data = wide[:, 3:3 + rows.shape[1]]
    elif layout == "every-other-column":
        wide[:, 0:2 * rows.shape[1]:2] = rows
        data = wide[:, 0:2 * rows.shape[1]:2]
    elif layout == "every-other-row":
        tall = np.zeros((80, rows.shape[1]), dtype=np.uint8)
        tall[::2] = rows
        data = tall[::2]
    else:
        data = rows[::-1].copy()[::-1]
    result = bitmorph.dilate(bitmorph.PackedImage(data, 100), 2)
    np.testing.assert_array_equal(bitmorph.unpack(result), reference("dilate", image, 2))


def test_padding_bits_of_the_input_do_not_count():
    # Set bits past the width are no pixels: the result is that of clear padding, and cleared.
    rng = np.random.default_rng(13)
    image = rng.random((30, 61)) < 0.5
    rows = np.packbits(image, axis=1)
    dirty = rows.copy()
    dirty[:, -1] |= 0x07
    for operation in OPERATIONS:
        result = getattr(bitmorph, operation)(bitmorph.PackedImage(dirty, 61), 2)
        np.testing.assert_array_equal(result.data, np.packbits(reference(operation, image, 2),
                                                               axis=1))


def test_border_neither_erodes_nor_dilates():
    # The rule scipy's border values give, checked directly: a full image stays full under
    # erosion, an empty one empty under dilation, and an object at the edge keeps its edge.
    full = np.ones((9, 21), dtype=bool)
    assert bitmorph.erode(full, 4).all()
    assert not bitmorph.dilate(~full, 4).any()
    edge = np.zeros((9, 21), dtype=bool)
    edge[:, :3] = True
    expected = np.zeros_like(edge)
    expected[:, :2] = True
    np.testing.assert_array_equal(bitmorph.erode(edge, 1), expected)


@pytest.mark.parametrize("n", [1, 3])
def test_opencv_and_scikit_image_give_the_same(n):
    # The conventions the README states: OpenCV's 3 x 3 erode/dilate of 0/255 images and
    # scikit-image's binary operations with a 3 x 3 footprint (when installed).
    cv2 = pytest.importorskip("cv2")
    morphology = pytest.importorskip("skimage.morphology")
    kernel = np.ones((3, 3), dtype=np.uint8)
    for name, image in IMAGES[::2]:
        u8 = image.astype(np.uint8) * 255
        np.testing.assert_array_equal(bitmorph.erode(u8, n), cv2.erode(u8, kernel, iterations=n))
        np.testing.assert_array_equal(bitmorph.dilate(u8, n),
                                      cv2.dilate(u8, kernel, iterations=n))
        np.testing.assert_array_equal(bitmorph.opening(u8),
                                      cv2.morphologyEx(u8, cv2.MORPH_OPEN, kernel))
        np.testing.assert_array_equal(bitmorph.closing(image),
                                      morphology.binary_closing(image, kernel), err_msg=name)
        np.testing.assert_array_equal(bitmorph.erode(image),
                                      morphology.binary_erosion(image, kernel), err_msg=name)
