// xml_node: one node of a settings tree, and the tree's flat memory block.
//
// A node has a name, a raw attribute text, a value text and an owned, ordered list of children.
// Texts are UTF-16 code units. Children are looked up by name ignoring ASCII letter case; the
// first match wins. Numbers travel as decimal text.
//
// Notes
//  1. Addresses are written as the decimal text of the address taken as a signed integer of
//     pointer width (intptr_t). On a 32-bit build that is exactly a signed 32-bit number; on a
//     64-bit build it keeps the whole address. Integers that are not addresses keep the 32-bit
//     reading and writing rule.
//  2. A marshalled block is S (int32, little-endian) followed by S bytes of node records. The
//     reader never reads past byte S + 4 of the block, whatever the block claims: a field
//     that the remaining budget cannot hold reads as 0 or empty, and a further child is made
//     only while a whole minimal record (16 bytes) of budget remains, so a damaged block of
//     S bytes gives at most S / 16 + 1 nodes.
//  3. Deep trees are sized, written, read and destroyed without recursion, so that no input can
//     exhaust the stack.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Raised by the throwing integer lookups when a value is not a decimal integer in range.
// It never leaves the module: the entry points turn it into their failure result.
class xml_conversion_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The text is not an optionally signed run of decimal digits.
class xml_format_error : public xml_conversion_error {
 public:
  using xml_conversion_error::xml_conversion_error;
};
// The digits are fine but the number does not fit the target type.
class xml_overflow_error : public xml_conversion_error {
 public:
  using xml_conversion_error::xml_conversion_error;
};

class xml_node {
 public:
  xml_node* parent = nullptr;  // back-reference; null for a root
  std::u16string name;
  std::u16string attributes;  // raw attribute text, never split
  std::u16string value;
  std::vector<std::unique_ptr<xml_node>> children;  // owned, in append order

  // Records `_parent` but does not append the node to it; the caller does that.
  xml_node(xml_node* _parent, std::u16string _name, std::u16string _attrs, std::u16string _value);
  // A root rebuilt from a marshalled block (not null).
  explicit xml_node(const void* marshalled);
  ~xml_node();

  xml_node(const xml_node&) = delete;
  xml_node& operator=(const xml_node&) = delete;

  // Lookups among the direct children, case-insensitive, first match.
  bool XmlIsChildExist(const std::u16string& tag) const;
  bool XmlGetChildByName(xml_node*& node, const std::u16string& tag) const;
  bool XmlGetChildValueByName(const std::u16string& tag, std::u16string& value) const;
  // Throws xml_format_error / xml_overflow_error for a value that is no 32-bit decimal integer;
  // `value` is then untouched.
  bool XmlGetChildValueByName(const std::u16string& tag, int32_t& value) const;
  // As above for an address value (pointer-width, note 1).
  bool XmlGetChildAddressByName(const std::u16string& tag, intptr_t& value) const;
  std::u16string XmlGetChildStringValueByName(const std::u16string& tag) const;

  // Overwrite the first match (unless `keepprevious`) or append a new child named `tag`.
  void XmlSetChildValueByName(const std::u16string& tag, const std::u16string& value,
                              bool keepprevious);
  void XmlSetChildValueByName(const std::u16string& tag, int32_t value, bool keepprevious);
  void XmlSetChildValueByName(const std::u16string& tag, int32_t value);
  // As the integer form, with the address text of note 1.
  void XmlSetChildAddressByName(const std::u16string& tag, const void* address, bool keepprevious);
  void XmlAddTag(const std::u16string& tag);
  // Destroys the first matching child with its subtree; no match does nothing.
  void XmlRemoveChildByName(const std::u16string& tag);

  // This node's own value. The readers return false on rejected text and never throw.
  bool XmlGetIntValue(int32_t& ivalue) const;
  void XmlSetIntValue(const int32_t& ivalue);
  bool XmlGetIntPtrValue(void*& ip) const;
  void XmlSetIntPtrValue(const void* ip);

  // Bytes of this subtree's node records in a block (the block is that plus 4). Both throw
  // std::length_error for a tree whose block would not fit the int32 size field.
  int32_t DangerousGetSize() const;
  // A new block of exactly DangerousGetSize() + 4 bytes; the caller frees it with delete[].
  uint8_t* XML_Tree_Marshal() const;
  void XML_Tree_MarshalHelper(uint8_t*& target) const;
  // Replaces name, attributes, value and children with the block's tree; parent is kept.
  void XML_Tree_DeMarshal(const uint8_t* source);
  void XML_Tree_DeMarshalHelper(const uint8_t*& source, int32_t& size);

 private:
  static void XML_Tree_MarshalInt(uint8_t*& target, int32_t i);
  static void XML_Tree_MarshalString(uint8_t*& target, const std::u16string& s);
  static int32_t XML_Tree_DeMarshalInt(const uint8_t*& source, int32_t& size);
  static std::u16string XML_Tree_DeMarshalString(const uint8_t*& source, int32_t& size);
};
