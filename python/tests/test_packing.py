"""pack and unpack against np.packbits / np.unpackbits; the PackedImage type."""

import pickle

import numpy as np
import pytest

import bitmorph
from conftest import IMAGES


@pytest.mark.parametrize("name,image", IMAGES, ids=[name for name, _ in IMAGES])
def test_pack_and_unpack_match_numpy(name, image):
    packed = bitmorph.pack(image)
    assert (packed.width, packed.height, packed.shape) == (image.shape[1], image.shape[0],
                                                           image.shape)
    np.testing.assert_array_equal(packed.data, np.packbits(image, axis=1))
    assert packed.data.dtype == np.uint8 and packed.data.flags.c_contiguous
    np.testing.assert_array_equal(bitmorph.pack(image.astype(np.uint8) * 37).data, packed.data)
    np.testing.assert_array_equal(bitmorph.unpack(packed), image)
    as_uint8 = bitmorph.unpack(packed, dtype=np.uint8)
    assert as_uint8.dtype == np.uint8
    np.testing.assert_array_equal(as_uint8, image.astype(np.uint8) * 255)
    np.testing.assert_array_equal(
        bitmorph.unpack(packed, "bool"),
        np.unpackbits(packed.data, axis=1, count=image.shape[1]).astype(bool))


@pytest.mark.parametrize("shape", [(1, 1), (3, 8), (5, 9), (257, 1023), (1024, 4096)])
def test_large_and_odd_sizes_round_trip(shape):
    # The larger ones take the conversions' threaded and vectorised paths.
    rng = np.random.default_rng(shape[0] * shape[1])
    image = rng.integers(0, 256, size=shape, dtype=np.uint8)
    image[image < 128] = 0
    packed = bitmorph.pack(image)
    np.testing.assert_array_equal(packed.data, np.packbits(image != 0, axis=1))
    np.testing.assert_array_equal(bitmorph.unpack(packed), image != 0)


def test_pack_of_views_and_of_a_packed_image():
    rng = np.random.default_rng(3)
    image = rng.random((33, 50)) < 0.5
    for view in (image.T, image[::-1, ::-1], image[:, 1::3]):
        np.testing.assert_array_equal(bitmorph.pack(view).data, np.packbits(view, axis=1))
    # A PackedImage gives a compact copy with its padding cleared.
    rows = np.packbits(image, axis=1)
    wide = np.full((33, rows.shape[1] + 2), 0xFF, dtype=np.uint8)
    wide[:, :rows.shape[1]] = rows
    wide[:, rows.shape[1] - 1] |= 0x3F
    copy = bitmorph.pack(bitmorph.PackedImage(wide, 50))
    np.testing.assert_array_equal(copy.data, rows)


def test_packed_image_equality_ignores_what_is_no_pixel():
    rows = np.packbits(np.eye(5, 11, dtype=bool), axis=1)
    plain = bitmorph.PackedImage(rows, 11)
    dirty = rows.copy()
    dirty[:, -1] |= 0x1F
    wider = np.concatenate([dirty, np.full((5, 3), 0xAA, dtype=np.uint8)], axis=1)
    assert plain == bitmorph.PackedImage(dirty, 11) == bitmorph.PackedImage(wider, 11)
    assert plain != bitmorph.PackedImage(rows, 10)
    assert plain != bitmorph.PackedImage(rows[:4], 11)
    changed = rows.copy()
    changed[2, 0] ^= 0x01
    assert plain != bitmorph.PackedImage(changed, 11)
    assert plain.__eq__(rows) is NotImplemented and (plain == "image") is False


def test_packed_image_basics():
    rows = np.packbits(np.ones((4, 20), dtype=bool), axis=1)
    image = bitmorph.PackedImage(rows, 20)
    assert image.data is rows  # not copied: out= writes into the caller's array
    assert repr(image) == "PackedImage(width=20, height=4)"
    assert bitmorph.PackedImage(rows).width == 24
    assert bitmorph.PackedImage(rows, np.int64(17)).width == 17
    copy = image.copy()
    assert copy == image and copy.data is not rows and copy.data.shape == (4, 3)
    assert pickle.loads(pickle.dumps(image)) == image
    with pytest.raises(TypeError):
        hash(image)
    with pytest.raises(AttributeError):
        image.width = 3
