"""bitmorph: 3 x 3 binary erosion and dilation of one-bit images, through libbitmorph.so.

Images are 2-D NumPy arrays of dtype bool (True: object pixel, as scikit-image and scipy
take them) or uint8 (non-zero: object; results hold 0 and 255, as OpenCV's), or PackedImage,
eight pixels a byte as np.packbits(a, axis=1) lays them out. Every function gives its result
in the kind it was given.

    import bitmorph
    page = bitmorph.read("samples/page.pbm")        # a PackedImage; black is the object
    clean = bitmorph.opening(page, 1)               # specks and one-pixel hairs gone
    bitmorph.write("clean.png", clean)
    mask = bitmorph.dilate(bitmorph.unpack(page), 2)  # a bool array

The border neither erodes nor dilates: a pixel's neighbourhood is the part of its 3 x 3
window inside the image, so erode(a, n) is scipy.ndimage.binary_erosion(a, np.ones((3, 3)),
n, border_value=1) and dilate(a, n) binary_dilation(..., border_value=0).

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
from ._images import read, read_pages, write
from ._result_cache import result_cache, set_result_cache
from . import _result_cache

_result_cache.apply_environment()

__all__ = [
    "ModuleError",
    "PackedImage",
    "closing",
    "cpu",
    "dilate",
    "erode",
    "load",
    "module_info",
    "opening",
    "pack",
    "read",
    "read_pages",
    "result_cache",
    "set_result_cache",
    "unpack",
    "write",
]
