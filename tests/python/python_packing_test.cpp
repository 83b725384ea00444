// Packing and unpacking of byte-per-pixel rows against a per-pixel reference, on a table of
// widths, heights and strides with slack: each kernel this CPU has on the calling thread, and
// pack_rows / unpack_rows with one thread, several and the automatic count. Sources and
// destinations are exact-size heap blocks, so ASan sees any byte touched past the last row;
// destinations start as a sentinel, so the bytes between rows must come back unchanged.
#include "python/packing/bit_packing.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "python/packing/bit_packing_kernels.h"
#include "tests/support/thread_sanitizer.h"

namespace {

using bitmorph_py::packing::Kernel;
using bitmorph_py::packing::Stores;

constexpr uint8_t kSentinel = 0xA5;

// An exact-size heap block (a vector's capacity could be larger than asked for).
struct Block {
  explicit Block(int64_t n) : size(n), bytes(new uint8_t[static_cast<size_t>(n)]) {}
  int64_t size;
  std::unique_ptr<uint8_t[]> bytes;
  uint8_t* data() { return bytes.get(); }
  const uint8_t* data() const { return bytes.get(); }
  std::vector<uint8_t> copy() const { return {bytes.get(), bytes.get() + size}; }
};

// `height` rows `stride` bytes apart, the last one `row` bytes long.
int64_t ImageBytes(int64_t row, int64_t stride, int64_t height) {
  return height == 0 ? 0 : (height - 1) * stride + row;
}

int64_t PackedBytes(int64_t width) {
  return (width + 7) / 8;
}

// What the packed image must be: `before` with each row's ceil(width / 8) bytes replaced.
std::vector<uint8_t> ReferencePack(const Block& src, int64_t src_stride, int64_t width,
                                   int64_t height, std::vector<uint8_t> before, int64_t stride) {
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t b = 0; b < PackedBytes(width); ++b) before[y * stride + b] = 0;
    for (int64_t x = 0; x < width; ++x) {
      if (src.data()[y * src_stride + x] != 0) before[y * stride + x / 8] |= 0x80 >> (x % 8);
    }
  }
  return before;
}

std::vector<uint8_t> ReferenceUnpack(const Block& src, int64_t src_stride, int64_t width,
                                     int64_t height, std::vector<uint8_t> before, int64_t stride,
                                     uint8_t one) {
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      const bool set = (src.data()[y * src_stride + x / 8] >> (7 - x % 8) & 1) != 0;
      before[y * stride + x] = set ? one : 0;
    }
  }
  return before;
}

// Random bytes: for packing mostly 0 and 1 but also any other value, which counts as object.
void Fill(Block& block, std::mt19937& random, bool any_value) {
  std::uniform_int_distribution<int> byte(0, 255);
  for (int64_t i = 0; i < block.size; ++i) {
    const int v = byte(random);
    block.data()[i] = static_cast<uint8_t>(!any_value ? v : v < 100 ? 0 : v < 200 ? 1 : v);
  }
}

void FillSentinel(Block& block) {
  for (int64_t i = 0; i < block.size; ++i) block.data()[i] = kSentinel;
}

// Widths 1 .. 70, and widths around multiples of 8, 32 and 64 up past the 256-byte blocks.
std::vector<int64_t> Widths() {
  std::vector<int64_t> widths;
  for (int64_t w = 1; w <= 70; ++w) widths.push_back(w);
  for (int64_t m : {96,  127, 128,  129,  191,  192,  193,  255,  256,  257, 511,
                    512, 513, 1000, 1023, 1024, 1025, 2047, 2048, 2049, 4103}) {
    widths.push_back(m);
  }
  return widths;
}

struct Shape {
  int64_t height;
  int64_t src_slack;  // bytes between the end of a source row and the next row's start
  int64_t dst_slack;
};

// Heights 1 (one band only), small (fewer rows than threads) and taller; strides tight and
// with slack, odd ones included so that rows start at any alignment.
constexpr Shape kShapes[] = {{1, 0, 0}, {3, 0, 5}, {7, 13, 0}, {17, 1, 3}, {33, 64, 31}};

// One way of running a conversion: a kernel on this thread, or the public call with a thread
// count.
struct Runner {
  std::string name;
  bool use_kernel;
  Kernel kernel;
  Stores stores;
  int threads;
};

std::vector<Runner> Runners() {
  std::vector<Runner> runners;
  for (Kernel k : bitmorph_py::packing::kKernels) {
    if (!bitmorph_py::packing::KernelAvailable(k)) continue;
    for (Stores stores : {Stores::cached, Stores::streaming}) {
      runners.push_back({std::string("kernel ") + bitmorph_py::packing::KernelName(k) +
                             (stores == Stores::streaming ? ", streaming" : ", cached"),
                         true, k, stores, 0});
    }
  }
  for (int threads : {1, 4, 0}) {
    runners.push_back(
        {"threads " + std::to_string(threads), false, Kernel::portable, Stores::cached, threads});
  }
  return runners;
}

void Pack(const Runner& r, const uint8_t* src, int64_t src_stride, int64_t width, int64_t height,
          uint8_t* dst, int64_t dst_stride) {
  if (r.use_kernel) {
    bitmorph_py::packing::PackRowsWith(r.kernel, src, src_stride, width, height, dst, dst_stride,
                                       r.stores);
  } else {
    bitmorph_py::pack_rows(src, src_stride, width, height, dst, dst_stride, r.threads);
  }
}

void Unpack(const Runner& r, const uint8_t* src, int64_t src_stride, int64_t width, int64_t height,
            uint8_t* dst, int64_t dst_stride, uint8_t one) {
  if (r.use_kernel) {
    bitmorph_py::packing::UnpackRowsWith(r.kernel, src, src_stride, width, height, dst, dst_stride,
                                         one);
  } else {
    bitmorph_py::unpack_rows(src, src_stride, width, height, dst, dst_stride, one, r.threads);
  }
}

// Packs a random image of this shape with every runner and compares with the reference.
void CheckPack(int64_t width, const Shape& shape, const std::vector<Runner>& runners,
               std::mt19937& random) {
  const int64_t src_stride = width + shape.src_slack;
  const int64_t dst_stride = PackedBytes(width) + shape.dst_slack;
  Block src(ImageBytes(width, src_stride, shape.height));
  Fill(src, random, true);
  Block dst(ImageBytes(PackedBytes(width), dst_stride, shape.height));
  FillSentinel(dst);
  const auto expected = ReferencePack(src, src_stride, width, shape.height, dst.copy(), dst_stride);
  for (const Runner& runner : runners) {
    FillSentinel(dst);
    Pack(runner, src.data(), src_stride, width, shape.height, dst.data(), dst_stride);
    ASSERT_EQ(dst.copy(), expected)
        << "width " << width << ", height " << shape.height << ", strides " << src_stride << " / "
        << dst_stride << ", " << runner.name;
  }
}

void CheckUnpack(int64_t width, const Shape& shape, const std::vector<Runner>& runners,
                 std::mt19937& random) {
  const int64_t src_stride = PackedBytes(width) + shape.src_slack;
  const int64_t dst_stride = width + shape.dst_slack;
  Block src(ImageBytes(PackedBytes(width), src_stride, shape.height));
  Fill(src, random, false);  // padding bits set too: they must not show
  Block dst(ImageBytes(width, dst_stride, shape.height));
  FillSentinel(dst);
  for (uint8_t one : {uint8_t{1}, uint8_t{255}}) {
    const auto expected =
        ReferenceUnpack(src, src_stride, width, shape.height, dst.copy(), dst_stride, one);
    for (const Runner& runner : runners) {
      if (runner.use_kernel && runner.stores == Stores::streaming) continue;  // packing only
      FillSentinel(dst);
      Unpack(runner, src.data(), src_stride, width, shape.height, dst.data(), dst_stride, one);
      ASSERT_EQ(dst.copy(), expected)
          << "width " << width << ", height " << shape.height << ", strides " << src_stride << " / "
          << dst_stride << ", " << runner.name << ", one " << int{one};
    }
  }
}

TEST(PythonPacking, PackMatchesThePerPixelReference) {
  std::mt19937 random(1234);
  const auto runners = Runners();
  for (int64_t width : Widths()) {
    for (const Shape& shape : kShapes) CheckPack(width, shape, runners, random);
  }
}

TEST(PythonPacking, UnpackMatchesThePerPixelReference) {
  std::mt19937 random(5678);
  const auto runners = Runners();
  for (int64_t width : Widths()) {
    for (const Shape& shape : kShapes) CheckUnpack(width, shape, runners, random);
  }
}

// Images large enough that the automatic count splits them into bands, explicit counts above
// the core count and above the band threads the package keeps; heights that the counts do not
// divide.
TEST(PythonPacking, LargeImagesInBandsMatchTheReference) {
  std::mt19937 random(91011);
  std::vector<Runner> runners;
  for (int threads : {0, 3, 32, 200}) {
    runners.push_back(
        {"threads " + std::to_string(threads), false, Kernel::portable, Stores::cached, threads});
  }
  // About 1 MB, and 7 MB (several bands with the automatic count).
  for (int64_t width : {1001, 4099}) {
    const Shape shape = {width == 1001 ? 997 : 1501, 3, 7};
    CheckPack(width, shape, runners, random);
    CheckUnpack(width, shape, runners, random);
  }
}

// A 7 MB image, several bands with the automatic count: one round trip through pack_rows and
// unpack_rows, true when both match the reference.
struct RoundTrip {
  static constexpr int64_t kWidth = 4099;
  static constexpr int64_t kHeight = 1501;
  Block src{kWidth * kHeight};
  std::vector<uint8_t> packed_want;
  std::vector<uint8_t> unpacked_want;
  explicit RoundTrip(std::mt19937& random) {
    Fill(src, random, true);
    Block dst(PackedBytes(kWidth) * kHeight);
    FillSentinel(dst);
    packed_want = ReferencePack(src, kWidth, kWidth, kHeight, dst.copy(), PackedBytes(kWidth));
    Block packed(PackedBytes(kWidth) * kHeight);
    std::copy(packed_want.begin(), packed_want.end(), packed.data());
    Block back(kWidth * kHeight);
    FillSentinel(back);
    unpacked_want =
        ReferenceUnpack(packed, PackedBytes(kWidth), kWidth, kHeight, back.copy(), kWidth, 255);
  }
  bool Run() const {
    Block packed(PackedBytes(kWidth) * kHeight);
    bitmorph_py::pack_rows(src.data(), kWidth, kWidth, kHeight, packed.data(), PackedBytes(kWidth));
    if (packed.copy() != packed_want) return false;
    Block back(kWidth * kHeight);
    bitmorph_py::unpack_rows(packed.data(), PackedBytes(kWidth), kWidth, kHeight, back.data(),
                             kWidth, 255);
    return back.copy() == unpacked_want;
  }
};

// Conversions from several threads at once: one has the parked band threads, the others start
// their own; every result is the reference's.
TEST(PythonPacking, ConversionsOnSeveralThreadsAtOnceMatchTheReference) {
  std::mt19937 random(1213);
  const RoundTrip trip(random);
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int k = 0; k < 6; ++k) {
        if (!trip.Run()) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The child of a fork has none of the parent's parked band threads, yet converts in bands.
TEST(PythonPacking, AForkChildConvertsInBands) {
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer starts no threads after a fork";
  std::mt19937 random(1415);
  const RoundTrip trip(random);
  ASSERT_TRUE(trip.Run());  // the parent's band threads are parked now
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(trip.Run() && trip.Run() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(trip.Run());
}

// A process that can start no more threads still converts every band: the calling thread takes
// those that the band threads would have. The child first starts threads that wait until its
// address space has no room for another stack.
TEST(PythonPacking, EveryBandIsDoneWhenNoThreadCanStart) {
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer starts no threads after a fork";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs an unlimited address space";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer needs an unlimited address space";
#endif
#endif
  std::mt19937 random(1617);
  const RoundTrip trip(random);
  constexpr int64_t kWidth = RoundTrip::kWidth;
  constexpr int64_t kHeight = RoundTrip::kHeight;
  Block packed(PackedBytes(kWidth) * kHeight);
  Block back(kWidth * kHeight);
  ASSERT_TRUE(trip.Run());  // the parent's band threads are parked now
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    if (pages <= 0) _exit(10);
    const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t{32} << 20);
    const rlimit address_space{limit, limit};
    if (setrlimit(RLIMIT_AS, &address_space) != 0) _exit(11);
    static std::atomic<int> never{0};
    int held = 0;
    for (pthread_t holder; held < 4096; ++held) {
      auto wait = [](void*) -> void* {
        never.wait(0);
        return nullptr;
      };
      if (pthread_create(&holder, nullptr, wait, nullptr) != 0) break;
    }
    if (held == 4096) _exit(12);
    bitmorph_py::pack_rows(trip.src.data(), kWidth, kWidth, kHeight, packed.data(),
                           PackedBytes(kWidth), 6);
    if (!std::equal(trip.packed_want.begin(), trip.packed_want.end(), packed.data())) _exit(1);
    bitmorph_py::unpack_rows(packed.data(), PackedBytes(kWidth), kWidth, kHeight, back.data(),
                             kWidth, 255, 6);
    if (!std::equal(trip.unpacked_want.begin(), trip.unpacked_want.end(), back.data())) _exit(2);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
