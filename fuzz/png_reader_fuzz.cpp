// Fuzz target: the PNG reader on arbitrary bytes, with a pixel limit so that a header cannot
// ask for more memory than a fuzzing run has. It must return an image or throw
// ImageFormatError, and libpng's jumps must leak nothing (LeakSanitizer checks). A thresholded
// image is read again by Otsu's method, which keeps the grey values of the whole image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "host/image_io/host_error.h"
#include "host/image_io/png_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const std::span<const uint8_t> bytes(data, size);
    const PngImage png = read_png(bytes, {}, 1 << 22);
    const BitImage& image = png.image;
    if (image.bits.size() != static_cast<size_t>(image.stride) * image.height) std::abort();
    if (!same_pixels(read_png(write_png(image, black_and_white)).image, image)) std::abort();
    if (png.thresholded) {
      const PngImage otsu = read_png(bytes, kOtsu, 1 << 22);
      if (otsu.image.width != image.width || otsu.image.height != image.height) std::abort();
      if (otsu.threshold < 1 || otsu.threshold > 255) std::abort();
    }
  } catch (const ImageFormatError&) {
  }
  return 0;
}
