// Fuzz target: arbitrary bytes read as the XML text form.
//
// Input starting with FF FE is taken as UTF-16LE code units (an odd last byte is dropped);
// anything else goes through the UTF-8 adapter. The tree read is then marshalled and read
// back (which must give the same block) and, when it is shallow enough for the indented
// text to stay small, written as text and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "modules/core/settings_tree/xml_parser.h"

namespace {

size_t depth_of(const xml_node& root) {
  size_t deepest = 0;
  std::vector<std::pair<const xml_node*, size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [n, d] = stack.back();
    stack.pop_back();
    if (d > deepest) deepest = d;
    for (const auto& c : n->children) stack.push_back({c.get(), d + 1});
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  xml_node holder(nullptr, u"", u"", u"");
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
    std::u16string units((size - 2) / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) {
      units[i] = char16_t(data[2 + 2 * i] | data[3 + 2 * i] << 8);
    }
    u16string_reader reader(std::move(units));
    xml_parser::read_xml_into_xmlsubtree(&reader, &holder);
  } else {
    xml_read_utf8_text(std::string_view(reinterpret_cast<const char*>(data), size), holder);
  }

  std::unique_ptr<uint8_t[]> block(holder.XML_Tree_Marshal());
  const size_t length = size_t(holder.DangerousGetSize()) + 4;
  xml_node back(static_cast<const void*>(block.get()));
  std::unique_ptr<uint8_t[]> again(back.XML_Tree_Marshal());
  if (size_t(back.DangerousGetSize()) + 4 != length ||
      std::memcmp(block.get(), again.get(), length) != 0) {
    std::abort();
  }

  if (depth_of(holder) <= 256) {
    const std::string text = xml_write_utf8_text(holder);
    xml_node reread(nullptr, u"", u"", u"");
    xml_read_utf8_text(text, reread);
  }
  return 0;
}
