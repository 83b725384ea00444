// packed_image: the PackedImage class (see packed_image.h).
#include "python/src/packed_image.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "python/src/result_arrays.h"
#include "python/src/value_args.h"

namespace {

// Implements the PackedImage class for Python and the helpers that other code uses to check,
// create and tidy packed rows. An image shares the NumPy array it was given, so its shape can
// change after construction; uses that depend on the layout therefore go through checked_data,
// which repeats the tests made by make. compact_bits brings any accepted layout to one plain form,
// on which copying and comparing rest. Resolution, unit and orientation travel beside the pixels
// in a PageInfo, and the setters validate a value before they store it.
std::string shape_text(const py::array& a) {
  std::string text = "(";
  for (py::ssize_t i = 0; i < a.ndim(); ++i) {
    text += (i > 0 ? ", " : "") + std::to_string(a.shape(i));
  }
  return text + (a.ndim() == 1 ? ",)" : ")");
}

void check_data(const py::array& data, int64_t width) {
  // No other dtype is converted, because a conversion would make a new array and break the sharing
  // with the caller's.
  if (data.dtype().kind() != 'u' || data.itemsize() != 1) {
    throw py::type_error("PackedImage data must be a uint8 array, not " +
                         std::string(py::str(data.dtype())));
  }
  if (data.ndim() != 2) {
    throw py::value_error("PackedImage data must be 2-D (rows of packed bytes), not of shape " +
                          shape_text(data));
  }
  if (data.shape(0) == 0 || data.shape(1) == 0) {
    throw py::value_error("PackedImage data is empty (shape " + shape_text(data) + ")");
  }
  // Only the upper end depends on the data: rows of 3 bytes allow widths 1 to 24. A width of 5 is
  // accepted there too, which leaves whole unused bytes in each row.
  if (width <= 0 || width > 8 * static_cast<int64_t>(data.shape(1))) {
    throw py::value_error("PackedImage width " + std::to_string(width) + " does not fit rows of " +
                          std::to_string(data.shape(1)) + " bytes (1 to " +
                          std::to_string(8 * data.shape(1)) + " pixels)");
  }
}

const char* unit_name(const PageInfo& info) {
  switch (info.resolution_unit) {
    case kResolutionNone:
      return "none";
    case kResolutionCentimetre:
      return "cm";
    // A unit of 0, meaning not set, also reads as inch.
    default:
      return "inch";
  }
}

double positive_number(py::handle value, const char* what) {
  // Python's bool is a subclass of int and would pass as 1 or 0, so it is refused by name.
  if (PyBool_Check(value.ptr()) || PyNumber_Check(value.ptr()) == 0 ||
      PyComplex_Check(value.ptr()) || py::isinstance<py::str>(value)) {
    throw py::type_error(std::string(what) + " must be a number, not " +
                         std::string(py::str(py::type::handle_of(value).attr("__name__"))));
  }
  const double number = py::float_(py::reinterpret_borrow<py::object>(value));
  // Written as a negation so that NaN, for which every comparison is false, is refused as well.
  // Infinity fails the upper bound.
  if (!(number > 0) || number > 1e9) {
    throw py::value_error(std::string(what) + " must be above 0 (and at most 1e9), not " +
                          std::string(py::repr(value)));
  }
  return number;
}

void set_unit(PageInfo& info, py::handle value) {
  if (!py::isinstance<py::str>(value) && !value.is_none()) {
    throw py::type_error("resolution_unit must be 'inch', 'cm' or 'none'");
  }
  // None selects inch here, unlike in the constructor, which skips this call for None and leaves
  // the unit unset.
  const std::string unit = value.is_none() ? "inch" : value.cast<std::string>();
  if (unit == "inch") {
    info.resolution_unit = kResolutionInch;
  } else if (unit == "cm") {
    info.resolution_unit = kResolutionCentimetre;
  } else if (unit == "none") {
    info.resolution_unit = kResolutionNone;
  } else {
    throw py::value_error("resolution_unit must be 'inch', 'cm' or 'none', not '" + unit + "'");
  }
}

void set_orientation(PageInfo& info, py::handle value) {
  const int64_t orientation = index_arg(value, "orientation");
  if (orientation < 1 || orientation > 8) {
    throw py::value_error("orientation must be 1 to 8 (TIFF's orientations), not " +
                          std::to_string(orientation));
  }
  // The range test above makes this narrowing lossless.
  info.orientation = static_cast<uint16_t>(orientation);
}

// The float a file stores, as the shortest decimal that gives it back (78.74, not 78.7399978).
double shown(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.7g", static_cast<double>(value));
  return std::strtod(text, nullptr);
}

py::object resolution_of(const PageInfo& info) {
  if (!info.has_resolution()) return py::none();
  return py::make_tuple(shown(info.x_resolution), shown(info.y_resolution));
}

PackedImage make(py::handle data, py::handle width) {
  if (!py::isinstance<py::array>(data)) {
    throw py::type_error(
        "PackedImage data must be a 2-D uint8 NumPy array (rows as np.packbits(a, axis=1) makes "
        "them), not " +
        std::string(py::str(py::type::handle_of(data).attr("__name__"))));
  }
  // The array is borrowed, not copied, so writes through the image reach the caller's data. Width
  // 0 is a placeholder: for data that is not 2-D and has no width given it stays 0, and check_data
  // reports the dimensions before it looks at the width.
  PackedImage image{py::reinterpret_borrow<py::array>(data), 0, {}};
  if (!width.is_none()) {
    image.width = index_arg(width, "PackedImage width");
  } else if (image.data.ndim() == 2) {
    // Without a width every bit counts as a pixel, so rows of 3 bytes give 24.
    image.width = 8 * static_cast<int64_t>(image.data.shape(1));
  }
  check_data(image.data, image.width);
  return image;
}

// The image's pixel rows, compact (ceil(width / 8) bytes a row, padding bits cleared).
std::vector<uint8_t> compact_bits(const PackedImage& image) {
  // Any layout NumPy allows, read through a C-contiguous view (a copy where it needs one).
  const auto rows = py::array_t<uint8_t, py::array::c_style>::ensure(checked_data(image));
  if (!rows) throw py::error_already_set();
  const int64_t bytes = packed_bytes(image.width);
  const int64_t height = rows.shape(0);
  const int64_t stride = rows.shape(1);
  std::vector<uint8_t> out(static_cast<size_t>(bytes * height));
  for (int64_t y = 0; y < height; ++y) {
    // Only the bytes that hold pixels are taken. For width 10 in rows of 4 bytes, bytes is 2 and
    // stride 4, so row 1 is read from offset 4 and written at offset 2.
    std::memcpy(out.data() + y * bytes, rows.data() + y * stride, static_cast<size_t>(bytes));
  }
  // Cleared padding is what lets two results be compared byte by byte.
  clear_padding(out.data(), bytes, image.width, height);
  return out;
}

}  // namespace

void set_resolution(PageInfo& info, py::handle value) {
  if (value.is_none()) {
    // Removing the resolution also drops the unit, so a number set later starts again from inch.
    info.x_resolution = info.y_resolution = 0;
    info.resolution_unit = 0;
    return;
  }
  double x = 0;
  double y = 0;
  if (py::isinstance<py::tuple>(value) || py::isinstance<py::list>(value)) {
    const auto pair = py::reinterpret_borrow<py::sequence>(value);
    if (pair.size() != 2) throw py::value_error("resolution must be (x, y) or one number");
    // Both numbers are parsed into locals before info is touched, so a bad second one leaves the
    // old resolution whole.
    x = positive_number(pair[0], "resolution");
    y = positive_number(pair[1], "resolution");
  } else {
    x = y = positive_number(value, "resolution");
  }
  info.x_resolution = static_cast<float>(x);
  info.y_resolution = static_cast<float>(y);
  // A unit chosen earlier is kept, so callers that want a particular one must set it before this
  // call.
  if (info.resolution_unit == 0) info.resolution_unit = kResolutionInch;
}

const py::array& checked_data(const PackedImage& image) {
  // Repeated at each use because NumPy lets a caller reshape the shared array in place. The
  // returned reference is to the image's own member and lasts no longer than the image.
  check_data(image.data, image.width);
  return image.data;
}

py::object new_packed_image(int64_t width, int64_t height, uint8_t*& bytes) {
  py::array data = result_array(py::dtype::of<uint8_t>(), height, packed_bytes(width));
  // The pointer is taken before the array moves into the image and stays good, as the move passes
  // on only the reference. The caller fills the rows and clears their padding, and must keep the
  // returned object while it writes.
  bytes = static_cast<uint8_t*>(data.mutable_data());
  return py::cast(PackedImage{std::move(data), width, {}});
}

void clear_padding(uint8_t* data, int64_t stride, int64_t width, int64_t height) {
  if (width % 8 == 0) return;
  // For width 10 the remainder is 2, and 0xFF00 shifted right by 2 is 0x3FC0, whose low byte 0xC0
  // keeps the two leftmost bits. A width that is a multiple of 8 has no partial byte and has
  // already returned.
  const auto mask = static_cast<uint8_t>(0xFF00u >> (width % 8));
  // This is the byte holding the last pixels, index 1 for width 10. Any further bytes of a longer
  // row are left alone.
  uint8_t* last = data + width / 8;
  for (int64_t y = 0; y < height; ++y) last[y * stride] &= mask;
}

void bind_packed_image(py::module_& m) {
  py::class_<PackedImage>(m, "PackedImage", R"doc(
A one-bit image in packed rows, the module's own layout.

PackedImage(data, width=None)

data: a 2-D uint8 array, one row of the image a row, eight pixels a byte, the leftmost in the
most significant bit, a set bit an object pixel: what np.packbits(a, axis=1) makes of a bool
image a. It is used as given, not copied (so out= can write into it). width: the image's width
in pixels, 1 to 8 * data.shape[1] (default: 8 * data.shape[1]); height is data.shape[0].
Bits past the width hold no pixel: equality ignores them, results have them cleared.
)doc")
      .def(py::init([](py::handle data, py::handle width, py::handle resolution,
                       py::handle resolution_unit, py::handle orientation) {
             PackedImage image = make(data, width);
             // The unit goes first because set_resolution fills in inch when none is set.
             if (!resolution_unit.is_none()) set_unit(image.info, resolution_unit);
             if (!resolution.is_none()) set_resolution(image.info, resolution);
             set_orientation(image.info, orientation);
             return image;
           }),
           py::arg("data"), py::arg("width") = py::none(), py::kw_only(),
           py::arg("resolution") = py::none(), py::arg("resolution_unit") = py::none(),
           py::arg("orientation") = 1)
      .def_property(
          "resolution", [](const PackedImage& p) { return resolution_of(p.info); },
          [](PackedImage& p, py::handle value) { set_resolution(p.info, value); },
          "(x, y) pixels per resolution_unit, or None; one number sets both (unit: inch unless "
          "set).")
      .def_property(
          "resolution_unit",
          [](const PackedImage& p) -> py::object {
            // A unit may be stored before any resolution is, but it is not shown until there is
            // one.
            if (!p.info.has_resolution()) return py::none();
            return py::str(unit_name(p.info));
          },
          [](PackedImage& p, py::handle value) { set_unit(p.info, value); },
          "'inch', 'cm' or 'none' (a ratio of the sides only); None without a resolution.")
      .def_property(
          "orientation", [](const PackedImage& p) { return p.info.orientation; },
          [](PackedImage& p, py::handle value) { set_orientation(p.info, value); },
          "TIFF's orientation, 1 (rows top down, columns left to right) to 8: a tag that "
          "viewers apply; the rows are filtered as stored.")
      .def_property_readonly(
          "data", [](const PackedImage& p) { return p.data; },
          "The rows of packed bytes (a 2-D uint8 array).")
      .def_property_readonly(
          "width", [](const PackedImage& p) { return p.width; }, "Pixels a row.")
      .def_property_readonly(
          "height", [](const PackedImage& p) { return checked_data(p).shape(0); }, "Rows.")
      .def_property_readonly(
          "shape",
          [](const PackedImage& p) { return py::make_tuple(checked_data(p).shape(0), p.width); },
          "(height, width), as the shape of the unpacked array.")
      .def(
          "copy",
          [](const PackedImage& p) {
            // Copying through compact_bits drops unused bytes at the row ends, so the new array's
            // rows can be shorter than the original's.
            const std::vector<uint8_t> bits = compact_bits(p);
            uint8_t* bytes = nullptr;
            py::object copy = new_packed_image(p.width, checked_data(p).shape(0), bytes);
            std::memcpy(bytes, bits.data(), bits.size());
            copy.cast<PackedImage&>().info = p.info;
            return copy;
          },
          "A PackedImage of the same pixels (and resolution and orientation) in a new compact "
          "array, which does not own its data, as erode's results.")
      .def("__eq__",
           [](const PackedImage& a, py::handle other) -> py::object {
             // NotImplemented lets Python try the other operand and then fall back to identity, so
             // comparing with an unrelated object gives False and raises no error here.
             if (!py::isinstance<PackedImage>(other))
               return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             const auto& b = other.cast<const PackedImage&>();
             // The cheap size tests come first, and only equal sizes pay for two compact copies.
             // Resolution and orientation play no part in equality.
             const bool same = a.width == b.width &&
                               checked_data(a).shape(0) == checked_data(b).shape(0) &&
                               compact_bits(a) == compact_bits(b);
             return py::bool_(same);
           })
      .def("__repr__",
           [](const PackedImage& p) {
             // The data is not checked here, so an image whose array was reshaped can still be
             // printed, with height 0 if it is no longer 2-D.
             return "PackedImage(width=" + std::to_string(p.width) +
                    ", height=" + std::to_string(p.data.ndim() == 2 ? p.data.shape(0) : 0) + ")";
           })
      .def("__array__",
           [](const PackedImage&, const py::args&, const py::kwargs&) -> py::object {
             // Raising here keeps np.asarray from quietly wrapping the image in an object array.
             throw py::type_error(
                 "a PackedImage is no array: bitmorph.unpack(image) gives its pixels as one, "
                 "image.data its packed bytes");
           })
      .def(py::pickle(
          [](const PackedImage& p) {
            return py::make_tuple(checked_data(p), p.width, p.info.x_resolution,
                                  p.info.y_resolution, p.info.resolution_unit, p.info.orientation);
          },
          [](const py::tuple& state) {
            // (data, width) from earlier versions, then the page's resolution and orientation.
            if (state.size() != 2 && state.size() != 6)
              throw py::value_error("PackedImage state must be (data, width[, page info])");
            // Pickled state passes the same checks as constructor arguments. A two-item state
            // keeps the default page information.
            PackedImage image = make(state[0], state[1]);
            if (state.size() == 6) {
              const auto x = state[2].cast<float>();
              const auto y = state[3].cast<float>();
              const auto unit = state[4].cast<int64_t>();
              // The negated ranges also refuse NaN. Zero is allowed, since that is how a missing
              // resolution is stored, and so is unit 0 for one not set.
              if (!(x >= 0 && x <= 1e9f) || !(y >= 0 && y <= 1e9f) || unit < 0 ||
                  unit > kResolutionCentimetre) {
                throw py::value_error("PackedImage state holds no valid resolution");
              }
              image.info.x_resolution = x;
              image.info.y_resolution = y;
              image.info.resolution_unit = static_cast<uint16_t>(unit);
              set_orientation(image.info, state[5]);
            }
            return image;
          }));
  // Mutable contents: no hash, as for NumPy arrays. Shown (and pickled) as bitmorph's own.
  m.attr("PackedImage").attr("__hash__") = py::none();
  // With None here, NumPy's operators step back and array == image reaches the __eq__ above, while
  // calling a ufunc on an image raises TypeError.
  m.attr("PackedImage").attr("__array_ufunc__") = py::none();  // note 4
  m.attr("PackedImage").attr("__module__") = "bitmorph";
}
