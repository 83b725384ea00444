// result_arrays: the NumPy arrays that the package's results are, in memory already mapped.
//
//   result_array()       a new C-contiguous 2-D array for a result that writes all its bytes
//   bind_result_cache()  bitmorph._set_result_cache_limit and _result_cache_usage; the cache
//   emptied at exit
//
// Notes
//  1. From kHugeFrom bytes on, an array's bytes are a block lent by ResultCache::process()
//     (result_cache.h), and its base object is a capsule that gives the block back once the
//     array and everything that holds it are gone: its views, a memoryview of it, the buffer
//     that a pickle of protocol 5 hands out of band. Smaller results take heap bytes the same
//     way, freed with them (malloc reuses them at once). Either way the array does not own its
//     data (flags.owndata is False), as an array made over a buffer does not.
//  2. The bytes hold whatever an earlier result left there: every caller writes all of them,
//     the bits past a packed row's width too.
//  3. At interpreter exit (atexit) the cache's limit becomes 0: its idle blocks are unmapped,
//     and so are the blocks of results that die in the teardown after it.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

namespace py = pybind11;

// `height` rows of `width` items of `dtype` (of one byte). Throws std::bad_alloc.
py::array result_array(const py::dtype& dtype, int64_t height, int64_t width);

void bind_result_cache(py::module_& m);
