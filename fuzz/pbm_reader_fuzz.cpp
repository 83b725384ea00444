// Fuzz target: the PBM reader on arbitrary bytes. It must either return an image whose buffer
// is exactly stride * height bytes or throw ImageFormatError; nothing else may happen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "host/image_io/host_error.h"
#include "host/image_io/pbm_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const BitImage image = read_pbm(std::span<const uint8_t>(data, size));
    if (image.bits.size() != static_cast<size_t>(image.stride) * image.height) std::abort();
    const std::vector<uint8_t> again = write_pbm(image, PbmForm::raw);
    if (!same_pixels(read_pbm(again), image)) std::abort();
  } catch (const ImageFormatError&) {
  }
  return 0;
}
