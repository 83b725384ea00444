"""bitmorph: binary erosion and dilation of one-bit images, through libbitmorph.so.

Images are 2-D NumPy arrays of dtype bool (True: object pixel, as scikit-image and scipy
take them) or uint8 (non-zero: object; results hold 0 and 255, as OpenCV's), or PackedImage,
eight pixels a byte as np.packbits(a, axis=1) lays them out. Every function gives its result
in the kind it was given.

    import bitmorph
    page = bitmorph.read("samples/page.pbm")        # a PackedImage; black is the object
    clean = bitmorph.opening(page, 1)               # specks and one-pixel hairs gone
    bitmorph.write("clean.png", clean)
    mask = bitmorph.dilate(bitmorph.unpack(page), 2)  # a bool array

The structuring element is the 3 x 3 square unless footprint= gives another, a 2-D array in
NumPy's order (rows x cols); rectangle(rows, cols), cross() and disk(radius) make the arrays
scikit-image and scipy make:

    lines = bitmorph.opening(page, footprint=bitmorph.rectangle(1, 101))  # long rows kept

The border neither erodes nor dilates: a pixel's neighbourhood is the part of the footprint
over it inside the image, so erode(a, n, footprint=f) is scipy.ndimage.binary_erosion(a, f,
n, border_value=1) and dilate(a, n, footprint=f) binary_dilation(..., border_value=0).

The filter module is loaded on first use: the one BITMORPH_MODULE names, else the one installed
or built with this package; bitmorph.load(path) replaces it.

Results are new arrays (and PackedImages over new arrays) that do not own their data, as arrays
made over a buffer do not: the large ones live in buffers that the package keeps when the array
and its views are gone, for the next results (set_result_cache, result_cache).
"""

from ._bitmorph import (
    ModuleError,
    PackedImage,
    closing,
    cpu,
    dilate,
    erode,
    load,
    module_info,
    opening,
    pack,
    unpack,
    __version__,
)
from ._elements import cross, disk, rectangle
from ._images import read, read_pages, write
from ._result_cache import result_cache, set_result_cache
from . import _result_cache

_result_cache.apply_environment()

__all__ = [
    "ModuleError",
    "PackedImage",
    "closing",
    "cpu",
    "cross",
    "dilate",
    "disk",
    "erode",
    "load",
    "module_info",
    "opening",
    "pack",
    "read",
    "read_pages",
    "rectangle",
    "result_cache",
    "set_result_cache",
    "unpack",
    "write",
]
