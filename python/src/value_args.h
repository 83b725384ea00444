// value_args: the plain values Python passes besides images, checked.
//
//   type_name()       the Python type's name of an object, for messages
//   index_arg()       any integer that fits int64
//   iterations_arg()  a pass count from 0 to 2^31 - 1
//   path_arg()        a file name (str, bytes or os.PathLike) as the file system spells it
//   packed_bytes()    bytes of a packed row, ceil(width / 8)
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace py = pybind11;

inline int64_t packed_bytes(int64_t width) {
  return (width + 7) / 8;
}

std::string type_name(py::handle object);

// Any integer (an int, a NumPy integer, anything with __index__): TypeError for others,
// ValueError for one beyond int64. `what` names the argument.
int64_t index_arg(py::handle value, const char* what);

// TypeError for a non-integer, ValueError outside 0 ... 2^31 - 1.
int32_t iterations_arg(py::handle iterations);

std::string path_arg(py::handle path);
