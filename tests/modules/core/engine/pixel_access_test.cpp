// Pixel helpers: the layouts and the depth table on single pixels, random writes against a plain
// array of values, and ClipImage on exact-size images (ASan sees any byte outside them) against
// a per-pixel copy.
#include "modules/core/engine/pixel_access.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using FilterSpace::ClipImage;
using FilterSpace::ClipRectangle;
using FilterSpace::GetPixelValue;
using FilterSpace::SetPixelValue;
using Bytes = std::vector<uint8_t>;

// RandomRectanglesMatchAPerPixelCopy picks from this table with rng() % 4, so the modulus has to
// follow when the number of entries changes.
constexpr int32_t kDepths[] = {1, 4, 8, 24};

// Rounds a partly filled last byte up: 37 pixels of 1 bit give (37 + 7) / 8 = 5 bytes, and 37 of 4
// bits give 155 / 8 = 19. The product is taken in 64 bits so that it cannot overflow before the
// division.
int32_t RowBytes(int32_t width, int32_t bits) {
  return static_cast<int32_t>((int64_t{width} * bits + 7) / 8);
}

// The generator is passed by reference and advances, so buffers made one after another differ,
// while the fixed seeds in the tests repeat the same bytes on every run.
Bytes RandomBytes(size_t n, std::mt19937& rng) {
  Bytes b(n);
  for (uint8_t& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

TEST(PixelAccess, GetPixelValueReadsEachLayout) {
  struct Case {
    int32_t bits;
    Bytes row;
    int32_t x;
    int32_t expected;
  };
  // Packed pixels start at the high end of a byte: 0x40 is 0100 0000, so x = 8 reads 0 and x = 9
  // reads 1, and 0xA5 holds 0xA at even x and 0x5 at odd x. A 24-bit pixel is stored lowest byte
  // first, so 30 20 10 reads as 0x102030. The 16-bit row is all ones to show that an unsupported
  // depth yields 0 whatever the memory holds.
  const Case cases[] = {
      {1, {0x00, 0x40}, 9, 1},
      {1, {0x00, 0x40}, 8, 0},
      {1, {0x01}, 7, 1},
      {4, {0x00, 0x00, 0xA5}, 4, 0xA},
      {4, {0x00, 0x00, 0xA5}, 5, 0x5},
      {8, {0x00, 0xC8}, 1, 200},
      {24, {0x00, 0x00, 0x00, 0x30, 0x20, 0x10}, 1, 0x102030},
      {16, {0xFF, 0xFF, 0xFF, 0xFF}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, x = " << c.x);
    EXPECT_EQ(GetPixelValue(c.row.data(), 0, c.x, 0, c.bits), c.expected);
    // The same row as row 2 of an image with stride 7.
    Bytes image(2 * 7 + c.row.size());
    // Row 2 starts at byte 2 * 7 = 14, and the buffer ends with the row's last byte, so a read
    // past the pixel's own row leaves the allocation.
    std::copy(c.row.begin(), c.row.end(), image.begin() + 14);
    EXPECT_EQ(GetPixelValue(image.data(), 7, c.x, 2, c.bits), c.expected);
  }
}

// One write into a row of 16 random pixels: the pixel reads back converted, the others stay.
TEST(PixelAccess, SetPixelValueConvertsBetweenDepths) {
  struct Case {
    int32_t bits_src, bits_dst, v, stored;
  };
  // Narrowing to 1 bit is a threshold at half range: 4-bit 8 and 24-bit 0x808080 give 1, while 7
  // and 0x7F7F7F give 0. Widening repeats the value, so 0xA becomes 0xAA or 0xAAAAAA and a set bit
  // becomes all ones. Bits above the source depth are dropped: 2 as a 1-bit value stores 0, and
  // 0x1FF as an 8-bit value stores 0xFF.
  const Case cases[] = {
      {8, 1, 200, 1},         {8, 1, 100, 0},
      {24, 8, 0x102030, 32},  {1, 24, 1, 0xFFFFFF},
      {1, 8, 1, 255},         {1, 4, 1, 15},
      {1, 1, 1, 1},           {1, 8, 2, 0},
      {4, 1, 8, 1},           {4, 1, 7, 0},
      {4, 8, 0xA, 0xAA},      {4, 24, 0xA, 0xAAAAAA},
      {8, 4, 0xF0, 0xF},      {8, 24, 0x7F, 0x7F7F7F},
      {24, 4, 0x102030, 2},   {24, 1, 0x808080, 1},
      {24, 1, 0x7F7F7F, 0},   {8, 8, 0x1FF, 0xFF},
      {16, 8, 0x1234, 0x34},  {16, 1, 0x00FF, 1},
      {32, 24, -1, 0xFFFFFF},
  };
  std::mt19937 rng(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits_src << " -> " << c.bits_dst << ", v = " << c.v);
    // Pixel 5 lies inside a shared byte at the packed depths: in the middle of byte 0 at 1 bit,
    // and in the low half of byte 2 at 4 bits. A write that replaced the whole byte would
    // therefore change neighbours that the loop below compares.
    const int32_t x = 5;
    Bytes row = RandomBytes(static_cast<size_t>(RowBytes(16, c.bits_dst)), rng);
    const Bytes before = row;
    SetPixelValue(row.data(), 0, x, 0, c.bits_src, c.bits_dst, c.v);
    EXPECT_EQ(GetPixelValue(row.data(), 0, x, 0, c.bits_dst), c.stored);
    for (int32_t i = 0; i < 16; ++i) {
      if (i == x) continue;
      EXPECT_EQ(GetPixelValue(row.data(), 0, i, 0, c.bits_dst),
                GetPixelValue(before.data(), 0, i, 0, c.bits_dst))
          << i;
    }
  }
}

TEST(PixelAccess, NibblesShareOneByte) {
  uint8_t row[3] = {};
  SetPixelValue(row, 0, 4, 0, 4, 4, 0xA);
  // Pixels 4 and 5 both live in byte 4 / 2 = 2, so this second write must keep the high nibble
  // stored by the first: 0xA0 becomes 0xA5.
  SetPixelValue(row, 0, 5, 0, 4, 4, 0x5);
  EXPECT_EQ(row[2], 0xA5);
  EXPECT_EQ(GetPixelValue(row, 0, 4, 0, 4), 0xA);
  EXPECT_EQ(GetPixelValue(row, 0, 5, 0, 4), 0x5);
}

TEST(PixelAccess, UnsupportedDepthStoresNothing) {
  // The source depth passed below is a supported 8, so it is the destination depth alone that has
  // to stop the write. The 0x5A fill shows any stored byte, and the read must give 0 rather than
  // part of that fill.
  for (int32_t bits : {0, 2, 16, 32, -8}) {
    Bytes row(8, 0x5A);
    SetPixelValue(row.data(), 0, 1, 0, 8, bits, 0xFF);
    EXPECT_EQ(row, Bytes(8, 0x5A)) << bits;
    EXPECT_EQ(GetPixelValue(row.data(), 0, 1, 0, bits), 0) << bits;
  }
}

// Widening a value and narrowing it again gives it back, for every value.
TEST(PixelAccess, WideningUndoesNarrowing) {
  for (int32_t narrow : {1, 4}) {
    for (int32_t wide : {4, 8, 24}) {
      // Leaves the pairs 1 to 4, 1 to 8, 1 to 24, 4 to 8 and 4 to 24. For example, 4-bit 7 widens
      // to 0x77 and narrows back to 7.
      if (wide <= narrow) continue;
      for (int32_t v = 0; v < (1 << narrow); ++v) {
        uint8_t wide_px[3] = {};
        uint8_t narrow_px[1] = {};
        SetPixelValue(wide_px, 0, 0, 0, narrow, wide, v);
        SetPixelValue(narrow_px, 0, 0, 0, wide, narrow, GetPixelValue(wide_px, 0, 0, 0, wide));
        EXPECT_EQ(GetPixelValue(narrow_px, 0, 0, 0, narrow), v)
            << narrow << " -> " << wide << " -> " << narrow;
      }
    }
  }
}

// Random writes against a plain array of values: every pixel reads back its last value and the
// row padding is never touched.
TEST(PixelAccess, RandomWritesMatchAPlainArray) {
  std::mt19937 rng(4);
  for (int32_t bits : kDepths) {
    // With 37 pixels, 1-bit and 4-bit rows end in the middle of a byte, and the extra byte is
    // padding. At 1 bit the stride is 5 + 1 = 6.
    const int32_t w = 37, h = 5, stride = RowBytes(w, bits) + 1;
    Bytes image(static_cast<size_t>(stride * h), 0);
    std::vector<int32_t> model(static_cast<size_t>(w * h), 0);
    const int32_t max = bits == 24 ? 0xFFFFFF : (1 << bits) - 1;
    for (int i = 0; i < 3000; ++i) {
      const int32_t x = static_cast<int32_t>(rng() % w), y = static_cast<int32_t>(rng() % h);
      // The cast may give a negative number, but max is all ones in its low bits, so the mask
      // brings v into 0..max, the range a read can return.
      const int32_t v = static_cast<int32_t>(rng()) & max;
      SetPixelValue(image.data(), stride, x, y, bits, bits, v);
      model[static_cast<size_t>(y * w + x)] = v;
    }
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        // Checked only after all the writes, so a write that damaged a pixel set earlier shows up
        // here unless that pixel was written again later.
        ASSERT_EQ(GetPixelValue(image.data(), stride, x, y, bits), model[y * w + x])
            << bits << " bits at " << x << "," << y;
      }
      ASSERT_EQ(image[static_cast<size_t>(y * stride + stride - 1)], 0) << bits << " bits";
    }
  }
}

// An image whose buffer is exactly stride x height bytes.
struct Image {
  // Members are initialised in declaration order, and the size of pixels is computed from stride,
  // so stride must stay declared before pixels. The random fill covers the padding too, which lets
  // a comparison of whole buffers notice a change there.
  int32_t width, height, bits, stride;
  Bytes pixels;
  Image(int32_t w, int32_t h, int32_t b, int32_t padding, std::mt19937& rng)
      : width(w),
        height(h),
        bits(b),
        stride(RowBytes(w, b) + padding),
        pixels(RandomBytes(static_cast<size_t>(stride * h), rng)) {}
};

// The record only points into the two images' buffers, so both images must outlive it and keep
// their vectors unresized. Width and height come from the input alone, so the output must have the
// same size.
filtersettings Record(Image& in, Image& out, int32_t channels) {
  filtersettings f;
  f.width = in.width;
  f.height = in.height;
  f.stride_in = in.stride;
  f.stride_out = out.stride;
  f.channels_in = f.channels_out = channels;
  f.pixelsize_in = in.bits;
  f.pixelsize_out = out.bits;
  f.data_in = in.pixels.data();
  f.data_out = out.pixels.data();
  return f;
}

// The output as a per-pixel copy of rectangle r would leave it.
Bytes ExpectedClip(const Image& in, const Image& out, const ClipRectangle& r) {
  // Starting from the current output makes the padding, the pixels outside the rectangle and the
  // leftover bits of partly covered bytes part of the expectation. For that reason it has to be
  // called before ClipImage changes the output.
  Bytes expected = out.pixels;
  for (int32_t y = 0; y < r.h; ++y) {
    for (int32_t x = 0; x < r.w; ++x) {
      // The rectangle lands at the top left corner of the output: input pixel (r.x, r.y) goes to
      // (0, 0). Nothing is clamped here, so r must already lie inside both images.
      SetPixelValue(expected.data(), out.stride, x, y, in.bits, out.bits,
                    GetPixelValue(in.pixels.data(), in.stride, r.x + x, r.y + y, in.bits));
    }
  }
  return expected;
}

TEST(ClipImageRecord, ClampsTheRectangleAndCopiesEveryDepth) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  struct Case {
    const char* what;
    int32_t sx, sy, sw, sh;
    ClipRectangle copied;
  };
  // A size of 0 means up to the edge: corner 100 in a width of 120 copies 20 pixels. The corner is
  // clamped first, so 500, 9 becomes the last pixel 119, 6 and leaves 1 x 1. The huge size must be
  // cut to 119 x 6 without overflow from adding it to the corner. A negative size copies nothing,
  // which the empty rectangle expresses because ExpectedClip then loops zero times.
  const Case cases[] = {
      {"negative corner, whole rows", -5, 0, 0, 0, {0, 0, 120, 7}},
      {"corner 20 pixels from the edge", 100, 0, 0, 0, {100, 0, 20, 7}},
      {"corner past the edge", 500, 9, 0, 0, {119, 6, 1, 1}},
      {"inside", 10, 2, 30, 3, {10, 2, 30, 3}},
      {"exactly to the edge", 100, 3, 20, 4, {100, 3, 20, 4}},
      {"size past the edge", 110, 5, 30, 10, {110, 5, 10, 2}},
      {"huge size", 1, 1, kMax, kMax, {1, 1, 119, 6}},
      {"negative size", 10, 2, -3, 3, {0, 0, 0, 0}},
  };
  // Packed pixels with one channel are the case where a byte per channel overruns the rows;
  // 8 bits with three channels is a record whose channel count disagrees with its pixel size.
  const struct { int32_t bits, channels; } depths[] = {{1, 1}, {4, 1}, {8, 1}, {24, 3}, {8, 3}};
  std::mt19937 rng(5);
  for (const auto& d : depths) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << d.bits << " bits, " << d.channels << " channels: " << c.what);
      Image in(120, 7, d.bits, 0, rng);
      // One byte of padding on the output only makes the strides differ, 15 and 16 bytes at 1 bit,
      // so using one stride for both images would misplace every row after the first.
      Image out(120, 7, d.bits, 1, rng);
      const Bytes expected = ExpectedClip(in, out, c.copied);
      filtersettings f = Record(in, out, d.channels);
      ClipImage(&f, c.sx, c.sy, c.sw, c.sh);
      EXPECT_EQ(out.pixels, expected);
    }
  }
}

TEST(ClipImageRecord, RandomRectanglesMatchAPerPixelCopy) {
  std::mt19937 rng(6);
  for (int round = 0; round < 300; ++round) {
    const int32_t bits = kDepths[rng() % 4];
    const int32_t w = 1 + static_cast<int32_t>(rng() % 70);
    const int32_t h = 1 + static_cast<int32_t>(rng() % 5);
    // Gives -3..n + 2, so corners fall on both sides of each edge. The sizes below add 3 and range
    // over 0..n + 5, which includes 0 and sizes past the edge but no negative ones.
    auto coord = [&](int32_t n) { return static_cast<int32_t>(rng() % (n + 6)) - 3; };
    const int32_t sx = coord(w), sy = coord(h), sw = coord(w) + 3, sh = coord(h) + 3;
    SCOPED_TRACE(testing::Message() << bits << " bits, " << w << " x " << h << ", rect " << sx
                                    << "," << sy << " " << sw << " x " << sh);
    Image in(w, h, bits, static_cast<int32_t>(rng() % 2), rng);
    Image out(w, h, bits, static_cast<int32_t>(rng() % 2), rng);
    // The expectation uses ClampClipRectangle itself, so this test checks the copying, while the
    // fixed table in the test above pins the clamping.
    const Bytes expected =
        ExpectedClip(in, out, FilterSpace::ClampClipRectangle(sx, sy, sw, sh, w, h));
    filtersettings f = Record(in, out, 1);
    ClipImage(&f, sx, sy, sw, sh);
    ASSERT_EQ(out.pixels, expected);
  }
}

TEST(ClipImageRecord, InPlaceCopyMatchesACopyFromAnotherBuffer) {
  std::mt19937 rng(7);
  for (int32_t bits : kDepths) {
    Image image(50, 6, bits, 1, rng);
    Image source = image;
    // Input rows 2 to 4 go to output rows 0 to 2, so row 2 is both read and written and must be
    // read for row 0 before it is overwritten. At 1 bit, column 13 starts in the middle of a byte
    // and moves to bit 0, so the bits have to be shifted as well. The copy in source keeps the
    // original pixels for the expectation.
    const Bytes expected = ExpectedClip(source, image, {13, 2, 30, 3});
    filtersettings f = Record(image, image, 1);
    ClipImage(&f, 13, 2, 30, 3);
    EXPECT_EQ(image.pixels, expected) << bits << " bits";
  }
}

TEST(ClipImageRecord, IncompleteRecordsCopyNothing) {
  std::mt19937 rng(8);
  Image in(16, 4, 8, 0, rng);
  Image out(16, 4, 8, 0, rng);
  const Bytes untouched = out.pixels;
  const struct {
    const char* what;
    void (*spoil)(filtersettings&);
  } cases[] = {
      {"pixel sizes differ", [](filtersettings& f) { f.pixelsize_out = 24; }},
      {"pixel size 0", [](filtersettings& f) { f.pixelsize_in = f.pixelsize_out = 0; }},
      {"width 0", [](filtersettings& f) { f.width = 0; }},
      {"negative height", [](filtersettings& f) { f.height = -2; }},
      {"no input", [](filtersettings& f) { f.data_in = nullptr; }},
      {"no output", [](filtersettings& f) { f.data_out = nullptr; }},
  };
  for (const auto& c : cases) {
    filtersettings f = Record(in, out, 1);
    c.spoil(f);
    // With four zeros an intact record would copy the whole image, so an unchanged output shows
    // that the one spoiled field stopped the copy.
    ClipImage(&f, 0, 0, 0, 0);
    EXPECT_EQ(out.pixels, untouched) << c.what;
  }
  // There is no output to compare; the call passes by returning.
  ClipImage(nullptr, 0, 0, 0, 0);
}

}  // namespace
