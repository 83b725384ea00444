// The host's TIFF reader and writer, and multi-page documents: round trips in every written
// compression, files that libtiff writes in other ways (MinIsBlack, LSB-first fill order,
// tiles, PackBits, Group 3, big-endian, small strips, grey and colour), and damaged,
// truncated and oversized files.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "host/bit_image.h"
#include "host/host_error.h"
#include "host/image_file.h"
#include "host/tiff_io.h"

namespace {

// Pixels are drawn row by row from the caller's generator, so a test's fixed seed gives the same
// sequence of images on every run, and each call moves the generator on for the next. A set pixel
// is white, with probability 0.6.
BitImage RandomImage(std::mt19937& rng, int32_t width, int32_t height) {
  BitImage image = BitImage::make(width, height);
  std::bernoulli_distribution white(0.6);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) image.set_pixel(x, y, white(rng));
  }
  return image;
}

// Gives an empty vector when the file cannot be opened, just as for an empty file.
std::vector<uint8_t> FileBytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    // `c` has to stay an int: narrowed to a byte before the test, a 0xFF in the file could be
    // taken for EOF and cut the read short.
    for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f))
      bytes.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
  }
  return bytes;
}

// A TIFF that libtiff writes with `setup` choosing the tags; `row(y, buffer)` fills each stored
// row (or tile row) as the file's photometric interpretation wants it.
std::vector<uint8_t> LibtiffFile(const char* mode, const std::function<void(TIFF*)>& setup,
                                 const std::function<void(TIFF*)>& write_pixels) {
  char path[] = "/tmp/bitmorph-tiff-XXXXXX";
  // mkstemp fills in the X's of `path` and creates the file, so parallel runs get different names.
  // The descriptor is closed at once because TIFFOpen opens the file again by name.
  const int fd = mkstemp(path);
  close(fd);
  TIFF* tif = TIFFOpen(path, mode);
  EXPECT_NE(tif, nullptr);
  // The tags come before the pixels: libtiff needs the size, compression and layout to encode the
  // first strip or tile. `write_pixels` makes the libtiff write calls itself, so it also chooses
  // between scanlines, tiles and raw strips.
  setup(tif);
  write_pixels(tif);
  TIFFWriteDirectory(tif);
  // Closing flushes what libtiff still buffers, so the bytes are read back only after it.
  TIFFClose(tif);
  std::vector<uint8_t> bytes = FileBytes(path);
  std::remove(path);
  return bytes;
}

// Sets what the bilevel variants share. Fill order and the strip or tile layout are left to the
// caller, which sets them before writing any pixels.
void BilevelTags(TIFF* tif, const BitImage& image, uint16_t photometric, uint16_t compression) {
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(image.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image.height));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
}

// The image's row y as stored under `photometric` (MinIsWhite: 1 = black).
std::vector<uint8_t> StoredRow(const BitImage& image, int32_t y, uint16_t photometric) {
  // A copy of the whole stride, padding included, so the inversion below leaves the image
  // untouched. In a BitImage a set bit is white, which is already the MinIsBlack meaning; only
  // MinIsWhite needs its bits flipped.
  std::vector<uint8_t> row(image.row(y), image.row(y) + image.stride);
  if (photometric == PHOTOMETRIC_MINISWHITE) {
    for (uint8_t& b : row) b = static_cast<uint8_t>(~b);
  }
  return row;
}

// Rows go in ascending order because libtiff's compressed strips cannot be written at random.
void WriteStrips(TIFF* tif, const BitImage& image, uint16_t photometric) {
  for (int32_t y = 0; y < image.height; ++y) {
    std::vector<uint8_t> row = StoredRow(image, y, photometric);
    TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0);
  }
}

// One way of writing the same picture. For the 37 rows used below, 7 rows per strip makes six
// strips, the last with 2 rows, while 1000 puts the whole image in a single strip.
struct Variant {
  const char* what;
  // A TIFFOpen mode, where "b" after "w" asks for big-endian byte order, not for binary mode as in
  // fopen.
  const char* mode;
  uint16_t photometric;
  uint16_t compression;
  uint32_t rows_per_strip;  // 0: tiles of 16 x 16
  uint16_t fill_order;
};

TEST(HostTiff, ReadsWhatLibtiffWritesInEveryWay) {
  const Variant variants[] = {
      {"MinIsWhite, none", "w", PHOTOMETRIC_MINISWHITE, COMPRESSION_NONE, 7, FILLORDER_MSB2LSB},
      {"MinIsBlack, none", "w", PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 7, FILLORDER_MSB2LSB},
      {"Group 4", "w", PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, 1000, FILLORDER_MSB2LSB},
      {"Group 3", "w", PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX3, 1000, FILLORDER_MSB2LSB},
      {"Group 4, LSB first", "w", PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, 1000,
       FILLORDER_LSB2MSB},
      {"LZW, big-endian", "wb", PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, 5, FILLORDER_MSB2LSB},
      {"PackBits", "w", PHOTOMETRIC_MINISWHITE, COMPRESSION_PACKBITS, 3, FILLORDER_MSB2LSB},
      {"tiles, LZW", "w", PHOTOMETRIC_MINISWHITE, COMPRESSION_LZW, 0, FILLORDER_MSB2LSB},
      {"tiles, none, MinIsBlack", "w", PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 0,
       FILLORDER_MSB2LSB},
  };
  std::mt19937 rng(4);
  for (const Variant& v : variants) {
    // The widths end at different places in a byte and a tile: 1 uses a single bit, 9 spills one
    // pixel into a second byte, 64 ends exactly on both boundaries, and 301 leaves 5 bits in its
    // last byte and 13 columns in its last tile.
    for (const int32_t width : {1, 9, 64, 301}) {
      const BitImage image = RandomImage(rng, width, 37);
      const std::vector<uint8_t> bytes = LibtiffFile(
          v.mode,
          [&](TIFF* tif) {
            BilevelTags(tif, image, v.photometric, v.compression);
            TIFFSetField(tif, TIFFTAG_FILLORDER, v.fill_order);
            if (v.rows_per_strip != 0) {
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, v.rows_per_strip);
            } else {
              TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
              TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
            }
          },
          [&](TIFF* tif) {
            if (v.rows_per_strip != 0) {
              WriteStrips(tif, image, v.photometric);
              return;
            }
            // A 16 x 16 tile at one bit per pixel has 2 bytes a row, 32 in all. TIFFTileSize works
            // this out from the tags, so they must be set by now.
            std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(tif)));
            for (int32_t y0 = 0; y0 < image.height; y0 += 16) {
              for (int32_t x0 = 0; x0 < image.width; x0 += 16) {
                // Cleared for each tile, so that an edge tile does not carry pixels of the tile
                // before it in the part outside the image.
                std::fill(tile.begin(), tile.end(), 0);
                // With 37 rows, the tile row at y0 = 32 takes only rows 32 to 36; its other 11
                // stay zero.
                for (int32_t r = 0; r < 16 && y0 + r < image.height; ++r) {
                  const std::vector<uint8_t> row = StoredRow(image, y0 + r, v.photometric);
                  // Tiles start at multiples of 16, so x0 / 8 is a whole byte column: x0 = 288
                  // copies from bytes 36 and 37. The stride check keeps the copy inside the row
                  // when the image ends within the tile.
                  for (int32_t b = 0; b < 2 && x0 / 8 + b < image.stride; ++b) {
                    tile[static_cast<size_t>(r) * 2 + b] = row[x0 / 8 + b];
                  }
                }
                TIFFWriteTile(tif, tile.data(), x0, y0, 0, 0);
              }
            }
          });
      SCOPED_TRACE(std::string(v.what) + ", width " + std::to_string(width));
      const TiffRead read = read_tiff(bytes);
      // Fatal, unlike the checks after it, because pages[0] is used next.
      ASSERT_EQ(read.pages.size(), 1u);
      // One-bit input must come through without a threshold, and the pixels must match under
      // either photometric, so the reader has to bring both to set = white.
      EXPECT_FALSE(read.thresholded);
      EXPECT_TRUE(same_pixels(read.pages[0].image, image));
    }
  }
}

TEST(HostTiff, WrittenPagesReadBackWithTheirResolutionAndOrientation) {
  std::mt19937 rng(5);
  for (const TiffCompression compression :
       {TiffCompression::g4, TiffCompression::lzw, TiffCompression::none}) {
    std::vector<Page> pages;
    for (int k = 0; k < 3; ++k) {
      // Each page has its own size (17 x 9, 67 x 16, 117 x 23), so pages that are swapped or
      // repeated show up.
      Page page{RandomImage(rng, 17 + 50 * k, 9 + 7 * k), {}};
      // Whole numbers, which a float holds exactly, so the comparison below can ask for equality.
      page.info.x_resolution = 200.0F + static_cast<float>(k);
      page.info.y_resolution = 300.0F;
      // Only the last page uses centimetres and only the middle one another orientation, so a tag
      // carried over from one page to the next is noticed. The pixels must still match on the
      // middle page: orientation travels as a tag and does not turn the image.
      page.info.resolution_unit = k == 2 ? RESUNIT_CENTIMETER : RESUNIT_INCH;
      page.info.orientation = k == 1 ? ORIENTATION_BOTRIGHT : ORIENTATION_TOPLEFT;
      pages.push_back(std::move(page));
    }
    const TiffRead read = read_tiff(write_tiff(pages, compression));
    ASSERT_EQ(read.pages.size(), pages.size());
    for (size_t k = 0; k < pages.size(); ++k) {
      EXPECT_TRUE(same_pixels(read.pages[k].image, pages[k].image)) << "page " << k;
      EXPECT_EQ(read.pages[k].info.x_resolution, pages[k].info.x_resolution);
      EXPECT_EQ(read.pages[k].info.y_resolution, pages[k].info.y_resolution);
      EXPECT_EQ(read.pages[k].info.resolution_unit, pages[k].info.resolution_unit);
      EXPECT_EQ(read.pages[k].info.orientation, pages[k].info.orientation);
    }
  }
}

TEST(HostTiff, GreyAndColourPagesAreThresholded) {
  const int32_t width = 40, height = 6;
  for (const uint16_t samples : {1, 3}) {
    const std::vector<uint8_t> bytes = LibtiffFile(
        "w",
        [&](TIFF* tif) {
          TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
          TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
          TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
          TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
          TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                       samples == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
          TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
          TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2);
        },
        [&](TIFF* tif) {
          std::vector<uint8_t> row(static_cast<size_t>(width) * samples);
          for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
              // The ramp peaks at 39 * 6 + 5 = 239, so it never wraps in a byte. RGB samples are
              // all equal, which makes the expected grey level the same as in the one-sample file.
              for (uint16_t s = 0; s < samples; ++s)
                row[x * samples + s] = static_cast<uint8_t>(x * 6 + y);
            }
            TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0);
          }
        });
    const TiffRead read = read_tiff(bytes, ThresholdRule{ThresholdRule::Kind::fixed, 128});
    ASSERT_EQ(read.pages.size(), 1u);
    EXPECT_TRUE(read.thresholded);
    EXPECT_EQ(read.source_kind, samples == 1 ? "8-bit grey" : "8-bit RGB");
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x) {
        // The threshold itself counts as white: at x = 21, y = 2 gives 128 and a set pixel, y = 1
        // gives 127 and a clear one.
        EXPECT_EQ(read.pages[0].image.pixel(x, y), x * 6 + y >= 128) << x << "," << y;
      }
    }
  }
}

// Damaged files end in one reason, without decoding what a header merely claims.
TEST(HostTiff, DamagedTruncatedAndOversizedFilesAreRefused) {
  std::mt19937 rng(6);
  const Page page{RandomImage(rng, 300, 200), {}};
  const std::vector<uint8_t> good =
      write_tiff(std::span<const Page>(&page, 1), TiffCompression::lzw);
  // Claims 10^12 pixels, about 125 GB at one bit each, in a file whose only strip holds 4 bytes.
  // The raw write bypasses the encoder, so no rows have to be supplied.
  const std::vector<uint8_t> bomb = LibtiffFile(
      "w",
      [](TIFF* tif) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 1000000);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1000000);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1000000);
      },
      [](TIFF* tif) {
        const uint8_t nothing[4] = {};
        TIFFWriteRawStrip(tif, 0, const_cast<uint8_t*>(nothing), 4);
      });
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    // Text the message must contain. The empty string is found in any message, so those cases only
    // require an ImageFormatError with a one-line text.
    const char* reason;
  };
  std::vector<uint8_t> truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  std::vector<uint8_t> scrambled = good;
  // Starts past the 8 bytes of a classic TIFF header, so the file still looks like a TIFF. XOR
  // with a nonzero value changes every byte it touches.
  for (size_t i = 16; i < scrambled.size(); i += 7) scrambled[i] ^= 0x5A;
  const Case cases[] = {
      {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 8), ""},
      {"truncated", truncated, ""},
      {"scrambled", scrambled, ""},
      {"10^6 x 10^6 pixels", bomb, "too large"},
  };
  for (const Case& c : cases) {
    try {
      (void)read_tiff(c.bytes);
      // Not fatal, so the remaining cases still run.
      ADD_FAILURE() << c.what << ": read";
    } catch (const ImageFormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
          << c.what << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << c.what;
    }
  }
}

// A PBM file of several images reads as several pages and writes back as it was.
TEST(HostDocument, MultiImagePbmRoundTrips) {
  std::mt19937 rng(7);
  std::vector<Page> pages;
  // Widths 5, 16 and 27 cover rows that end inside a byte and one that ends on a byte boundary.
  for (int k = 0; k < 3; ++k) pages.push_back(Page{RandomImage(rng, 5 + 11 * k, 4 + k), {}});
  for (const PbmForm form : {PbmForm::raw, PbmForm::plain}) {
    SaveOptions save;
    save.pbm_form = form;
    const std::vector<uint8_t> bytes = encode_document(pages, ImageFormat::pbm, save);
    const LoadedDocument read = read_document(bytes, "pages.pbm");
    ASSERT_EQ(read.pages.size(), pages.size());
    for (size_t k = 0; k < pages.size(); ++k) {
      EXPECT_TRUE(same_pixels(read.pages[k].image, pages[k].image)) << k;
    }
  }
  // Several pages cannot go into one PNG, so the encoder must throw instead of dropping pages.
  EXPECT_THROW((void)encode_document(pages, ImageFormat::png, SaveOptions{}), ImageFormatError);
}

}  // namespace
