// value_args: checking the plain values Python passes (see value_args.h).
#include "python/src/value_args.h"

#include <climits>

// Turns Python arguments into C++ values, or raises a Python exception that names the argument.
// iterations_arg() narrows the integer index_arg() returns, and index_arg() asks type_name() for
// the wording of its refusal.
std::string type_name(py::handle object) {
  return py::str(py::type::handle_of(object).attr("__name__"));
}

int64_t index_arg(py::handle value, const char* what) {
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) {
    // The TypeError below replaces whatever error PyNumber_Index set, so that one must not stay
    // pending.
    PyErr_Clear();
    throw py::type_error(std::string(what) + " must be an integer, not " + type_name(value));
  }
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (overflow != 0) {
    throw py::value_error(std::string(what) + " is out of range (" + std::string(py::str(value)) +
                          ")");
  }
  // -1 is also a valid number, so only a pending Python error marks a failure.
  if (number == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  return number;
}

int32_t iterations_arg(py::handle iterations) {
  const int64_t n = index_arg(iterations, "iterations");
  if (n < 0 || n > INT32_MAX) {
    throw py::value_error("iterations must be 0 to 2147483647, not " + std::to_string(n));
  }
  return static_cast<int32_t>(n);
}

std::string path_arg(py::handle path) {
  return py::bytes(py::module_::import("os").attr("fsencode")(path));
}
