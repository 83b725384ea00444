// GetSupportedFormats: one packed single-channel one-bit image in, one out.
#include <memory>

#include "modules/core/plugin/image_pins.h"
#include "modules/core/settings_tree/xml_node.h"
#include "modules/morphology/filter/image_filter.h"

namespace FilterSpace {
namespace {

// Relies on XmlAddTag appending at the end, so that children.back() is the tag just added;
// likewise the pin's last child must be what CreateImageSetting added.
void AppendFormatPin(xml_node& root, const char16_t* key, const char16_t* pin_name) {
  root.XmlAddTag(key);
  xml_node* pin = root.children.back().get();
  FilterSpace::CreateImageSetting(pin, pin_name, 0, 0, 0, 1, 1, 1, 1, nullptr);
  FilterSpace::SetChannelsBitAllocation(pin->children.back().get(), 0, 1);
}

}  // namespace

// Each count of 1 matches the single pin with index 0; a further pin needs its count raised too.
// The tree is local, and only the marshalled block outlives the call.
uint8_t* ImageFilter::GetSupportedFormats() {
  xml_node root(nullptr, u"", u"", u"");
  root.XmlSetChildValueByName(u"InputImageCount", u"1", false);
  root.XmlSetChildValueByName(u"OutputImageCount", u"1", false);
  AppendFormatPin(root, u"InputImage0", u"Input");
  AppendFormatPin(root, u"OutputImage0", u"Output");
  return root.XML_Tree_Marshal();
}

}  // namespace FilterSpace
