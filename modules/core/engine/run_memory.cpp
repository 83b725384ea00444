// RunMemory and its pool (run_memory.h).
//
// Notes
//  1. Pooled blocks have a power-of-two capacity of at least kSmallestBlock, so that runs of
//     slightly different sizes share them; larger blocks are exactly as large as asked. Every
//     block has kAlignment - 1 bytes more than its capacity, to align its start.
//  2. A run that finds idle blocks always takes one: the smallest that holds its bytes, else the
//     largest, which it frees for a new one of its size. A run thus makes a block only when none
//     is idle, and the blocks, idle and in use, are never more than the runs that were under way
//     at once.
//  3. Fork: the handler before a fork takes the lock, so that the child finds the pool whole
//     (no run of another thread in the middle of changing it); the child frees the idle blocks,
//     empties the pool and lets go of the lock it inherited from the forking thread.
//  4. A run that ends while the module is unloaded or the process exits (on another thread)
//     finds the pool gone and frees its block itself.
#include "modules/core/engine/run_memory.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <mutex>

namespace FilterSpace {
namespace {

constexpr size_t kAlignment = 64;
constexpr size_t kSmallestBlock = size_t{4} << 10;

std::atomic<bool> pool_gone{false};

struct Block {
  std::byte* raw = nullptr;
  size_t capacity = 0;
};

class Pool {
 public:
  // Without its fork handlers the pool keeps no block: a child could find it half changed.
  Pool()
      : usable_(pthread_atfork(&Pool::BeforeFork, &Pool::AfterForkInParent,
                               &Pool::AfterForkInChild) == 0) {}
  ~Pool() {
    pool_gone.store(true, std::memory_order_release);
    std::array<Block, kSlots> idle;
    size_t count = 0;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      count = TakeAll(idle);
    }
    Free(idle, count);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  static Pool& Instance() {
    static Pool pool;
    return pool;
  }

  // The smallest idle block of at least `bytes`, else the largest idle one (too small, note 2),
  // or none.
  Block Take(size_t bytes) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (count_ == 0) return Block{};
    size_t best = 0;
    for (size_t i = 1; i < count_; ++i) {
      const size_t have = idle_[i].capacity;
      const size_t best_have = idle_[best].capacity;
      const bool fits = have >= bytes;
      const bool best_fits = best_have >= bytes;
      if (fits ? !best_fits || have < best_have : !best_fits && have > best_have) best = i;
    }
    const Block taken = idle_[best];
    idle_[best] = idle_[--count_];
    bytes_ -= taken.capacity;
    return taken;
  }

  // Keeps `block` idle; false when the pool is full (the caller frees the block).
  bool Keep(Block block) {
    if (!usable_) return false;
    const std::lock_guard<std::mutex> hold(lock_);
    if (count_ == kSlots || bytes_ + block.capacity > kPoolBytes) return false;
    idle_[count_++] = block;
    bytes_ += block.capacity;
    return true;
  }

  size_t Bytes() {
    const std::lock_guard<std::mutex> hold(lock_);
    return bytes_;
  }

 private:
  static constexpr size_t kSlots = kPoolBytes / kSmallestBlock;

  // Moves every idle block into `into`; the caller holds the lock.
  size_t TakeAll(std::array<Block, kSlots>& into) {
    const size_t count = count_;
    std::copy(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(count), into.begin());
    count_ = 0;
    bytes_ = 0;
    return count;
  }

  static void Free(const std::array<Block, kSlots>& blocks, size_t count) {
    for (size_t i = 0; i < count; ++i) delete[] blocks[i].raw;
  }

  static void BeforeFork() { Instance().lock_.lock(); }
  static void AfterForkInParent() { Instance().lock_.unlock(); }
  static void AfterForkInChild() {
    Pool& pool = Instance();
    std::array<Block, kSlots> idle;
    const size_t count = pool.TakeAll(idle);
    pool.lock_.unlock();
    Free(idle, count);
  }

  const bool usable_;
  std::mutex lock_;
  std::array<Block, kSlots> idle_{};
  size_t count_ = 0;
  size_t bytes_ = 0;
};

std::byte* AlignUp(std::byte* p) {
  const auto address = reinterpret_cast<uintptr_t>(p);
  return p + ((kAlignment - address % kAlignment) % kAlignment);
}

}  // namespace

RunMemory::RunMemory(size_t bytes) {
  if (bytes <= kStackRunBytes) {
    data_ = stack_;
    size_ = kStackRunBytes;
    return;
  }
  const bool pooled = bytes <= kPooledBlockBytes;
  if (pooled && !pool_gone.load(std::memory_order_acquire)) {
    const Block idle = Pool::Instance().Take(bytes);
    if (idle.capacity >= bytes) {
      block_ = idle.raw;
      capacity_ = idle.capacity;
    } else {
      delete[] idle.raw;  // too small: a larger one takes its place
    }
  }
  if (block_ == nullptr) {
    const size_t capacity = pooled ? std::bit_ceil(std::max(bytes, kSmallestBlock)) : bytes;
    block_ = new std::byte[capacity + kAlignment - 1];
    capacity_ = capacity;
  }
  data_ = AlignUp(block_);
  size_ = capacity_;
}

RunMemory::~RunMemory() {
  if (block_ == nullptr) return;
  if (capacity_ <= kPooledBlockBytes && !pool_gone.load(std::memory_order_acquire) &&
      Pool::Instance().Keep(Block{block_, capacity_})) {
    return;
  }
  delete[] block_;
}

size_t PooledRunBytes() {
  return pool_gone.load(std::memory_order_acquire) ? 0 : Pool::Instance().Bytes();
}

}  // namespace FilterSpace
