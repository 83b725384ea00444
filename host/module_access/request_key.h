// request_key: the keys of bitmorph/module.h as the settings tree names its nodes.
//
//   request_key()   an ASCII key (or pin name) of the header as UTF-16 text
//
// Notes
//  1. The header's constants are narrow literals so that C hosts can use them; the tree holds
//     UTF-16. Every constant is ASCII, whose characters are their own UTF-16 code units, so
//     the conversion is unit for unit and needs no decoding.
#pragma once

#include <string>
#include <string_view>

#include "bitmorph/module.h"

inline std::u16string request_key(std::string_view ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}
