// element_orientation: an element given as the page is displayed, mapped onto the stored
// raster of a page whose TIFF orientation tag rotates or mirrors it.
//
//   stored_element()   the element the module is to run on the stored raster
//
// Notes
//  1. An element cell at (dx, dy) from the origin, seen on the displayed page, is the cell
//     (dc, dr) of the stored raster that the orientation's turn or mirror gives; filtering the
//     stored raster with the mapped element is filtering the displayed page and storing it
//     back, erosion and dilation alike (both are defined by the cells' offsets).
//  2. The module puts the origin at column w / 2, row h / 2. Mirroring a side of odd length
//     keeps that cell; mirroring an even side would move it one cell, so such a side grows by
//     one clear cell on the far side, which puts the mirrored origin where the module expects
//     it. That needs a footprint (up to 255 a side); an even brick side over 254 that is
//     mirrored has no exact form and is reported by stored_element() as nothing.
#pragma once

#include <cstdint>
#include <optional>

#include "host/module_access/element.h"

// `orientation`: TIFF's ORIENTATION_* (1 .. 8; any other value is taken as 1).
std::optional<Element> stored_element(const Element& displayed, uint16_t orientation);
