// Plane conversions: the worked example, rejected sizes, and random planes against a per-pixel
// reading of the three layouts. Sources are exact-size vectors, so ASan sees any over-read.
#include "modules/core/helpers/plane_conversions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A 10 x 2 bit plane, stride 2: pixels 1010000001 and 1111111111.
const Bytes kBits = {0xA0, 0x40, 0xFF, 0xC0};

// Copies n bytes starting at row y. n may run past one stride: the round-trip test asks for 60
// bytes at stride 30 and so gets both rows in one vector.
Bytes Row(const uint8_t* plane, int32_t stride, int32_t y, int32_t n) {
  return Bytes(plane + y * stride, plane + y * stride + n);
}

TEST(PlaneConversions, BitPlaneToBytePlaneMarksClearPixels) {
  // Stride 12 leaves two spare bytes after the 10 pixel bytes of a destination row. The checks
  // read 10 bytes from each row, so the content of the spare ones is left open.
  std::unique_ptr<uint8_t[]> bytes(convert_bitplane_to_byteplane(kBits.data(), 10, 2, 2, 12));
  ASSERT_NE(bytes, nullptr);
  // Row 0 has bits set at x = 0, 2 and 9, and just those positions hold 0. A set bit becomes byte
  // 0 and a clear bit becomes byte 1.
  EXPECT_EQ(Row(bytes.get(), 12, 0, 10), (Bytes{0, 1, 0, 1, 1, 1, 1, 1, 1, 0}));
  EXPECT_EQ(Row(bytes.get(), 12, 1, 10), Bytes(10, 0));
}

TEST(PlaneConversions, BytePlaneToRgbPlane) {
  // Zero gives a white pixel and any other value a black one. The bytes 7 and 255 are here so that
  // a test for exactly 1 would fail.
  const Bytes bytes = {0, 1, 0, 1, 7, 255};
  auto rgb = convert_byteplane_to_rgbplane(bytes, 6, 1, 6, 18);
  ASSERT_NE(rgb, nullptr);
  EXPECT_EQ(Row(rgb.get(), 18, 0, 18),
            (Bytes{255, 255, 255, 0, 0, 0, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(PlaneConversions, RgbRoundTripGivesBackTheBitPlane) {
  auto rgb = convert_bitplane_to_rgbplane(kBits, 10, 2, 2, 30);
  ASSERT_NE(rgb, nullptr);
  auto bytes = convert_bitplane_to_byteplane(kBits, 10, 2, 2, 10);
  // The span length 20 is two rows of 10 bytes, as the byte plane was made with stride 10 and has
  // no padding.
  auto two_step =
      convert_byteplane_to_rgbplane(std::span<const uint8_t>(bytes.get(), 20), 10, 2, 10, 30);
  // Stride 30 is exactly 3 * 10, so 60 bytes from row 0 cover both rows without any padding
  // between them. The direct conversion must equal the one that goes through a byte plane.
  EXPECT_EQ(Row(rgb.get(), 30, 0, 60), Row(two_step.get(), 30, 0, 60));

  auto back = convert_rgbplane_to_bitplane(std::span<const uint8_t>(rgb.get(), 60), 10, 2, 30, 2);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back[0], 0xA0);
  // Ten pixels fill byte 0 and the top two bits of byte 1. The mask 0xC0 keeps those two and
  // leaves the other six bits unchecked.
  EXPECT_EQ(back[1] & 0xC0, 0x40);
  EXPECT_EQ(back[2], 0xFF);
  EXPECT_EQ(back[3] & 0xC0, 0xC0);
}

TEST(PlaneConversions, RgbFirstByteGivesTheBitAtThePixelsOwnPosition) {
  // With 0x80 in every channel, pixel x gives a set bit only where its own mask 0x80 >> (x % 8)
  // meets 0x80. At x = 1 the mask is 0x40 and 0x80 & 0x40 is 0; at x = 8 the mask is 0x80 again. A
  // plain test for nonzero would set all 20 bits instead.
  const Bytes rgb(3 * 20, 0x80);
  auto bits = convert_rgbplane_to_bitplane(rgb, 20, 1, 60, 3);
  ASSERT_NE(bits, nullptr);
  EXPECT_EQ(Row(bits.get(), 3, 0, 3), (Bytes{0x80, 0x80, 0x80}));  // x = 0, 8, 16
}

TEST(PlaneConversions, RejectsSizesThatBreakTheAllocation) {
  struct Case {
    int32_t width, height, strideout;
  };
  // One table serves two conversions with different row sizes. Width 10 needs 2 bytes per row as
  // bits and 10 as bytes, so stride 1 is too short for both.
  const Case rejected[] = {
      {-1, 1, 4},                                   // negative width
      {1, -1, 4},                                   // negative height
      {1, 1, -4},                                   // negative stride
      {10, 2, 1},                                   // stride below one destination row
      {1, 65536, 32768},                            // 2^31 bytes
      {1, std::numeric_limits<int32_t>::max(), 2},  // product far beyond int32
      {std::numeric_limits<int32_t>::max(), 1, 0},  // row bytes beyond the stride
  };
  const uint8_t source[4] = {};
  for (const Case& c : rejected) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " / " << c.strideout);
    EXPECT_EQ(convert_rgbplane_to_bitplane(source, c.width, c.height, 0, c.strideout), nullptr);
    EXPECT_EQ(convert_bitplane_to_byteplane(source, c.width, c.height, 0, c.strideout), nullptr);
  }
  // RGB rows need 3 * width bytes; a byte-plane stride is not enough.
  EXPECT_EQ(convert_bitplane_to_rgbplane(source, 4, 1, 1, 4), nullptr);
  // Four pixels need 12 bytes per RGB row, so 11 is the largest stride that must be refused.
  EXPECT_EQ(convert_byteplane_to_rgbplane(source, 4, 1, 4, 11), nullptr);
}

TEST(PlaneConversions, EmptyImagesGiveAnEmptyAllocation) {
  // A null source is accepted here because zero rows leave nothing to read. The result must still
  // be non-null, since null is how a rejected size is reported.
  std::unique_ptr<uint8_t[]> none(convert_bitplane_to_byteplane(nullptr, 5, 0, 1, 8));
  EXPECT_NE(none, nullptr);
  // Zero width with three rows is the other way to be empty; stride 0 is then long enough for a
  // destination row.
  std::unique_ptr<uint8_t[]> blank(convert_bitplane_to_rgbplane(nullptr, 0, 3, 0, 0));
  EXPECT_NE(blank, nullptr);
}

TEST(PlaneConversions, SpanFormRejectsAShortSource) {
  const Bytes short_source(7);  // three rows of 2 bytes at stride 3 need 2 * 3 + 2 = 8
  EXPECT_EQ(convert_bitplane_to_byteplane(short_source, 16, 3, 3, 16), nullptr);
  // The last row needs its 2 pixel bytes but not its padding, so 8 bytes are enough although 3 * 3
  // is 9.
  EXPECT_NE(convert_bitplane_to_byteplane(Bytes(8), 16, 3, 3, 16), nullptr);
  // The same 8 bytes that were accepted above are refused once the source stride is negative.
  EXPECT_EQ(convert_bitplane_to_byteplane(Bytes(8), 16, 3, -3, 16), nullptr);
}

// Random planes of odd sizes against the layouts read pixel by pixel.
TEST(PlaneConversions, RandomPlanesMatchThePerPixelRule) {
  // The fixed seed makes each run use the same planes, so a failing round can be repeated.
  std::mt19937 rng(8);
  for (int round = 0; round < 200; ++round) {
    // Width may be 0, but height is at least 1, which keeps (h - 1) in the buffer size below from
    // going negative.
    const int32_t w = static_cast<int32_t>(rng() % 70);
    const int32_t h = 1 + static_cast<int32_t>(rng() % 9);
    const int32_t bit_stride = (w + 7) / 8 + static_cast<int32_t>(rng() % 3);
    const int32_t byte_stride = w + static_cast<int32_t>(rng() % 3);
    const int32_t rgb_stride = 3 * w + static_cast<int32_t>(rng() % 4);
    // The last row is stored without padding. For w = 10, h = 2 and stride 3 that is 3 + 2 = 5
    // bytes, so reading the last row up to its full stride would leave the vector.
    Bytes bits(static_cast<size_t>((h - 1) * bit_stride + (w + 7) / 8));
    for (uint8_t& b : bits) b = static_cast<uint8_t>(rng());
    SCOPED_TRACE(testing::Message() << w << " x " << h << " strides " << bit_stride << "/"
                                    << byte_stride << "/" << rgb_stride);

    auto bytes = convert_bitplane_to_byteplane(bits, w, h, bit_stride, byte_stride);
    auto rgb = convert_bitplane_to_rgbplane(bits, w, h, bit_stride, rgb_stride);
    ASSERT_NE(bytes, nullptr);
    ASSERT_NE(rgb, nullptr);
    auto rgb_two_step = convert_byteplane_to_rgbplane(
        std::span<const uint8_t>(bytes.get(), static_cast<size_t>(h * byte_stride)), w, h,
        byte_stride, rgb_stride);
    auto back = convert_rgbplane_to_bitplane(
        std::span<const uint8_t>(rgb.get(), static_cast<size_t>(h * rgb_stride)), w, h, rgb_stride,
        bit_stride);
    ASSERT_NE(rgb_two_step, nullptr);
    ASSERT_NE(back, nullptr);

    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        // The leftmost pixel is the top bit of its byte: x = 9 is found in byte 1 after a shift by
        // 6.
        const int bit = (bits[y * bit_stride + x / 8] >> (7 - x % 8)) & 1;
        const uint8_t grey = bit ? 255 : 0;
        ASSERT_EQ(bytes[y * byte_stride + x], 1 - bit) << x << "," << y;
        for (int c = 0; c < 3; ++c) {
          ASSERT_EQ(rgb[y * rgb_stride + 3 * x + c], grey) << x << "," << y;
          ASSERT_EQ(rgb_two_step[y * rgb_stride + 3 * x + c], grey) << x << "," << y;
        }
        // Bits are compared up to x = w - 1, so the unused low bits of a row's last byte may
        // differ from the source.
        ASSERT_EQ((back[y * bit_stride + x / 8] >> (7 - x % 8)) & 1, bit) << x << "," << y;
      }
    }
  }
}

TEST(PlaneConversions, CompareOrdersInt32Values) {
  struct Case {
    int32_t a, b, expected;
  };
  // The result must be exactly -1, 0 or 1. The pairs with extreme values rule out computing a - b,
  // which overflows for 2147483647 and -1.
  const Case cases[] = {
      {1, 2, -1},
      {2, 2, 0},
      {3, 2, 1},
      {-5, 7, -1},
      {2147483647, -1, 1},
      {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), -1},
      {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(compare(&c.a, &c.b), c.expected) << c.a << " " << c.b;

  std::vector<int32_t> values = {
      7, std::numeric_limits<int32_t>::max(), -5, 0, std::numeric_limits<int32_t>::min(), 7, -1};
  std::vector<int32_t> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  // Passing compare to qsort also checks that its signature fits the C library's comparator. The
  // value 7 occurs twice, so the equal case can come up while sorting.
  std::qsort(values.data(), values.size(), sizeof(int32_t), compare);
  EXPECT_EQ(values, sorted);
}

}  // namespace
