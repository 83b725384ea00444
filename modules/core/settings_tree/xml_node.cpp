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
//  1. Name match folds a-z to A-Z only; every key the system uses is ASCII.
//  2. Number text: optional white space (space, \t, \n, \v, \f, \r), an optional "+" or "-",
//     one or more ASCII digits, optional white space; the number must fit the target type.
//     Anything else is a format error, a number out of range an overflow error. Numbers are
//     written as plain decimal with a "-" for negatives and no leading zeros.
//  3. The destructor threads the subtree into a list through the nodes' own parent fields and
//     deletes nodes one at a time with no children left: a deep tree costs neither stack nor
//     memory, so destruction cannot fail.
//  4. The block's sizing, writing and reading live in xml_marshal.cpp.
#include "modules/core/settings_tree/xml_node.h"

#include <limits>
#include <utility>

namespace {

enum class number_text { ok, format, overflow };

bool is_blank(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

char16_t ascii_upper(char16_t c) {
  return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;
}

bool names_match(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) {
      return false;
    }
  }
  return true;
}

// Reads `text` by note 2 into `out` when it lies in [lo, hi]; `out` is untouched otherwise.
number_text parse_number(const std::u16string& text, intmax_t lo, intmax_t hi, intmax_t& out) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && is_blank(text[i])) {
    ++i;
  }
  bool negative = false;
  if (i < n && (text[i] == u'+' || text[i] == u'-')) {
    negative = text[i] == u'-';
    ++i;
  }
  const size_t first_digit = i;
  // The magnitude saturates just above the widest limit, which is enough to tell overflow.
  const uintmax_t cap = uintmax_t(std::numeric_limits<intmax_t>::max()) + 1;
  uintmax_t magnitude = 0;
  bool too_big = false;
  while (i < n && text[i] >= u'0' && text[i] <= u'9') {
    const unsigned digit = unsigned(text[i] - u'0');
    if (magnitude > (cap - digit) / 10) {
      too_big = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
    ++i;
  }
  if (i == first_digit) {
    return number_text::format;
  }
  while (i < n && is_blank(text[i])) {
    ++i;
  }
  if (i != n) {
    return number_text::format;
  }
  if (too_big) {
    return number_text::overflow;
  }
  if (negative) {
    if (magnitude > uintmax_t(-(lo + 1)) + 1) {
      return number_text::overflow;
    }
    out = magnitude == 0 ? 0 : -intmax_t(magnitude - 1) - 1;
  } else {
    if (magnitude > uintmax_t(hi)) {
      return number_text::overflow;
    }
    out = intmax_t(magnitude);
  }
  return number_text::ok;
}

template <typename T>
number_text parse_as(const std::u16string& text, T& out) {
  intmax_t wide = 0;
  const number_text r =
      parse_number(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), wide);
  if (r == number_text::ok) {
    out = T(wide);
  }
  return r;
}

template <typename T>
void parse_or_throw(const std::u16string& text, T& out) {
  switch (parse_as(text, out)) {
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
  return parse_as(value, ivalue) == number_text::ok;
}

void xml_node::XmlSetIntValue(const int32_t& ivalue) {
  value = number_to_text(ivalue);
}

bool xml_node::XmlGetIntPtrValue(void*& ip) const {
  intptr_t address = 0;
  if (parse_as(value, address) != number_text::ok) {
    return false;
  }
  ip = reinterpret_cast<void*>(address);  // NOLINT(performance-no-int-to-ptr): address text
  return true;
}

void xml_node::XmlSetIntPtrValue(const void* ip) {
  value = address_to_text(ip);
}
