// Name match: when a node's name is a given key, the one rule for the tree's lookups
// (xml_node.cpp) and for readers of a block in place (block_reader.h).
//
// Notes
//  1. Letter case is ignored by folding a-z to A-Z only; every key the system uses is ASCII.
//  2. The name is reached through `unit(i)`, its i-th code unit, so that the code units of a
//     string and those that lie little-endian in a block compare alike.
#pragma once

#include <cstddef>
#include <string_view>

constexpr char16_t ascii_upper(char16_t c) {
  return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;
}

// Whether the `n` code units that `unit` gives spell `key`, letter case aside.
template <typename Units>
bool name_matches(const Units& unit, size_t n, std::u16string_view key) {
  if (n != key.size()) {
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    const char16_t c = unit(i);
    if (c != key[i] && ascii_upper(c) != ascii_upper(key[i])) {
      return false;
    }
  }
  return true;
}
