// result_cache: the mapped blocks that the package's large results live in, kept after their
// results are gone, so that the next results of about their size touch no fresh page.
//
//   ResultCache             idle blocks, at most limit() bytes of them, lent out and given back
//   ResultCache::process()  the process's one, whose limit is bitmorph.set_result_cache's
//   ResultCacheUsage        what a cache holds and has lent out
//
// Notes
//  1. A fresh 64 MB block costs thousands of page faults on its first touch (more than the
//     module's ten passes over the same image take), and glibc maps every allocation above 32 MB
//     anew. A kept block is already mapped and touched: its next result only writes its bytes.
//  2. take(size) lends the smallest idle block of at least `size` bytes and at most a quarter
//     more than a new block for it would map (a larger one would hold its rest idle for as long
//     as its result lives), else maps a new one (PageBlock: whole 2 MB pages from kHugeFrom
//     on). A lent block holds whatever its last result left there.
//  3. give(block) makes it the newest idle block, then unmaps idle blocks, the least recently
//     given back first, until the idle bytes are within the limit: a block larger than the
//     limit goes at once, and a limit of 0 keeps nothing. Lowering the limit unmaps as giving
//     back does. Lent blocks never count against the limit: they are their results' memory.
//  4. A child made by fork() unmaps the process cache's idle blocks (copies of the parent's
//     pages, which a result would copy one by one on its first writes); blocks lent to the
//     results it inherited come back to its own cache. The lock is held across fork(), so the
//     child finds it free and the lists whole.
//  5. Any thread may take and give; blocks are mapped and unmapped outside the lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "python/src/page_blocks.h"

inline constexpr size_t kDefaultResultCacheBytes = size_t{128} << 20;

struct ResultCacheUsage {
  size_t limit = 0;
  size_t idle_bytes = 0;
  size_t idle_blocks = 0;
  size_t lent_bytes = 0;
  size_t lent_blocks = 0;
};

class ResultCache {
 public:
  explicit ResultCache(size_t limit = kDefaultResultCacheBytes) : limit_(limit) {}
  ResultCache(const ResultCache&) = delete;
  ResultCache& operator=(const ResultCache&) = delete;

  // Never destroyed (results may die after static destructors ran); fork() handled (note 4).
  static ResultCache& process();

  // A block of at least `size` bytes (note 2). Throws std::bad_alloc.
  PageBlock take(size_t size);
  // A block take() lent, back into the cache or unmapped (note 3).
  void give(PageBlock block) noexcept;

  // Returns the limit it replaces.
  size_t set_limit(size_t bytes);
  ResultCacheUsage usage() const;

 private:
  // Unmaps the oldest idle blocks until the idle bytes are within the limit.
  void trim();
  static void lock_for_fork();
  static void unlock_after_fork();
  static void drop_in_child();

  mutable std::mutex mutex_;
  std::vector<PageBlock> idle_;  // the least recently given back first
  size_t limit_;
  size_t idle_bytes_ = 0;
  size_t lent_bytes_ = 0;
  size_t lent_blocks_ = 0;
};
