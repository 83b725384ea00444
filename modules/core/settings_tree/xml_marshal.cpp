// The marshalled tree block: sizing, writing and reading a settings tree as one flat block.
//
// Functions
//   xml_node::DangerousGetSize
//   xml_node::XML_Tree_Marshal, XML_Tree_MarshalHelper, XML_Tree_MarshalInt,
//   XML_Tree_MarshalString
//   xml_node::XML_Tree_DeMarshal, XML_Tree_DeMarshalHelper, XML_Tree_DeMarshalInt,
//   XML_Tree_DeMarshalString
//
// Notes
//  1. Layout: S (int32) then S bytes of node records. A record is name, attributes, value (each
//     an int32 length in code units and the code units, 2 bytes each), an int32 child count,
//     then the children's records in order. Every field is little-endian and unaligned: bytes
//     are assembled one by one, so neither host byte order nor block alignment matters.
//  2. Reading spends a byte budget that starts at S. A 4-byte field with less than 4 bytes
//     of budget left reads as 0 and empties the budget; a text longer than the budget reads
//     as empty and empties the budget. Nothing at or past byte S + 4 is ever touched.
//  3. A damaged child count cannot make the reader create nodes out of nothing: a further
//     child is created only while at least 16 bytes (the smallest record) of budget remain.
//     Each created node therefore consumes 16 bytes or the whole rest of the budget, and a
//     block of S bytes yields at most S / 16 + 1 nodes. A well-formed block always has those
//     bytes, so it reads exactly as written.
//  4. Sizing, writing and reading walk the tree with an explicit stack; depth costs heap only.
//  5. A tree whose block would not fit the int32 size field (or a text longer than INT32_MAX
//     code units) cannot be written: sizing and writing throw std::length_error.
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "modules/core/settings_tree/xml_node.h"

namespace {

constexpr int32_t kRecordMinimum = 16;

// Bytes of this node's record without its children.
int64_t own_record_size(const xml_node& n) {
  return kRecordMinimum +
         2 * (int64_t(n.name.size()) + int64_t(n.attributes.size()) + int64_t(n.value.size()));
}

// Sum of the records of the subtree; may exceed the int32 range.
int64_t subtree_size(const xml_node& root) {
  int64_t total = 0;
  std::vector<const xml_node*> stack{&root};
  while (!stack.empty()) {
    const xml_node* n = stack.back();
    stack.pop_back();
    total += own_record_size(*n);
    for (const auto& child : n->children) {
      stack.push_back(child.get());
    }
  }
  return total;
}

int32_t checked_block_payload(const xml_node& root) {
  const int64_t s = subtree_size(root);
  if (s > int64_t(std::numeric_limits<int32_t>::max()) - 4) {
    throw std::length_error("settings tree too large for a block");
  }
  return int32_t(s);
}

}  // namespace

int32_t xml_node::DangerousGetSize() const {
  return checked_block_payload(*this);
}

uint8_t* xml_node::XML_Tree_Marshal() const {
  const int32_t s = checked_block_payload(*this);
  // Owned here until it is whole: writing it allocates (the walk's stack) and may throw.
  auto block = std::make_unique_for_overwrite<uint8_t[]>(size_t(s) + 4);
  uint8_t* target = block.get();
  XML_Tree_MarshalInt(target, s);
  XML_Tree_MarshalHelper(target);
  return block.release();
}

void xml_node::XML_Tree_MarshalHelper(uint8_t*& target) const {
  // Pre-order: a node's fields, then each child's whole record in list order.
  std::vector<const xml_node*> stack{this};
  while (!stack.empty()) {
    const xml_node* n = stack.back();
    stack.pop_back();
    XML_Tree_MarshalString(target, n->name);
    XML_Tree_MarshalString(target, n->attributes);
    XML_Tree_MarshalString(target, n->value);
    XML_Tree_MarshalInt(target, int32_t(n->children.size()));
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) {
      stack.push_back(it->get());
    }
  }
}

void xml_node::XML_Tree_MarshalInt(uint8_t*& target, int32_t i) {
  const uint32_t u = uint32_t(i);
  target[0] = uint8_t(u);
  target[1] = uint8_t(u >> 8);
  target[2] = uint8_t(u >> 16);
  target[3] = uint8_t(u >> 24);
  target += 4;
}

void xml_node::XML_Tree_MarshalString(uint8_t*& target, const std::u16string& s) {
  if (s.size() > size_t(std::numeric_limits<int32_t>::max())) {
    throw std::length_error("text too long for a block");
  }
  XML_Tree_MarshalInt(target, int32_t(s.size()));
  for (char16_t c : s) {
    target[0] = uint8_t(c);
    target[1] = uint8_t(c >> 8);
    target += 2;
  }
}

void xml_node::XML_Tree_DeMarshal(const uint8_t* source) {
  children.clear();
  int32_t header = 4;  // the S field itself is always there
  int32_t size = XML_Tree_DeMarshalInt(source, header);
  XML_Tree_DeMarshalHelper(source, size);
}

void xml_node::XML_Tree_DeMarshalHelper(const uint8_t*& source, int32_t& size) {
  if (size < 0) {
    size = 0;
  }
  struct frame {
    xml_node* node;
    int32_t children_left;
  };
  std::vector<frame> stack;
  auto read_fields = [&](xml_node& n) {
    n.name = XML_Tree_DeMarshalString(source, size);
    n.attributes = XML_Tree_DeMarshalString(source, size);
    n.value = XML_Tree_DeMarshalString(source, size);
    const int32_t count = XML_Tree_DeMarshalInt(source, size);
    if (count > 0) {
      stack.push_back({&n, count});
    }
  };
  read_fields(*this);
  while (!stack.empty()) {
    frame& top = stack.back();
    if (top.children_left == 0 || size < kRecordMinimum) {
      stack.pop_back();
      continue;
    }
    --top.children_left;
    xml_node* owner = top.node;
    owner->children.push_back(
        std::make_unique<xml_node>(owner, std::u16string(), std::u16string(), std::u16string()));
    read_fields(*owner->children.back());  // may grow the stack: `top` is not used after this
  }
}

int32_t xml_node::XML_Tree_DeMarshalInt(const uint8_t*& source, int32_t& size) {
  if (size < 4) {
    size = 0;
    return 0;
  }
  const uint32_t u = uint32_t(source[0]) | uint32_t(source[1]) << 8 | uint32_t(source[2]) << 16 |
                     uint32_t(source[3]) << 24;
  source += 4;
  size -= 4;
  return int32_t(u);
}

std::u16string xml_node::XML_Tree_DeMarshalString(const uint8_t*& source, int32_t& size) {
  const int32_t length = XML_Tree_DeMarshalInt(source, size);
  if (length <= 0) {
    return std::u16string();
  }
  if (int64_t(size) < 2 * int64_t(length)) {
    size = 0;
    return std::u16string();
  }
  std::u16string s(size_t(length), u'\0');
  for (int32_t i = 0; i < length; ++i) {
    s[size_t(i)] = char16_t(source[0] | source[1] << 8);
    source += 2;
  }
  size -= 2 * length;
  return s;
}
