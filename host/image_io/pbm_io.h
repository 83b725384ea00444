// pbm_io: Netpbm bitmaps (P1 plain, P4 raw) to and from packed one-bit images.
//
//   read_pbm()          parses one P1 or P4 image from bytes
//   read_pbm_images()   every image of a file that holds several, one after another
//   write_pbm()         encodes an image as P4 or P1
//   check_pbm_size()    the size the first header announces, before any pixel is read
//
// Notes
//  1. Netpbm stores 1 = black; BitImage stores 1 = white. Both functions invert, so a black
//     pixel of the file is a clear bit of the image and the other way round.
//  2. The header is parsed strictly: magic, white space (space, tab, CR, LF, VT, FF) and
//     "#" comments up to the end of a line, decimal width and height of at least 1 whose
//     product fits an int32 (check_geometry), then exactly one white-space byte before the
//     raster (a comment may stand between the height and that byte). A P1 raster holds only "0",
//     "1" and white space; a comment there is an error.
//  3. The size is checked against the bytes that are there before anything is allocated: a
//     header that promises more pixels than the file can hold is reported as truncated, so a
//     tiny file cannot make the reader allocate gigabytes.
//  4. A Netpbm file may hold several images, one after the other (white space may stand
//     between them): read_pbm takes the first, read_pbm_images all of them. Bytes after the
//     last image that do not begin another are ignored.
//  5. Padding bits of a P4 row are ignored on reading and written as 0.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "host/image_io/bit_image.h"

// Throws ImageFormatError with a one-line reason ("truncated pixel data: ...").
BitImage read_pbm(std::span<const uint8_t> bytes);

// At least one image; throws as read_pbm for any image that does not read.
std::vector<BitImage> read_pbm_images(std::span<const uint8_t> bytes);

enum class PbmForm { raw, plain };  // P4, P1

// The whole file; P1 lines hold at most 70 characters, as Netpbm writes them.
std::vector<uint8_t> write_pbm(const BitImage& image, PbmForm form);

// Throws ImageFormatError when the first image's header is malformed or announces a size
// over the limit (check_geometry); reads nothing past that header.
void check_pbm_size(std::span<const uint8_t> bytes);

// True when the bytes start like a PBM file of either form (used to pick a reader).
bool looks_like_pbm(std::span<const uint8_t> bytes);
