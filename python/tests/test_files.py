"""read, read_pages and write: round trips through PBM, PNG and TIFF (multi-page too), the
colours of the files, agreement with the bitmorph program, and errors."""

import struct
import subprocess
import zlib

import numpy as np
import pytest

import bitmorph
from conftest import HOST, SAMPLES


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
