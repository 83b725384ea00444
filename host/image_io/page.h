// page: one image of a document (a TIFF or PBM file may hold several), with what a TIFF keeps
// about it besides its pixels.
//
// Notes
//  1. The filter works on the stored raster; a page's orientation and resolution are carried
//     from the file read to the file written, so a viewer shows the result as it showed the
//     input. The 3 x 3 square is the same in every orientation; another element is mapped
//     onto the stored raster by the program (host/program/element_orientation.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/image_io/bit_image.h"

// TIFF's resolution units (RESUNIT_*), which every format's resolution is given in here.
inline constexpr uint16_t kResolutionNone = 1;  // a ratio of the two sides only
inline constexpr uint16_t kResolutionInch = 2;
inline constexpr uint16_t kResolutionCentimetre = 3;

struct PageInfo {
  float x_resolution = 0;  // pixels per resolution unit; 0: not given
  float y_resolution = 0;
  uint16_t resolution_unit = 0;  // kResolution*; 0: not given (TIFF's default then: inch)
  uint16_t orientation = 1;      // TIFF's ORIENTATION_*, 1: rows top down, columns left right

  bool has_resolution() const { return x_resolution > 0 && y_resolution > 0; }
};

// "300 dpi", "300 x 600 dpi", "118.11 pixels/cm", "2 x 1 (no unit)"; empty without one.
std::string resolution_text(const PageInfo& info);

struct Page {
  BitImage image;
  PageInfo info;
};
