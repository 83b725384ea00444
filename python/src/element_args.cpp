// element_args: checking a footprint and encoding it for the module (see element_args.h).
#include "python/src/element_args.h"

#include <pybind11/numpy.h>

#include <cstdint>
#include <string>

#include "host/module_access/element.h"

namespace {

// Both limits are odd, and so are the sides compared with them: a brick has odd sides to begin
// with, and a mask's even side is tested after its clear row or column is added.
constexpr int64_t kBrickSide = 32767;
constexpr int64_t kMaskSide = 255;

std::string shape_text(int64_t rows, int64_t cols) {
  return std::to_string(rows) + " x " + std::to_string(cols);
}

// The footprint's cells as 0/1 bytes, C order; ValueError for anything else.
py::array_t<uint8_t> cells_of(py::handle footprint) {
  py::array array = py::array::ensure(footprint);
  // ensure() gives a null array instead of throwing when NumPy cannot convert the object.
  if (!array) {
    PyErr_Clear();
    throw py::value_error("footprint must be a 2-D array of bool, integers or floats");
  }
  const char kind = array.dtype().kind();
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
    throw py::value_error("footprint must hold bool, integers or floats, not " +
                          std::string(py::str(py::handle(array.dtype()))));
  }
  if (array.ndim() != 2) {
    throw py::value_error("footprint must be 2-D, not " + std::to_string(array.ndim()) + "-D");
  }
  if (array.size() == 0) {
    throw py::value_error("footprint is empty (" + shape_text(array.shape(0), array.shape(1)) +
                          ")");
  }
  if (kind == 'b' || (kind == 'u' && array.itemsize() == 1)) {
    // Bytes already: checked here, without NumPy's temporaries (a small image's whole call).
    auto cells = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(array);
    const uint8_t* cell = cells.data();
    for (py::ssize_t i = 0; kind == 'u' && i < cells.size(); ++i) {
      if (cell[i] > 1) throw py::value_error("footprint holds values other than 0 and 1");
    }
    return cells;
  }
  // The values are compared before any cast: a cast to uint8 would turn 0.5 into 0 and let it pass
  // as a clear cell. NaN equals neither 0 nor 1, so it is refused as well.
  const py::object ones = array.attr("__eq__")(1);
  const bool binary = py::bool_(ones.attr("__or__")(array.attr("__eq__")(0)).attr("all")());
  if (!binary) throw py::value_error("footprint holds values other than 0 and 1");
  return py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(ones);
}

}  // namespace

ElementKeys element_arg(py::handle footprint) {
  if (footprint.is_none()) return {};
  const py::array_t<uint8_t> cells = cells_of(footprint);
  const int64_t rows = cells.shape(0);
  const int64_t cols = cells.shape(1);
  const uint8_t* cell = cells.data();
  int64_t set = 0;
  for (int64_t i = 0; i < rows * cols; ++i) set += cell[i] != 0 ? 1 : 0;
  if (set == 0) throw py::value_error("footprint has no set cell");

  const bool odd = rows % 2 == 1 && cols % 2 == 1;
  if (set == rows * cols && odd) {
    if (rows > kBrickSide || cols > kBrickSide) {
      throw py::value_error("an all-ones footprint is at most 32767 x 32767, not " +
                            shape_text(rows, cols));
    }
    if (rows == 3 && cols == 3) return {};
    // The width goes first, so a footprint of 5 rows x 9 columns is sent as {9, 5}.
    return {static_cast<int32_t>(cols), static_cast<int32_t>(rows), {}};
  }
  // Turned half round, with a clear row and column first on even sides (note 1).
  const int64_t pad_rows = 1 - rows % 2;
  // An even side gains one clear line and an odd side none: 4 columns give 1 - 0 = 1, 5 columns
  // give 1 - 1 = 0.
  const int64_t pad_cols = 1 - cols % 2;
  if (rows + pad_rows > kMaskSide || cols + pad_cols > kMaskSide) {
    throw py::value_error("a footprint with clear cells (or an even side) is at most " +
                          shape_text(kMaskSide - pad_rows, kMaskSide - pad_cols) + ", not " +
                          shape_text(rows, cols));
  }
  Element turned = footprint_element(
      static_cast<int32_t>(cols + pad_cols), static_cast<int32_t>(rows + pad_rows),
      [&](int64_t x, int64_t y) {
        // For 2 rows x 3 columns, pad_rows is 1 and pad_cols 0: mask row 0 is clear, row 1 reads
        // footprint row 1 and row 2 reads row 0, while x = 0 reads column 2. `inside` has to be
        // tested first, because on an added line the index would point past the footprint's last
        // row or column.
        const bool inside = y >= pad_rows && x >= pad_cols;
        return inside &&
               cell[(rows - 1 - (y - pad_rows)) * cols + (cols - 1 - (x - pad_cols))] != 0;
      });
  return {0, 0, std::move(turned.footprint)};
}
