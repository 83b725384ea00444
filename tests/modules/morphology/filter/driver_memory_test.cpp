// What a run allocates: at most one image-sized working copy besides small rings and counters,
// nothing per pass or per group, and nothing at all for a small image. The program counts every
// operator new of the run (this binary replaces the global allocation functions).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "modules/morphology/filter/iteration_driver.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<int64_t> allocations{0};
std::atomic<int64_t> allocated_bytes{0};

void* Allocate(size_t bytes) {
  if (counting.load(std::memory_order_relaxed)) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    allocated_bytes.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  }
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t bytes) {
  return Allocate(bytes);
}
void* operator new[](size_t bytes) {
  return Allocate(bytes);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}

namespace {

struct Spent {
  int64_t allocations, bytes;
};

Spent MeasureRun(int32_t width, int32_t height, int32_t limit, int32_t alternating,
                 int32_t threads) {
  const int32_t stride = (width + 7) / 8;
  std::vector<uint8_t> in(static_cast<size_t>(stride) * height, 0);
  std::vector<uint8_t> out(in.size());
  in[in.size() / 2] = 0x80;  // one white pixel: every pass changes the image, none stops early
  filtersettings f;
  f.width = width;
  f.height = height;
  f.stride_in = f.stride_out = stride;
  f.data_in = in.data();
  f.data_out = out.data();
  f.ncore_enabled = threads > 1 ? 1 : 0;
  f.iterations_limit = limit;
  f.alternating = alternating;
  allocations = 0;
  allocated_bytes = 0;
  counting = true;
  EXPECT_TRUE(FilterSpace::RunIterations(f, threads));
  counting = false;
  return {allocations.load(), allocated_bytes.load()};
}

TEST(DriverMemory, NothingPerPassAndAtMostOneImageBesidesRings) {
  const int32_t width = 2048, height = 1024;
  const int64_t image = int64_t{width / 8} * height;
  for (const int32_t threads : {1, 8}) {
    for (const int32_t alternating : {0, 1, 2}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, alternating " << alternating);
      // The parked workers are started (and allocated) once, by the first run that needs them.
      MeasureRun(width, height, -300, alternating, threads);
      const Spent few = MeasureRun(width, height, -20, alternating, threads);
      const Spent many = MeasureRun(width, height, -300, alternating, threads);
      EXPECT_EQ(many.allocations, few.allocations) << "allocations per pass or group";
      EXPECT_EQ(many.bytes, few.bytes);
      // Rings of 16 levels x 4 rows, kept rows of 16 levels x 2 rows, 256 bytes a row: well under
      // a tenth of the image for any team this test runs.
      const int64_t working = alternating == 2 ? image : 0;
      EXPECT_LE(many.bytes, working + image / 10 * threads) << many.bytes << " bytes";
    }
  }
}

// Small runs allocate nothing: a glyph box's workspace lies on the stack, and a text line's comes
// from the pool once a first run has left one there, threads on or off, alternating or not.
TEST(DriverMemory, SmallRunsAllocateNothing) {
  struct Case {
    int32_t width, height, limit, alternating, threads;
    bool on_the_stack;
  };
  const Case cases[] = {
      {8, 8, -1, 0, 8, true},      {8, 8, 3, 1, 1, true},       {16, 12, -2, 2, 8, true},
      {768, 64, -10, 0, 8, false}, {768, 64, -10, 0, 1, false}, {768, 64, 5, 1, 8, false},
      {768, 64, -4, 2, 8, false},  {301, 97, -3, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " limit " << c.limit
                                      << " alternating " << c.alternating);
    const Spent first = MeasureRun(c.width, c.height, c.limit, c.alternating, c.threads);
    if (c.on_the_stack) {
      EXPECT_EQ(first.allocations, 0);
    }
    const Spent again = MeasureRun(c.width, c.height, c.limit, c.alternating, c.threads);
    EXPECT_EQ(again.allocations, 0);
  }
}

}  // namespace
