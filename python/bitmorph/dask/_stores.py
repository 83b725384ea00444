"""Image files to Zarr stores and back, for images larger than one process should hold.

A store holds one page as a 2-D bool array (True: object pixel, black in the file). Bool is
one byte a pixel before compression; Zarr's default Blosc (LZ4, byte shuffle) brings scans
and other mostly flat pages down to a few per cent of that, and Dask arrays of bool are what
bitmorph.dask.erode and the others take. The file itself is read and written whole, packed
(one bit a pixel), by one task; the store is written or read chunk by chunk from it, so that
task holds the packed page and one chunk, never the page as bytes.

The page's resolution and orientation are the store's attributes ("resolution": [x, y],
"resolution_unit": "inch", "cm" or "none", "orientation": 1 to 8), so that they reach the file
written back; the image command copies them to its output store.
"""

import os
import warnings

import dask
import numpy as np
import zarr

import bitmorph
from bitmorph import _images

from . import _worker_cache


def _absolute(location):
    # Paths go to workers that may have another working folder.
    return os.path.abspath(location) if isinstance(location, (str, os.PathLike)) else location


def _chunk_pair(chunks):
    if isinstance(chunks, int):
        chunks = (chunks, chunks)
    rows, columns = (int(c) for c in chunks)
    if rows < 1 or columns < 1:
        raise ValueError(f"chunks must be positive, not {chunks}")
    return rows, columns


def _packed_columns(image, c0, c1):
    """Columns c0..c1 of a PackedImage as a bool array, unpacked from the bytes covering them."""
    first, last = c0 // 8, (c1 + 7) // 8
    shift = c0 - 8 * first
    part = bitmorph.PackedImage(image.data[:, first:last], shift + c1 - c0)
    return bitmorph.unpack(part)[:, shift:]


PAGE_ATTRIBUTES = ("resolution", "resolution_unit", "orientation")


def _page_attributes(image):
    attributes = {"orientation": int(image.orientation)}
    if image.resolution is not None:
        attributes["resolution"] = list(image.resolution)
        attributes["resolution_unit"] = image.resolution_unit
    return attributes


def _with_page_attributes(image, attributes):
    if "resolution" in attributes:
        image.resolution_unit = attributes.get("resolution_unit", "inch")
        image.resolution = tuple(attributes["resolution"])
    image.orientation = attributes.get("orientation", 1)
    return image


def copy_page_info(source, target):
    """Gives the Zarr array at `target` the page attributes of the zarr.Array `source`."""
    attributes = {key: source.attrs[key] for key in PAGE_ATTRIBUTES if key in source.attrs}
    if attributes:
        zarr.open_array(_absolute(target), mode="r+").attrs.update(attributes)


def _warn_again(notes):
    for note in notes:
        warnings.warn(note, UserWarning, stacklevel=3)


# The tasks below return their notes (a page thresholded, a resolution the format drops) for
# the caller to issue: a worker's warnings would reach only the worker's log.

def _write_store(path, store, chunks, page, overwrite):
    _worker_cache.fit()
    images, note = _images.read_noting(path, page)
    image = images[0]
    height, width = image.height, image.width
    rows, columns = chunks
    target = zarr.open_array(store, mode="w" if overwrite else "w-", shape=(height, width),
                             chunks=(min(rows, height), min(columns, width)), dtype=bool)
    for r0 in range(0, height, rows):
        band = bitmorph.PackedImage(image.data[r0:r0 + rows], width)
        for c0 in range(0, width, columns):
            c1 = min(c0 + columns, width)
            target[r0:r0 + rows, c0:c1] = _packed_columns(band, c0, c1)
    target.attrs.update(_page_attributes(image))
    return (height, width), [note] if note else []


def to_zarr(path, store, chunks=(8192, 8192), page=0, *, overwrite=False):
    """Copies page `page` of an image file that bitmorph.read reads (PBM, PNG, TIFF, Group 4
    included) into a new Zarr store (a path or any Zarr store) as a bool array in chunks of
    `chunks` pixels (rows, columns; one int for both).

    One task reads the page whole, packed, and writes the store chunk by chunk: on a
    distributed Client a worker does it, so the file and the store must be where the worker
    sees them. The page's resolution and orientation become the store's attributes. Returns
    the store as a read-only zarr.Array. An existing store is refused
    (zarr.errors.ContainsArrayError) unless overwrite=True."""
    chunks = _chunk_pair(chunks)
    task = dask.delayed(_write_store, pure=False)(
        os.fspath(_absolute(path)), _absolute(store), chunks, page, overwrite)
    _warn_again(task.compute()[1])
    return zarr.open_array(_absolute(store), mode="r")


def _read_store(store, path, rows, compression):
    _worker_cache.fit()
    source = zarr.open_array(store, mode="r")
    if source.ndim != 2:
        raise ValueError(f"the store holds a {source.ndim}-D array, not an image")
    height, width = source.shape
    packed = np.empty((height, (width + 7) // 8), dtype=np.uint8)
    for r0 in range(0, height, rows):
        band = source[r0:r0 + rows]
        packed[r0:r0 + rows] = bitmorph.pack(band if band.dtype == bool else band != 0).data
    image = _with_page_attributes(bitmorph.PackedImage(packed, width), source.attrs)
    note = _images.write_noting(path, image, compression=compression)
    return (height, width), [note] if note else []


def zarr_to_file(store, path, *, compression=None):
    """Writes the 2-D bool or uint8 array of a Zarr store (non-zero: object) to an image file
    in the format of the path's extension, as bitmorph.write does (TIFF: Group 4 unless
    `compression` says "lzw" or "none"; TIFF only), with the resolution and orientation of the
    store's attributes (a UserWarning says what the format drops). One task packs the store band by band and writes the
    file: it holds the packed page (one bit a pixel) and one band of chunks."""
    source = zarr.open_array(_absolute(store), mode="r")
    rows = source.chunks[0]
    task = dask.delayed(_read_store, pure=False)(
        _absolute(store), os.fspath(_absolute(path)), rows, compression)
    shape, notes = task.compute()
    _warn_again(notes)
    return shape
