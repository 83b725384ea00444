// Image pins: reading, writing and the mask lookup (see image_pins.h).
//
// Notes
//  1. GetOneImageSetting stores each value before it looks up the next key, so a caller that
//     gets code 10 + k finds the first k values already in its references. A conversion error
//     leaves the offending reference untouched (the tree converts before it stores).
//  2. CreateImageSetting appends the children directly: after the pin is emptied every key is
//     new, so a lookup before each append would only cost time.
#include "modules/core/plugin/image_pins.h"

#include <array>
#include <memory>

#include "modules/core/settings_tree/xml_node.h"

namespace FilterSpace {
namespace {

void AppendChild(xml_node* parent, const char16_t* name, std::u16string value) {
  parent->children.push_back(std::make_unique<xml_node>(parent, name, u"", std::move(value)));
}

std::u16string DecimalText(int32_t v) {
  const std::string digits = std::to_string(v);
  return std::u16string(digits.begin(), digits.end());
}

}  // namespace

int32_t GetOneImageSetting(const xml_node* fs, int32_t& Width, int32_t& Height, int32_t& Stride,
                           int32_t& Packed, int32_t& Interleaved, int32_t& ChannelCount,
                           int32_t& PixelSize, uint8_t*& Data) {
  if (fs == nullptr) return kPinMissing;
  const std::array<int32_t*, 7> integers = {&Width,       &Height,       &Stride,   &Packed,
                                            &Interleaved, &ChannelCount, &PixelSize};
  for (size_t k = 0; k < integers.size(); ++k) {
    if (!fs->XmlGetChildValueByName(std::u16string(kPinKeys[k]), *integers[k])) {
      return kPinMissingWidth + static_cast<int32_t>(k);
    }
  }
  intptr_t address = 0;
  if (!fs->XmlGetChildAddressByName(std::u16string(kPinKeys[7]), address)) return kPinMissingData;
  Data = reinterpret_cast<uint8_t*>(address);
  return kPinRead;
}

void CreateImageSetting(xml_node* fs, const std::u16string& pin_name, int32_t Width, int32_t Height,
                        int32_t Stride, int32_t Packed, int32_t Interleaved, int32_t ChannelCount,
                        int32_t PixelSize, const uint8_t* Data) {
  if (fs == nullptr) return;
  fs->children.clear();
  AppendChild(fs, u"PinName", pin_name);
  AppendChild(fs, u"Width", DecimalText(Width));
  AppendChild(fs, u"Height", DecimalText(Height));
  AppendChild(fs, u"Stride", DecimalText(Stride));
  AppendChild(fs, u"Packed", DecimalText(Packed));
  AppendChild(fs, u"Interleaved", DecimalText(Interleaved));
  AppendChild(fs, u"ChannelCount", DecimalText(ChannelCount));
  AppendChild(fs, u"PixelSize", DecimalText(PixelSize));
  AppendChild(fs, u"Data", u"");
  fs->children.back()->XmlSetIntPtrValue(Data);
  AppendChild(fs, u"ChannelsBitAllocation", u"");
}

void SetChannelsBitAllocation(xml_node* fs, int32_t Channel, int32_t BitAllocation) {
  if (fs == nullptr) return;
  fs->XmlSetChildValueByName(u"Channel" + DecimalText(Channel), BitAllocation);
}

bool GetMaskPtr(const xml_node* fs, uint8_t*& mask) {
  if (fs == nullptr) return false;
  xml_node* mask_node = nullptr;
  if (!fs->XmlGetChildByName(mask_node, u"Mask")) {
    mask = nullptr;
    return true;
  }
  intptr_t address = 0;
  if (!mask_node->XmlGetChildAddressByName(u"Data", address)) {
    mask = nullptr;
    return false;
  }
  mask = reinterpret_cast<uint8_t*>(address);
  return true;
}

}  // namespace FilterSpace
