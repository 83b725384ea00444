// page_blocks: the large byte buffers of a call, mapped so that first touches cost little.
//
//   PageBlock         bytes of their own mapping; large ones advised for transparent huge pages
//   ScratchBlock      a PageBlock borrowed from this thread's few kept ones, given back after
//   new_byte_array()  a fresh C-contiguous 2-D array of bytes whose memory is a PageBlock
//
// Notes
//  1. A fresh 8192 x 8192 bool result is 64 MB: in 4 KB pages its first touch is 16384 page
//     faults, which cost more than unpacking into it. From kHugeFrom bytes on a block is aligned
//     to 2 MB and advised MADV_HUGEPAGE (the system's setting may ignore the advice; the bytes
//     are the same either way).
//  2. The packed buffers of a bool or uint8 call are needed only during the call: each thread
//     keeps up to kKeptBlocks of them, each of at most kKeptBytes, for its next calls, so that a
//     loop of calls touches no fresh page. A call made from inside a progress callback finds
//     them borrowed and maps its own. They go with the thread (a fork child gets a copy).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

namespace py = pybind11;

inline constexpr size_t kHugeFrom = size_t{2} << 20;
inline constexpr size_t kKeptBlocks = 3;
inline constexpr size_t kKeptBytes = size_t{256} << 20;

class PageBlock {
 public:
  PageBlock() = default;
  // At least `size` bytes, unspecified contents. Throws std::bad_alloc.
  explicit PageBlock(size_t size);
  ~PageBlock();
  PageBlock(PageBlock&& other) noexcept;
  PageBlock& operator=(PageBlock&& other) noexcept;
  PageBlock(const PageBlock&) = delete;
  PageBlock& operator=(const PageBlock&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // The mapping, no longer owned (for a capsule to unmap with release_mapping).
  void* release();
  static void release_mapping(void* data);

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;  // the mapping's length
};

class ScratchBlock {
 public:
  explicit ScratchBlock(int64_t size);
  ~ScratchBlock();
  ScratchBlock(const ScratchBlock&) = delete;
  ScratchBlock& operator=(const ScratchBlock&) = delete;
  uint8_t* data() const { return block_.data(); }

 private:
  PageBlock block_;
};

// A (height, width) array of `dtype` (one byte an item), in a PageBlock from kHugeFrom bytes on
// (NumPy's own memory below); its contents unspecified.
py::array new_byte_array(const py::dtype& dtype, int64_t height, int64_t width);
