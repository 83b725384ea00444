// filter_calls: the package's filter functions and conversions.
//
//   Operation      erode, dilate, opening, closing as module runs
//   filter_call()  an image in, its module runs, the result out in the image's kind
//   pack_call()    a bool or uint8 array as a PackedImage
//   unpack_call()  a PackedImage as a bool or uint8 array
//
// Notes
//  1. Colours: the module's set bit is white background, the package's set bit an object
//     pixel, and the bytes go to the module as they are. On the same bytes the module's
//     dilation of its set bits is an erosion of the package's objects and the border rule is
//     the same for both, so erode(n) is a module run of FilteringIterationsLimit +n and
//     dilate(n) one of -n; no pass inverts anything. opening(n) is erode(n) then dilate(n),
//     two runs; closing(n) the reverse. alternate=True sets "Alternating" 1: 2n passes, E, D,
//     E, D, ... for erode (D, E, ... for dilate).
//  2. Buffers: a bool or uint8 image is packed into a buffer of its own (a large one kept by the
//     thread for its next calls, page_blocks.h); a PackedImage's rows
//     are the input pin themselves (image_args.h, note 2). The output pin is the result's own
//     rows (a new PackedImage or the caller's `out`), or a packed buffer that is unpacked
//     into the result array. New results are result_array()s (result_arrays.h), whose bytes
//     may hold an earlier result's: every path below writes them all. The second run of
//     opening/closing reads the first one's output; a PackedImage `out` that shares bytes with the
//     input gets its pixels through a buffer.
//  3. iterations=0 runs nothing and gives a copy (uint8 results are always 0 and 255).
//  4. The GIL is released while conversions of more than kConvertInline bytes and every run
//     work; a run's block comes from a RunRequest kept per thread (run_request.h), so calls
//     from several Python threads build no shared state. On such an image, when its runs are
//     short enough to run inline (watched_run.h, note 1), the GIL is released once from the
//     packing to the unpacking: with Python threads calling at once, every retake of the GIL
//     waits for another thread to let go of it, and three of those a call cost more than the
//     conversions.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "python/src/module_slot.h"

namespace py = pybind11;

inline constexpr int64_t kConvertInline = int64_t{1} << 16;

enum class Operation { erode, dilate, opening, closing };

py::object filter_call(ModuleSlot& slot, Operation operation, py::handle image,
                       py::handle iterations, bool alternate, bool threads, py::handle out,
                       py::handle progress, py::handle footprint);

py::object pack_call(py::handle array);
py::object unpack_call(py::handle packed, py::handle dtype);
