// Text helpers: base64 and conversions between tree text (UTF-16 code units) and byte strings.
//
// Functions
//   base64 (encoder), base64 (decoder)
//   StringTostring, stringToString, StringToCharstring
//   utf8_to_utf16, utf16_to_utf8
//
// Notes
//  1. Base64Enc is the RFC 4648 alphabet; Base64Dec maps each alphabet byte to its value and
//     every other byte, "=" included, to 0. Both are constants, ready before main.
//  2. The decoder is deliberately lax: every complete group of 4 characters gives 3 bytes,
//     unknown characters and padding decode as zero bits, and trailing 1-3 characters are
//     ignored. Padding therefore adds zero bytes, which `length` counts.
//  3. StringTostring / StringToCharstring keep the low 8 bits of each code unit;
//     stringToString maps each byte to the code unit of the same value (Latin-1), so
//     StringTostring(stringToString(b)) == b for every byte string b.
//  4. utf8_to_utf16 / utf16_to_utf8 are real encoding conversions, for files and toolkit text.
//     An ill-formed UTF-8 sequence becomes one U+FFFD per maximal ill-formed subpart (the
//     Unicode recommendation); an unpaired surrogate becomes U+FFFD.
//  5. Everything here is safe to call from several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

extern const char Base64Enc[65];
extern const std::array<int8_t, 256> Base64Dec;

// Base64 text of the `length` bytes at `in`; only those bytes are read. length <= 0: "".
std::string base64(const uint8_t* in, int32_t length);
// Decodes `strdata` (note 2). When (3 * size) / 4 > 0, `data` receives a new[] array of that
// many bytes, owned by the caller (delete[]); otherwise `data` is untouched. `length` gets the
// number of bytes decoded, 3 per complete group.
void base64(std::string strdata, uint8_t*& data, int32_t& length);

// One byte per code unit, its low 8 bits.
std::string StringTostring(const std::u16string& s);
// One code unit per byte, of the byte's unsigned value.
std::u16string stringToString(std::string s);
// A new[] array of s.size() + 1 bytes: the low 8 bits of each unit, then a zero byte.
// The caller frees it with delete[].
char* StringToCharstring(const std::u16string& s);

std::u16string utf8_to_utf16(std::string_view utf8);
std::string utf16_to_utf8(std::u16string_view utf16);
