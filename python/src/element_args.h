// element_args: the footprint= argument of the filter functions, checked and turned into the
// module's element keys.
//
//   element_arg()  a footprint (or None) as the ElementKeys of the module's runs
//
// Notes
//  1. The package's objects are the module's clear bits, so an erosion of the objects is the
//     module's dilation of its objects and the reverse (filter_calls.h, note 1). The module's
//     dilation takes the element turned half round, so the module is sent the footprint turned
//     half round, by both operations: an erosion of the objects then takes the footprint as
//     given and a dilation the footprint turned, as scipy's do. For a side of even length
//     the turned element's origin is one cell off scipy's; a clear row (column) before it
//     puts it back, and makes that side odd.
//  2. All-ones footprints of odd sides go as a brick (ElementWidth, ElementHeight, up to
//     32767 a side); the 3 x 3 one sends no key at all, so it runs as the default square. An
//     all-ones footprint with an even side goes as a mask (note 1): the module's brick has no
//     way to move its origin, so it is limited as masks are, 255 a side, 254 on an even one.
#pragma once

#include <pybind11/pybind11.h>

#include "python/src/run_request.h"

namespace py = pybind11;

// ValueError naming the problem for anything but a 2-D, non-empty array of bool, or of
// integers or floats all 0 or 1, with at least one 1, within the sizes of note 2.
ElementKeys element_arg(py::handle footprint);
