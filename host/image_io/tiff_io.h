// tiff_io: TIFF files (every page) to and from packed one-bit images, through libtiff.
//
//   looks_like_tiff()   the bytes start like a TIFF (or BigTIFF) file
//   read_tiff()         every page of a TIFF held in memory
//   write_tiff()        pages as one TIFF: 1-bit, Group 4, LZW or uncompressed
//   check_tiff_sizes()  every page's size from its tags, before any pixel is read
//
// Notes
//  1. Bilevel pages (1 bit, 1 sample) are read in any compression libtiff decodes (Group 3,
//     Group 4, LZW, PackBits, none, ...), from strips or tiles, in either photometric
//     interpretation: MinIsWhite stores 1 for black, MinIsBlack 1 for white; BitImage keeps 1
//     for white. The stored raster is read as it is; the page's orientation tag is kept.
//  2. Other pages (grey, colour, palette, any depth) are converted to 8-bit RGBA by libtiff
//     (16-bit grey keeps its high byte, 16-bit colour is divided by 257, rounded) and
//     thresholded by the rule (threshold.h), each page on its own: a pixel whose grey value,
//     0.299 R + 0.587 G + 0.114 B rounded to the nearest integer, is below the threshold is
//     black. Alpha is not looked at. Such pages are refused above kMaxRgbaPixels.
//  3. Sizes are checked from a page's tags before any pixel is decoded (check_geometry), and
//     libtiff's own allocations are capped, so a header that claims 10^6 x 10^6 pixels costs
//     nothing. libtiff's messages never reach stderr: the first error becomes the reason of
//     the ImageFormatError.
//  4. Written pages are MinIsWhite, MSB first, one strip per page for Group 4; each keeps its
//     resolution and orientation, and a file of several pages marks them as pages (SubfileType,
//     PageNumber).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/image_io/page.h"
#include "host/image_io/threshold.h"

inline constexpr int64_t kMaxRgbaPixels = int64_t{1} << 28;

bool looks_like_tiff(std::span<const uint8_t> bytes);

struct TiffRead {
  std::vector<Page> pages;             // at least one
  bool thresholded = false;            // a page was grey or colour
  std::string source_kind;             // what was thresholded ("8-bit grey", "RGB", ...)
  std::vector<int> thresholds;         // the value used for each thresholded page, in page order
  std::vector<int> thresholded_pages;  // their numbers, from 1, in the same order
};

// Throws ImageFormatError with a one-line reason. `rule` applies to the thresholded pages only.
// `max_pixels` bounds each page's width * height before its pixels are decoded (a fuzzing run
// uses a small one: a few hundred bytes of Group 4 can announce a page of 2^31 pixels).
TiffRead read_tiff(std::span<const uint8_t> bytes, const ThresholdRule& rule = {},
                   int64_t max_pixels = INT32_MAX);

// Throws ImageFormatError when a page's tags announce a size read_tiff would refuse, or the
// directories cannot be read; touches only the header and the directories.
void check_tiff_sizes(std::span<const uint8_t> bytes);

enum class TiffCompression { g4, lzw, none };

// The compression called "g4", "lzw" or "none", in any letter case; nothing for other names.
std::optional<TiffCompression> tiff_compression_named(std::string_view name);

// Throws ImageFormatError when libtiff cannot encode the pages.
std::vector<uint8_t> write_tiff(std::span<const Page> pages, TiffCompression compression);
