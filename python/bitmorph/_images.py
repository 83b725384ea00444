"""Image files: PBM, PNG and TIFF through the host's readers and writers.

Pages come back as PackedImages (a set bit is a black, object pixel), without a detour through
8-bit arrays. The input format is recognised by content, the output format by the extension.
"""

import warnings
from collections.abc import Sequence

from . import _bitmorph


def read(path, page=0):
    """The page `page` of a PBM, PNG or TIFF file (of a multi-image PBM: the image) as a
    PackedImage, whose data is a new array that does not own its data (as erode's results).
    Negative pages count from the end.

    Grey and colour pages are thresholded at mid-grey, with a UserWarning saying so.
    Raises OSError (FileNotFoundError, ...) for a file that cannot be read, ValueError for one
    that is no image the host reads, IndexError for a page the file does not have.
    """
    images, note = _bitmorph._read(path, page)
    if note:
        warnings.warn(note, stacklevel=2)
    return images[0]


def read_pages(path):
    """Every page of a PBM, PNG or TIFF file (every image of a PBM), as a list of PackedImages.
    Errors and warnings as for read."""
    images, note = _bitmorph._read(path, None)
    if note:
        warnings.warn(note, stacklevel=2)
    return images


def write(path, images, *, compression=None, plain=False, dpi=None):
    """Writes one image, or a list of them as the pages of one file, in the format of the
    path's extension: .pbm (several images one after the other), .png (one image, 1-bit),
    .tif/.tiff (1-bit pages). Images may be PackedImages or bool or uint8 arrays; object
    pixels are black.

    A PackedImage's resolution and orientation are written where the format holds them: TIFF
    both, PNG the resolution (pHYs); a UserWarning says what the format drops. dpi: a number
    or (x, y), the resolution of every page in dots per inch, over what the pages say.
    compression: TIFF only, "g4" (Group 4, the default), "lzw" or "none", in any case.
    plain: PBM only, as text (P1) instead of raw (P4). The file appears complete or not at
    all; a symbolic link is written through, to the file it names.
    Raises ValueError for an unknown extension, pages the format cannot hold, or options it
    does not take, OSError for a file that cannot be written.
    """
    note = write_noting(path, images, compression=compression, plain=plain, dpi=dpi)
    if note:
        warnings.warn(note, stacklevel=2)


# For tasks on threads of their own (Dask workers), which pass notes back as values: the
# warnings machinery is one per process, not one per thread.

def read_noting(path, page=None):
    """(pages, note) of a file: all pages for page=None, else [that page]; the note is the
    text read and read_pages warn with, or empty."""
    return _bitmorph._read(path, page)


def write_noting(path, images, *, compression=None, plain=False, dpi=None):
    """write, returning the note it would warn with (empty for none)."""
    if isinstance(images, Sequence) and not isinstance(images, (str, bytes)):
        pages = list(images)
    else:
        pages = [images]
    return _bitmorph._write(path, pages, compression, plain, dpi)
