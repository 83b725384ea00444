// Pixel helpers on a request's image pins (see image_clip.h).
//
// Notes
//  1. Each pin is read into its own variables: the rectangle is clamped to both images, and
//     the copy itself is the record form's row copy (modules/core/engine/pixel_access.h).
#include "modules/core/plugin/image_clip.h"

#include <algorithm>

#include "modules/core/engine/pixel_access.h"
#include "modules/core/plugin/image_pins.h"
#include "modules/core/settings_tree/xml_node.h"

namespace FilterSpace {
namespace {

struct Pin {
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  int32_t packed = 0;
  int32_t interleaved = 0;
  int32_t channels = 0;
  int32_t pixel_size = 0;
  uint8_t* data = nullptr;
};

// True when `root` has the pin `name` with all eight keys; `pin` then holds them.
bool ReadPin(const xml_node* root, const char16_t* name, Pin& pin) {
  xml_node* node = nullptr;
  if (!root->XmlGetChildByName(node, name)) return false;
  return GetOneImageSetting(node, pin.width, pin.height, pin.stride, pin.packed, pin.interleaved,
                            pin.channels, pin.pixel_size, pin.data) == kPinRead;
}

}  // namespace

void ClipImage(xml_node* fs, int32_t sx, int32_t sy, int32_t sw, int32_t sh) {
  if (fs == nullptr) return;
  Pin in;
  Pin out;
  if (!ReadPin(fs, u"InputImage0", in) || !ReadPin(fs, u"OutputImage0", out)) return;
  if (in.data == nullptr || out.data == nullptr) return;
  if (in.packed != out.packed || in.interleaved != out.interleaved ||
      in.pixel_size != out.pixel_size) {
    return;
  }
  const int32_t bytes_per_pixel = in.pixel_size / 8;
  if (bytes_per_pixel <= 0) return;
  const ClipRectangle r = ClampClipRectangle(sx, sy, sw, sh, std::min(in.width, out.width),
                                             std::min(in.height, out.height));
  CopyPixelRectangle(in.data, in.stride, out.data, out.stride, r, 8 * bytes_per_pixel);
}

void UpdateDestinationPointer(xml_node* filtersetting, int32_t stride, void* data) {
  if (filtersetting == nullptr) return;
  xml_node* pin = nullptr;
  xml_node* stride_node = nullptr;
  if (!filtersetting->XmlGetChildByName(pin, u"OutputImage0")) return;
  if (!pin->XmlGetChildByName(stride_node, u"Stride")) return;
  stride_node->XmlSetIntValue(stride);
  xml_node* data_node = nullptr;
  if (pin->XmlGetChildByName(data_node, u"Data")) data_node->XmlSetIntPtrValue(data);
}

}  // namespace FilterSpace
