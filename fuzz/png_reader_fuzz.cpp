// Fuzz target: the PNG reader on arbitrary bytes, with a pixel limit so that a header cannot
// ask for more memory than a fuzzing run has. It must return an image or throw
// ImageFormatError, and libpng's jumps must leak nothing (LeakSanitizer checks).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "host/host_error.h"
#include "host/png_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const PngImage png = read_png(std::span<const uint8_t>(data, size), 1 << 22);
    const BitImage& image = png.image;
    if (image.bits.size() != static_cast<size_t>(image.stride) * image.height) std::abort();
    if (!same_pixels(read_png(write_png(image, black_and_white)).image, image)) std::abort();
  } catch (const ImageFormatError&) {
  }
  return 0;
}
