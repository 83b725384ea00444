// result_arrays: results in cached blocks or heap bytes (see result_arrays.h).
#include "python/src/result_arrays.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "python/src/result_cache.h"
#include "python/src/value_args.h"

namespace {

constexpr const char* kBlockName = "bitmorph result block";
constexpr const char* kBytesName = "bitmorph result bytes";

// Runs when the capsule dies. give() takes the mapping out of the holder, so the delete frees only
// the emptied PageBlock object.
void give_back_block(PyObject* capsule) {
  auto* block = static_cast<PageBlock*>(PyCapsule_GetPointer(capsule, kBlockName));
  ResultCache::process().give(std::move(*block));
  delete block;
}

void free_bytes(PyObject* capsule) {
  std::free(PyCapsule_GetPointer(capsule, kBytesName));
}

// The capsule owns `pointer` from here on; `release` frees it if the capsule cannot be made.
template <typename Release>
py::object owner_of(void* pointer, const char* name, PyCapsule_Destructor destructor,
                    Release release) {
  // The capsule keeps the name's pointer and not a copy, so the name must outlive it, as the two
  // literals above do. PyCapsule_GetPointer returns the pointer only for a matching name.
  PyObject* capsule = PyCapsule_New(pointer, name, destructor);
  if (capsule == nullptr) {
    release();
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(capsule);
}

}  // namespace

py::array result_array(const py::dtype& dtype, int64_t height, int64_t width) {
  // Counts items as bytes, which holds only for a one-byte dtype; neither side may be negative,
  // since the cast would turn a negative product into a huge size.
  const auto size = static_cast<size_t>(height * width);
  void* bytes = nullptr;
  py::object owner;
  if (size >= kHugeFrom) {
    // The holder first: a block once lent goes back through give().
    auto holder = std::make_unique<PageBlock>();
    *holder = ResultCache::process().take(size);
    bytes = holder->data();
    // From release() until the capsule exists no smart pointer owns the holder; nothing between
    // the two throws, and owner_of() covers its own failure.
    PageBlock* lent = holder.release();
    // When no capsule can be made, the block still goes back through give(), so that the cache's
    // lent counts fall again.
    owner = owner_of(lent, kBlockName, &give_back_block, [lent] {
      ResultCache::process().give(std::move(*lent));
      delete lent;
    });
  } else {
    // malloc(0) may return null, which the next line would take for a lack of memory; an empty
    // result therefore asks for one byte.
    bytes = std::malloc(std::max<size_t>(size, 1));
    if (bytes == nullptr) throw std::bad_alloc();
    owner = owner_of(bytes, kBytesName, &free_bytes, [bytes] { std::free(bytes); });
  }
  // With a base object given, pybind11 refers to `bytes` and does not copy them; the array's
  // reference to `owner` then keeps them alive. No strides are passed, which makes the rows
  // C-contiguous.
  return py::array(dtype, {static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width)},
                   bytes, owner);
}

void bind_result_cache(py::module_& m) {
  m.def(
      "_set_result_cache_limit",
      [](py::handle limit) {
        const int64_t bytes = index_arg(limit, "the result cache's limit");
        // Tested before the cast to size_t, where -1 would become the largest limit there is.
        if (bytes < 0) {
          throw py::value_error("the result cache's limit must be 0 or more bytes, not " +
                                std::to_string(bytes));
        }
        return ResultCache::process().set_limit(static_cast<size_t>(bytes));
      },
      py::arg("limit"));
  m.def("_result_cache_usage", [] {
    // One snapshot taken under the cache's lock, so the five numbers belong to the same moment.
    const ResultCacheUsage usage = ResultCache::process().usage();
    py::dict info;
    info["limit"] = usage.limit;
    info["idle_bytes"] = usage.idle_bytes;
    info["idle_blocks"] = usage.idle_blocks;
    info["lent_bytes"] = usage.lent_bytes;
    info["lent_blocks"] = usage.lent_blocks;
    return info;
  });
  py::module_::import("atexit").attr("register")(
      py::cpp_function([] { ResultCache::process().set_limit(0); }));
}
