// image_args: the images, counts and `out` arrays that Python passes, checked and laid out as
// rows for the conversions and the module.
//
//   ImageKind        bool array, uint8 array or PackedImage: the kind a result comes back in
//   image_arg()      an image argument as rows (a contiguous copy where its layout needs one)
//   out_arg()        an `out` argument: writable rows of the image's kind and size
//
// Notes
//  1. Byte-per-pixel images: 2-D NumPy arrays of dtype bool (True: object) or uint8 (non-zero:
//     object). Their rows are read in place when columns are adjacent (unit column stride) and
//     rows do not run backwards; any other layout (a transposed or reversed view) is copied
//     first, so every view works.
//  2. A PackedImage's rows become the module's input pin only when its data is C-contiguous:
//     the module takes a pin as stride x height bytes, and only then are those bytes all the
//     array's. Other data is copied, its pixel bytes only (ceil(width / 8) a row).
//  3. `out` is never copied, as the point is writing into it: a wrong kind, shape or layout,
//     or a read-only array, is a ValueError. A packed `out` must be C-contiguous (note 2), a
//     byte-per-pixel one needs adjacent columns and rows that do not run backwards.
//  4. Errors: TypeError for what is no image (a list, a float array), ValueError for an image
//     of the wrong shape, an empty one, one over the module's pixel limit, a PackedImage whose
//     data no longer fits its width (NumPy lets a caller reshape an array in place).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "python/src/packed_image.h"
#include "python/src/value_args.h"

namespace py = pybind11;

enum class ImageKind { boolean, uint8, packed };

// Rows of bytes: the first byte of row 0 and the distance from one row to the next.
struct Rows {
  const uint8_t* data = nullptr;
  int64_t stride = 0;
};

struct ImageArg {
  ImageKind kind = ImageKind::boolean;
  int64_t width = 0;
  int64_t height = 0;
  Rows rows;       // a byte a pixel, or MSB-first bits (packed)
  py::array keep;  // the array `rows` lie in
};

// `what` names the argument in messages ("image"). `module_limit`: also refuse images of more
// than 2^31 - 1 pixels, which the module cannot take.
ImageArg image_arg(py::handle image, const char* what, bool module_limit);
ImageArg packed_image_arg(const PackedImage& image, const char* what, bool module_limit);

struct OutArg {
  uint8_t* data = nullptr;
  int64_t stride = 0;
  py::object object;  // what the call returns
};

OutArg out_arg(py::handle out, const ImageArg& image);

// The kind's NumPy dtype and the value of an object pixel (bool 1, uint8 255).
py::dtype dtype_of(ImageKind kind);
uint8_t one_of(ImageKind kind);

// "bool", "uint8", "PackedImage".
const char* kind_name(ImageKind kind);
