// Fuzz target: arbitrary bytes read as a marshalled tree block, by the tree and in place.
//
// The first 4 bytes are S. The block handed to the readers is an allocation of exactly the
// bytes they may touch: S + 4 when the input holds that many (the rest is dropped), 4 for a
// negative S, and otherwise the whole input with S rewritten to the bytes that follow it.
// Checked: nothing is read outside the block (ASan); the tree read writes a block that reads
// back to the same tree; and block_reader meets the tree's nodes, fields and child lists in the
// same order, whether it reads a subtree or skips it (every third node's, by its name).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "modules/core/settings_tree/block_reader.h"
#include "modules/core/settings_tree/xml_node.h"

namespace {

int32_t load_le(const uint8_t* p) {
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                 uint32_t(p[3]) << 24);
}

bool same_fields(const block_record& record, const xml_node& node) {
  return record.name.str() == node.name && record.attributes.str() == node.attributes &&
         record.value.str() == node.value;
}

// Walks the block in pre-order beside the tree, with a stack of its own (deep blocks).
void compare_in_place(const uint8_t* block, const xml_node& tree) {
  struct frame {
    const xml_node* node;
    size_t next;   // the tree child the block's next child must be
    int64_t owed;  // children the block still claims for the node
  };
  block_reader reader(block);
  const block_record root = reader.read_record();
  if (!same_fields(root, tree)) std::abort();
  std::vector<frame> stack{{&tree, 0, root.children}};
  while (!stack.empty()) {
    frame& top = stack.back();
    if (top.owed <= 0 || !reader.another_child()) {
      if (top.next != top.node->children.size()) std::abort();
      stack.pop_back();
      continue;
    }
    --top.owed;
    if (top.next >= top.node->children.size()) std::abort();
    const xml_node& twin = *top.node->children[top.next++];
    const block_record child = reader.read_record();
    if (!same_fields(child, twin)) std::abort();
    if (twin.name.size() % 3 == 0) {
      reader.skip_children(child.children);
    } else {
      stack.push_back({&twin, 0, child.children});  // `top` is not used after this
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  int32_t s = load_le(data);
  size_t length = 4;
  if (s >= 0) {
    if (size_t(s) + 4 <= size) {
      length = size_t(s) + 4;
    } else {
      length = size;
      s = int32_t(size - 4);
    }
  }
  std::unique_ptr<uint8_t[]> block(new uint8_t[length]);
  std::memcpy(block.get(), data, length);
  if (s >= 0) {
    const uint32_t u = uint32_t(s);
    for (int i = 0; i < 4; ++i) block[size_t(i)] = uint8_t(u >> (8 * i));
  }

  xml_node root(static_cast<const void*>(block.get()));
  compare_in_place(block.get(), root);
  std::unique_ptr<uint8_t[]> again(root.XML_Tree_Marshal());
  const size_t again_length = size_t(root.DangerousGetSize()) + 4;

  // Reading into a node that already has children replaces them.
  xml_node back(nullptr, u"stale", u"", u"");
  back.XmlAddTag(u"old");
  back.XML_Tree_DeMarshal(again.get());
  std::unique_ptr<uint8_t[]> third(back.XML_Tree_Marshal());
  if (size_t(back.DangerousGetSize()) + 4 != again_length ||
      std::memcmp(again.get(), third.get(), again_length) != 0) {
    std::abort();
  }
  return 0;
}
