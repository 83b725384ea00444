// xml_node: construction, destruction, lookups by name and the number text of values.
//
// Functions
//   xml_node::xml_node, ~xml_node
//   XmlIsChildExist, XmlGetChildByName, XmlGetChildValueByName (text, int32, address),
//   XmlGetChildStringValueByName
//   XmlSetChildValueByName (text, int32), XmlSetChildAddressByName, XmlAddTag,
//   XmlRemoveChildByName
//   XmlGetIntValue, XmlSetIntValue, XmlGetIntPtrValue, XmlSetIntPtrValue
//
// Notes
//  1. Names match keys by name_match.h (letter case aside) and number text reads by
//     number_text.h: the block's direct readers share both rules. Numbers are written as plain
//     decimal with a "-" for negatives and no leading zeros.
//  3. The destructor threads the subtree into a list through the nodes' own parent fields and
//     deletes nodes one at a time with no children left: a deep tree costs neither stack nor
//     memory, so destruction cannot fail.
//  4. The block's sizing, writing and reading live in xml_marshal.cpp.
#include "modules/core/settings_tree/xml_node.h"

#include <utility>

#include "modules/core/settings_tree/name_match.h"
#include "modules/core/settings_tree/number_text.h"

namespace {

bool names_match(const std::u16string& name, const std::u16string& key) {
  return name_matches([&name](size_t i) { return name[i]; }, name.size(), key);
}

template <typename T>
number_text parse_text(const std::u16string& text, T& out) {
  return parse_as([&text](size_t i) { return text[i]; }, text.size(), out);
}

template <typename T>
void parse_or_throw(const std::u16string& text, T& out) {
  switch (parse_text(text, out)) {
    case number_text::ok:
      return;
    case number_text::format:
      throw xml_format_error("value is not a decimal integer");
    case number_text::overflow:
      throw xml_overflow_error("value is out of range");
  }
}

std::u16string number_to_text(intmax_t v) {
  const std::string digits = std::to_string(v);
  return std::u16string(digits.begin(), digits.end());
}

std::u16string address_to_text(const void* p) {
  return number_to_text(reinterpret_cast<intptr_t>(p));
}

}  // namespace

xml_node::xml_node(xml_node* _parent, std::u16string _name, std::u16string _attrs,
                   std::u16string _value)
    : parent(_parent),
      name(std::move(_name)),
      attributes(std::move(_attrs)),
      value(std::move(_value)) {}

xml_node::xml_node(const void* marshalled) {
  XML_Tree_DeMarshal(static_cast<const uint8_t*>(marshalled));
}

xml_node::~xml_node() {
  // The nodes still to free form a list linked through their `parent` fields, which no longer
  // mean anything: destruction takes no memory (an allocation that failed here would end the
  // host's process) and no recursion.
  xml_node* pending = nullptr;
  auto take_children = [&pending](xml_node& node) {
    for (std::unique_ptr<xml_node>& child : node.children) {
      xml_node* released = child.release();
      released->parent = pending;
      pending = released;
    }
    node.children.clear();
  };
  take_children(*this);
  while (pending != nullptr) {
    xml_node* node = pending;
    pending = node->parent;
    take_children(*node);
    delete node;  // has no children left
  }
}

bool xml_node::XmlIsChildExist(const std::u16string& tag) const {
  xml_node* found = nullptr;
  return XmlGetChildByName(found, tag);
}

bool xml_node::XmlGetChildByName(xml_node*& node, const std::u16string& tag) const {
  for (const auto& child : children) {
    if (names_match(child->name, tag)) {
      node = child.get();
      return true;
    }
  }
  return false;
}

bool xml_node::XmlGetChildValueByName(const std::u16string& tag, std::u16string& value) const {
  xml_node* found = nullptr;
  if (!XmlGetChildByName(found, tag)) {
    return false;
  }
  value = found->value;
  return true;
}

bool xml_node::XmlGetChildValueByName(const std::u16string& tag, int32_t& value) const {
  xml_node* found = nullptr;
  if (!XmlGetChildByName(found, tag)) {
    return false;
  }
  parse_or_throw(found->value, value);
  return true;
}

bool xml_node::XmlGetChildAddressByName(const std::u16string& tag, intptr_t& value) const {
  xml_node* found = nullptr;
  if (!XmlGetChildByName(found, tag)) {
    return false;
  }
  parse_or_throw(found->value, value);
  return true;
}

std::u16string xml_node::XmlGetChildStringValueByName(const std::u16string& tag) const {
  xml_node* found = nullptr;
  return XmlGetChildByName(found, tag) ? found->value : std::u16string();
}

void xml_node::XmlSetChildValueByName(const std::u16string& tag, const std::u16string& value,
                                      bool keepprevious) {
  xml_node* found = nullptr;
  if (XmlGetChildByName(found, tag)) {
    if (!keepprevious) {
      found->value = value;
    }
    return;
  }
  children.push_back(std::make_unique<xml_node>(this, tag, std::u16string(), value));
}

void xml_node::XmlSetChildValueByName(const std::u16string& tag, int32_t value, bool keepprevious) {
  XmlSetChildValueByName(tag, number_to_text(value), keepprevious);
}

void xml_node::XmlSetChildValueByName(const std::u16string& tag, int32_t value) {
  XmlSetChildValueByName(tag, value, false);
}

void xml_node::XmlSetChildAddressByName(const std::u16string& tag, const void* address,
                                        bool keepprevious) {
  XmlSetChildValueByName(tag, address_to_text(address), keepprevious);
}

void xml_node::XmlAddTag(const std::u16string& tag) {
  children.push_back(std::make_unique<xml_node>(this, tag, std::u16string(), std::u16string()));
}

void xml_node::XmlRemoveChildByName(const std::u16string& tag) {
  for (auto it = children.begin(); it != children.end(); ++it) {
    if (names_match((*it)->name, tag)) {
      children.erase(it);
      return;
    }
  }
}

bool xml_node::XmlGetIntValue(int32_t& ivalue) const {
  return parse_text(value, ivalue) == number_text::ok;
}

void xml_node::XmlSetIntValue(const int32_t& ivalue) {
  value = number_to_text(ivalue);
}

bool xml_node::XmlGetIntPtrValue(void*& ip) const {
  intptr_t address = 0;
  if (parse_text(value, address) != number_text::ok) {
    return false;
  }
  ip = reinterpret_cast<void*>(address);  // NOLINT(performance-no-int-to-ptr): address text
  return true;
}

void xml_node::XmlSetIntPtrValue(const void* ip) {
  value = address_to_text(ip);
}
