// Run memory: few bytes from the object itself, more from the pool of blocks kept between runs,
// the pool bounded, blocks never shared by two runs at once, and empty in a forked child. The
// cases that look at the pool run in a forked child, which starts with an empty one.
#include "modules/core/engine/run_memory.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using FilterSpace::kPoolBytes;
using FilterSpace::kPooledBlockBytes;
using FilterSpace::kStackRunBytes;
using FilterSpace::PooledRunBytes;
using FilterSpace::RunMemory;

// Runs `body` in a forked child; the empty text when it returned empty, else what it returned.
std::string InChild(std::string (*body)()) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return "no pipe";
  const pid_t child = fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    close(pipe_ends[0]);
    const std::string problem = body();
    [[maybe_unused]] const ssize_t w = write(pipe_ends[1], problem.data(), problem.size());
    _exit(problem.empty() ? 0 : 1);
  }
  close(pipe_ends[1]);
  std::string told;
  char buffer[256];
  for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    told.append(buffer, got);
  close(pipe_ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return told.empty() ? "failed" : told;
  return "";
}

bool Aligned(const std::byte* p) {
  return reinterpret_cast<uintptr_t>(p) % 64 == 0;
}

TEST(RunMemory, FewBytesLieInTheObjectItself) {
  for (const size_t bytes : {size_t{0}, size_t{1}, size_t{700}, kStackRunBytes}) {
    const size_t pooled = PooledRunBytes();
    const RunMemory memory(bytes);
    const auto* object = reinterpret_cast<const std::byte*>(&memory);
    EXPECT_GE(memory.data(), object) << bytes;
    EXPECT_LE(memory.data() + bytes, object + sizeof memory) << bytes;
    EXPECT_GE(memory.size(), bytes);
    EXPECT_TRUE(Aligned(memory.data()));
    EXPECT_EQ(PooledRunBytes(), pooled);
  }
}

TEST(RunMemory, BlocksAreAlignedAndAsLargeAsAsked) {
  for (const size_t bytes : {kStackRunBytes + 1, size_t{5000}, kPooledBlockBytes,
                             kPooledBlockBytes + 1, size_t{3} << 20}) {
    const RunMemory memory(bytes);
    EXPECT_TRUE(Aligned(memory.data())) << bytes;
    EXPECT_GE(memory.size(), bytes);
    std::memset(memory.data(), 0x5A, bytes);  // ASan: all of it is ours
  }
}

TEST(RunMemory, AGivenBackBlockServesTheNextRun) {
  EXPECT_EQ(InChild([]() -> std::string {
              if (PooledRunBytes() != 0) return "a child's pool is not empty";
              const std::byte* first = nullptr;
              {
                const RunMemory memory(5000);
                first = memory.data();
                if (PooledRunBytes() != 0) return "a block in use is in the pool";
              }
              if (PooledRunBytes() == 0) return "the block did not come back";
              const RunMemory again(6000);
              if (again.data() != first) return "the next run took another block";
              if (PooledRunBytes() != 0) return "the taken block is still in the pool";
              const RunMemory other(5000);  // a second run at the same time
              if (other.data() == again.data()) return "two runs share a block";
              return "";
            }),
            "");
}

// Runs one after another keep one block, whatever their sizes: a run that finds only a smaller
// idle block frees it for its own.
TEST(RunMemory, OneRunAtATimeKeepsOneBlock) {
  EXPECT_EQ(InChild([]() -> std::string {
              for (const size_t bytes :
                   {size_t{3000}, size_t{20000}, size_t{5000}, size_t{50000}, size_t{9000}}) {
                const RunMemory memory(bytes);
                std::memset(memory.data(), 0x77, bytes);
              }
              if (PooledRunBytes() != kPooledBlockBytes) return "not just the largest block kept";
              {
                const RunMemory a(3000), b(3000), c(3000);  // three at once
              }
              if (PooledRunBytes() != kPooledBlockBytes + 2 * (size_t{4} << 10)) {
                return "not one block for each of three runs at once";
              }
              return "";
            }),
            "");
}

TEST(RunMemory, ThePoolIsBounded) {
  EXPECT_EQ(InChild([]() -> std::string {
              {
                std::vector<std::unique_ptr<RunMemory>> held;
                for (int k = 0; k < 12; ++k) held.push_back(std::make_unique<RunMemory>(60000));
              }
              if (PooledRunBytes() > kPoolBytes) return "the pool holds more than its bound";
              if (PooledRunBytes() == 0) return "the pool kept nothing";
              const size_t before = PooledRunBytes();
              { const RunMemory large(kPooledBlockBytes + 1); }
              if (PooledRunBytes() != before) return "a block above the pooled size was kept";
              return "";
            }),
            "");
}

TEST(RunMemory, AForkedChildStartsWithAnEmptyPool) {
  { const RunMemory memory(10000); }
  ASSERT_GT(PooledRunBytes(), size_t{0});
  EXPECT_EQ(InChild([]() -> std::string {
              return PooledRunBytes() == 0 ? "" : "the child has the parent's blocks";
            }),
            "");
  EXPECT_GT(PooledRunBytes(), size_t{0});  // the parent keeps them
}

// Threads that take and give back blocks of many sizes at once: every run has its bytes to
// itself (a pattern written over all of them is intact when it gives them back), and the pool
// stays within its bound.
TEST(RunMemory, RunsOnManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<int> corrupted(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &corrupted] {
      std::mt19937 rng(static_cast<uint32_t>(t));
      std::uniform_int_distribution<size_t> size(kStackRunBytes + 1, kPooledBlockBytes);
      for (int k = 0; k < 2000; ++k) {
        const RunMemory memory(size(rng));
        const auto mark = static_cast<uint8_t>(t * 31 + k);
        std::memset(memory.data(), mark, memory.size());
        std::this_thread::yield();
        for (size_t i = 0; i < memory.size(); i += 61) {
          if (static_cast<uint8_t>(memory.data()[i]) != mark) ++corrupted[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(corrupted[static_cast<size_t>(t)], 0) << t;
  EXPECT_LE(PooledRunBytes(), kPoolBytes);
}

}  // namespace
