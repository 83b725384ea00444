// ResultCache, the blocks that large Python results live in: a block comes back only once its
// result gave it back, idle blocks stay within the limit (the least recently given back go
// first), a block is lent only for a size it fits, and a fork child starts with none idle.
#include "python/src/result_cache.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr size_t kMiB = size_t{1} << 20;

TEST(ResultCache, GivesBackAndLendsTheSameBlockAgain) {
  ResultCache cache(64 * kMiB);
  PageBlock first = cache.take(3 * kMiB);
  EXPECT_EQ(first.size(), 4 * kMiB);  // whole huge pages
  uint8_t* const bytes = first.data();
  std::memset(bytes, 0xA5, first.size());
  EXPECT_EQ(cache.usage().lent_blocks, 1u);
  EXPECT_EQ(cache.usage().lent_bytes, 4 * kMiB);

  cache.give(std::move(first));
  ResultCacheUsage usage = cache.usage();
  EXPECT_EQ(usage.lent_blocks, 0u);
  EXPECT_EQ(usage.idle_blocks, 1u);
  EXPECT_EQ(usage.idle_bytes, 4 * kMiB);

  PageBlock again = cache.take(3 * kMiB + 12345);
  EXPECT_EQ(again.data(), bytes);
  EXPECT_EQ(again.data()[4 * kMiB - 1], 0xA5);  // what the last result left
  EXPECT_EQ(cache.usage().idle_blocks, 0u);
  cache.give(std::move(again));
}

TEST(ResultCache, LendsNoBlockTwiceWhileItIsOut) {
  ResultCache cache(256 * kMiB);
  cache.give(cache.take(8 * kMiB));
  std::vector<PageBlock> out;
  for (int i = 0; i < 5; ++i) out.push_back(cache.take(8 * kMiB));
  for (size_t i = 0; i < out.size(); ++i) {
    for (size_t j = i + 1; j < out.size(); ++j) {
      const bool apart = out[i].data() + out[i].size() <= out[j].data() ||
                         out[j].data() + out[j].size() <= out[i].data();
      EXPECT_TRUE(apart) << i << " and " << j;
    }
  }
  EXPECT_EQ(cache.usage().lent_blocks, 5u);
  for (PageBlock& block : out) cache.give(std::move(block));
  EXPECT_EQ(cache.usage().idle_blocks, 5u);
}

TEST(ResultCache, LendsTheSmallestIdleBlockThatFitsWithinAQuarterMore) {
  struct Case {
    size_t wanted;
    size_t lent;  // the idle block lent, 0 for a new one
  };
  const Case cases[] = {
      {3 * kMiB, 4 * kMiB},      {4 * kMiB, 4 * kMiB}, {7 * kMiB, 8 * kMiB}, {60 * kMiB, 64 * kMiB},
      {52 * kMiB, 64 * kMiB},    {50 * kMiB, 0},       {2 * kMiB, 0},        {65 * kMiB, 0},
      {13 * kMiB / 2, 8 * kMiB}, {5 * kMiB, 0},        {kMiB / 2 + 1, 0},
  };
  for (const Case& c : cases) {
    ResultCache cache(256 * kMiB);
    std::vector<uint8_t*> idle;
    for (const size_t size : {64 * kMiB, 4 * kMiB, 8 * kMiB}) {
      PageBlock block = cache.take(size);
      idle.push_back(block.data());
      cache.give(std::move(block));
    }
    PageBlock block = cache.take(c.wanted);
    EXPECT_GE(block.size(), c.wanted);
    if (c.lent == 0) {
      EXPECT_EQ(cache.usage().idle_blocks, 3u) << c.wanted;
    } else {
      EXPECT_EQ(block.size(), c.lent) << c.wanted;
      EXPECT_EQ(cache.usage().idle_blocks, 2u) << c.wanted;
    }
    cache.give(std::move(block));
  }
}

TEST(ResultCache, IdleBytesStayWithinTheLimitOldestDroppedFirst) {
  ResultCache cache(10 * kMiB);
  PageBlock a = cache.take(4 * kMiB);
  PageBlock b = cache.take(4 * kMiB);
  PageBlock c = cache.take(4 * kMiB);
  PageBlock big = cache.take(12 * kMiB);
  uint8_t* const b_bytes = b.data();
  uint8_t* const c_bytes = c.data();
  cache.give(std::move(a));
  cache.give(std::move(b));
  cache.give(std::move(c));  // a, the oldest, goes
  EXPECT_EQ(cache.usage().idle_bytes, 8 * kMiB);
  cache.give(std::move(big));  // larger than the limit: unmapped at once
  EXPECT_EQ(cache.usage().idle_bytes, 8 * kMiB);
  EXPECT_EQ(cache.usage().lent_bytes, 0u);

  // Taking b and giving it back makes it the newest: lowering the limit drops c first.
  PageBlock newest = cache.take(4 * kMiB);
  ASSERT_TRUE(newest.data() == b_bytes || newest.data() == c_bytes);
  uint8_t* const newest_bytes = newest.data();
  cache.give(std::move(newest));
  EXPECT_EQ(cache.set_limit(5 * kMiB), 10 * kMiB);
  EXPECT_EQ(cache.usage().idle_blocks, 1u);
  PageBlock kept = cache.take(4 * kMiB);
  EXPECT_EQ(kept.data(), newest_bytes);
  cache.give(std::move(kept));

  EXPECT_EQ(cache.set_limit(0), 5 * kMiB);
  const ResultCacheUsage usage = cache.usage();
  EXPECT_EQ(usage.limit, 0u);
  EXPECT_EQ(usage.idle_blocks, 0u);
  EXPECT_EQ(usage.idle_bytes, 0u);
  cache.give(cache.take(2 * kMiB));
  EXPECT_EQ(cache.usage().idle_blocks, 0u);
}

TEST(ResultCache, ThreadsTakingAndGivingAtOnceNeverShareABlock) {
  ResultCache cache(48 * kMiB);
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&cache, &wrong, t] {
      for (int round = 0; round < 200; ++round) {
        const size_t size = (2 + (round + t) % 5) * kMiB;
        PageBlock block = cache.take(size);
        const auto mark = static_cast<uint8_t>(t + 1);
        // Its first and last pages: another thread's block there would change them.
        std::memset(block.data(), mark, 4096);
        std::memset(block.data() + size - 4096, mark, 4096);
        std::this_thread::yield();
        for (const size_t at : {size_t{0}, size_t{4095}, size - 4096, size - 1}) {
          if (block.data()[at] != mark) ++wrong[t];
        }
        cache.give(std::move(block));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  const ResultCacheUsage usage = cache.usage();
  EXPECT_EQ(usage.lent_blocks, 0u);
  EXPECT_LE(usage.idle_bytes, 48 * kMiB);
}

TEST(ResultCache, AForkChildDropsTheIdleBlocksAndTakesBackItsOwn) {
  ResultCache& cache = ResultCache::process();
  const size_t limit = cache.set_limit(64 * kMiB);
  cache.give(cache.take(6 * kMiB));
  PageBlock held = cache.take(4 * kMiB);
  ASSERT_GE(cache.usage().idle_blocks, 1u);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes name what went wrong.
    if (cache.usage().idle_blocks != 0) _exit(1);
    cache.give(std::move(held));
    const ResultCacheUsage usage = cache.usage();
    if (usage.idle_blocks != 1 || usage.idle_bytes != 4 * kMiB || usage.lent_blocks != 0) {
      _exit(2);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(cache.usage().idle_blocks, 1u);  // the parent's are its own
  cache.give(std::move(held));
  cache.set_limit(limit);
}

}  // namespace
