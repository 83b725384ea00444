// block_reader: a marshalled settings-tree block read in place, record after record, without
// building the tree. It meets the same nodes in the same order as xml_node's reader makes of any
// block, damaged ones included, and allocates nothing.
//
//   block_text       a text of the block, its code units where they lie
//   block_record     one node's own fields and its child count
//   block_reader     the records of a block in pre-order, under the byte budget
//   visit_children   each child of a node, in order, with its subtree
//   find_children    the first child of each of some names among a node's children
//
// Notes
//  1. The budget is spent as the tree reader spends it (xml_marshal.cpp, notes 2 and 3): a field
//     the budget cannot hold reads as 0 or empty and empties it, and a further child is read only
//     while a whole smallest record (16 bytes) of budget remains. The budget never grows, so once
//     it is below that no node has a further child anywhere: skipping a subtree only counts the
//     records still owed, and no walk needs a stack.
//  2. Nothing at or past byte S + 4 of the block is read. Texts point into the block, which must
//     outlive them.
//  3. Names match and values read as numbers by the tree's own rules (name_match.h,
//     number_text.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "modules/core/settings_tree/name_match.h"
#include "modules/core/settings_tree/number_text.h"

class block_text {
 public:
  block_text() = default;
  // `length` code units, two little-endian bytes each, from `units`.
  block_text(const uint8_t* units, int32_t length) : units_(units), length_(length) {}

  size_t size() const { return size_t(length_); }
  char16_t operator[](size_t i) const { return char16_t(units_[2 * i] | units_[2 * i + 1] << 8); }
  // Whether the text is `key`, letter case aside.
  bool names(std::u16string_view key) const {
    return name_matches([this](size_t i) { return (*this)[i]; }, size(), key);
  }
  std::u16string str() const;

 private:
  const uint8_t* units_ = nullptr;
  int32_t length_ = 0;
};

// The text as a 32-bit integer / as an address (pointer-width, xml_node.h note 1); `out` is
// untouched unless the result is ok.
number_text parse_int32(const block_text& text, int32_t& out);
number_text parse_address(const block_text& text, intptr_t& out);

struct block_record {
  block_text name;
  block_text attributes;
  block_text value;
  int32_t children = 0;  // as the block says; 0 or less is none
};

class block_reader {
 public:
  // `block`: a marshalled block (not null) of S + 4 readable bytes, S its first field.
  explicit block_reader(const void* block);

  // The next record in pre-order. The first is the root's.
  block_record read_record() {
    block_record r;
    r.name = read_text();
    r.attributes = read_text();
    r.value = read_text();
    r.children = read_int();
    return r;
  }
  // Whether a node that is owed another child gets it (note 1).
  bool another_child() const { return budget_ >= kSmallestRecord; }
  // Reads past the subtrees of the next `count` children of the node being read.
  void skip_children(int32_t count);

 private:
  static constexpr int32_t kSmallestRecord = 16;

  // xml_node's XML_Tree_DeMarshalInt and XML_Tree_DeMarshalString without the copy: the same
  // budget checks in the same order, so both readers leave the budget at the same value after
  // every field.
  int32_t read_int() {
    if (budget_ < 4) {
      budget_ = 0;
      return 0;
    }
    const uint32_t u =
        uint32_t(at_[0]) | uint32_t(at_[1]) << 8 | uint32_t(at_[2]) << 16 | uint32_t(at_[3]) << 24;
    at_ += 4;
    budget_ -= 4;
    return int32_t(u);
  }
  block_text read_text() {
    const int32_t length = read_int();
    if (length <= 0) return block_text();
    if (int64_t(budget_) < 2 * int64_t(length)) {
      budget_ = 0;
      return block_text();
    }
    const block_text text(at_, length);
    at_ += 2 * size_t(length);
    budget_ -= 2 * length;
    return text;
  }

  const uint8_t* at_;
  int32_t budget_;
};

// Calls visit(child) for the children of `node`, the record the reader has just read, in order.
// visit either reads the child's own children through the same reader (all of them, by
// visit_children or find_children) and returns true, or returns false and leaves them to be
// skipped.
template <typename Visit>
void visit_children(block_reader& reader, const block_record& node, Visit&& visit) {
  for (int32_t i = 0; i < node.children && reader.another_child(); ++i) {
    const block_record child = reader.read_record();
    if (!visit(child)) reader.skip_children(child.children);
  }
}

// A child found by name: whether there is one, and its record.
struct found_child {
  bool present = false;
  block_record record;
};

// Reads the children of `node` (the record just read) with their subtrees; found[k] receives
// the first child named keys[k], letter case aside. Both spans have the same size.
void find_children(block_reader& reader, const block_record& node,
                   std::span<const std::u16string_view> keys, std::span<found_child> found);
