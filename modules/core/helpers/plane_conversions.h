// Plane conversions: whole-image copies between a packed bit plane, a byte plane and an RGB plane.
//
// Functions
//   convert_bitplane_to_byteplane   bit plane -> one byte per pixel, 1 = black (clear bit)
//   convert_byteplane_to_rgbplane   byte plane -> RGB triplets, non-zero byte = black
//   convert_bitplane_to_rgbplane    bit plane -> RGB triplets, set bit = white
//   convert_rgbplane_to_bitplane    RGB triplets -> bit plane, from each triplet's first byte
//   compare                         three-way int32 comparison in the form qsort takes
//
// Notes
//  1. Pixel (x, y) of a bit plane is bit 7 - (x mod 8) of byte y * stride + x / 8 (leftmost
//     pixel in the most significant bit); of a byte plane byte y * stride + x; of an RGB plane
//     bytes y * stride + 3x .. 3x + 2. A set bit is white, a clear bit black.
//  2. Each conversion allocates its result as `new uint8_t[height * strideout]` and the caller
//     frees it with delete[]. The result starts zeroed, so row padding (bytes after a row's
//     pixels, bits after `width` in a bit row) is 0.
//  3. A conversion returns nullptr, allocating nothing, when `width`, `height` or `strideout` is
//     negative, when `strideout` is too small for one destination row (width bytes, 3 * width
//     bytes, or (width + 7) / 8 bytes), or when height * strideout does not fit in int32. The
//     source is the caller's: height rows, `stridein` bytes apart, each holding width pixels.
//  4. The span overloads also check that the source holds its last row's pixels and return an
//     owning pointer; a rejected call gives an empty one.
//  5. convert_rgbplane_to_bitplane takes pixel x's bit from bit 7 - (x mod 8) of the triplet's
//     first byte: exact for the 0 / 255 triplets the other conversions write, column-dependent
//     for other colours (0x80 sets only the pixels with x mod 8 = 0).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

// Bit plane -> byte plane (1 for a clear bit, 0 for a set one). nullptr: rejected (note 3).
uint8_t* convert_bitplane_to_byteplane(const uint8_t* bitplane, int32_t width, int32_t height,
                                       int32_t stridein, int32_t strideout);
// Byte plane -> RGB plane (0,0,0 for a non-zero byte, 255,255,255 for 0). nullptr: rejected.
uint8_t* convert_byteplane_to_rgbplane(const uint8_t* byteplane, int32_t width, int32_t height,
                                       int32_t stridein, int32_t strideout);
// Bit plane -> RGB plane (255,255,255 for a set bit, 0,0,0 for a clear one). nullptr: rejected.
uint8_t* convert_bitplane_to_rgbplane(const uint8_t* bitplane, int32_t width, int32_t height,
                                      int32_t stridein, int32_t strideout);
// RGB plane -> bit plane (note 5). nullptr: rejected.
uint8_t* convert_rgbplane_to_bitplane(const uint8_t* rgbplane, int32_t width, int32_t height,
                                      int32_t stridein, int32_t strideout);

// The same conversions over a sized source (note 4); the result frees itself.
std::unique_ptr<uint8_t[]> convert_bitplane_to_byteplane(std::span<const uint8_t> bitplane,
                                                         int32_t width, int32_t height,
                                                         int32_t stridein, int32_t strideout);
std::unique_ptr<uint8_t[]> convert_byteplane_to_rgbplane(std::span<const uint8_t> byteplane,
                                                         int32_t width, int32_t height,
                                                         int32_t stridein, int32_t strideout);
std::unique_ptr<uint8_t[]> convert_bitplane_to_rgbplane(std::span<const uint8_t> bitplane,
                                                        int32_t width, int32_t height,
                                                        int32_t stridein, int32_t strideout);
std::unique_ptr<uint8_t[]> convert_rgbplane_to_bitplane(std::span<const uint8_t> rgbplane,
                                                        int32_t width, int32_t height,
                                                        int32_t stridein, int32_t strideout);

// Reads one int32 at each address (no alignment needed): -1 if *arg1 < *arg2, 1 if greater,
// else 0. Sorts int32 values ascending with qsort.
int32_t compare(const void* arg1, const void* arg2);
