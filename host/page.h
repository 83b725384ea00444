// page: one image of a document (a TIFF or PBM file may hold several), with what a TIFF keeps
// about it besides its pixels.
//
// Notes
//  1. The filter works on the stored raster; a page's orientation and resolution are carried
//     from the file read to the file written, so a viewer shows the result as it showed the
//     input (the 3 x 3 square is the same in every orientation).
#pragma once

#include <cstdint>
#include <vector>

#include "host/bit_image.h"

struct PageInfo {
  float x_resolution = 0;  // pixels per resolution unit; 0: not given
  float y_resolution = 0;
  uint16_t resolution_unit = 0;  // TIFF's RESUNIT_* (1 none, 2 inch, 3 cm); 0: not given
  uint16_t orientation = 1;      // TIFF's ORIENTATION_*, 1: rows top down, columns left right
};

struct Page {
  BitImage image;
  PageInfo info;
};
