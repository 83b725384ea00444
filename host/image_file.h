// image_file: image files by name: reading PBM or PNG, writing by the file's extension.
//
//   output_format_for()  the format that an output name asks for
//   load_image()         reads a PBM or PNG file, whichever its first bytes say
//   encode_image()       the bytes of an output file
//   save_image()         encodes and writes all-or-nothing
//
// Notes
//  1. The input format is taken from the content (PNG signature, "P1"/"P4"), not from the
//     name, so a PBM called x.png still reads; the output format is taken from the extension,
//     compared without letter case (".pbm", ".png").
//  2. A PNG that had to be thresholded is reported through the `note` text, which the caller
//     prints on stderr.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/bit_image.h"
#include "host/pbm_io.h"
#include "host/png_io.h"

enum class ImageFormat { pbm, png };

// The format for `path`, or nothing for an unknown extension.
std::optional<ImageFormat> output_format_for(const std::string& path);

struct LoadedImage {
  BitImage image;
  std::string note;  // empty, or a one-line note for stderr (thresholding)
};

// Throws HostError "PATH: reason".
LoadedImage load_image(const std::string& path);

struct SaveOptions {
  PbmForm pbm_form = PbmForm::raw;
  TwoColourPalette palette = black_and_white;
};

std::vector<uint8_t> encode_image(const BitImage& image, ImageFormat format,
                                  const SaveOptions& options);

// Throws HostError "PATH: reason"; no partial file is ever left behind.
void save_image(const std::string& path, const BitImage& image, const SaveOptions& options);
