// Run memory: the scratch bytes of one run (a sweep's workspace, a working copy), from the
// calling thread's stack when they are few, else from a small pool of blocks that the module
// keeps between calls, else new.
//
//   RunMemory          the bytes of one run, taken when it is made and given back when it ends
//   PooledRunBytes     the bytes of the blocks the pool holds now
//
// Notes
//  1. Up to kStackRunBytes come from the RunMemory itself, which a run keeps on its stack. A
//     larger run takes the smallest idle block of the pool that holds its bytes, or a new one
//     (in place of an idle block too small for it, where there is one); blocks of up to
//     kPooledBlockBytes go back to the pool when the run ends, as long as the pool then holds at
//     most kPoolBytes, and are freed otherwise. So there are never more blocks, idle or in use,
//     than runs that were under way at once.
//  2. The bytes are scratch: a block is given to the next run as the last one left it, and no run
//     may read what it has not written itself.
//  3. One lock guards the pool, taken for a moment when a run takes a block and when it gives it
//     back; nothing is allocated or freed while it is held. (Storage per thread would keep a
//     module that is unloaded while such a thread lives from freeing it.)
//  4. Blocks come from operator new[], so a host that replaces it sees them. The pool frees its
//     blocks when the module is unloaded or the process exits; a child made by fork() starts
//     with an empty pool (the parent's idle blocks are freed in it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace FilterSpace {

inline constexpr size_t kStackRunBytes = size_t{2} << 10;
inline constexpr size_t kPooledBlockBytes = size_t{64} << 10;
inline constexpr size_t kPoolBytes = size_t{256} << 10;

class RunMemory {
 public:
  // At least `bytes` bytes, aligned to 64. Throws std::bad_alloc when a new block cannot be had.
  explicit RunMemory(size_t bytes);
  ~RunMemory();
  RunMemory(const RunMemory&) = delete;
  RunMemory& operator=(const RunMemory&) = delete;

  std::byte* data() const { return data_; }
  // The bytes at data(): at least those asked for.
  size_t size() const { return size_; }

 private:
  alignas(64) std::byte stack_[kStackRunBytes];
  std::byte* data_ = nullptr;
  size_t size_ = 0;
  std::byte* block_ = nullptr;  // a block of the pool or a new one; null for the stack bytes
  size_t capacity_ = 0;         // of block_
};

size_t PooledRunBytes();

}  // namespace FilterSpace
