// image_file: image files by name: reading PBM, PNG or TIFF, writing by the file's extension.
//
//   output_format_for()  the format that an output name asks for
//   load_document()      every page of a PBM, PNG or TIFF file, whichever its first bytes say
//   check_announced_size()  the sizes a file's header announces, before its pixels are read
//   load_image()         the first page
//   encode_document()    the bytes of an output file
//   save_document()      encodes and writes all-or-nothing
//   save_image()         the same for one image
//
// Notes
//  1. The input format is taken from the content (PNG signature, TIFF byte-order mark,
//     "P1"/"P4"), not from the name, so a PBM called x.png still reads; the output format is
//     taken from the extension, compared without letter case (".pbm", ".png", ".tif", ".tiff").
//  2. A page that had to be thresholded is reported through the `note` text, which the caller
//     prints on stderr, with the threshold used; for a file of several pages the note names
//     the pages that were ("NAME: pages 2 and 4: 8-bit grey pages thresholded at mid-grey to 1
//     bit"). The rule given to the readers applies to grey and colour pages only (threshold.h).
//  3. check_announced_size maps the file and reads only its header (a TIFF's directories), so a
//     file that claims more pixels than the limit is refused without reading its data.
//  4. Documents: a TIFF keeps every page, a PBM file may hold several images one after the
//     other; a PNG holds one image, and writing several pages to PNG is refused.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/image_io/bit_image.h"
#include "host/image_io/page.h"
#include "host/image_io/pbm_io.h"
#include "host/image_io/png_io.h"
#include "host/image_io/threshold.h"
#include "host/image_io/tiff_io.h"

enum class ImageFormat { pbm, png, tiff };

// The format for `path`, or nothing for an unknown extension.
std::optional<ImageFormat> output_format_for(const std::string& path);

struct LoadedDocument {
  std::vector<Page> pages;  // at least one
  ImageFormat format = ImageFormat::pbm;
  std::string note;  // empty, or a one-line note for stderr (thresholding)
};

struct LoadedImage {
  BitImage image;
  std::string note;
};

// Throws HostError "PATH: reason".
LoadedDocument load_document(const std::string& path, const ThresholdRule& rule = {});
LoadedDocument read_document(std::span<const uint8_t> bytes, const std::string& name,
                             const ThresholdRule& rule = {});
LoadedImage load_image(const std::string& path);

// Throws HostError "PATH: reason" for a size over the limit or a header that does not read.
// Files that cannot be mapped (pipes, empty files) are left to the reader.
void check_announced_size(const std::string& path);
void check_announced_size(std::span<const uint8_t> bytes, const std::string& name);
// The same for the first bytes of a stream: only a complete header that announces too large a
// size is refused; a header cut short by the end of `start` is left to the reader.
void check_announced_size_of_start(std::span<const uint8_t> start, const std::string& name);

struct SaveOptions {
  PbmForm pbm_form = PbmForm::raw;
  TwoColourPalette palette = black_and_white;
  TiffCompression compression = TiffCompression::g4;
};

// Throws ImageFormatError when the format cannot hold the pages (several pages to PNG).
std::vector<uint8_t> encode_document(std::span<const Page> pages, ImageFormat format,
                                     const SaveOptions& options);
// Empty when `format` holds the resolution and orientation of every page, else a one-line note
// of what the output drops ("PBM holds no resolution: the input's 300 dpi is not kept"): PBM
// holds neither, PNG no orientation. The raster is written as stored either way.
std::string dropped_info_note(std::span<const Page> pages, ImageFormat format);

std::vector<uint8_t> encode_image(const BitImage& image, ImageFormat format,
                                  const SaveOptions& options);

// Throw HostError "PATH: reason"; no partial file is ever left behind.
void save_document(const std::string& path, std::span<const Page> pages,
                   const SaveOptions& options);
void save_image(const std::string& path, const BitImage& image, const SaveOptions& options);
