// Plane conversions between bit, byte and RGB planes, and the int32 comparison.
//
// Functions
//   convert_bitplane_to_byteplane, convert_byteplane_to_rgbplane,
//   convert_bitplane_to_rgbplane, convert_rgbplane_to_bitplane (pointer and span forms), compare
//
// Notes
//  1. Sizes are checked in 64-bit arithmetic before anything is allocated, so that neither
//     height * strideout nor 3 * width can wrap; offsets into the planes are ptrdiff_t.
//  2. The result is value-initialised (zero): the bit-plane writer reads each destination byte
//     before it changes one bit, and it must not read an indeterminate byte.
#include "modules/core/helpers/plane_conversions.h"

#include <cstddef>
#include <cstring>
#include <limits>

namespace {

// Selects the row size in RowBytes: a bit plane packs eight pixels into a byte, a byte plane takes
// one byte per pixel, an rgb plane three.
enum class Plane { bit, byte, rgb };

// Bytes that one row of `width` pixels takes in a plane of the given kind.
int64_t RowBytes(Plane plane, int32_t width) {
  switch (plane) {
    case Plane::bit:
      // Rounds up to whole bytes: 9 pixels take (9 + 7) / 8 = 2. Widening first keeps the addition
      // from overflowing near the largest int32_t.
      return (int64_t{width} + 7) / 8;
    case Plane::byte:
      return width;
    case Plane::rgb:
      return 3 * int64_t{width};
  }
  return 0;
}

// A zeroed destination of height * strideout bytes, or nullptr when the sizes are rejected.
uint8_t* NewPlane(Plane out, int32_t width, int32_t height, int32_t strideout) {
  if (width < 0 || height < 0 || strideout < 0) return nullptr;
  // A stride shorter than a row would let the last row write past the allocation. With no rows
  // nothing is written, so any stride from 0 up passes.
  if (height > 0 && strideout < RowBytes(out, width)) return nullptr;
  const int64_t bytes = int64_t{height} * strideout;
  // Keeps the result within 2^31 - 1 bytes; the product of two int32_t values cannot overflow the
  // 64-bit type it is tested in.
  if (bytes > std::numeric_limits<int32_t>::max()) return nullptr;
  // Zero bytes still give a non-null array, so nullptr stands for rejected sizes alone; a failed
  // allocation throws std::bad_alloc. Row padding past the pixels keeps the zeros.
  return new uint8_t[static_cast<size_t>(bytes)]();
}

// True when `source` holds every row's pixels at `stridein` bytes apart.
bool SourceHolds(std::span<const uint8_t> source, Plane in, int32_t width, int32_t height,
                 int32_t stridein) {
  // No pixel will be read in these cases. A negative size passes here and is then turned down by
  // NewPlane.
  if (width <= 0 || height <= 0) return true;
  if (stridein < 0) return false;
  // The last row needs only its pixels, not a full stride: a bit plane of 10 x 3 pixels with
  // stride 4 needs 2 * 4 + 2 = 10 bytes, not 12.
  const int64_t end = int64_t{height - 1} * stridein + RowBytes(in, width);
  return end <= static_cast<int64_t>(source.size());
}

bool BitAt(const uint8_t* row, int32_t x) {
  // The leftmost pixel is the top bit: x = 10 reads byte 1 shifted right by 5.
  return (row[x >> 3] >> (7 - (x & 7))) & 1;
}

}  // namespace

// The caller owns the returned array and frees it with delete[]. The pointer forms have no way to
// check the source's length; the span forms do that before calling them.
uint8_t* convert_bitplane_to_byteplane(const uint8_t* bitplane, int32_t width, int32_t height,
                                       int32_t stridein, int32_t strideout) {
  uint8_t* out = NewPlane(Plane::byte, width, height, strideout);
  if (out == nullptr) return nullptr;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* src = bitplane + ptrdiff_t{y} * stridein;
    uint8_t* dst = out + ptrdiff_t{y} * strideout;
    // The sense is inverted: a set bit becomes 0 and a clear bit 1. convert_byteplane_to_rgbplane
    // inverts once more, so both steps together match the direct bit to RGB conversion.
    for (int32_t x = 0; x < width; ++x) dst[x] = BitAt(src, x) ? 0 : 1;
  }
  return out;
}

uint8_t* convert_byteplane_to_rgbplane(const uint8_t* byteplane, int32_t width, int32_t height,
                                       int32_t stridein, int32_t strideout) {
  uint8_t* out = NewPlane(Plane::rgb, width, height, strideout);
  if (out == nullptr) return nullptr;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* src = byteplane + ptrdiff_t{y} * stridein;
    uint8_t* dst = out + ptrdiff_t{y} * strideout;
    for (int32_t x = 0; x < width; ++x) {
      // Zero turns into 255 in all three bytes, and any other value, not just 1, into 0.
      std::memset(dst + 3 * ptrdiff_t{x}, src[x] != 0 ? 0 : 255, 3);
    }
  }
  return out;
}

uint8_t* convert_bitplane_to_rgbplane(const uint8_t* bitplane, int32_t width, int32_t height,
                                      int32_t stridein, int32_t strideout) {
  uint8_t* out = NewPlane(Plane::rgb, width, height, strideout);
  if (out == nullptr) return nullptr;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* src = bitplane + ptrdiff_t{y} * stridein;
    uint8_t* dst = out + ptrdiff_t{y} * strideout;
    for (int32_t x = 0; x < width; ++x) {
      // Not inverted, unlike the byte-plane conversions: a set bit gives 255, 255, 255.
      std::memset(dst + 3 * ptrdiff_t{x}, BitAt(src, x) ? 255 : 0, 3);
    }
  }
  return out;
}

uint8_t* convert_rgbplane_to_bitplane(const uint8_t* rgbplane, int32_t width, int32_t height,
                                      int32_t stridein, int32_t strideout) {
  uint8_t* out = NewPlane(Plane::bit, width, height, strideout);
  if (out == nullptr) return nullptr;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* src = rgbplane + ptrdiff_t{y} * stridein;
    uint8_t* dst = out + ptrdiff_t{y} * strideout;
    for (int32_t x = 0; x < width; ++x) {
      // For x = 10 the mask is 0x80 >> 2 = 0x20, applied to byte 1 of the row.
      const auto bit = static_cast<uint8_t>(0x80u >> (x & 7));
      uint8_t& byte = dst[x >> 3];
      // The mask picks the same bit position from the pixel's first byte as it sets in the
      // destination, so 255 gives 1 and 0 gives 0 in every column. The pixel's other two bytes are
      // not read.
      byte = static_cast<uint8_t>((byte & ~bit) | (src[3 * ptrdiff_t{x}] & bit));
    }
  }
  return out;
}

std::unique_ptr<uint8_t[]> convert_bitplane_to_byteplane(std::span<const uint8_t> bitplane,
                                                         int32_t width, int32_t height,
                                                         int32_t stridein, int32_t strideout) {
  // Tested before the pointer form runs, so a source that is too short costs no allocation. A null
  // result means either this or sizes that NewPlane rejected.
  if (!SourceHolds(bitplane, Plane::bit, width, height, stridein)) return nullptr;
  return std::unique_ptr<uint8_t[]>(
      convert_bitplane_to_byteplane(bitplane.data(), width, height, stridein, strideout));
}

std::unique_ptr<uint8_t[]> convert_byteplane_to_rgbplane(std::span<const uint8_t> byteplane,
                                                         int32_t width, int32_t height,
                                                         int32_t stridein, int32_t strideout) {
  if (!SourceHolds(byteplane, Plane::byte, width, height, stridein)) return nullptr;
  // The pointer form allocates with new[], which matches the delete[] of unique_ptr<uint8_t[]>.
  return std::unique_ptr<uint8_t[]>(
      convert_byteplane_to_rgbplane(byteplane.data(), width, height, stridein, strideout));
}

std::unique_ptr<uint8_t[]> convert_bitplane_to_rgbplane(std::span<const uint8_t> bitplane,
                                                        int32_t width, int32_t height,
                                                        int32_t stridein, int32_t strideout) {
  if (!SourceHolds(bitplane, Plane::bit, width, height, stridein)) return nullptr;
  return std::unique_ptr<uint8_t[]>(
      convert_bitplane_to_rgbplane(bitplane.data(), width, height, stridein, strideout));
}

std::unique_ptr<uint8_t[]> convert_rgbplane_to_bitplane(std::span<const uint8_t> rgbplane,
                                                        int32_t width, int32_t height,
                                                        int32_t stridein, int32_t strideout) {
  // The check asks for all three bytes of the last pixel although the conversion reads only its
  // first: 2 x 1 pixels need 6 bytes.
  if (!SourceHolds(rgbplane, Plane::rgb, width, height, stridein)) return nullptr;
  return std::unique_ptr<uint8_t[]>(
      convert_rgbplane_to_bitplane(rgbplane.data(), width, height, stridein, strideout));
}

// Has the shape of a qsort comparison, giving ascending order. Copying the bytes out puts no
// alignment demand on the arguments.
int32_t compare(const void* arg1, const void* arg2) {
  int32_t a = 0;
  int32_t b = 0;
  std::memcpy(&a, arg1, sizeof a);
  std::memcpy(&b, arg2, sizeof b);
  // Yields -1, 0 or 1. Subtracting instead would overflow for far-apart values such as the
  // smallest int32_t and 1.
  return (a > b) - (a < b);
}
