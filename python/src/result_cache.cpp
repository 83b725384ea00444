// result_cache: the kept result blocks (see result_cache.h).
#include "python/src/result_cache.h"

#include <pthread.h>

#include <algorithm>
#include <new>
#include <utility>

namespace {

// Set before the fork handlers are registered, which use it.
ResultCache* process_cache = nullptr;

}  // namespace

// The static's initializer runs once even when threads race to it, so the fork handlers are
// registered a single time.
ResultCache& ResultCache::process() {
  static ResultCache* const cache = [] {
    process_cache = new ResultCache;
    pthread_atfork(&ResultCache::lock_for_fork, &ResultCache::unlock_after_fork,
                   &ResultCache::drop_in_child);
    return process_cache;
  }();
  return *cache;
}

// Searches under the lock but maps a new block outside it, so that a slow mmap does not hold up
// other threads.
PageBlock ResultCache::take(size_t size) {
  const size_t wanted = std::max<size_t>(size, 1);
  const size_t fresh = PageBlock::size_for(wanted);  // what a new block would map
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto best = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      // A request of 9.5 MB would map 10 MB, so idle blocks up to 12.5 MB fit: one of 12 MB is
      // lent, one of 14 MB is not. The subtraction cannot wrap, because block sizes are already
      // rounded and one that holds `wanted` is at least `fresh`.
      const bool fits = it->size() >= wanted && it->size() - fresh <= fresh / 4;
      if (fits && (best == idle_.end() || it->size() < best->size())) best = it;
    }
    if (best != idle_.end()) {
      PageBlock block = std::move(*best);
      idle_.erase(best);
      idle_bytes_ -= block.size();
      lent_bytes_ += block.size();
      ++lent_blocks_;
      return block;
    }
  }
  // If this throws, the lent counts have not been touched yet.
  PageBlock block(wanted);
  const std::lock_guard<std::mutex> lock(mutex_);
  lent_bytes_ += block.size();
  ++lent_blocks_;
  return block;
}

// The block must come from take() with its size unchanged, since the same size is subtracted here
// that was added there.
void ResultCache::give(PageBlock block) noexcept {
  if (block.data() == nullptr) return;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    lent_bytes_ -= block.size();
    --lent_blocks_;
    // A block over the limit is kept out of the list: as the newest entry it would make trim()
    // drop all the older ones before it.
    if (block.size() <= limit_) {
      try {
        idle_.push_back(std::move(block));
        idle_bytes_ += idle_.back().size();
      } catch (const std::bad_alloc&) {
        // push_back left the block unmoved: it is unmapped below.
      }
    }
  }
  // trim() locks the mutex itself, and std::mutex is not recursive, so the scope above has to end
  // first.
  trim();
}

size_t ResultCache::set_limit(size_t bytes) {
  size_t previous = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    previous = std::exchange(limit_, bytes);
  }
  trim();
  return previous;
}

ResultCacheUsage ResultCache::usage() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return {limit_, idle_bytes_, idle_.size(), lent_bytes_, lent_blocks_};
}

void ResultCache::trim() {
  for (;;) {
    // Declared outside the locked scope so that its destructor runs after the unlock. With a limit
    // of 128 MB and idle blocks of 60, 60 and 40 MB, one round drops the first and leaves 100.
    PageBlock oldest;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (idle_bytes_ <= limit_ || idle_.empty()) return;
      oldest = std::move(idle_.front());
      idle_.erase(idle_.begin());
      idle_bytes_ -= oldest.size();
    }
    // `oldest` is unmapped here, outside the lock.
  }
}

void ResultCache::lock_for_fork() {
  process_cache->mutex_.lock();
}

void ResultCache::unlock_after_fork() {
  process_cache->mutex_.unlock();
}

// The forking thread took the lock and is the child's only thread, so it may change the lists and
// then unlock. The lent counts stay, because the inherited results still hold their blocks.
void ResultCache::drop_in_child() {
  process_cache->idle_.clear();  // unmaps each; the vector keeps its storage, so nothing is freed
  process_cache->idle_bytes_ = 0;
  process_cache->mutex_.unlock();
}
