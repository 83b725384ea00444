// GetSupportedFormats through the module: the tree, child for child and in order.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "modules/core/settings_tree/xml_node.h"
#include "tests/support/plugin_host.h"

namespace {

using plugin_host::Module;
using plugin_host::OwnedBlock;

// A node as the test expects it, with its children by value. The type may contain a vector of
// itself because std::vector accepts an element type that is still incomplete.
struct Expected {
  std::u16string name, value;
  std::vector<Expected> children;
};

// Walks both trees together. Names and values must match exactly and attributes must be absent.
// The path is made of child indices: "root/2/0" is the first child of the third node.
void ExpectTree(const xml_node& node, const Expected& e, const std::string& path) {
  EXPECT_EQ(node.name, e.name) << path;
  EXPECT_EQ(node.value, e.value) << path;
  EXPECT_TRUE(node.attributes.empty()) << path;
  // Must be fatal, because the loop indexes both lists by the expected count. It ends this call
  // alone, so sibling nodes are still compared.
  ASSERT_EQ(node.children.size(), e.children.size()) << path;
  for (size_t k = 0; k < e.children.size(); ++k) {
    ExpectTree(*node.children[k], e.children[k], path + "/" + std::to_string(k));
  }
}

// The two pins differ just in their key and pin name; the rest is one shared format.
Expected FormatPin(const std::u16string& key, const std::u16string& pin_name) {
  return {key,
          u"",
          {{u"PinName", pin_name, {}},
           {u"Width", u"0", {}},
           {u"Height", u"0", {}},
           {u"Stride", u"0", {}},
           {u"Packed", u"1", {}},
           {u"Interleaved", u"1", {}},
           {u"ChannelCount", u"1", {}},
           {u"PixelSize", u"1", {}},
           {u"Data", u"0", {}},
           {u"ChannelsBitAllocation", u"", {{u"Channel0", u"1", {}}}}}};
}

TEST(SupportedFormats, TreeChildForChild) {
  const OwnedBlock block(Module().GetSupportedFormats());
  ASSERT_NE(block, nullptr);
  const xml_node root(block.get());
  const Expected expected{u"",
                          u"",
                          {{u"InputImageCount", u"1", {}},
                           {u"OutputImageCount", u"1", {}},
                           FormatPin(u"InputImage0", u"Input"),
                           FormatPin(u"OutputImage0", u"Output")}};
  ExpectTree(root, expected, "root");
  // The block is exactly as long as its tree.
  int32_t size = 0;
  // The length stands in the block's first four bytes; memcpy reads it without assuming any
  // alignment.
  std::memcpy(&size, block.get(), 4);
  EXPECT_EQ(size, root.DangerousGetSize());
}

}  // namespace
