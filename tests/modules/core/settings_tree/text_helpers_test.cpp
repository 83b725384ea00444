// Tests of the text helpers: base64 against the RFC 4648 vectors and the decoder's lax rules,
// the byte/code-unit conversions, and UTF-8 <-> UTF-16 with ill-formed input.
#include "modules/core/settings_tree/text_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

std::string encode(const std::string& s) {
  // An exact-size heap copy, so that a read past the end shows under ASan.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[s.size() + (s.empty() ? 1 : 0)]);
  // An empty string gets a one-byte array but copies nothing, so the encoder has a real address
  // together with the count 0.
  std::memcpy(exact.get(), s.data(), s.size());
  return base64(exact.get(), int32_t(s.size()));
}

// Decodes `text`; `allocated` tells whether an array was handed out, `length` its count.
bytes decode(const std::string& text, bool& allocated, int32_t& length) {
  // The address of a local byte marks that the decoder handed out nothing: if data still points to
  // it, there is no array to read or to delete.
  uint8_t sentinel = 0;
  uint8_t* data = &sentinel;
  // Starting at -1 shows whether the decoder sets the count even when it allocates nothing; the
  // table below expects 0 in those cases.
  length = -1;
  base64(text, data, length);
  allocated = data != &sentinel;
  bytes out;
  if (allocated) {
    out.assign(data, data + length);
    // An array can come with the count 0, so it is released whenever data changed, whatever the
    // length says.
    delete[] data;
  }
  return out;
}

TEST(TextHelpers, EncoderMatchesTheRfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : vectors) EXPECT_EQ(encode(plain), coded) << plain;
  EXPECT_EQ(base64(nullptr, 0), "");
  // A negative count is treated as empty, so the three bytes that are present must not be encoded.
  EXPECT_EQ(base64(reinterpret_cast<const uint8_t*>("abc"), -3), "");
}

TEST(TextHelpers, EncoderReadsExactlyTheColourMap) {
  // Eight bytes are two full triples and two left over, which gives 12 characters ending in a
  // single padding sign. The array is exact, so a ninth byte read would show under ASan.
  std::unique_ptr<uint8_t[]> map(new uint8_t[8]{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0});
  EXPECT_EQ(base64(map.get(), 8), "AAAAAP///wA=");
}

TEST(TextHelpers, DecoderRules) {
  // Each full group of four characters gives three bytes, and a character outside the alphabet
  // counts as 0. In "Zm 9v" the group is Z = 25, m = 38, space = 0, 9 = 61, which gives 0x66,
  // 0x60, 0x3D; the leftover v is dropped. Two or three characters give an array with the count 0,
  // and fewer give no array.
  const struct {
    const char* text;
    bool allocated;
    int32_t length;
    bytes data;
  } cases[] = {
      {"Zm9vYmFy", true, 6, {0x66, 0x6F, 0x6F, 0x62, 0x61, 0x72}},
      {"Zg==", true, 3, {0x66, 0, 0}},
      {"AAAAAP///wA=", true, 9, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0}},
      {"Zm8", true, 0, {}},
      {"Zm", true, 0, {}},
      {"Z", false, 0, {}},
      {"", false, 0, {}},
      {"Zm 9v", true, 3, {0x66, 0x60, 0x3D}},
      {"Zm9v\nZm9v", true, 6, {0x66, 0x6F, 0x6F, 0x01, 0x99, 0xBD}},  // "\n" is 6 zero bits
      {"\x80\xff\xc3\xa9", true, 3, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    bool allocated = false;
    int32_t length = 0;
    const bytes data = decode(c.text, allocated, length);
    EXPECT_EQ(allocated, c.allocated);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(data, c.data);
  }
}

// Any bytes survive encode + decode, followed by one zero byte per "=" of padding.
TEST(TextHelpers, DecoderInvertsEncoderUpToPadding) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 300; ++trial) {
    std::string plain(rng() % 50, '\0');
    for (char& c : plain) c = char(rng());
    const std::string coded = encode(plain);
    bool allocated = false;
    int32_t length = 0;
    bytes back = decode(coded, allocated, length);
    bytes expected(plain.begin(), plain.end());
    // The decoder does not trim padding, so the expected length is rounded up to a multiple of
    // three: 4 bytes become 6, the last two being 0.
    expected.resize((plain.size() + 2) / 3 * 3, 0);
    EXPECT_EQ(back, expected);
    EXPECT_EQ(allocated, !plain.empty());
  }
}

TEST(TextHelpers, DecodingTableHoldsAlphabetValuesAndZeroElsewhere) {
  EXPECT_EQ(std::strlen(Base64Enc), 64u);
  for (int b = 0; b < 256; ++b) {
    // Zero needs its own case because strchr would find the string's terminator and yield 64,
    // which is no alphabet value.
    const char* at = b == 0 ? nullptr : std::strchr(Base64Enc, b);
    const int expected = at ? int(at - Base64Enc) : 0;
    EXPECT_EQ(Base64Dec[size_t(b)], expected) << b;
  }
}

TEST(TextHelpers, ByteConversions) {
  EXPECT_EQ(StringTostring(u"\u00E9"), "\xE9");
  // Only the low byte of a unit is kept, so U+0151 becomes 0x51. The literal is split because b is
  // a hex digit and would otherwise be taken into the escape.
  EXPECT_EQ(StringTostring(u"a\u0151b"), std::string("a\x51"
                                                     "b"));
  // The explicit length 3 is needed on both sides, as a string built from a plain literal would
  // end at the embedded zero.
  EXPECT_EQ(stringToString(std::string("A\0z", 3)), std::u16string(u"A\0z", 3));
  EXPECT_EQ(stringToString("\xE9"), u"\u00E9");

  std::string every(256, '\0');
  for (int b = 0; b < 256; ++b) every[size_t(b)] = char(b);
  // All 256 byte values survive the trip through code units, which holds because each byte maps to
  // the unit of the same number.
  EXPECT_EQ(StringTostring(stringToString(every)), every);

  std::unique_ptr<char[]> abc(StringToCharstring(u"abc"));
  EXPECT_EQ(std::memcmp(abc.get(), "abc\0", 4), 0);
  // The low byte of U+0100 is 0, so strlen stops after the first character although b is still
  // stored behind it.
  std::unique_ptr<char[]> cut(StringToCharstring(u"a\u0100b"));
  EXPECT_EQ(std::memcmp(cut.get(), "a\0b\0", 4), 0);
  EXPECT_EQ(std::strlen(cut.get()), 1u);
  std::unique_ptr<char[]> empty(StringToCharstring(u""));
  EXPECT_EQ(empty[0], '\0');
}

TEST(TextHelpers, Utf8ToUtf16Table) {
  // U+FFFD stands in for ill-formed input. A truncated but well-begun sequence gives one: E2 82 at
  // the end yields a single R. In E0 80 AF the second byte is not allowed after E0, so each of the
  // three bytes gives its own.
  const std::u16string R(1, char16_t(0xFFFD));
  const struct {
    const char* what;
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"ASCII", "Width", u"Width"},
      {"two-byte", "Er\xC3\xB3zi\xC3\xB3", u"Er\u00F3zi\u00F3"},
      {"three-byte", "sz\xC5\xB1r\xC5\x91k \xE2\x82\xAC", u"sz\u0171r\u0151k \u20AC"},
      {"four-byte", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"embedded zero", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"lone continuation", "a\x80z", u"a" + R + u"z"},
      {"invalid leads", "\xC0\xC1\xF5\xFF", R + R + R + R},
      {"overlong two-byte", "\xC0\xAF", R + R},
      {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
      {"surrogate encoded", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"truncated at the end", "ok\xE2\x82", u"ok" + R},
      {"truncated before ASCII", "\xF0\x9F\x98z", R + u"z"},
      {"truncated before a new lead", "\xE2\x82\xC3\xA9", R + u"\u00E9"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16) << c.what;
}

TEST(TextHelpers, Utf16ToUtf8ReplacesUnpairedSurrogates) {
  EXPECT_EQ(utf16_to_utf8(u"Er\u00F3zi\u00F3 \U0001F600"), "Er\xC3\xB3zi\xC3\xB3 \xF0\x9F\x98\x80");
  const std::u16string lone_high(1, char16_t(0xD83D));
  const std::u16string lone_low(1, char16_t(0xDE00));
  EXPECT_EQ(utf16_to_utf8(lone_high + u"x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(utf16_to_utf8(u"x" + lone_low), "x\xEF\xBF\xBD");
  // A low surrogate followed by a high one is not a pair, so each is replaced separately; EF BF BD
  // is U+FFFD in UTF-8.
  EXPECT_EQ(utf16_to_utf8(lone_low + lone_high), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Random well-formed code units (surrogates only in pairs) survive both conversions, and
// random bytes always decode to text that re-encodes to well-formed UTF-8.
TEST(TextHelpers, UtfConversionsRoundTrip) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 500; ++trial) {
    std::u16string text;
    const int n = int(rng() % 20);
    for (int i = 0; i < n; ++i) {
      const uint32_t cp = rng() % 0x110000;
      // A surrogate value is dropped, so the text may be shorter than n. Left in, it would be
      // replaced by U+FFFD and the round trip would not give the text back.
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      if (cp >= 0x10000) {
        // For U+1F600 the offset is 0xF600: its upper part 0x3D gives 0xD83D and its lower ten
        // bits 0x200 give 0xDE00.
        text += char16_t(0xD800 + ((cp - 0x10000) >> 10));
        text += char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        text += char16_t(cp);
      }
    }
    EXPECT_EQ(utf8_to_utf16(utf16_to_utf8(text)), text);

    std::string noise(rng() % 20, '\0');
    for (char& c : noise) c = char(rng());
    // The first pass may replace parts of the noise, so it cannot be compared with the noise
    // itself. What it returns must then pass a second time unchanged.
    const std::string clean = utf16_to_utf8(utf8_to_utf16(noise));
    EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(clean)), clean);
  }
}

}  // namespace
