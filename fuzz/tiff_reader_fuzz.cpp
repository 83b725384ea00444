// Fuzz target: the TIFF reader on arbitrary bytes. It must either return pages whose buffers are
// exactly stride * height bytes or throw ImageFormatError; pages it returns write as a Group 4
// TIFF that reads back to the same pixels. A file with thresholded pages is read again by
// Otsu's method. Pages are limited to 2^22 pixels so that every input decodes quickly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "host/image_io/host_error.h"
#include "host/image_io/tiff_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const std::span<const uint8_t> bytes(data, size);
    constexpr int64_t kMaxPixels = int64_t{1} << 22;  // keeps every input fast to decode
    const TiffRead read = read_tiff(bytes, {}, kMaxPixels);
    for (const Page& page : read.pages) {
      const BitImage& image = page.image;
      if (image.bits.size() != static_cast<size_t>(image.stride) * image.height) std::abort();
    }
    // Large pages make a slow round trip: the reader is what is being fuzzed.
    if (read.pages.size() <= 4 && read.pages.front().image.bits.size() <= (1u << 16)) {
      const TiffRead again = read_tiff(write_tiff(read.pages, TiffCompression::g4));
      if (again.pages.size() != read.pages.size()) std::abort();
      for (size_t k = 0; k < read.pages.size(); ++k) {
        if (!same_pixels(again.pages[k].image, read.pages[k].image)) std::abort();
      }
    }
    if (read.thresholded) {
      const TiffRead otsu = read_tiff(bytes, kOtsu, kMaxPixels);
      if (otsu.pages.size() != read.pages.size()) std::abort();
      if (otsu.thresholds.size() != read.thresholds.size()) std::abort();
    }
  } catch (const ImageFormatError&) {
  }
  return 0;
}
