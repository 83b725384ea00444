// Text helpers: base64 encoder and decoder, byte string <-> tree text, UTF-8 <-> UTF-16.
// See text_helpers.h for the functions and the notes on their rules.
#include "modules/core/settings_tree/text_helpers.h"

#include <limits>
#include <stdexcept>

const char Base64Enc[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

constexpr std::array<int8_t, 256> make_decoding_table() {
  std::array<int8_t, 256> table{};
  constexpr const char* alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) {
    // Bytes outside the alphabet keep the 0 that value-initialization gave them, the same value as
    // "A".
    table[uint8_t(alphabet[i])] = int8_t(i);
  }
  return table;
}

constexpr char16_t kReplacement = 0xFFFD;

}  // namespace

constinit const std::array<int8_t, 256> Base64Dec = make_decoding_table();

std::string base64(const uint8_t* in, int32_t length) {
  if (length <= 0) {
    return std::string();
  }
  const size_t n = size_t(length);
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((n + 2) / 3 * 4);
  for (size_t i = 0; i < n; i += 3) {
    const size_t left = n - i;
    const uint32_t b0 = in[i];
    const uint32_t b1 = left > 1 ? in[i + 1] : 0;
    const uint32_t b2 = left > 2 ? in[i + 2] : 0;
    // Missing bytes enter as zero bits. The single byte 4D makes 4D0000, whose first two sextets
    // are 19 and 16, and the text is "TQ==".
    const uint32_t group = b0 << 16 | b1 << 8 | b2;
    out += Base64Enc[group >> 18 & 63];
    out += Base64Enc[group >> 12 & 63];
    out += left > 1 ? Base64Enc[group >> 6 & 63] : '=';
    out += left > 2 ? Base64Enc[group & 63] : '=';
  }
  return out;
}

void base64(std::string strdata, uint8_t*& data, int32_t& length) {
  // The array is sized from the whole text, but only complete groups are decoded: 7 characters
  // allocate 5 bytes, while one group is written and `length` ends as 3.
  const size_t n = 3 * strdata.size() / 4;
  if (n > size_t(std::numeric_limits<int32_t>::max())) {
    throw std::length_error("base64 text too long");
  }
  length = int32_t(n);
  if (n == 0) {
    return;
  }
  data = new uint8_t[n];
  const size_t groups = n / 3;
  // The index goes through uint8_t because a plain char may be negative.
  auto d = [&](size_t i) { return uint32_t(uint8_t(Base64Dec[uint8_t(strdata[i])])); };
  for (size_t g = 0; g < groups; ++g) {
    const uint32_t d0 = d(4 * g), d1 = d(4 * g + 1), d2 = d(4 * g + 2), d3 = d(4 * g + 3);
    // The casts drop bits that belong to the neighbouring byte. "TWFu" gives 19, 22, 5, 46 and so
    // the bytes 77, 97, 110; the middle one is 353 before the cast.
    data[3 * g] = uint8_t(d0 << 2 | d1 >> 4);
    data[3 * g + 1] = uint8_t(d1 << 4 | d2 >> 2);
    data[3 * g + 2] = uint8_t(d2 << 6 | d3);
  }
  length = int32_t(3 * groups);
}

std::string StringTostring(const std::u16string& s) {
  std::string out(s.size(), '\0');
  for (size_t i = 0; i < s.size(); ++i) {
    // Units above FF lose their high byte: U+0141 becomes 41, "A".
    out[i] = char(uint8_t(s[i]));
  }
  return out;
}

std::u16string stringToString(std::string s) {
  std::u16string out(s.size(), u'\0');
  for (size_t i = 0; i < s.size(); ++i) {
    // Without uint8_t, a signed char E9 would be sign-extended to FFE9 instead of giving 00E9.
    out[i] = char16_t(uint8_t(s[i]));
  }
  return out;
}

char* StringToCharstring(const std::u16string& s) {
  char* out = new char[s.size() + 1];
  for (size_t i = 0; i < s.size(); ++i) {
    out[i] = char(uint8_t(s[i]));
  }
  // A unit whose low byte is zero, such as U+0100, also puts a zero inside the array, where a
  // reader of C strings stops.
  out[s.size()] = '\0';
  return out;
}

std::u16string utf8_to_utf16(std::string_view utf8) {
  std::u16string out;
  // Enough for any input, as no byte adds more than one unit; a four-byte sequence gives two.
  out.reserve(utf8.size());
  const size_t n = utf8.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t lead = uint8_t(utf8[i]);
    if (lead < 0x80) {
      out += char16_t(lead);
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte, per the table of well-formed
    // sequences; later bytes are always 80..BF.
    int length = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    uint32_t cp = 0;
    // C0 and C1 are left out since they could only begin overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      cp = lead & 0x0Fu;
      // After E0, a second byte below A0 would be an overlong form; after ED, one above 9F would
      // encode a surrogate.
      if (lead == 0xE0) {
        lo = 0xA0;
      }
      if (lead == 0xED) {
        hi = 0x9F;
      }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      cp = lead & 0x07u;
      // After F0, a second byte below 90 would be overlong; after F4, one above 8F would pass
      // U+10FFFF.
      if (lead == 0xF0) {
        lo = 0x90;
      }
      if (lead == 0xF4) {
        hi = 0x8F;
      }
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = i + 1;
    int taken = 1;
    for (; taken < length && j < n; ++taken, ++j) {
      const uint8_t b = uint8_t(utf8[j]);
      if (b < lo || b > hi) {
        break;
      }
      cp = cp << 6 | (b & 0x3F);
      // The narrowed range applies to the second byte only.
      lo = 0x80;
      hi = 0xBF;
    }
    // On a break, j is at the offending byte, which the next round reads as a lead: E2 82 41 gives
    // U+FFFD, then "A".
    i = j;
    if (taken < length) {
      out += kReplacement;  // the maximal ill-formed subpart, the offending byte not consumed
    } else if (cp >= 0x10000) {
      // U+1F600 leaves F600, split into 3D and 200, hence D83D DE00.
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view utf16) {
  std::string out;
  // A starting size that suffices for ASCII; other text can need up to three bytes per unit, and
  // the string then grows.
  out.reserve(utf16.size());
  const size_t n = utf16.size();
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = utf16[i];
    // The bound is tested before the next unit is read, so a high surrogate at the very end falls
    // to the branch below.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (uint32_t(utf16[i + 1]) - 0xDC00);
      // Steps over the low half, which would otherwise be read again as an unpaired surrogate.
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      // U+00E9 becomes C3 A9: the top bits go into the lead byte, the low six into the
      // continuation byte.
      out += char(0xC0 | cp >> 6);
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | cp >> 12);
      out += char(0x80 | (cp >> 6 & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | cp >> 18);
      out += char(0x80 | (cp >> 12 & 0x3F));
      out += char(0x80 | (cp >> 6 & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  return out;
}
