// page_blocks: the large byte buffers of a call, mapped so that first touches cost little.
//
//   PageBlock         bytes of their own mapping; large ones advised for transparent huge pages
//   ScratchBlock      a large one borrowed from this thread's few kept ones, given back after
//                     (a small one the heap's)
//
// Notes
//  1. From kHugeFrom bytes on a block is aligned to 2 MB and advised MADV_HUGEPAGE (the system's
//     setting may ignore the advice; the bytes are the same either way): fewer page faults on
//     its first touch, fewer TLB misses in the module's passes. Huge pages alone do not make
//     fresh results cheap (their pages are zeroed at the fault all the same): large results are
//     blocks that the result cache keeps for the next ones (result_cache.h).
//  2. The packed buffers of a bool or uint8 call are needed only during the call: those of
//     kHugeFrom bytes or more are kept, each thread keeping up to kKeptBlocks of them, each of at
//     most kKeptBytes, for its next calls, so that a loop of calls touches no fresh page. A call
//     made from inside a progress callback finds them borrowed and maps its own. They go with the
//     thread (a fork child gets a copy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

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

  // The size of the block that PageBlock(size) maps: whole pages, whole 2 MB ones from kHugeFrom.
  static size_t size_for(size_t size);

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
  uint8_t* data() const { return data_; }

 private:
  std::unique_ptr<uint8_t[]> small_;  // below kHugeFrom: the heap's, not kept
  PageBlock block_;
  uint8_t* data_ = nullptr;
};
