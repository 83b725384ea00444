// element_option: --element and --element-file (see element_option.h).
#include "host/program/element_option.h"

#include <charconv>

#include "host/image_io/bit_image.h"
#include "host/image_io/host_error.h"
#include "host/image_io/pbm_io.h"
#include "host/module_access/atomic_file.h"

namespace {

// One side of WxH: digits only, 1 .. kMaxBrickSide.
std::optional<int32_t> brick_side(std::string_view digits) {
  // Checked first because from_chars alone would accept a leading minus sign and stop quietly at
  // trailing text, reading "3x3" as 3.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int32_t value = 0;
  const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number too large for int32_t is reported through `error`, with `value` left at 0.
  if (error != std::errc() || value < 1 || value > kMaxBrickSide) return std::nullopt;
  return value;
}

}  // namespace

// `problem` is written only on failure. The split is at the first x, so "3x3x3" leaves "3x3" as
// the height, which brick_side refuses, as it does the empty side of "x5".
std::optional<Element> parse_element(const std::string& text, std::string& problem) {
  if (text == "cross") return Element{3, 3, "010/111/010"};
  const size_t by = text.find('x');
  if (by != std::string::npos) {
    const std::optional<int32_t> width = brick_side(std::string_view(text).substr(0, by));
    const std::optional<int32_t> height = brick_side(std::string_view(text).substr(by + 1));
    // A brick is given by its sides with an empty footprint; the cross spells out its cells, rows
    // separated by slashes.
    if (width && height) return Element{*width, *height, {}};
  }
  problem = text + " is not WxH (width and height 1 to " + std::to_string(kMaxBrickSide) +
            ", e.g. 100x1) or cross";
  return std::nullopt;
}

Element read_element_file(const std::string& path) {
  const std::vector<uint8_t> bytes = read_whole_file(path);
  if (!looks_like_pbm(bytes)) throw HostError(path + ": not a PBM file (an element file is one)");
  BitImage image;
  try {
    image = read_pbm(bytes);
  } catch (const ImageFormatError& e) {
    throw HostError(path + ": a damaged PBM file: " + e.what());
  }
  // Tested before the footprint is built, so the cell text stays within kMaxFootprintSide cells
  // each way.
  if (image.width > kMaxFootprintSide || image.height > kMaxFootprintSide) {
    throw HostError(path + ": the element is " + std::to_string(image.width) + " x " +
                    std::to_string(image.height) + " cells, over " +
                    std::to_string(kMaxFootprintSide) + " x " + std::to_string(kMaxFootprintSide));
  }
  // A clear bit is a black pixel of the file: a cell of the element.
  const Element element = footprint_element(
      image.width, image.height, [&](int32_t x, int32_t y) { return !image.pixel(x, y); });
  // An all-white file is a valid PBM but gives a footprint without a single 1, so it is refused
  // here.
  if (element.footprint.find('1') == std::string::npos) {
    throw HostError(path + ": the element has no black cell");
  }
  return element;
}
