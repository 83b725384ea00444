// The erosion/dilation pass: every row kernel and both forms against the per-pixel reference
// on thousands of random cases, the worked examples, and the call's bookkeeping (slot,
// progress, cancel, null arguments). Buffers are exact-size heap blocks, so ASan sees any
// access past a row's last byte or past the rectangle's last output byte.
#include "modules/morphology/kernels/filter_core.h"
#include "modules/core/base/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "modules/morphology/kernels/filter_core_paths.h"
#include "tests/modules/morphology/kernels/filter_core_reference.h"

namespace {

using bitmorph::FilterCoreOnPath;
using bitmorph::PassForm;
using bitmorph::RowPath;
using Bytes = std::vector<uint8_t>;

// A heap block of exactly `bytes.size()` bytes, so that ASan catches a neighbouring access.
class ExactBuffer {
 public:
  explicit ExactBuffer(const Bytes& bytes)
      : size_(bytes.size()), data_(new uint8_t[bytes.empty() ? 1 : bytes.size()]) {
    if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
  }
  uint8_t* data() { return data_.get(); }
  Bytes bytes() const { return Bytes(data_.get(), data_.get() + size_); }

 private:
  size_t size_;
  std::unique_ptr<uint8_t[]> data_;
};

int Bit(const Bytes& bytes, int32_t stride, int32_t x, int32_t y) {
  return reference::ReferenceBit(bytes.data(), stride, x, y);
}

void PutBit(Bytes& bytes, int64_t offset, int32_t x, int v) {
  uint8_t& byte = bytes[offset + x / 8];
  const auto bit = static_cast<uint8_t>(0x80u >> (x % 8));
  byte = static_cast<uint8_t>(v ? byte | bit : byte & ~bit);
}

struct Case {
  int32_t width = 0, height = 0, stride_in = 0, stride_out = 0;
  int32_t sx = 0, sy = 0, sw = 0, sh = 0;
  int32_t iterations_limit = -1;
  int32_t slot = 0;
  bool cancel = false;      // flag already raised when the call starts
  bool has_flag = true;     // kill_signal given (0 or raised)
  bool has_counter = true;  // processing_ptr given
  bool has_updater = false;
  Bytes input;         // height * stride_in
  Bytes output_start;  // the rectangle's output bytes before the call, exact size

  int32_t w() const { return sw == 0 ? width : sw; }
  int32_t h() const { return sh == 0 ? height : sh; }

  std::string Describe() const {
    std::ostringstream s;
    s << width << "x" << height << " stride_in " << stride_in << " stride_out " << stride_out
      << " rect (" << sx << "," << sy << "," << sw << "," << sh << ") iterations "
      << iterations_limit << " slot " << slot << (cancel ? " cancelled" : "")
      << (has_updater ? " updater" : "");
    return s.str();
  }
};

struct Outcome {
  bool result = false;
  Bytes output;
  int32_t slot = 0;
  int32_t progress = 0;
  int32_t pending = 0;
};

// What the pass must do, worked out with the per-pixel reference.
Outcome Expect(const Case& c, PassForm form) {
  Outcome e{true, c.output_start, c.slot, 0, 0};
  const int32_t w = c.w(), h = c.h();
  const bool erosion = c.iterations_limit < 0;
  const bool frozen = c.slot == -1;
  const int32_t rows = h <= 0 ? 0 : (c.cancel ? 1 : h);
  int64_t changed = 0;
  for (int32_t r = 0; r < h; ++r) {
    const int32_t y = c.sy + r;
    const int64_t at = int64_t{r} * c.stride_out;
    if (form == PassForm::apply) {
      if (r >= rows) break;
      if (c.sw / 8 > 0) {
        std::memcpy(e.output.data() + at, c.input.data() + int64_t{y} * c.stride_in + c.sx / 8,
                    static_cast<size_t>(c.sw / 8));
      }
      if (!frozen) {
        changed +=
            reference::reference_pass(c.input.data(), c.width, c.height, c.stride_in,
                                      e.output.data() + at, c.stride_out, erosion, c.sx, y, w, 1);
      }
      continue;
    }
    for (int32_t x = c.sx; x < c.sx + w; ++x) {
      const int before = Bit(c.input, c.stride_in, x, y);
      int after = before;
      if (!frozen && r < rows) {
        after = reference::ReferencePixel(c.input.data(), c.width, c.height, c.stride_in, x, y,
                                          erosion);
      }
      changed += after != before ? 1 : 0;
      PutBit(e.output, at, x - c.sx, after);
    }
  }
  if (!frozen) e.slot = static_cast<int32_t>(c.slot + changed);
  // Progress: each row's report is published at once without an updater; with one (free),
  // only batches above BatchPixels are.
  filtersettings sized;
  sized.width = c.width;
  sized.height = c.height;
  const int32_t batch = FilterSpace::BatchPixels(sized);
  int32_t pending = 0;
  for (int32_t r = 0; r < rows; ++r) {
    pending += w;
    if (c.has_counter && (!c.has_updater || pending > batch)) {
      e.progress += pending;
      pending = 0;
    }
  }
  e.pending = pending;
  return e;
}

Outcome Run(const Case& c, RowPath path, PassForm form) {
  ExactBuffer input(c.input);
  ExactBuffer output(c.output_start);
  int32_t slots[3] = {77, c.slot, 77};
  int32_t flag = c.cancel ? 1 : 0;
  int32_t counter = 0;
  FilterSpace::Updater updater(1);
  filtersettings f;
  f.width = c.width;
  f.height = c.height;
  f.stride_in = c.stride_in;
  f.stride_out = c.stride_out;
  f.data_in = input.data();
  f.data_out = output.data();
  f.iterations_limit = c.iterations_limit;
  f.worker_index = 1;
  f.changed_counts = slots;
  f.kill_signal = c.has_flag ? &flag : nullptr;
  f.processing_ptr = c.has_counter ? &counter : nullptr;
  Outcome o;
  o.result =
      FilterCoreOnPath(path, form, &f, c.sx, c.sy, c.sw, c.sh, c.has_updater ? &updater : nullptr);
  o.output = output.bytes();
  o.slot = slots[1];
  o.progress = counter;
  o.pending = f.pending_pixels;
  EXPECT_EQ(slots[0], 77);
  EXPECT_EQ(slots[2], 77);
  EXPECT_EQ(input.bytes(), c.input) << "the input was written";
  return o;
}

Bytes RandomImage(std::mt19937& rng, size_t size, int32_t width, int32_t stride) {
  Bytes bytes(size);
  const int style = static_cast<int>(rng() % 6);
  std::bernoulli_distribution sparse(0.08), dense(0.92), half(0.5);
  for (size_t i = 0; i < size; ++i) {
    uint8_t b = 0;
    for (int k = 0; k < 8; ++k) {
      bool v = false;
      switch (style) {
        case 0:
          v = half(rng);
          break;
        case 1:
          v = sparse(rng);
          break;
        case 2:
          v = dense(rng);
          break;
        case 3:
          v = true;
          break;
        case 4:
          v = false;
          break;
        default:
          v = ((i % stride) * 8 + k) % 7 < 4;
          break;  // stripes
      }
      b = static_cast<uint8_t>((b << 1) | (v ? 1 : 0));
    }
    bytes[i] = b;
  }
  // Blobs: clear or set squares over the image part.
  if (style == 2 || style == 1) {
    const int32_t rows = static_cast<int32_t>(size / stride);
    for (int n = 0; n < 3; ++n) {
      const int32_t x0 = static_cast<int32_t>(rng() % width),
                    y0 = static_cast<int32_t>(rng() % rows);
      const int32_t side = 1 + static_cast<int32_t>(rng() % 9);
      for (int32_t y = y0; y < std::min(rows, y0 + side); ++y) {
        for (int32_t x = x0; x < std::min(width, x0 + side); ++x) {
          PutBit(bytes, int64_t{y} * stride, x, style == 1);
        }
      }
    }
  }
  // The row padding gets content of its own (all clear, all set or random), so that a kernel
  // that lets padding bits leak into the last columns' decisions is seen whatever the image.
  const int padding = static_cast<int>(rng() % 3);
  const int32_t rows = static_cast<int32_t>(size / stride);
  for (int32_t y = 0; y < rows; ++y) {
    for (int32_t x = width; x < 8 * stride; ++x) {
      PutBit(bytes, int64_t{y} * stride, x, padding == 2 ? static_cast<int>(rng() & 1) : padding);
    }
  }
  return bytes;
}

// `word_widths`: widths within one pixel of a multiple of 64, rows often running on into the
// padding and to the row's last byte, where the SIMD kernels switch from whole blocks to edge
// blocks.
Case RandomCase(std::mt19937& rng, int32_t max_width, int32_t max_height, bool word_widths) {
  auto pick = [&](int32_t lo, int32_t hi) {  // inclusive
    return lo + static_cast<int32_t>(rng() % static_cast<uint32_t>(hi - lo + 1));
  };
  Case c;
  c.width = pick(1, max_width);
  if (word_widths || pick(0, 2) == 0) {  // word and byte boundaries, where the kernels switch paths
    const int32_t k = pick(1, std::max(1, max_width / 64));
    c.width = std::clamp(64 * k + pick(-1, 1), 1, max_width);
  }
  c.height = pick(1, max_height);
  c.stride_in = (c.width + 7) / 8 + (pick(0, word_widths ? 1 : 2) == 0 ? pick(1, 9) : 0);
  if (word_widths && pick(0, 1) == 0) c.stride_in += 8;  // a whole word of padding or more
  c.input = RandomImage(rng, size_t(c.height) * size_t(c.stride_in), c.width, c.stride_in);
  const int32_t columns = 8 * c.stride_in;
  switch (pick(0, 9)) {
    case 0:
    case 1:
      break;  // the whole-image call
    case 2:
      c.sw = c.width;
      c.sh = c.height;
      break;
    case 3:
    case 4:
    case 5: {  // byte-aligned, as the engine cuts
      c.sx = 8 * pick(0, (columns - 1) / 8);
      c.sw = pick(1, columns - c.sx);
      c.sy = pick(0, c.height - 1);
      c.sh = pick(1, c.height - c.sy);
      break;
    }
    default: {
      c.sx = pick(0, columns - 1);
      c.sw = pick(1, columns - c.sx);
      c.sy = pick(0, c.height - 1);
      c.sh = pick(1, c.height - c.sy);
      break;
    }
  }
  if (c.sw > 0 && pick(0, word_widths ? 1 : 3) == 0) {
    c.sw = columns - c.sx;  // on to the row's last byte
  }
  if (word_widths && pick(0, 2) == 0) {  // whole rows from column 0 into the padding
    c.sx = 0;
    c.sw = pick(c.width, columns);
  }
  const int32_t out_row = (c.w() + 7) / 8;
  c.stride_out = out_row + (pick(0, 2) == 0 ? pick(1, 5) : 0);
  const size_t out_size = size_t(c.h() - 1) * size_t(c.stride_out) + size_t(out_row);
  c.output_start.resize(out_size);
  for (auto& b : c.output_start) b = static_cast<uint8_t>(rng());
  const int32_t limits[] = {-5, -1, 0, 1, 3};
  c.iterations_limit = limits[pick(0, 4)];
  const int32_t slots[] = {0, 0, 5, -1};
  c.slot = slots[pick(0, 3)];
  c.cancel = pick(0, 9) == 0;
  c.has_flag = pick(0, 4) != 0 || c.cancel;
  c.has_counter = pick(0, 4) != 0;
  c.has_updater = pick(0, 2) == 0;
  return c;
}

void ExpectSame(const Outcome& got, const Outcome& want) {
  EXPECT_EQ(got.result, want.result);
  EXPECT_EQ(got.slot, want.slot);
  EXPECT_EQ(got.progress, want.progress);
  EXPECT_EQ(got.pending, want.pending);
  ASSERT_EQ(got.output.size(), want.output.size());
  for (size_t i = 0; i < got.output.size(); ++i) {
    ASSERT_EQ(int{got.output[i]}, int{want.output[i]}) << "output byte " << i;
  }
}

// Both forms on every path this machine runs, against the reference.
void CheckEveryPath(const Case& c) {
  for (PassForm form : {PassForm::apply, PassForm::replace}) {
    const Outcome want = Expect(c, form);
    for (RowPath path : bitmorph::kAllRowPaths) {
      if (!bitmorph::RowPathAvailable(path)) continue;
      SCOPED_TRACE(std::string(bitmorph::RowPathName(path)) +
                   (form == PassForm::apply ? " apply" : " replace"));
      ExpectSame(Run(c, path, form), want);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

void CheckRandomCases(uint32_t seed, int count, int32_t max_width, int32_t max_height,
                      bool word_widths = false) {
  std::mt19937 rng(seed);
  for (int n = 0; n < count; ++n) {
    const Case c = RandomCase(rng, max_width, max_height, word_widths);
    SCOPED_TRACE(c.Describe());
    for (PassForm form : {PassForm::apply, PassForm::replace}) {
      const Outcome want = Expect(c, form);
      for (RowPath path : bitmorph::kAllRowPaths) {
        if (!bitmorph::RowPathAvailable(path)) continue;
        SCOPED_TRACE(std::string(bitmorph::RowPathName(path)) +
                     (form == PassForm::apply ? " apply" : " replace"));
        ExpectSame(Run(c, path, form), want);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

TEST(FilterCore, MatchesTheReferenceOnSmallRandomCases) {
  CheckRandomCases(20261222, 3000, 200, 40);
}

// Rows long enough for the SIMD steps (256 and 512 pixels) and their tails.
TEST(FilterCore, MatchesTheReferenceOnWideRandomRows) {
  CheckRandomCases(8191, 300, 1500, 5);
  CheckRandomCases(4096, 4000, 1100, 3, true);
}

// Long rows, where the SIMD change counts add their vectors in carry-save groups of 16 (4096
// pixels of AVX2 vectors, 8192 of AVX-512 ones) and hand the bit planes on from row to row.
// Widths sit at and around whole groups and whole blocks; "all changed" images alternate
// all-clear and all-set rows, so that every pixel of every other row changes (erosion the clear
// rows, dilation the set ones) and each bit of a plane counts up to the row count, far past
// what an 8-bit lane could hold. "Edges" images hold the opposite of the rest in the first
// byte of every row, so that the last column's fate depends on its right neighbour being left
// out: a kernel that took the next row's first bits for it would change the last column.
enum class LongPicture { random, all_changed, sparse, edges };

struct LongRowCase {
  const char* name;
  int32_t width, height;
  int32_t sx, sw;   // sw = 0: the whole-image call
  int32_t padding;  // bytes after each row's ceil(width / 8)
  LongPicture picture;
  bool cancel = false;
};

Case MakeLongRowCase(const LongRowCase& row, int32_t limit, std::mt19937& rng) {
  Case c;
  c.width = row.width;
  c.height = row.height;
  c.stride_in = (row.width + 7) / 8 + row.padding;
  c.sx = row.sx;
  c.sw = row.sw;
  c.sh = row.sw == 0 ? 0 : row.height;
  c.iterations_limit = limit;
  c.cancel = row.cancel;
  const size_t size = size_t(c.height) * size_t(c.stride_in);
  if (row.picture == LongPicture::random) {
    c.input = RandomImage(rng, size, c.width, c.stride_in);
  } else {
    c.input.assign(size, 0);
    std::bernoulli_distribution speck(0.002);
    for (int32_t y = 0; y < c.height; ++y) {
      for (int32_t x = 0; x < 8 * c.stride_in; ++x) {
        bool set = false;
        switch (row.picture) {
          case LongPicture::all_changed:
            set = y % 2 == 1;
            break;
          case LongPicture::edges:
            set = (x < 8) == (limit < 0);
            break;
          default:
            set = speck(rng);
            break;
        }
        PutBit(c.input, int64_t{y} * c.stride_in, x, set ? 1 : 0);
      }
    }
  }
  const int32_t out_row = (c.w() + 7) / 8;
  c.stride_out = out_row + 3;
  c.output_start.resize(size_t(c.h() - 1) * size_t(c.stride_out) + size_t(out_row));
  for (auto& b : c.output_start) b = static_cast<uint8_t>(rng());
  return c;
}

TEST(FilterCore, CountsExactlyAcrossCarrySaveGroups) {
  using P = LongPicture;
  const LongRowCase cases[] = {
      {"one AVX2 group less a pixel", 4095, 3, 0, 0, 0, P::random},
      {"one AVX2 group", 4096, 3, 0, 0, 0, P::all_changed},
      {"one AVX2 group and a pixel", 4097, 3, 0, 0, 0, P::random},
      {"one AVX2 group and a block", 4352, 3, 0, 0, 0, P::all_changed},
      {"one AVX2 group, two edge blocks", 4353, 3, 0, 0, 1, P::all_changed},
      {"one AVX2 group, padded", 4608, 4, 0, 0, 9, P::random},
      {"two AVX2 groups less a pixel", 8191, 3, 0, 0, 0, P::all_changed},
      {"two AVX2 groups, one AVX-512 group", 8192, 5, 0, 0, 0, P::all_changed},
      {"two AVX2 groups and a pixel", 8193, 3, 0, 0, 0, P::random},
      {"two AVX2 groups and a block less a pixel", 8447, 3, 0, 0, 2, P::sparse},
      {"three AVX2 groups", 12288, 3, 0, 0, 0, P::random},
      {"three AVX2 groups and a byte", 12296, 4, 0, 0, 0, P::all_changed},
      {"one AVX-512 group and a block", 8704, 3, 0, 0, 0, P::all_changed},
      {"many groups, rows past 8-bit lanes", 32768, 6, 0, 0, 0, P::all_changed},
      {"many groups, cancelled after a row", 32768, 4, 0, 0, 0, P::all_changed, true},
      {"many groups, odd width", 20001, 4, 0, 0, 5, P::random},
      {"one AVX2 group, the last column left alone", 4096, 3, 0, 0, 0, P::edges},
      {"whole groups, the last column left alone", 32768, 3, 0, 0, 0, P::edges},
      {"a group and a block, the last column left alone", 4352, 3, 0, 0, 0, P::edges},
      {"whole width as a rectangle", 8192, 3, 0, 8192, 0, P::all_changed},
      {"rectangle from column 0 short of the width", 9000, 3, 0, 8448, 0, P::all_changed},
      {"byte-aligned rectangle, one group", 8192, 3, 8, 4096 + 128, 0, P::all_changed},
      {"byte-aligned rectangle, groups and blocks", 16384, 3, 64, 12288 + 200, 0, P::random},
      {"byte-aligned rectangle into the padding", 8200, 3, 4000, 4200 + 64, 8, P::random},
      {"shifted rectangle, one group", 8192, 3, 3, 4096 + 192, 0, P::all_changed},
      {"shifted rectangle, groups and words", 16384, 3, 101, 12288 + 77, 0, P::random},
      {"shifted rectangle into the padding", 8200, 3, 3999, 4201 + 64, 8, P::sparse},
  };
  std::mt19937 rng(4096);
  for (const LongRowCase& row : cases) {
    for (int32_t limit : {-1, 1}) {
      const Case c = MakeLongRowCase(row, limit, rng);
      SCOPED_TRACE(std::string(row.name) + ": " + c.Describe());
      CheckEveryPath(c);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(FilterCore, ReportsWhichPathsThisMachineRuns) {
  for (RowPath path : bitmorph::kAllRowPaths) {
    std::cout << bitmorph::RowPathName(path) << ": "
              << (bitmorph::RowPathAvailable(path) ? "tested" : "not available") << "\n";
  }
  EXPECT_TRUE(bitmorph::RowPathAvailable(RowPath::portable));
  EXPECT_TRUE(bitmorph::RowPathAvailable(bitmorph::BestRowPath()));
}

struct Example {
  const char* name;
  int32_t width, height;
  Bytes rows;  // byte 0 of each row (stride 2, byte 1 is 0)
  int32_t iterations_limit;
  Bytes expected;
  int32_t changed;
};

// The worked examples and the edge behaviours: whole-image calls on images whose every other
// byte is 0.
TEST(FilterCore, WorkedExamples) {
  const Example examples[] = {
      {"one pixel, erosion",
       12,
       5,
       {0x00, 0x00, 0x10, 0x00, 0x00},
       -1,
       {0x00, 0x38, 0x38, 0x38, 0x00},
       8},
      {"one pixel, dilation",
       12,
       5,
       {0x00, 0x00, 0x10, 0x00, 0x00},
       1,
       {0x00, 0x00, 0x00, 0x00, 0x00},
       1},
      {"block, dilation",
       12,
       5,
       {0x00, 0x38, 0x38, 0x38, 0x00},
       1,
       {0x00, 0x00, 0x10, 0x00, 0x00},
       8},
      {"block, erosion",
       12,
       5,
       {0x00, 0x38, 0x38, 0x38, 0x00},
       -1,
       {0x7C, 0x7C, 0x7C, 0x7C, 0x7C},
       16},
      {"corner pixel, erosion", 4, 3, {0x80, 0x00, 0x00}, -1, {0xC0, 0xC0, 0x00}, 3},
      {"one row, dilation", 8, 1, {0x76}, 1, {0x20}, 4},
      {"one row, erosion", 8, 1, {0x76}, -1, {0xFF}, 3},
      {"iterations 0 is a dilation", 8, 1, {0x76}, 0, {0x20}, 4},
      {"all set, dilation", 8, 3, {0xFF, 0xFF, 0xFF}, 1, {0xFF, 0xFF, 0xFF}, 0},
      {"all clear, erosion", 8, 3, {0x00, 0x00, 0x00}, -1, {0x00, 0x00, 0x00}, 0},
      {"one pixel wide column, dilation", 1, 3, {0x80, 0x80, 0x80}, 1, {0x80, 0x80, 0x80}, 0},
      {"1 x 3, middle pixel, erosion", 1, 3, {0x00, 0x80, 0x00}, -1, {0x80, 0x80, 0x80}, 2},
      {"first column pair, dilation", 8, 3, {0xC0, 0xC0, 0xC0}, 1, {0x80, 0x80, 0x80}, 3},
      {"last column sees only x - 1 .. x + 1", 8, 1, {0xC0}, -1, {0xE0}, 1},
  };
  for (const Example& ex : examples) {
    SCOPED_TRACE(ex.name);
    constexpr int32_t kStride = 2;
    Bytes image(size_t(ex.height) * kStride, 0);
    for (int32_t y = 0; y < ex.height; ++y) image[y * kStride] = ex.rows[y];
    Bytes expected(image.size(), 0);
    for (int32_t y = 0; y < ex.height; ++y) expected[y * kStride] = ex.expected[y];

    int64_t reference_changed = 0;
    EXPECT_EQ(reference::reference_image_pass(image.data(), ex.width, ex.height, kStride,
                                              ex.iterations_limit < 0, &reference_changed),
              expected);
    EXPECT_EQ(reference_changed, ex.changed);

    for (auto kernel : {&FilterCore, &FilterCoreReplace}) {
      ExactBuffer in(image), out(image);
      int32_t slot = 0;
      filtersettings f;
      f.width = ex.width;
      f.height = ex.height;
      f.stride_in = f.stride_out = kStride;
      f.data_in = in.data();
      f.data_out = out.data();
      f.iterations_limit = ex.iterations_limit;
      f.changed_counts = &slot;
      EXPECT_TRUE(kernel(&f, 0, 0, 0, 0, nullptr));
      EXPECT_EQ(out.bytes(), expected);
      EXPECT_EQ(slot, ex.changed);
    }
  }
}

// A small record over caller-owned buffers, for the bookkeeping tests.
struct Pass {
  Bytes input;
  Bytes output;
  int32_t slot = 0;
  int32_t counter = 0;
  int32_t flag = 0;
  filtersettings f;

  Pass(int32_t width, int32_t height, int32_t stride, Bytes image)
      : input(std::move(image)), output(input.size(), 0xA5) {
    f.width = width;
    f.height = height;
    f.stride_in = f.stride_out = stride;
    f.data_in = input.data();
    f.data_out = output.data();
    f.changed_counts = &slot;
    f.processing_ptr = &counter;
    f.kill_signal = &flag;
  }
};

// 20 x 6 image, stride 3, a rectangle with an output of its own (stride_out 1).
TEST(FilterCore, RectangleWithItsOwnOutputReadsNeighboursFromTheInput) {
  std::mt19937 rng(5);
  Bytes image(6 * 3);
  for (auto& b : image) b = static_cast<uint8_t>(rng());
  for (int32_t limit : {-1, 1}) {
    SCOPED_TRACE(limit);
    Pass p(20, 6, 3, image);
    Bytes own(3, 0x5A);
    p.f.data_out = own.data();
    p.f.stride_out = 1;
    p.f.iterations_limit = limit;
    EXPECT_TRUE(FilterCore(&p.f, 8, 2, 8, 3, nullptr));
    Bytes expected = {image[2 * 3 + 1], image[3 * 3 + 1], image[4 * 3 + 1]};
    const int64_t n = reference::reference_pass(image.data(), 20, 6, 3, expected.data(), 1,
                                                limit < 0, 8, 2, 8, 3);
    EXPECT_EQ(own, expected);
    EXPECT_EQ(p.slot, n);
    EXPECT_EQ(p.counter, 24);
    EXPECT_EQ(p.output, Bytes(18, 0xA5)) << "the shared output was written";
  }
}

TEST(FilterCore, NullRecordOrInputDoesNothing) {
  EXPECT_FALSE(FilterCore(nullptr, 0, 0, 0, 0, nullptr));
  EXPECT_FALSE(FilterCoreReplace(nullptr, 0, 0, 0, 0, nullptr));
  for (auto kernel : {&FilterCore, &FilterCoreReplace}) {
    Pass p(8, 2, 1, {0x76, 0x00});
    p.slot = 5;
    p.f.data_in = nullptr;
    EXPECT_FALSE(kernel(&p.f, 0, 0, 8, 2, nullptr));
    EXPECT_EQ(p.output, Bytes(2, 0xA5));
    EXPECT_EQ(p.slot, 5);
    EXPECT_EQ(p.counter, 0);
    EXPECT_EQ(p.f.pending_pixels, 0);
  }
}

TEST(FilterCore, SlotGrowsByTheChangeCountAndMinusOneStays) {
  // One set pixel in a 12 x 5 image: an erosion pass changes 8 pixels.
  const Bytes image = {0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0};
  struct Row {
    int32_t slot_before, slot_after;
  } rows[] = {{5, 13}, {0, 8}, {-1, -1}};
  for (const Row& row : rows) {
    Pass p(12, 5, 2, image);
    p.output = image;
    p.slot = row.slot_before;
    p.f.iterations_limit = -1;
    EXPECT_TRUE(FilterCore(&p.f, 0, 0, 0, 0, nullptr));
    EXPECT_EQ(p.slot, row.slot_after);
    EXPECT_EQ(p.counter, 60);
    if (row.slot_before == -1) {
      EXPECT_EQ(p.output, image);
    }
  }
}

TEST(FilterCore, EmptyRectanglesReportWithoutTouchingPixels) {
  // height 0: nothing reported; width 0: every row reported with 0 pixels, cancel still tested.
  Pass no_rows(8, 0, 1, {0xFF});
  EXPECT_TRUE(FilterCore(&no_rows.f, 0, 0, 0, 0, nullptr));
  EXPECT_EQ(no_rows.slot, 0);
  Pass no_columns(0, 3, 1, {0xFF, 0x00, 0xFF});
  no_columns.f.processing_ptr = nullptr;
  EXPECT_TRUE(FilterCore(&no_columns.f, 0, 0, 0, 0, nullptr));
  EXPECT_EQ(no_columns.f.pending_pixels, 0);
  EXPECT_EQ(no_columns.output, Bytes(3, 0xA5));
  EXPECT_EQ(no_columns.slot, 0);
}

TEST(FilterCore, RaisedFlagStopsAfterTheFirstRow) {
  // 8 x 3, all clear but one set pixel in the middle row: erosion would change every row.
  for (auto kernel : {&FilterCore, &FilterCoreReplace}) {
    Pass p(8, 3, 1, {0x00, 0x10, 0x00});
    p.f.iterations_limit = -1;
    p.flag = 1;
    EXPECT_TRUE(kernel(&p.f, 0, 0, 8, 3, nullptr));
    EXPECT_EQ(p.counter, 8);
    EXPECT_EQ(p.slot, 3);
    EXPECT_EQ(p.output[0], 0x38);
    if (kernel == &FilterCore) {
      EXPECT_EQ(p.output[1], 0xA5) << "a row after the cancel was touched";
    } else {
      EXPECT_EQ(p.output[1], 0x10) << "unreached rows get the input";
      EXPECT_EQ(p.output[2], 0x00);
    }
  }
}

#ifdef __linux__
// Output rows whose rectangle bytes touch an inaccessible page, before their first byte or
// after their last one: any access outside a row's ceil(w / 8) bytes, even a load or a store
// of the same value (which neither ASan's exact sizes nor a comparison of values can see),
// stops the test with SIGSEGV. Every path, both forms, both operations.
class GuardedRows {
 public:
  GuardedRows(int32_t rows, int64_t row_bytes, bool guard_after) {
    page_ = sysconf(_SC_PAGESIZE);
    size_ = static_cast<size_t>(2 * page_ * rows);
    void* base = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(base, MAP_FAILED);
    base_ = static_cast<uint8_t*>(base);
    for (int32_t r = 0; r < rows; ++r) {
      uint8_t* open_page = base_ + 2 * page_ * r + (guard_after ? 0 : page_);
      uint8_t* closed_page = base_ + 2 * page_ * r + (guard_after ? page_ : 0);
      std::memset(open_page, 0x3C, static_cast<size_t>(page_));
      EXPECT_EQ(mprotect(closed_page, static_cast<size_t>(page_), PROT_NONE), 0);
    }
    first_ = guard_after ? base_ + page_ - row_bytes : base_ + page_;
  }
  ~GuardedRows() { munmap(base_, size_); }
  uint8_t* first() const { return first_; }
  int32_t stride() const { return static_cast<int32_t>(2 * page_); }

 private:
  int64_t page_ = 0;
  size_t size_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* first_ = nullptr;
};

TEST(FilterCore, TouchesNoOutputByteOutsideTheRectangle) {
  std::mt19937 rng(31);
  for (int n = 0; n < 150; ++n) {
    const int32_t width = 1 + static_cast<int32_t>(rng() % 1200);
    const int32_t height = 1 + static_cast<int32_t>(rng() % 3);
    const int32_t stride = (width + 7) / 8 + static_cast<int32_t>(rng() % 9);
    const Bytes image = RandomImage(rng, size_t(height) * size_t(stride), width, stride);
    const int32_t sx = static_cast<int32_t>(rng() % (8 * stride)) & (rng() % 2 ? ~7 : ~0);
    const int32_t sw = 1 + static_cast<int32_t>(rng() % (8 * stride - sx));
    const int64_t row_bytes = (sw + 7) / 8;
    SCOPED_TRACE(std::to_string(width) + " wide, stride " + std::to_string(stride) + ", sx " +
                 std::to_string(sx) + ", sw " + std::to_string(sw));
    for (bool guard_after : {false, true}) {
      for (RowPath path : bitmorph::kAllRowPaths) {
        if (!bitmorph::RowPathAvailable(path)) continue;
        for (PassForm form : {PassForm::apply, PassForm::replace}) {
          for (int32_t limit : {-1, 1}) {
            GuardedRows out(height, row_bytes, guard_after);
            int32_t slot = 0;
            filtersettings f;
            f.width = width;
            f.height = height;
            f.stride_in = stride;
            f.stride_out = out.stride();
            f.data_in = const_cast<uint8_t*>(image.data());
            f.data_out = out.first();
            f.iterations_limit = limit;
            f.changed_counts = &slot;
            EXPECT_TRUE(FilterCoreOnPath(path, form, &f, sx, 0, sw, height, nullptr));
            Bytes expected(size_t(row_bytes) * size_t(height), 0x3C);
            const int64_t changed = reference::reference_pass(
                image.data(), width, height, stride, expected.data(),
                static_cast<int32_t>(row_bytes), limit < 0, sx, 0, sw, height);
            EXPECT_EQ(slot, changed) << bitmorph::RowPathName(path);
          }
        }
      }
    }
  }
}
#endif

// Two calls at the same time on the two byte-aligned halves of each output row share no
// byte: under TSan any store outside a rectangle's own bytes, even of the same value, races.
TEST(FilterCore, NeighbouringRectanglesRunConcurrently) {
  constexpr int32_t kWidth = 1000, kHeight = 16, kStride = 125, kSplit = 488;
  std::mt19937 rng(99);
  const Bytes image = RandomImage(rng, size_t(kHeight) * kStride, kWidth, kStride);
  for (auto kernel : {&FilterCore, &FilterCoreReplace}) {
    for (int32_t limit : {-1, 1}) {
      Bytes output = image;
      int32_t slots[2] = {0, 0};
      filtersettings left;
      left.width = kWidth;
      left.height = kHeight;
      left.stride_in = left.stride_out = kStride;
      left.data_in = const_cast<uint8_t*>(image.data());
      left.data_out = output.data();
      left.iterations_limit = limit;
      left.changed_counts = slots;
      filtersettings right = left;
      right.worker_index = 1;
      right.data_out = output.data() + kSplit / 8;
      FilterSpace::Updater updater(1);
      std::thread a([&] { kernel(&left, 0, 0, kSplit, kHeight, &updater); });
      std::thread b([&] { kernel(&right, kSplit, 0, kWidth - kSplit, kHeight, &updater); });
      a.join();
      b.join();
      int64_t changed = 0;
      EXPECT_EQ(output, reference::reference_image_pass(image.data(), kWidth, kHeight, kStride,
                                                        limit < 0, &changed));
      EXPECT_EQ(slots[0] + slots[1], changed);
    }
  }
}

}  // namespace
