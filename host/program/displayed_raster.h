// displayed_raster: a page's stored raster turned as its TIFF orientation tag displays it, and
// back.
//
//   displayed_raster()   the page as a viewer shows it
//   stored_raster()      the inverse: a displayed image back into the stored order
//
// Notes
//  1. Used only where an element cannot be mapped onto the stored raster exactly (an even
//     brick side over 254 that the orientation mirrors, element_orientation.h): the page is
//     then filtered as displayed, which costs a copy each way.
//  2. Orientations 5 to 8 swap the two sides; any value outside 1 .. 8 is taken as 1.
#pragma once

#include <cstdint>

#include "host/image_io/bit_image.h"

BitImage displayed_raster(const BitImage& stored, uint16_t orientation);
BitImage stored_raster(const BitImage& displayed, uint16_t orientation);
