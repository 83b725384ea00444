// Tests of host/png_io: exact 1-bit reading, thresholding of every other PNG type against a
// plain per-pixel rule, palette writing, and refusal of damaged files.
#include "host/image_io/png_io.h"

#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <random>
#include <string>

#include "host/image_io/host_error.h"

namespace {

// A PNG written by libpng from 8-bit samples, `channels` per pixel, for test input.
struct TestPng {
  // The defaults describe 8-bit greyscale. A test sets the size and supplies one entry in rows for
  // each line of the image, since encode() compares neither with the other.
  int width = 0, height = 0, bit_depth = 8, colour_type = PNG_COLOR_TYPE_GRAY;
  bool interlaced = false;
  // Written as a PLTE chunk unless empty; colour type PNG_COLOR_TYPE_PALETTE needs it.
  std::vector<png_color> palette;
  std::vector<uint8_t> trns;               // palette alpha entries
  std::vector<std::vector<uint8_t>> rows;  // packed as libpng wants them
};

// libpng's write callback: the io pointer is the vector encode() registered, and each call adds
// its bytes at the end, so the file grows in order.
void append(png_structp png, png_bytep data, size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// Returns the whole file in memory, or an empty vector and a test failure when libpng reports an
// error. The order of calls is libpng's: the header first, then palette and transparency, and
// png_write_info() before any pixels.
std::vector<uint8_t> encode(const TestPng& t) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng's default error handling leaves a failing call by longjmp, which comes back here with a
  // non-zero value.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not write the test image";
    return {};
  }
  png_set_write_fn(png, &out, append, nullptr);
  png_set_IHDR(png, info, t.width, t.height, t.bit_depth, t.colour_type,
               t.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!t.palette.empty()) {
    png_set_PLTE(png, info, t.palette.data(), static_cast<int>(t.palette.size()));
  }
  if (!t.trns.empty()) {
    png_set_tRNS(png, info, t.trns.data(), static_cast<int>(t.trns.size()), nullptr);
  }
  png_write_info(png, info);
  std::vector<png_bytep> rows;
  // libpng's signature asks for mutable rows, hence the cast. The pointers lead into t.rows, so
  // nothing is copied.
  for (const auto& r : t.rows) rows.push_back(const_cast<png_bytep>(r.data()));
  // png_write_image() makes the passes of an interlaced image itself, so both layouts take the
  // same full rows.
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The rule the reader promises: luminance over white, white from 128 on.
bool expected_white(int r, int g, int b, int a) {
  // Blends the luminance over white: alpha 0 gives 255 whatever the colour. Black with alpha 127
  // gives 128 and is white; with alpha 128 it gives 127 and is black. The 1e-9 keeps a sum that
  // should be exactly 128 from falling below it by rounding.
  const double lum = 0.299 * r + 0.587 * g + 0.114 * b;
  return lum * a / 255.0 + 255.0 * (255 - a) / 255.0 >= 128.0 - 1e-9;
}

// The seed fixes the image, so a failure can be repeated; the padding is cleared because whole
// bytes are random.
BitImage random_bits(int32_t width, int32_t height, uint32_t seed) {
  std::mt19937 random(seed);
  BitImage image = BitImage::make(width, height);
  for (uint8_t& byte : image.bits) byte = static_cast<uint8_t>(random());
  image.clear_padding();
  return image;
}

TEST(PngIo, OwnOutputReadsBackExactly) {
  for (const int32_t width : {1, 7, 8, 9, 33, 100}) {
    const BitImage image = random_bits(width, 5, static_cast<uint32_t>(width));
    const PngImage back = read_png(write_png(image, black_and_white));
    EXPECT_TRUE(same_pixels(image, back.image)) << width;
    // Pure black and white needs no decision about greys, so the reader must not claim to have
    // thresholded.
    EXPECT_FALSE(back.thresholded);
  }
}

TEST(PngIo, PaletteComesFromTheColourMap) {
  const BitImage image = random_bits(9, 3, 7);
  // The luminances are about 18 and 208, on either side of 128, so the picture survives the
  // reading although neither colour is black or white.
  const TwoColourPalette colours{Rgb{10, 20, 30}, Rgb{200, 210, 220}};
  const std::vector<uint8_t> file = write_png(image, colours);
  // Reading it maps each colour by luminance: entry 1 is light, entry 0 dark.
  const PngImage back = read_png(file);
  EXPECT_TRUE(back.thresholded);
  EXPECT_EQ(back.source_kind, "1-bit palette");
  EXPECT_TRUE(same_pixels(image, back.image));
}

TEST(PngIo, OneBitFilesMapExactlyWhateverTheirPaletteOrder) {
  std::mt19937 random(3);
  struct Case {
    const char* name;
    int colour_type;
    std::vector<png_color> palette;
    // True where a stored 1 stands for black.
    bool inverted;
  };
  const Case cases[] = {
      {"1-bit grey", PNG_COLOR_TYPE_GRAY, {}, false},
      {"black, white", PNG_COLOR_TYPE_PALETTE, {{0, 0, 0}, {255, 255, 255}}, false},
      {"white, black", PNG_COLOR_TYPE_PALETTE, {{255, 255, 255}, {0, 0, 0}}, true},
  };
  for (const bool interlaced : {false, true}) {
    for (const Case& c : cases) {
      TestPng t;
      t.width = 13;
      t.height = 9;
      t.bit_depth = 1;
      t.colour_type = c.colour_type;
      t.palette = c.palette;
      t.interlaced = interlaced;
      BitImage expected = BitImage::make(t.width, t.height);
      for (int y = 0; y < t.height; ++y) {
        // 13 pixels use 13 of the 16 bits; the last three stay random and are no part of the
        // expected image.
        std::vector<uint8_t> row(2);
        for (uint8_t& byte : row) byte = static_cast<uint8_t>(random());
        t.rows.push_back(row);
        for (int x = 0; x < t.width; ++x) {
          // PNG keeps the leftmost pixel in the highest bit: x = 9 is bit 6 of byte 1.
          const bool bit = (row[x / 8] >> (7 - x % 8)) & 1;
          expected.set_pixel(x, y, bit != c.inverted);
        }
      }
      const PngImage back = read_png(encode(t));
      EXPECT_TRUE(same_pixels(expected, back.image)) << c.name << " interlaced " << interlaced;
      EXPECT_FALSE(back.thresholded) << c.name;
    }
  }
}

// Every other type is thresholded at mid-grey: random samples, checked pixel by pixel.
TEST(PngIo, DeeperAndColourFilesAreThresholdedAtMidGrey) {
  struct Case {
    const char* kind;
    int colour_type;
    int bit_depth;
    int channels;  // samples per pixel as stored
  };
  // The kind is also the exact text expected in source_kind, not just a label for failures.
  const Case cases[] = {
      {"8-bit greyscale", PNG_COLOR_TYPE_GRAY, 8, 1},
      {"16-bit greyscale", PNG_COLOR_TYPE_GRAY, 16, 1},
      {"4-bit greyscale", PNG_COLOR_TYPE_GRAY, 4, 1},
      {"8-bit greyscale with alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2},
      {"8-bit RGB", PNG_COLOR_TYPE_RGB, 8, 3},
      {"16-bit RGB", PNG_COLOR_TYPE_RGB, 16, 3},
      {"8-bit RGB with alpha", PNG_COLOR_TYPE_RGB_ALPHA, 8, 4},
      {"8-bit palette with transparency", PNG_COLOR_TYPE_PALETTE, 8, 1},
  };
  std::mt19937 random(11);
  for (const bool interlaced : {false, true}) {
    for (const Case& c : cases) {
      TestPng t;
      // An odd width makes a 4-bit row end in the middle of a byte.
      t.width = 21;
      t.height = 6;
      t.bit_depth = c.bit_depth;
      t.colour_type = c.colour_type;
      t.interlaced = interlaced;
      if (c.colour_type == PNG_COLOR_TYPE_PALETTE) {
        // All 256 entries are filled, so that any random byte is a valid index, and each gets an
        // alpha of its own.
        for (int i = 0; i < 256; ++i) {
          t.palette.push_back({static_cast<png_byte>(random()), static_cast<png_byte>(random()),
                               static_cast<png_byte>(random())});
          t.trns.push_back(static_cast<uint8_t>(random()));
        }
      }
      BitImage expected = BitImage::make(t.width, t.height);
      const int bytes_per_sample = c.bit_depth == 16 ? 2 : 1;
      for (int y = 0; y < t.height; ++y) {
        // For 4-bit samples this is more than the row needs; it is cut to size once the pixels are
        // in.
        std::vector<uint8_t> row(static_cast<size_t>(t.width * c.channels * bytes_per_sample));
        for (int x = 0; x < t.width; ++x) {
          int s[4] = {0, 0, 0, 255};
          for (int k = 0; k < c.channels; ++k) {
            int v = static_cast<int>(random() % 256);
            // For example 200 >> 4 is 12, and 12 * 17 = 204 is that sample on the 0 to 255 scale;
            // dividing by 17 gives back the 12 to store.
            if (c.bit_depth == 4) v = (v >> 4) * 17;  // the 4-bit value, widened
            s[k] = v;
            if (c.bit_depth == 16) {
              // PNG stores the high byte first. The low byte is random, while the expected pixel
              // is worked out from the high byte alone.
              row[(x * c.channels + k) * 2] = static_cast<uint8_t>(v);
              row[(x * c.channels + k) * 2 + 1] = static_cast<uint8_t>(random());
            } else if (c.bit_depth == 8) {
              row[x * c.channels + k] = static_cast<uint8_t>(v);
            }
          }
          if (c.bit_depth == 4) {
            // Two samples share a byte, the left one in the high half: x = 2 and x = 3 both go
            // into byte 1.
            row[x / 2] = static_cast<uint8_t>(row[x / 2] | ((s[0] / 17) << (x % 2 == 0 ? 4 : 0)));
          }
          // Grey is the base case, one sample for all three colours and full opacity; the branches
          // below replace what the type stores differently.
          int r = s[0], g = s[0], b = s[0], a = 255;
          if (c.colour_type == PNG_COLOR_TYPE_GRAY_ALPHA) a = s[1];
          if (c.colour_type == PNG_COLOR_TYPE_RGB || c.colour_type == PNG_COLOR_TYPE_RGB_ALPHA) {
            g = s[1];
            b = s[2];
          }
          if (c.colour_type == PNG_COLOR_TYPE_RGB_ALPHA) a = s[3];
          if (c.colour_type == PNG_COLOR_TYPE_PALETTE) {
            // Here the sample is an index, and both colour and alpha come from the entry it
            // selects.
            const png_color& e = t.palette[static_cast<size_t>(s[0])];
            r = e.red, g = e.green, b = e.blue, a = t.trns[static_cast<size_t>(s[0])];
          }
          expected.set_pixel(x, y, expected_white(r, g, b, a));
        }
        // 21 pixels at two to a byte take (21 + 1) / 2 = 11 bytes.
        if (c.bit_depth == 4) row.resize(static_cast<size_t>((t.width + 1) / 2));
        t.rows.push_back(row);
      }
      const PngImage back = read_png(encode(t));
      EXPECT_TRUE(back.thresholded) << c.kind;
      EXPECT_EQ(back.source_kind, c.kind);
      EXPECT_TRUE(same_pixels(expected, back.image)) << c.kind << " interlaced " << interlaced;
    }
  }
}

TEST(PngIo, RefusesDamagedFilesWithoutLeaking) {
  const std::vector<uint8_t> good = write_png(random_bits(40, 30, 5), black_and_white);
  std::vector<uint8_t> bad_crc = good;
  // The signature's 8 bytes and the IHDR chunk's 25 make 33; the next chunk's length and type take
  // 8 more, so offset 10 hits its third data byte and the chunk's CRC no longer matches.
  bad_crc[33 + 10] ^= 0x20;  // inside the IDAT data, after the 8-byte signature and IHDR
  std::vector<uint8_t> bad_signature = good;
  bad_signature[1] = 'Q';
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    const char* message;
  };
  // 20 bytes end inside the IHDR chunk. The empty message is found in any text, so the file cut in
  // its data only has to be refused with an ImageFormatError.
  const Case cases[] = {
      {"signature", bad_signature, "not a PNG file"},
      {"empty", {}, "not a PNG file"},
      {"header only", {good.begin(), good.begin() + 20}, "truncated file"},
      {"cut in the data", {good.begin(), good.end() - 30}, ""},
      {"corrupt data", bad_crc, "bad PNG data"},
  };
  for (const Case& c : cases) {
    try {
      read_png(c.file);
      ADD_FAILURE() << "accepted: " << c.name;
    } catch (const ImageFormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.name << " gave: " << e.what();
    }
  }
}

TEST(PngIo, SizeLimitsApplyBeforeAnyPixelBuffer) {
  TestPng t;
  t.width = 3000;
  t.height = 3000;
  t.bit_depth = 1;
  // 3000 pixels at one bit each are 375 bytes a row, all white.
  t.rows.assign(3000, std::vector<uint8_t>(375, 0xFF));
  const std::vector<uint8_t> file = encode(t);
  // The image has 9,000,000 pixels: a limit of 1,000,000 refuses it, and the default limit lets
  // the same file through.
  EXPECT_THROW(read_png(file, {}, 1000000), ImageFormatError);
  EXPECT_EQ(read_png(file).image.width, 3000);
}

}  // namespace
