// png_io: PNG files to and from packed one-bit images, through libpng.
//
//   read_png()    decodes a PNG of any type into a one-bit image
//   write_png()   encodes a one-bit image as a 1-bit palette PNG
//
// Notes
//  1. Exact reading: a 1-bit greyscale PNG, or a 1-bit palette PNG whose entries are pure
//     black or pure white, maps pixel for pixel (white = set bit) and `thresholded` stays false.
//  2. Every other PNG (deeper grey, colour, other palettes, 16 bits, alpha or tRNS) is expanded
//     to 8-bit RGBA (16-bit samples keep their high byte), composed over white, and thresholded
//     by the rule (threshold.h): the grey value is the luminance over white,
//     0.299 R + 0.587 G + 0.114 B, rounded down, and a pixel whose grey value is below the
//     threshold becomes black. At the default 128 that is white from luminance 128 on, exactly.
//     `thresholded` is then true, `threshold` the value used and `source_kind` describes the
//     original ("8-bit greyscale", "16-bit RGB with alpha", ...).
//  3. libpng reports errors by longjmp. The functions that call setjmp hold no C++ object with
//     a destructor and keep all state behind a pointer, so a jump skips no destructor and
//     leaves no non-volatile local indeterminate; libpng's own structures are destroyed on
//     every path, so nothing leaks.
//  4. `max_pixels` bounds width * height before any pixel buffer exists (check_geometry
//     applies as well), so a small file with a huge header fails fast.
//  5. Otsu's method counts every grey value before the first pixel is set, so a non-interlaced
//     image then holds one byte per pixel of grey values; a fixed threshold is applied row by row.
//  6. The palette of write_png has two entries: index 0 for clear bits, index 1 for set bits,
//     each given as the first three bytes (R, G, B) of a four-byte colour-map entry.
//  7. Resolution: a pHYs chunk in pixels per metre reads as pixels per centimetre (TIFF's unit),
//     one of unknown unit as a unitless ratio; write_png writes pHYs from a page's resolution
//     (inch and centimetre converted to pixels per metre, rounded). PNG has no orientation.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "host/image_io/bit_image.h"
#include "host/image_io/page.h"
#include "host/image_io/threshold.h"

struct PngImage {
  BitImage image;
  bool thresholded = false;
  int threshold = 0;        // when thresholded: grey values below it became black
  std::string source_kind;  // e.g. "8-bit greyscale"; set for every image read
  PageInfo info;            // the resolution of a pHYs chunk (note 7)
};

// Throws ImageFormatError with a one-line reason. `rule` applies to thresholded images only.
PngImage read_png(std::span<const uint8_t> bytes, const ThresholdRule& rule = {},
                  int64_t max_pixels = INT32_MAX);

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};
using TwoColourPalette = std::array<Rgb, 2>;  // [0]: clear bit, [1]: set bit

inline constexpr TwoColourPalette black_and_white{Rgb{0, 0, 0}, Rgb{255, 255, 255}};

// The whole file. Throws ImageFormatError if libpng fails (out of memory).
std::vector<uint8_t> write_png(const BitImage& image, const TwoColourPalette& palette,
                               const PageInfo& info = {});

// Throws ImageFormatError when the header chunk announces more than `max_pixels` pixels or a
// size check_geometry refuses; reads only the signature and that chunk, and leaves every other
// problem to read_png.
void check_png_size(std::span<const uint8_t> bytes, int64_t max_pixels = INT32_MAX);

// True when the bytes start with the PNG signature.
bool looks_like_png(std::span<const uint8_t> bytes);
