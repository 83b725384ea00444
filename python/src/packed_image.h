// packed_image: bitmorph.PackedImage, a one-bit image as the module stores it.
//
//   PackedImage          `data` (2-D uint8, rows as np.packbits(a, axis=1) makes them) + width
//   checked_data()       the data, checked again against the width (note 2)
//   new_packed_image()   a PackedImage of a new compact array, for results
//   bind_packed_image()  the Python class
//
// Notes
//  1. Bit 7 of a row's byte 0 is column 0; a set bit is an object pixel (True). The rows'
//     bytes past ceil(width / 8) and the padding bits of the last pixel byte hold no pixel:
//     equality ignores them and results have them cleared.
//  2. `data` is the caller's array, not a copy, so that `out=` can write into it. A NumPy
//     array's shape can be changed in place, so every use checks the data again.
//  3. `info` is what a file said about the page besides its pixels (resolution with its unit,
//     orientation), carried from read to write and by every operation to its result; equality
//     is about pixels only. In Python: `resolution` (x, y) or None, `resolution_unit` ("inch",
//     "cm" or "none"; None without a resolution) and `orientation` (TIFF's 1 to 8).
//  4. A PackedImage is no array: NumPy is told so (__array_ufunc__ = None, and __array__
//     raises), so `packed == array` is False and np.asarray(packed) a TypeError rather than an
//     array of objects.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "host/image_io/page.h"

namespace py = pybind11;

struct PackedImage {
  py::array data;
  int64_t width = 0;
  PageInfo info;  // note 3
};

// ValueError (or TypeError for a dtype changed in place) when the data no longer is a 2-D uint8
// array of at least ceil(width / 8) bytes a row and one row.
const py::array& checked_data(const PackedImage& image);

// A PackedImage over a new uint8 array of `height` rows of ceil(width / 8) bytes; `bytes` gets
// its first byte (the array is C-contiguous). A result_array (result_arrays.h): its bytes hold
// whatever an earlier result left, and the caller writes them all, padding bits included.
py::object new_packed_image(int64_t width, int64_t height, uint8_t*& bytes);

// Sets info's resolution from None (none), one number (both sides) or (x, y), each above 0; a
// resolution without a unit becomes one in inches. TypeError or ValueError otherwise.
void set_resolution(PageInfo& info, py::handle value);

// Clears the padding bits of each row's last pixel byte.
void clear_padding(uint8_t* data, int64_t stride, int64_t width, int64_t height);

void bind_packed_image(py::module_& m);
