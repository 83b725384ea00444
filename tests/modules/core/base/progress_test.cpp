// Progress reporting: publishing at once, batches with an updater, a busy updater, no counter.
#include "modules/core/base/progress.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

namespace {

struct Report {
  const char* name;
  bool counter;       // processing_ptr given
  bool updater;       // an updater (free) given
  int32_t pending;    // pending_pixels before the report
  int32_t pixels;     // the report
  int32_t published;  // added to the host counter
  int32_t left;       // pending_pixels after
};

TEST(UpdateFilterStatus, PublishesOrKeepsPending) {
  const Report reports[] = {
      {"no counter, no updater", false, false, 100, 3000, 0, 3100},
      {"no counter, updater", false, true, 20000, 3000, 0, 23000},
      {"3000 without updater", true, false, 0, 3000, 3000, 0},
      {"3000 with updater stays pending", true, true, 0, 3000, 0, 3000},
      {"20000 without updater", true, false, 0, 20000, 20000, 0},
      {"large batch, free updater", true, true, 9000, 3000, 12000, 0},
      {"exactly 10000 with updater stays pending", true, true, 4000, 6000, 0, 10000},
      {"10001 with updater", true, true, 4001, 6000, 10001, 0},
  };
  for (const Report& r : reports) {
    SCOPED_TRACE(r.name);
    int32_t counter = 7;
    FilterSpace::Updater updater(1);
    filtersettings f;
    f.processing_ptr = r.counter ? &counter : nullptr;
    f.pending_pixels = r.pending;
    FilterSpace::UpdateFilterStatus(&f, r.pixels, r.updater ? &updater : nullptr);
    EXPECT_EQ(counter, 7 + r.published);
    EXPECT_EQ(f.pending_pixels, r.left);
    EXPECT_TRUE(updater.try_acquire()) << "the updater was not given back";
  }
}

// Another task holds the updater for as long as the test needs (well over 5 ms): a batch of
// 12000 stays pending, and the next report after the release publishes everything.
TEST(UpdateFilterStatus, BusyUpdaterKeepsALargeBatchPending) {
  int32_t counter = 0;
  FilterSpace::Updater updater(1);
  filtersettings f;
  f.processing_ptr = &counter;
  f.pending_pixels = 9000;
  std::latch held(1), done(1);
  std::thread holder([&] {
    updater.acquire();
    held.count_down();
    done.wait();
    updater.release();
  });
  held.wait();
  FilterSpace::UpdateFilterStatus(&f, 3000, &updater);
  EXPECT_EQ(counter, 0);
  EXPECT_EQ(f.pending_pixels, 12000);
  done.count_down();
  holder.join();
  FilterSpace::UpdateFilterStatus(&f, 500, &updater);
  EXPECT_EQ(counter, 12500);
  EXPECT_EQ(f.pending_pixels, 0);
}

// On large images a threaded task's batch grows with the image.
TEST(UpdateFilterStatus, BatchesGrowWithTheImage) {
  const struct {
    int32_t width, height, batch;
  } sizes[] = {{100, 100, 10000},
               {1600, 1600, 10000},
               {8192, 8192, 262144},
               {65536, 32767, 8388352},
               {65536, 65536, 10000000}};
  for (const auto& s : sizes) {
    filtersettings f;
    f.width = s.width;
    f.height = s.height;
    EXPECT_EQ(FilterSpace::BatchPixels(f), s.batch) << s.width << "x" << s.height;
  }
  int32_t counter = 0;
  FilterSpace::Updater updater(1);
  filtersettings f;
  f.width = f.height = 8192;
  f.processing_ptr = &counter;
  FilterSpace::UpdateFilterStatus(&f, 262144, &updater);
  EXPECT_EQ(counter, 0);
  FilterSpace::UpdateFilterStatus(&f, 1, &updater);
  EXPECT_EQ(counter, 262145);
}

// A small report with an updater never touches it, even while another task holds it.
TEST(UpdateFilterStatus, SmallReportLeavesABusyUpdaterAlone) {
  int32_t counter = 0;
  FilterSpace::Updater updater(0);  // taken by "another task"
  filtersettings f;
  f.processing_ptr = &counter;
  FilterSpace::UpdateFilterStatus(&f, 3000, &updater);
  EXPECT_EQ(counter, 0);
  EXPECT_EQ(f.pending_pixels, 3000);
  EXPECT_FALSE(updater.try_acquire());
}

}  // namespace
