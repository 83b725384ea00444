// Tests of the image pin operations: reading with codes 0, 1, 10-17, writing from scratch,
// channel bit allocations and the mask lookup.
#include "modules/core/plugin/image_pins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/core/plugin/image_filter_base.h"
#include "modules/core/settings_tree/xml_node.h"

namespace {

using FilterSpace::CreateImageSetting;
using FilterSpace::GetMaskPtr;
using FilterSpace::GetOneImageSetting;
using FilterSpace::SetChannelsBitAllocation;

// The order is that of the return codes: the key at index k, when missing, gives 10 + k, so Height
// at index 1 gives 11. MissingKeyCodes and FillPin both depend on it.
const std::vector<std::u16string> kReadKeys = {u"Width",     u"Height",      u"Stride",
                                               u"Packed",    u"Interleaved", u"ChannelCount",
                                               u"PixelSize", u"Data"};

// Appends without looking for an existing child of that name. The returned pointer stays owned by
// the parent.
xml_node* Add(xml_node& parent, const std::u16string& name, const std::u16string& value) {
  parent.children.push_back(std::make_unique<xml_node>(&parent, name, u"", value));
  return parent.children.back().get();
}

// A pin holding the eight read keys with the values 1..7 and Data 4096, minus `skip`.
void FillPin(xml_node& pin, const std::u16string& skip, bool upper = false) {
  for (size_t k = 0; k < kReadKeys.size(); ++k) {
    // An empty skip equals none of the keys, so passing one fills the pin completely.
    if (kReadKeys[k] == skip) continue;
    std::u16string name = kReadKeys[k];
    if (upper) {
      // Lower and upper case ASCII letters lie 32 apart, so u'a' (97) becomes u'A' (65); capitals
      // already present stay.
      for (char16_t& c : name) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    }
    // The seven numeric keys get the digit k + 1, so a value read back tells which key it came
    // from. A skipped key does not shift the digits of those after it.
    Add(pin, name, k + 1 < kReadKeys.size() ? std::u16string(1, u'1' + k) : u"4096");
  }
}

// The starting values, -1 and address 1, are ones FillPin does not write, so a reference that was
// left alone can be told from one that was stored.
struct Read {
  int32_t v[7] = {-1, -1, -1, -1, -1, -1, -1};
  uint8_t* data = reinterpret_cast<uint8_t*>(uintptr_t{1});
  int32_t Run(const xml_node* pin) {
    // The references are passed in the order of kReadKeys, which is why v[k] can be checked
    // against key k.
    return GetOneImageSetting(pin, v[0], v[1], v[2], v[3], v[4], v[5], v[6], data);
  }
};

// A missing key gives its code; the keys before it are stored, the others untouched.
TEST(ImagePins, MissingKeyCodes) {
  // The loop includes the value one past the last index, which stands for a complete pin and the
  // return code 0.
  for (size_t missing = 0; missing <= kReadKeys.size(); ++missing) {
    xml_node pin(nullptr, u"InputImage0", u"", u"");
    FillPin(pin, missing < kReadKeys.size() ? kReadKeys[missing] : u"");
    Read r;
    const int32_t code = r.Run(&pin);
    // With Stride missing (index 2) the code is 12, v[0] and v[1] hold 1 and 2, and the other five
    // stay -1.
    EXPECT_EQ(code, missing < kReadKeys.size() ? 10 + static_cast<int32_t>(missing) : 0);
    for (size_t k = 0; k < 7; ++k) EXPECT_EQ(r.v[k], k < missing ? int32_t(k + 1) : -1) << k;
    // Data is read last, so its pointer changes only when all eight keys are there.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r.data), missing == kReadKeys.size() ? 4096u : 1u);
  }
  Read r;
  EXPECT_EQ(r.Run(nullptr), 1);
  EXPECT_EQ(r.v[0], -1);
}

TEST(ImagePins, KeysMatchWhateverTheirCase) {
  xml_node pin(nullptr, u"p", u"", u"");
  FillPin(pin, u"", true);
  Read r;
  EXPECT_EQ(r.Run(&pin), 0);
  EXPECT_EQ(r.v[6], 7);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(r.data), 4096u);
}

// A value that is no decimal integer raises the tree's error and leaves that reference alone.
TEST(ImagePins, NonDecimalValueRaises) {
  xml_node pin(nullptr, u"p", u"", u"");
  FillPin(pin, u"");
  // With nothing skipped, children[2] is Stride. Height before it is already stored when the
  // exception leaves the function, so a caller that catches it finds the references partly filled.
  pin.children[2]->value = u"12a";
  Read r;
  EXPECT_THROW(r.Run(&pin), xml_conversion_error);
  EXPECT_EQ(r.v[1], 2);
  EXPECT_EQ(r.v[2], -1);
}

TEST(ImagePins, CreateImageSettingReplacesChildren) {
  xml_node pin(nullptr, u"OutputImage0", u"attrs", u"val");
  Add(pin, u"Old", u"x");
  // A stale Width shows that old children are dropped: had it been kept beside the new one, the
  // child count below would be off.
  Add(pin, u"Width", u"99");
  int byte = 0;
  // Just the address of byte matters here; it is written as text and compared after being read
  // back.
  const auto* data = reinterpret_cast<const uint8_t*>(&byte);
  CreateImageSetting(&pin, u"Output", 12, 5, 3, 1, 1, 1, 1, data);
  // The order of the children is checked too. Data is left blank because the address changes from
  // run to run; it is verified through XmlGetIntPtrValue further down.
  const std::vector<std::pair<std::u16string, std::u16string>> expected = {
      {u"PinName", u"Output"}, {u"Width", u"12"},
      {u"Height", u"5"},       {u"Stride", u"3"},
      {u"Packed", u"1"},       {u"Interleaved", u"1"},
      {u"ChannelCount", u"1"}, {u"PixelSize", u"1"},
      {u"Data", u""},          {u"ChannelsBitAllocation", u""}};
  ASSERT_EQ(pin.children.size(), expected.size());
  for (size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(pin.children[k]->name, expected[k].first);
    EXPECT_EQ(pin.children[k]->parent, &pin);
    EXPECT_TRUE(pin.children[k]->attributes.empty());
    if (expected[k].first != u"Data") {
      EXPECT_EQ(pin.children[k]->value, expected[k].second);
    }
  }
  void* address = nullptr;
  EXPECT_TRUE(pin.children[8]->XmlGetIntPtrValue(address));
  EXPECT_EQ(address, &byte);
  EXPECT_TRUE(pin.children[9]->children.empty());
  // The pin's own name, attributes and value survive; the replacement concerns its children alone.
  EXPECT_EQ(pin.name, u"OutputImage0");
  EXPECT_EQ(pin.attributes, u"attrs");
  EXPECT_EQ(pin.value, u"val");

  // A second call replaces the ten children again, so Data is still at index 8. A null pointer is
  // written as 0 and not as empty text.
  CreateImageSetting(&pin, u"Output", 0, 0, 0, 1, 1, 1, 1, nullptr);
  EXPECT_EQ(pin.children[8]->value, u"0");
  CreateImageSetting(nullptr, u"Output", 0, 0, 0, 1, 1, 1, 1, nullptr);  // does nothing
}

TEST(ImagePins, ChannelBitAllocationOverwrites) {
  xml_node bits(nullptr, u"ChannelsBitAllocation", u"", u"");
  SetChannelsBitAllocation(&bits, 0, 8);
  // Setting channel 0 again changes the existing child, so three calls leave two children. Channel
  // 12 shows that numbers may have gaps and more than one digit.
  SetChannelsBitAllocation(&bits, 0, 1);
  SetChannelsBitAllocation(&bits, 12, 4);
  ASSERT_EQ(bits.children.size(), 2u);
  EXPECT_EQ(bits.children[0]->name, u"Channel0");
  EXPECT_EQ(bits.children[0]->value, u"1");
  EXPECT_EQ(bits.children[1]->name, u"Channel12");
  EXPECT_EQ(bits.children[1]->value, u"4");
  SetChannelsBitAllocation(nullptr, 0, 1);  // does nothing
}

TEST(ImagePins, MaskLookup) {
  struct Case {
    const char* what;
    bool mask_node, data_node, result;
    uintptr_t mask;
  };
  // A request without a mask is a success with a null pointer, while a Mask node lacking Data is a
  // failure. Both set the pointer to null, so the return value is what tells them apart.
  const Case cases[] = {
      {"no Mask", false, false, true, 0},
      {"Mask without Data", true, false, false, 0},
      {"Mask with Data", true, true, true, 8192},
  };
  for (const Case& c : cases) {
    xml_node root(nullptr, u"", u"", u"");
    // A pin's own "Data" is never taken for the mask.
    Add(*Add(root, u"InputImage0", u""), u"Data", u"64");
    if (c.mask_node) {
      // The spellings mask and DATA differ from the usual ones on purpose: both lookups must
      // ignore case.
      xml_node* mask = Add(root, u"mask", u"");
      if (c.data_node) Add(*mask, u"DATA", u"8192");
    }
    uint8_t* mask = reinterpret_cast<uint8_t*>(uintptr_t{1});
    EXPECT_EQ(GetMaskPtr(&root, mask), c.result) << c.what;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(mask), c.mask) << c.what;
  }
  uint8_t* untouched = reinterpret_cast<uint8_t*>(uintptr_t{1});
  // A null root also fails, but here the caller's pointer is left as it was.
  EXPECT_FALSE(GetMaskPtr(nullptr, untouched));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(untouched), 1u);
}

// The class members are the same operations.
TEST(ImagePins, BaseClassForwards) {
  xml_node pin(nullptr, u"p", u"", u"");
  FilterSpace::ImageFilterBase::CreateImageSetting(&pin, u"Input", 9, 8, 7, 1, 1, 1, 1, nullptr);
  Read r;
  EXPECT_EQ(FilterSpace::ImageFilterBase::GetOneImageSetting(&pin, r.v[0], r.v[1], r.v[2], r.v[3],
                                                             r.v[4], r.v[5], r.v[6], r.data),
            0);
  EXPECT_EQ(r.v[0], 9);
  // The 0 written for a null pointer reads back as null.
  EXPECT_EQ(r.data, nullptr);

  xml_node root(nullptr, u"", u"", u"");
  root.XmlAddTag(u"OutputImage0");
  FilterSpace::ImageFilterBase::CreateImageSetting(root.children[0].get(), u"Output", 9, 8, 7, 1, 1,
                                                   1, 1, nullptr);
  uint8_t byte = 0;
  FilterSpace::ImageFilterBase::UpdateDestinationPointer(&root, 4096, &byte);
  EXPECT_EQ(root.children[0]->XmlGetChildStringValueByName(u"Stride"), u"4096");
  // Reading the pin again through the free function shows that the forwarded update reached both
  // Stride and Data.
  EXPECT_EQ(GetOneImageSetting(root.children[0].get(), r.v[0], r.v[1], r.v[2], r.v[3], r.v[4],
                               r.v[5], r.v[6], r.data),
            0);
  EXPECT_EQ(r.data, &byte);
}

}  // namespace
