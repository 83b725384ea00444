"""footprint= on erode, dilate, opening and closing against scipy.ndimage, bit for bit, and the
footprint helpers against scikit-image's and scipy's arrays."""

import numpy as np
import pytest
from scipy import ndimage

import bitmorph
from conftest import as_kind, reference, structured, to_bool

KINDS = ["bool", "uint8", "packed"]


def footprint_table():
    """(id, footprint): bricks odd and even, lines, elements larger than the images, the cross,
    a disk, random masks and single cells off the centre, in each dtype the package takes."""
    rng = np.random.default_rng(23)
    off_centre = np.zeros((4, 5), dtype=bool)
    off_centre[0, 4] = True
    return [
        ("brick-1x1", np.ones((1, 1), dtype=bool)),
        ("brick-2x2", np.ones((2, 2), dtype=bool)),
        ("brick-4x3", np.ones((4, 3), dtype=np.uint8)),
        ("brick-3x4", np.ones((3, 4), dtype=np.float32)),
        ("brick-3x3", bitmorph.rectangle(3, 3)),
        ("brick-5x7", np.ones((5, 7), dtype=np.int64)),
        ("line-1x21", bitmorph.rectangle(1, 21)),
        ("line-21x1", bitmorph.rectangle(21, 1)),
        ("line-1x2", np.ones((1, 2), dtype=bool)),
        ("brick-21x71-larger", np.ones((21, 71), dtype=bool)),
        ("mask-20x66-larger", rng.random((20, 66)) < 0.3),
        ("cross", bitmorph.cross()),
        ("cross-float", bitmorph.cross().astype(np.float64)),
        ("disk-3", bitmorph.disk(3)),
        ("random-5x7", rng.random((5, 7)) < 0.5),
        ("random-6x4", (rng.random((6, 4)) < 0.5).astype(np.int16)),
        ("random-2x9", rng.random((2, 9)) < 0.5),
        ("single-off-centre", off_centre),
        ("single-corner-2x2", np.array([[0, 0], [0, 1]], dtype=np.uint8)),
    ]


def image_table():
    """(id, bool array): random and structured, odd sizes, widths across 64 and 512 bits."""
    rng = np.random.default_rng(2323)
    table = []
    for height, width in [(17, 63), (31, 65), (9, 513), (40, 129), (23, 511)]:
        table.append((f"random-{height}x{width}", rng.random((height, width)) < 0.6))
        table.append((f"structured-{height}x{width}", structured(height, width, width)))
    table.append(("random-301x517", rng.random((301, 517)) < 0.7))
    return table


FOOTPRINTS = footprint_table()
IMAGES = image_table()
BUDGET = 1e7  # footprint cells x padded pixels, to keep scipy's references quick


def images_for(cells):
    """The images whose references with `cells` are quick, the smallest always among them."""
    rows, cols = cells.shape
    quick = [(name, image) for name, image in IMAGES
             if cells.size * (image.shape[0] + rows) * (image.shape[1] + cols) <= BUDGET]
    return quick or IMAGES[:1]


def cases(operation):
    """Each run of an operation: iterations 1 to 3, erode and dilate alternated too."""
    runs = [(n, False) for n in (1, 2, 3)]
    if operation in ("erode", "dilate"):
        runs += [(1, True), (2, True)]
    return runs


@pytest.mark.parametrize("operation", ["erode", "dilate", "opening", "closing"])
@pytest.mark.parametrize("name,footprint", FOOTPRINTS, ids=[name for name, _ in FOOTPRINTS])
def test_matches_scipy(name, footprint, operation):
    cells = footprint.astype(bool)
    for image_name, image in images_for(cells):
        for n, alternate in cases(operation):
            expected = reference(operation, image, n, alternate, cells)
            extra = {"alternate": True} if alternate else {}
            for kind in KINDS:
                result = getattr(bitmorph, operation)(as_kind(image, kind), n,
                                                      footprint=footprint, **extra)
                np.testing.assert_array_equal(
                    to_bool(result, kind), expected,
                    err_msg=f"{operation}({image_name}, {n}, alternate={alternate}) as {kind}")


@pytest.mark.parametrize("name,footprint", FOOTPRINTS[::4], ids=[name for name, _ in FOOTPRINTS[::4]])
def test_out_progress_and_threads(name, footprint):
    image = IMAGES[-1][1]
    expected = reference("closing", image, 2, footprint=footprint.astype(bool))
    for threads in (True, False):
        calls = []
        out = np.empty_like(image)
        result = bitmorph.closing(image, 2, footprint=footprint, threads=threads, out=out,
                                  progress=lambda *call: calls.append(call))
        assert result is out
        np.testing.assert_array_equal(out, expected, err_msg=f"threads {threads}")
        assert calls and 1 <= calls[-1][0] <= 4


@pytest.mark.parametrize("footprint,problem", [
    (np.array([[0, 2]]), "other than 0 and 1"),
    (np.array([[1, 255]], dtype=np.uint8), "other than 0 and 1"),
    (np.array([[0.5, 1.0]]), "other than 0 and 1"),
    (np.array([[np.nan, 1.0]]), "other than 0 and 1"),
    (np.array([[-1, 1]], dtype=np.int8), "other than 0 and 1"),
    (np.ones(3, dtype=bool), "must be 2-D, not 1-D"),
    (np.ones((2, 2, 2), dtype=bool), "must be 2-D, not 3-D"),
    (np.array(True), "must be 2-D, not 0-D"),
    (np.zeros((0, 3), dtype=bool), "empty"),
    (np.zeros((3, 3), dtype=bool), "no set cell"),
    (np.zeros((2, 2), dtype=np.float64), "no set cell"),
    (np.array([["1"]]), "must hold bool, integers or floats"),
    (np.ones((2, 2), dtype=np.complex64), "must hold bool, integers or floats"),
    (np.array([[1, None]], dtype=object), "must hold bool, integers or floats"),
    ("111/111", "must hold bool, integers or floats"),
    (np.ones((32769, 1), dtype=bool), "at most 32767 x 32767, not 32769 x 1"),
    (np.ones((256, 3), dtype=bool), "at most 254 x 255, not 256 x 3"),
    (np.eye(256, dtype=bool), "at most 254 x 254, not 256 x 256"),
    (np.eye(255, 257, dtype=bool), "at most 255 x 255, not 255 x 257"),
], ids=lambda value: None if isinstance(value, str) else repr(getattr(value, "shape", value)))
def test_bad_footprints_raise(footprint, problem):
    image = np.ones((5, 9), dtype=bool)
    for operation in ("erode", "dilate", "opening", "closing"):
        with pytest.raises(ValueError, match=problem):
            getattr(bitmorph, operation)(image, footprint=footprint)


def test_largest_footprints_run():
    image = np.random.default_rng(3).random((7, 11)) < 0.5
    mask = np.eye(255, dtype=bool)
    np.testing.assert_array_equal(bitmorph.dilate(image, footprint=mask),
                                  ndimage.binary_dilation(image, mask, border_value=0))
    brick = np.ones((1, 32767), dtype=bool)
    np.testing.assert_array_equal(bitmorph.erode(image, footprint=brick), np.zeros_like(image))
    np.testing.assert_array_equal(bitmorph.dilate(image, footprint=brick.T),
                                  np.broadcast_to(image.any(axis=0), image.shape))


@pytest.mark.parametrize("helper,peer", [
    (lambda: bitmorph.rectangle(1, 1), ("skimage", "rectangle", 1, 1)),
    (lambda: bitmorph.rectangle(2, 7), ("skimage", "rectangle", 2, 7)),
    (lambda: bitmorph.rectangle(21, 1), ("skimage", "rectangle", 21, 1)),
    (lambda: bitmorph.cross(), ("scipy", "generate_binary_structure", 2, 1)),
] + [(lambda r=r: bitmorph.disk(r), ("skimage", "disk", r)) for r in (0, 1, 2, 3, 7, 10)],
    ids=lambda value: None if callable(value) else "-".join(map(str, value[1:])))
def test_helpers_equal_their_peers(helper, peer):
    package, function, *arguments = peer
    if package == "skimage":
        expected = getattr(pytest.importorskip("skimage.morphology"), function)(*arguments)
    else:
        expected = getattr(ndimage, function)(*arguments)
    made = helper()
    assert made.dtype == expected.dtype
    np.testing.assert_array_equal(made, expected)
