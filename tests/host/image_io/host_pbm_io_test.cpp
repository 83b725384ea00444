// Tests of host/pbm_io: P1/P4 round trips, the strict header rules and every refusal.
#include "host/image_io/pbm_io.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "host/image_io/host_error.h"

namespace {

// Checks write_pbm and read_pbm against each other and against files spelled out by hand. Seeded
// random images go through both forms and back, picture() turns what was read into text a case can
// state, and the refusal cases look for their reason in the ImageFormatError. bytes_of() lends a
// string's bytes without copying them, so the string must outlive the span.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

BitImage random_image(int32_t width, int32_t height, uint32_t seed) {
  std::mt19937 random(seed);
  BitImage image = BitImage::make(width, height);
  // Whole bytes are random, the bits beyond the width included, hence the clear_padding() that
  // follows.
  for (uint8_t& byte : image.bits) byte = static_cast<uint8_t>(random());
  image.clear_padding();
  return image;
}

// Pixels as text, one row per line, '#' for black and '.' for white.
std::string picture(const BitImage& image) {
  std::string text;
  for (int32_t y = 0; y < image.height; ++y) {
    // A set bit is white here, the reverse of the PBM file, where 1 is black.
    for (int32_t x = 0; x < image.width; ++x) text += image.pixel(x, y) ? '.' : '#';
    text += '\n';
  }
  return text;
}

TEST(PbmIo, RoundTripsBothFormsForEveryRowLength) {
  // The widths lie at and around byte boundaries: the last byte of a row holds 1, 7 or 8 pixels.
  for (const int32_t width : {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 71, 200}) {
    for (const int32_t height : {1, 2, 5}) {
      const BitImage image =
          random_image(width, height, static_cast<uint32_t>(width * 31 + height));
      for (const PbmForm form : {PbmForm::raw, PbmForm::plain}) {
        const std::vector<uint8_t> file = write_pbm(image, form);
        const BitImage back = read_pbm(file);
        EXPECT_TRUE(same_pixels(image, back)) << width << " x " << height;
        // Rows come back without gaps: 9 pixels take (9 + 7) / 8 = 2 bytes.
        EXPECT_EQ(back.stride, (width + 7) / 8);
      }
    }
  }
}

TEST(PbmIo, RawFormStoresOneForBlackAndClearsPadding) {
  BitImage image = BitImage::make(10, 1);  // all black
  image.set_pixel(1, 0, true);
  image.set_pixel(9, 0, true);
  const std::vector<uint8_t> file = write_pbm(image, PbmForm::raw);
  const std::string header = "P4\n10 1\n";
  ASSERT_EQ(file.size(), header.size() + 2);
  EXPECT_EQ(file[header.size()], 0xBF);      // 1011 1111: pixel 1 white
  EXPECT_EQ(file[header.size() + 1], 0x80);  // pixel 8 black, 9 white, padding 0
}

TEST(PbmIo, ReadsTheHeaderForms) {
  struct Case {
    const char* name;
    std::string file;
    std::string pixels;
  };
  // In the raw cases the top three bits of a byte are the row: 0xA0 is 101 and 0x40 is 010, and
  // 0xBF and 0x5F begin with the same bits but have ones in the padding.
  const Case cases[] = {
      {"plain", "P1\n3 2\n1 0 1\n0 1 0\n", "#.#\n.#.\n"},
      {"plain digits without spaces", "P1 3 2 101010", "#.#\n.#.\n"},
      {"comments in the header", "P1#c\n# width next\n3#w\n2# h\n101\n010\n", "#.#\n.#.\n"},
      {"comment after the height", std::string("P4\n3 2#h\n") + "\xA0\x40", "#.#\n.#.\n"},
      {"every white-space byte", "P1\t\v\f\r\n3 \r\n2\n1\t0\r1\v0\f1 0", "#.#\n.#.\n"},
      {"raw", std::string("P4\n3 2\n") + "\xA0\x40", "#.#\n.#.\n"},
      {"raw with a comment and junk padding bits", std::string("P4 #x\n3 2\t") + "\xBF\x5F",
       "#.#\n.#.\n"},
      {"raw with trailing bytes", std::string("P4\n3 1\n") + "\xA0" + "P4\n1 1\n\x80", "#.#\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(picture(read_pbm(bytes_of(c.file))), c.pixels) << c.name;
  }
}

TEST(PbmIo, RefusesMalformedFilesWithTheirReason) {
  struct Case {
    std::string file;
    const char* message;
  };
  // The files are made from literals, which end at the first zero byte, so a case cannot contain
  // one this way. 65536 x 32768 is 2^31 pixels, one above the limit; 16 x 3 needs 2 x 3 = 6 bytes
  // and has 5.
  const Case cases[] = {
      {"", "empty file"},
      {"P", "not a PBM file"},
      {"Q4\n1 1\n\x80", "not a PBM file"},
      {"P9\n1 1\n", "not a PBM file"},
      {"P5\n1 1\n255\n\x80", "unsupported Netpbm format P5"},
      {"P3\n1 1\n255\n0 0 0\n", "unsupported Netpbm format P3"},
      {"P4", "truncated header: no width"},
      {"P4\n12 3", "truncated header: no pixel data"},
      {"P4\n12", "truncated header: no height"},
      {"P4\n12 # no height\n", "truncated header: no height"},
      {"P4\n-3 2\n", "width is not a number"},
      {"P4\n3 x\n", "height is not a number"},
      {"P4\n3 2x", "height is not followed by white space"},
      {"P4\n0 5\n", "has no pixels"},
      {"P4\n5 0\n", "has no pixels"},
      {"P1\n99999999999999999999 1\n0", "width is too large"},
      {"P4\n65536 32768\n", "is too large (more than 2147483647 pixels)"},
      {"P4\n2147483647 2\n", "is too large"},
      {"P4\n16 3\n\x01\x02\x03\x04\x05", "truncated pixel data: 5 of 6 bytes"},
      {"P1\n2 2\n0 1\n1", "truncated pixel data"},
      {"P1\n2 2\n0 1 # comment\n1 1", "malformed pixel data: '#'"},
      {"P1\n2 1\n02", "malformed pixel data: '2'"},
      {"P1\n2 1\n0\x01", "malformed pixel data: byte 1"},
  };
  for (const Case& c : cases) {
    try {
      read_pbm(bytes_of(c.file));
      // Reached only if read_pbm returned. An exception of another type is not caught below and
      // fails the test too.
      ADD_FAILURE() << "accepted: " << c.file;
    } catch (const ImageFormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.file << " gave: " << e.what();
    }
  }
}

}  // namespace
