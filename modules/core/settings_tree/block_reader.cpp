// block_reader (block_reader.h).
//
// Notes
//  1. skip_children walks the records still owed: each record read pays for itself and owes its
//     own children, until none is owed or the budget can hold no further record (then no node
//     has another child, block_reader.h note 1). At most S / 16 + 1 records are ever owed and
//     read, so the count fits in 64 bits.
#include "modules/core/settings_tree/block_reader.h"

#include <algorithm>

std::u16string block_text::str() const {
  std::u16string s(size(), u'\0');
  for (size_t i = 0; i < s.size(); ++i) {
    s[i] = (*this)[i];
  }
  return s;
}

number_text parse_int32(const block_text& text, int32_t& out) {
  return parse_as([&text](size_t i) { return text[i]; }, text.size(), out);
}

number_text parse_address(const block_text& text, intptr_t& out) {
  return parse_as([&text](size_t i) { return text[i]; }, text.size(), out);
}

block_reader::block_reader(const void* block) : at_(static_cast<const uint8_t*>(block)) {
  budget_ = 4;  // the S field itself is always there
  budget_ = std::max(read_int(), 0);
}

void block_reader::skip_children(int32_t count) {
  int64_t owed = std::max(count, 0);
  while (owed > 0 && another_child()) {
    owed += int64_t{std::max(read_record().children, 0)} - 1;
  }
}

void find_children(block_reader& reader, const block_record& node,
                   std::span<const std::u16string_view> keys, std::span<found_child> found) {
  visit_children(reader, node, [&](const block_record& child) {
    for (size_t k = 0; k < keys.size(); ++k) {
      if (!found[k].present && child.name.names(keys[k])) {
        found[k].present = true;
        found[k].record = child;
        break;
      }
    }
    return false;
  });
}
