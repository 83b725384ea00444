// Pixel helpers on a request's image pins.
//
// Functions (namespace FilterSpace)
//   ClipImage                  copies a clamped rectangle from "InputImage0" to "OutputImage0"
//   UpdateDestinationPointer   gives "OutputImage0" a new "Stride" and "Data"
//
// Notes
//  1. ClipImage reads both pins with GetOneImageSetting and clamps the rectangle to the smaller
//     of the two widths and of the two heights, so that it never reads past the input nor
//     writes past the output. Pixels are whole bytes (pixel size / 8): a pin with fewer than
//     8 bits per pixel copies nothing.
//  2. A pin value that is no decimal integer raises the tree's conversion error
//     (xml_conversion_error); neither function catches it.
#pragma once

#include <cstdint>

class xml_node;

namespace FilterSpace {

// Copies the rectangle at (sx, sy) of size sw x sh (0 = up to the edge) from the input pin's
// buffer into the top-left corner of the output pin's buffer. Does nothing when `fs` is null,
// a pin is missing or incomplete, a buffer address is 0, or the pins differ in "Packed",
// "Interleaved" or "PixelSize".
void ClipImage(xml_node* fs, int32_t sx, int32_t sy, int32_t sw, int32_t sh);

// Sets "OutputImage0"/"Stride" of `filtersetting` to `stride` and, when the pin has "Data", the
// address text of `data`. Does nothing for a null tree or a pin without "Stride".
void UpdateDestinationPointer(xml_node* filtersetting, int32_t stride, void* data);

}  // namespace FilterSpace
