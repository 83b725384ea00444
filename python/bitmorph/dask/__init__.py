"""bitmorph on Dask: large images as Dask arrays, chunk by chunk, and batches of files.

    import dask.array as da, bitmorph.dask
    image = da.from_zarr("scan.zarr")                  # 2-D bool (True: object) or uint8
    bitmorph.dask.erode(image, 10).to_zarr("eroded.zarr")
    bitmorph.dask.to_zarr("scan.tif", "scan.zarr")     # an image file into a Zarr store
    bitmorph.dask.run_files(paths, "out/", opening=1)  # one task a file

The array operations give, bit for bit, what bitmorph.erode and the others give on the whole
image: each chunk is filtered with a halo of one pixel per pass. They run on whatever Dask
scheduler is current, a distributed Client included; the workers find the module as the
package does (BITMORPH_MODULE, or the module installed or built with it).

The command line: python3 -m bitmorph.dask {image,batch,to-zarr,to-file} --help.
"""

from ._arrays import MAX_BLOCK_PIXELS, MAX_DEPTH, closing, dilate, erode, opening, passes
from ._batch import BatchSummary, run_files
from ._stores import to_zarr, zarr_to_file

__all__ = [
    "MAX_BLOCK_PIXELS",
    "MAX_DEPTH",
    "BatchSummary",
    "closing",
    "dilate",
    "erode",
    "opening",
    "passes",
    "run_files",
    "to_zarr",
    "zarr_to_file",
]
