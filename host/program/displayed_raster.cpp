// displayed_raster: stored and displayed pixel order of an oriented page (see displayed_raster.h).
#include "host/program/displayed_raster.h"

namespace {

// Converts a page between stored and displayed pixel order. displayed_point holds the one mapping,
// from stored to displayed; displayed_raster writes through it and stored_raster reads through it,
// so the two stay inverse as long as both use it. Orientation 6 shows a stored 3 x 2 raster as 2 x
// 3, and stored pixel (0, 0) lands at (2 - 1 - 0, 0) = (1, 0).
struct Point {
  int32_t x = 0;
  int32_t y = 0;
};

bool swaps_sides(uint16_t orientation) {
  return orientation >= 5 && orientation <= 8;
}

// Where stored pixel (column, row) of a `width` x `height` raster is displayed.
Point displayed_point(int32_t column, int32_t row, int32_t width, int32_t height,
                      uint16_t orientation) {
  switch (orientation) {
    case 2:
      return {width - 1 - column, row};
    case 3:
      return {width - 1 - column, height - 1 - row};
    case 4:
      return {column, height - 1 - row};
    case 5:
      return {row, column};
    case 6:
      return {height - 1 - row, column};
    case 7:
      return {height - 1 - row, width - 1 - column};
    case 8:
      return {row, width - 1 - column};
    default:
      return {column, row};
  }
}

}  // namespace

BitImage displayed_raster(const BitImage& stored, uint16_t orientation) {
  const bool swap = swaps_sides(orientation);
  BitImage shown =
      BitImage::make(swap ? stored.height : stored.width, swap ? stored.width : stored.height);
  for (int32_t row = 0; row < stored.height; ++row) {
    for (int32_t column = 0; column < stored.width; ++column) {
      const Point at = displayed_point(column, row, stored.width, stored.height, orientation);
      shown.set_pixel(at.x, at.y, stored.pixel(column, row));
    }
  }
  return shown;
}

BitImage stored_raster(const BitImage& displayed, uint16_t orientation) {
  const bool swap = swaps_sides(orientation);
  // These are the stored sides, recovered from the displayed ones: 2 x 3 at orientation 6 gives
  // back 3 x 2. displayed_point needs the stored sides, and passing the displayed ones would send
  // pixels outside the image.
  const int32_t width = swap ? displayed.height : displayed.width;
  const int32_t height = swap ? displayed.width : displayed.height;
  BitImage stored = BitImage::make(width, height);
  for (int32_t row = 0; row < height; ++row) {
    for (int32_t column = 0; column < width; ++column) {
      const Point at = displayed_point(column, row, width, height, orientation);
      stored.set_pixel(column, row, displayed.pixel(at.x, at.y));
    }
  }
  return stored;
}
