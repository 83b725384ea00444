// Number text: how a value's code units read as an integer, the one rule for the tree's lookups
// (xml_node.cpp) and for readers of a block in place (block_reader.h).
//
//   number_text    ok, or why the text is no number of the type
//   parse_number   the text as an integer within given limits
//   parse_as       the same for an integer type's limits
//
// Notes
//  1. Optional white space (space, \t, \n, \v, \f, \r), an optional "+" or "-", one or more ASCII
//     digits, optional white space; the number must lie within the limits. Anything else is a
//     format error, a number out of range an overflow error.
//  2. The text is reached through `unit(i)`, the i-th code unit, so that code units of a string
//     and those that lie little-endian in a block read alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

enum class number_text { ok, format, overflow };

namespace number_text_detail {

constexpr bool is_blank(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

}  // namespace number_text_detail

// Reads the `n` code units that `unit` gives into `out` when they hold a number in [lo, hi];
// `out` is untouched otherwise.
template <typename Units>
number_text parse_number(const Units& unit, size_t n, intmax_t lo, intmax_t hi, intmax_t& out) {
  using number_text_detail::is_blank;
  size_t i = 0;
  while (i < n && is_blank(unit(i))) {
    ++i;
  }
  bool negative = false;
  if (i < n && (unit(i) == u'+' || unit(i) == u'-')) {
    negative = unit(i) == u'-';
    ++i;
  }
  const size_t first_digit = i;
  // The magnitude stops just above the widest limit, which is enough to tell overflow: a digit
  // would take it past `cap` when magnitude x 10 + digit > cap.
  constexpr uintmax_t cap = uintmax_t(std::numeric_limits<intmax_t>::max()) + 1;
  constexpr uintmax_t cap_tens = cap / 10;
  constexpr uintmax_t cap_units = cap % 10;
  uintmax_t magnitude = 0;
  bool too_big = false;
  while (i < n && unit(i) >= u'0' && unit(i) <= u'9') {
    const unsigned digit = unsigned(unit(i) - u'0');
    if (magnitude > cap_tens || (magnitude == cap_tens && digit > cap_units)) {
      too_big = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
    ++i;
  }
  if (i == first_digit) {
    return number_text::format;
  }
  while (i < n && is_blank(unit(i))) {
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

template <typename T, typename Units>
number_text parse_as(const Units& unit, size_t n, T& out) {
  intmax_t wide = 0;
  const number_text r =
      parse_number(unit, n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), wide);
  if (r == number_text::ok) {
    out = T(wide);
  }
  return r;
}
