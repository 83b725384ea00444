// image_args: checking and laying out the images and counts Python passes (see image_args.h).
#include "python/src/image_args.h"

#include <climits>
#include <string>

#include "python/src/packed_image.h"

namespace {

// Turns Python arguments into a byte pointer, a row stride, a size and a kind that C++ loops can
// walk. image_arg and packed_image_arg check an input and copy it only when its memory layout does
// not fit, while out_arg checks a destination against an ImageArg already made and refuses what
// does not fit. Both directions rest on the same layout tests, rows_forward for byte-per-pixel
// arrays and c_contiguous_rows for packed ones. The pointers are borrowed, so the keep of an
// ImageArg and the object of an OutArg must outlive their use.
constexpr int64_t kPixelLimit = INT32_MAX;

std::string shape_text(int64_t height, int64_t width) {
  return "(" + std::to_string(height) + ", " + std::to_string(width) + ")";
}

std::string shape_text(const py::array& a) {
  std::string text = "(";
  for (py::ssize_t i = 0; i < a.ndim(); ++i) {
    text += (i > 0 ? ", " : "") + std::to_string(a.shape(i));
  }
  // A one-dimensional shape gets Python's trailing comma, so five elements read (5,).
  return text + (a.ndim() == 1 ? ",)" : ")");
}

// Bool or uint8, by the dtype's kind and size; nothing for any other dtype.
bool byte_kind(const py::array& a, ImageKind& kind) {
  // The size test parts uint8 from uint16 and wider types, which share the kind 'u'. When the
  // result is false, kind is left as it was.
  if (a.itemsize() != 1) return false;
  if (a.dtype().kind() == 'b') {
    kind = ImageKind::boolean;
    return true;
  }
  if (a.dtype().kind() == 'u') {
    kind = ImageKind::uint8;
    return true;
  }
  return false;
}

// Columns adjacent and rows that do not run backwards (one row: any row stride).
bool rows_forward(const py::array& a) {
  // A crop such as a[:, :100] of 200-byte rows passes with a row stride of 200, whereas
  // c_contiguous_rows refuses it because 200 is not the row length.
  return a.strides(1) == 1 && (a.shape(0) == 1 || a.strides(0) >= 0);
}

// The whole array is its rows, stride = row length (note 2 of image_args.h).
bool c_contiguous_rows(const py::array& a) {
  return a.strides(1) == 1 && (a.shape(0) == 1 || a.strides(0) == a.shape(1)) &&
         a.shape(1) <= INT32_MAX;
}

// A C-contiguous copy, through NumPy (which raises MemoryError and the like itself).
py::array contiguous_copy(const py::array& a) {
  return py::module_::import("numpy").attr("ascontiguousarray")(a).cast<py::array>();
}

void check_limit(int64_t width, int64_t height, const char* what) {
  // Dividing avoids a product that could overflow, and needs a height above 0, which both callers
  // have established. With height 65536 the quotient is 32767, so width 32767 passes and 32768,
  // making 2147483648 pixels, is refused.
  if (width > kPixelLimit / height) {
    throw py::value_error(std::string(what) + " of " + std::to_string(width) + " x " +
                          std::to_string(height) +
                          " pixels is too large (more than 2147483647 pixels)");
  }
}

}  // namespace

ImageArg packed_image_arg(const PackedImage& image, const char* what, bool module_limit) {
  ImageArg arg;
  arg.kind = ImageKind::packed;
  // The width is tested against the rows again here, so the byte counts below stay within a row.
  py::array data = checked_data(image);
  arg.width = image.width;
  arg.height = data.shape(0);
  if (module_limit) check_limit(arg.width, arg.height, what);
  if (!c_contiguous_rows(data)) {
    // Only the bytes that hold pixels, ceil(width / 8) a row.
    const py::slice all_rows(0, static_cast<py::ssize_t>(arg.height), 1);
    // For width 10 in rows of 8 bytes this keeps the first 2 bytes of each row.
    const py::slice pixel_bytes(0, static_cast<py::ssize_t>(packed_bytes(arg.width)), 1);
    data = contiguous_copy(data[py::make_tuple(all_rows, pixel_bytes)].cast<py::array>());
  }
  arg.rows = Rows{static_cast<const uint8_t*>(data.data()), data.shape(1)};
  // Moving the handle does not move the buffer, so the pointer taken above stays valid.
  arg.keep = std::move(data);
  return arg;
}

ImageArg image_arg(py::handle image, const char* what, bool module_limit) {
  if (py::isinstance<PackedImage>(image)) {
    return packed_image_arg(image.cast<const PackedImage&>(), what, module_limit);
  }
  if (!py::isinstance<py::array>(image)) {
    throw py::type_error(std::string(what) +
                         " must be a 2-D bool or uint8 NumPy array or a PackedImage, not " +
                         type_name(image));
  }
  py::array array = py::reinterpret_borrow<py::array>(image);
  ImageArg arg;
  if (!byte_kind(array, arg.kind)) {
    throw py::type_error(std::string(what) + " has dtype " + std::string(py::str(array.dtype())) +
                         "; bool (True: object) or uint8 (non-zero: object) is needed");
  }
  if (array.ndim() != 2) {
    throw py::value_error(std::string(what) + " must be 2-D, not of shape " + shape_text(array));
  }
  arg.height = array.shape(0);
  arg.width = array.shape(1);
  // This has to come before check_limit, which divides by the height.
  if (arg.width == 0 || arg.height == 0) {
    throw py::value_error(std::string(what) + " is empty (shape " + shape_text(array) + ")");
  }
  if (module_limit) check_limit(arg.width, arg.height, what);
  if (!rows_forward(array)) array = contiguous_copy(array);
  // A single row may carry any row stride, even a negative one, so the width stands in for it.
  arg.rows = Rows{static_cast<const uint8_t*>(array.data()),
                  arg.height == 1 ? arg.width : static_cast<int64_t>(array.strides(0))};
  arg.keep = std::move(array);
  return arg;
}

OutArg out_arg(py::handle out, const ImageArg& image) {
  const std::string expected = image.kind == ImageKind::packed
                                   ? std::string("a PackedImage")
                                   : std::string("a ") + kind_name(image.kind) + " array";
  const std::string size = shape_text(image.height, image.width);
  OutArg arg;
  arg.object = py::reinterpret_borrow<py::object>(out);
  py::array array;
  if (image.kind == ImageKind::packed) {
    if (!py::isinstance<PackedImage>(out)) {
      throw py::value_error("out must be " + expected + " (as the image), not " + type_name(out));
    }
    const auto& packed = out.cast<const PackedImage&>();
    array = checked_data(packed);
    // Width is compared on its own because the byte count cannot tell widths apart: 10 and 16
    // pixels both take 2 bytes.
    if (packed.width != image.width || array.shape(0) != image.height) {
      throw py::value_error("out has shape " + shape_text(array.shape(0), packed.width) +
                            ", the image " + size);
    }
    if (!c_contiguous_rows(array)) {
      throw py::value_error(
          "out's data must be C-contiguous (rows of adjacent bytes, one after "
          "the other)");
    }
  } else {
    ImageKind kind{};
    // The isinstance test must come first, since the borrow after it does no type check of its
    // own.
    if (!py::isinstance<py::array>(out) ||
        !byte_kind(py::reinterpret_borrow<py::array>(out), kind) || kind != image.kind) {
      const std::string got =
          py::isinstance<py::array>(out)
              ? "an array of dtype " +
                    std::string(py::str(py::reinterpret_borrow<py::array>(out).dtype()))
              : type_name(out);
      throw py::value_error("out must be " + expected + " (as the image), not " + got);
    }
    array = py::reinterpret_borrow<py::array>(out);
    if (array.ndim() != 2 || array.shape(0) != image.height || array.shape(1) != image.width) {
      throw py::value_error("out has shape " + shape_text(array) + ", the image " + size);
    }
    if (!rows_forward(array)) {
      throw py::value_error("out's columns must be adjacent in memory and its rows in order");
    }
  }
  if (!array.writeable()) throw py::value_error("out is read-only");
  arg.data = static_cast<uint8_t*>(array.mutable_data());
  arg.stride = array.shape(0) == 1 ? array.shape(1) : array.strides(0);
  return arg;
}

py::dtype dtype_of(ImageKind kind) {
  // Packed images share the uint8 branch, as their rows are uint8 bytes.
  return kind == ImageKind::boolean ? py::dtype::of<bool>() : py::dtype::of<uint8_t>();
}

uint8_t one_of(ImageKind kind) {
  return kind == ImageKind::boolean ? 1 : 255;
}

const char* kind_name(ImageKind kind) {
  switch (kind) {
    case ImageKind::boolean:
      return "bool";
    case ImageKind::uint8:
      return "uint8";
    case ImageKind::packed:
      break;
  }
  return "PackedImage";
}
