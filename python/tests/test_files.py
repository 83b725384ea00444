"""read, read_pages and write: round trips through PBM, PNG and TIFF (multi-page too), the
colours of the files, agreement with the bitmorph program, and errors."""

import pickle
import subprocess
import warnings

import numpy as np
import pytest

import bitmorph
from conftest import HOST, SAMPLES, grey_png


def random_pages(count, seed):
    rng = np.random.default_rng(seed)
    pages = []
    for k in range(count):
        height, width = int(rng.integers(1, 60)), int(rng.integers(1, 140))
        pages.append(bitmorph.pack(rng.random((height, width)) < 0.3 + 0.1 * k))
    return pages


@pytest.mark.parametrize("name", ["one.pbm", "one.png", "one.tif", "ONE.TIFF"])
@pytest.mark.parametrize("kind", ["packed", "bool", "uint8"])
def test_one_image_round_trip(tmp_path, name, kind):
    page = random_pages(1, 1)[0]
    given = {"packed": page, "bool": bitmorph.unpack(page),
             "uint8": bitmorph.unpack(page, dtype=np.uint8)}[kind]
    bitmorph.write(tmp_path / name, given)
    assert bitmorph.read(tmp_path / name) == page
    assert bitmorph.read_pages(str(tmp_path / name)) == [page]


@pytest.mark.parametrize("name,options", [
    ("pages.tif", {}), ("pages.tif", {"compression": "lzw"}),
    ("pages.tif", {"compression": "none"}), ("pages.pbm", {}), ("pages.pbm", {"plain": True})])
def test_pages_round_trip(tmp_path, name, options):
    pages = random_pages(4, 2)
    bitmorph.write(tmp_path / name, pages, **options)
    assert bitmorph.read_pages(tmp_path / name) == pages
    assert bitmorph.read(tmp_path / name, page=2) == pages[2]
    assert bitmorph.read(tmp_path / name, page=-1) == pages[3]
    if options.get("plain"):
        assert (tmp_path / name).read_bytes().startswith(b"P1")


def pbm_rows(path):
    """The rows of a raw PBM (P4) as Netpbm stores them: 1 is black, MSB first."""
    data = path.read_bytes()
    fields, at = [], 0
    while len(fields) < 3:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    width, height = int(fields[1]), int(fields[2])
    rows = np.frombuffer(data[at + 1:], dtype=np.uint8).reshape(height, (width + 7) // 8)
    return width, rows


def test_black_is_the_object_of_a_file():
    # A PackedImage's set bit is a black pixel, as Netpbm's: the sample's bytes as they are.
    width, rows = pbm_rows(SAMPLES / "page.pbm")
    page = bitmorph.read(SAMPLES / "page.pbm")
    assert page.width == width == 1700 and page.height == 2200
    np.testing.assert_array_equal(page.data, rows)


@pytest.mark.skipif(HOST is None, reason="no bitmorph program in this build")
@pytest.mark.parametrize("operation,options", [
    ("erode", ["--erode", "1"]), ("dilate", ["--dilate", "2"]), ("opening", ["--open", "1"]),
    ("closing", ["--close", "1"])])
def test_the_program_and_the_package_agree(tmp_path, operation, options):
    n = int(options[1])
    subprocess.run([HOST, *options, str(SAMPLES / "page.pbm"), "-o", str(tmp_path / "cli.pbm")],
                   check=True, timeout=60)
    ours = getattr(bitmorph, operation)(bitmorph.read(SAMPLES / "page.pbm"), n)
    assert bitmorph.read(tmp_path / "cli.pbm") == ours


def test_grey_pages_are_thresholded_with_a_warning(tmp_path):
    grey = np.tile(np.arange(0, 256, 16, dtype=np.uint8), (3, 1))
    grey_png(tmp_path / "grey.png", grey)
    with pytest.warns(UserWarning, match="thresholded"):
        page = bitmorph.read(tmp_path / "grey.png")
    np.testing.assert_array_equal(bitmorph.unpack(page), grey < 128)


@pytest.mark.parametrize("name, reason", [
    ("cut-pages.tif", "page 3: cannot read its directory"),
    ("short-strip-g4.tif", "page 1: damaged pixel data (Fax4Decode: Premature EOF"),
    ("zeroed-g4.tif", "page 1: damaged pixel data (Fax4Decode: Premature EOL"),
])
def test_damaged_tiffs_are_refused_whole(name, reason):
    path = SAMPLES / "bad" / name
    for read in (bitmorph.read_pages, bitmorph.read):
        with pytest.raises(ValueError) as error:
            read(path)
        assert str(error.value).startswith(f"{path}: {reason}")


def test_errors_name_the_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        bitmorph.read(tmp_path / "missing.pbm")
    with pytest.raises(OSError, match="dir"):
        bitmorph.read(tmp_path)
    (tmp_path / "text.pbm").write_text("hello\n")
    with pytest.raises(ValueError, match="text.pbm: unsupported format"):
        bitmorph.read(tmp_path / "text.pbm")
    (tmp_path / "empty.png").write_bytes(b"")
    with pytest.raises(ValueError, match="empty"):
        bitmorph.read_pages(tmp_path / "empty.png")
    (tmp_path / "cut.pbm").write_bytes(b"P4\n16 4\n\xff")
    with pytest.raises(ValueError, match="cut.pbm"):
        bitmorph.read(tmp_path / "cut.pbm")
    (tmp_path / "huge.pbm").write_bytes(b"P4\n70000 70000\n")
    with pytest.raises(ValueError, match="too large"):
        bitmorph.read(tmp_path / "huge.pbm")
    pages = random_pages(2, 3)
    bitmorph.write(tmp_path / "two.tif", pages)
    with pytest.raises(IndexError, match="2 pages"):
        bitmorph.read(tmp_path / "two.tif", page=2)
    with pytest.raises(ValueError, match="one image"):
        bitmorph.write(tmp_path / "two.png", pages)
    with pytest.raises(ValueError, match="unsupported output format"):
        bitmorph.write(tmp_path / "page.jpg", pages[0])
    with pytest.raises(ValueError, match="compression"):
        bitmorph.write(tmp_path / "page.tif", pages[0], compression="zip")
    with pytest.raises(ValueError, match="at least one"):
        bitmorph.write(tmp_path / "none.tif", [])
    with pytest.raises(OSError, match="no-such-folder"):
        bitmorph.write(tmp_path / "no-such-folder" / "page.png", pages[0])
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "cut.pbm", "empty.png", "huge.pbm", "text.pbm", "two.tif"]


def rotated_300_dpi(seed=11):
    page = random_pages(1, seed)[0]
    page.resolution = 300
    page.orientation = 6
    return page


@pytest.mark.parametrize("name, resolution, unit, orientation, dropped", [
    ("kept.tif", (300, 300), "inch", 6, None),
    ("kept.png", (118.11, 118.11), "cm", 1, "PNG holds no orientation"),
    ("kept.pbm", None, None, 1, "PBM holds no resolution or orientation: the input's 300 dpi"),
])
def test_resolution_and_orientation_are_kept_where_the_format_holds_them(
        tmp_path, name, resolution, unit, orientation, dropped):
    page = rotated_300_dpi()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        bitmorph.write(tmp_path / name, page)
    messages = [str(w.message) for w in caught]
    if dropped is None:
        assert messages == []
    else:
        assert len(messages) == 1 and messages[0].startswith(f"{tmp_path / name}: {dropped}")
    back = bitmorph.read(tmp_path / name)
    assert back == page
    assert back.resolution == resolution and back.resolution_unit == unit
    assert back.orientation == orientation


def test_the_programs_tiff_and_the_packages_agree_on_resolution_and_orientation(tmp_path):
    bitmorph.write(tmp_path / "in.tif", rotated_300_dpi())
    subprocess.run([HOST, "--erode", "1", tmp_path / "in.tif", "-o", tmp_path / "host.tif"],
                   check=True)
    host = bitmorph.read(tmp_path / "host.tif")
    ours = bitmorph.erode(bitmorph.read(tmp_path / "in.tif"), 1)
    assert host == ours
    assert (host.resolution, host.orientation) == (ours.resolution, ours.orientation)


def test_operations_carry_a_pages_resolution_and_orientation():
    page = rotated_300_dpi()
    out = bitmorph.PackedImage(np.zeros_like(page.data), page.width)
    results = [bitmorph.erode(page, 1), bitmorph.dilate(page, 2, alternate=True),
               bitmorph.opening(page, 1), bitmorph.closing(page, 0), page.copy(),
               bitmorph.pack(page), pickle.loads(pickle.dumps(page)),
               bitmorph.erode(page, 1, out=out)]
    for result in results:
        assert (result.resolution, result.resolution_unit, result.orientation) == \
            ((300, 300), "inch", 6)
    assert bitmorph.pack(bitmorph.unpack(page)).resolution is None  # an array has none
    plain = bitmorph.PackedImage(page.data, page.width)
    assert plain == page  # equality is about pixels
    plain.resolution, plain.resolution_unit = (200, 100), "cm"
    assert (plain.resolution, plain.resolution_unit, plain.orientation) == ((200, 100), "cm", 1)


@pytest.mark.parametrize("attribute, value, error", [
    ("resolution", 0, ValueError), ("resolution", (300,), ValueError),
    ("resolution", "300", TypeError), ("resolution_unit", "mm", ValueError),
    ("orientation", 9, ValueError), ("orientation", 1.5, TypeError),
])
def test_bad_resolutions_and_orientations_are_refused(attribute, value, error):
    page = random_pages(1, 12)[0]
    with pytest.raises(error):
        setattr(page, attribute, value)


def test_a_packed_image_is_no_array():
    page = random_pages(1, 13)[0]
    pixels = bitmorph.unpack(page)
    assert (page == pixels) is False and (pixels == page) is False
    assert page != pixels
    with pytest.raises(TypeError, match="bitmorph.unpack"):
        np.asarray(page)


def test_write_options_are_checked_against_the_format(tmp_path):
    page = random_pages(1, 14)[0]
    bitmorph.write(tmp_path / "upper.tif", page, compression="G4")
    bitmorph.write(tmp_path / "lzw.tif", page, compression="LZW")
    assert bitmorph.read(tmp_path / "lzw.tif") == page
    with pytest.raises(ValueError, match="compression applies to TIFF output only"):
        bitmorph.write(tmp_path / "x.png", page, compression="lzw")
    with pytest.raises(ValueError, match="plain applies to PBM output only"):
        bitmorph.write(tmp_path / "x.tif", page, plain=True)
    bitmorph.write(tmp_path / "dpi.png", bitmorph.unpack(page), dpi=(200, 100))
    assert bitmorph.read(tmp_path / "dpi.png").resolution == (78.74, 39.37)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dpi.png", "lzw.tif", "upper.tif"]


def test_write_goes_through_a_symbolic_link(tmp_path):
    page = random_pages(1, 15)[0]
    (tmp_path / "real.pbm").write_bytes(b"old")
    (tmp_path / "link.pbm").symlink_to("real.pbm")
    bitmorph.write(tmp_path / "link.pbm", page)
    assert (tmp_path / "link.pbm").is_symlink()
    assert bitmorph.read(tmp_path / "real.pbm") == page


def test_a_unit_given_alone_waits_for_its_resolution_and_pickles_are_checked():
    page = random_pages(1, 16)[0]
    alone = bitmorph.PackedImage(page.data, page.width, resolution_unit="cm")
    assert alone.resolution is None and alone.resolution_unit is None
    alone.resolution = 40
    assert (alone.resolution, alone.resolution_unit) == ((40, 40), "cm")
    for state in [(page.data, page.width, float("nan"), 1.0, 2, 1),
                  (page.data, page.width, 300.0, 300.0, 9, 1),
                  (page.data, page.width, 300.0, 300.0, 2, 99)]:
        with pytest.raises(ValueError):
            bitmorph.PackedImage.__new__(bitmorph.PackedImage).__setstate__(state)
