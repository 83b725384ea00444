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

#include "host/image_io/bit_image.h"
#include "host/image_io/host_error.h"
#include "host/image_io/tiff_io.h"
#include "host/module_access/image_file.h"

namespace {

// White is a set bit, true with odds 0.6. The generator comes by reference, and each pixel takes
// its draw row by row, so the fixed seeds repeat the same pictures from run to run. Adding an
// image or changing a size shifts the pictures that later calls get from the same generator.
BitImage RandomImage(std::mt19937& rng, int32_t width, int32_t height) {
  BitImage image = BitImage::make(width, height);
  std::bernoulli_distribution white(0.6);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) image.set_pixel(x, y, white(rng));
  }
  return image;
}

// A file that cannot be opened gives an empty vector, not a test failure of its own.
std::vector<uint8_t> FileBytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    // The byte is kept as an int until EOF is ruled out: narrowed at once, a 0xFF byte could pass
    // for the end of the file.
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
  // A writable array, because mkstemp puts the generated name in place of the X characters.
  char path[] = "/tmp/bitmorph-tiff-XXXXXX";
  const int fd = mkstemp(path);
  // mkstemp serves to reserve a unique name; libtiff opens the file again by that name, so this
  // descriptor is not needed.
  close(fd);
  TIFF* tif = TIFFOpen(path, mode);
  EXPECT_NE(tif, nullptr);
  // The tags must be set before the first pixels: libtiff fixes the layout and the codec when
  // writing starts, and refuses later changes to such tags.
  setup(tif);
  write_pixels(tif);
  TIFFWriteDirectory(tif);
  TIFFClose(tif);
  // Read after TIFFClose, which flushes what libtiff still buffers.
  std::vector<uint8_t> bytes = FileBytes(path);
  std::remove(path);
  return bytes;
}

// Sets what the one-bit files here have in common. The strip height or tile size is left to the
// caller, to be set before any pixels are written.
void BilevelTags(TIFF* tif, const BitImage& image, uint16_t photometric, uint16_t compression) {
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(image.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image.height));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
  // Setting the compression also makes libtiff register the codec's own tags, so a tag such as
  // GROUP3OPTIONS has to be set after this call.
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
}

// The image's row y as stored under `photometric` (MinIsWhite: 1 = black).
std::vector<uint8_t> StoredRow(const BitImage& image, int32_t y, uint16_t photometric) {
  // A copy of the whole stride, so the inversion below leaves the image itself as it was.
  std::vector<uint8_t> row(image.row(y), image.row(y) + image.stride);
  if (photometric == PHOTOMETRIC_MINISWHITE) {
    // BitImage holds white as 1, MinIsWhite holds it as 0, so every bit flips: 0xA0 is stored as
    // 0x5F. The padding bits past the width flip too. The cast is needed because ~ works on an
    // int.
    for (uint8_t& b : row) b = static_cast<uint8_t>(~b);
  }
  return row;
}

// Gives libtiff one row at a time from the top, as compressed strips need; libtiff groups the rows
// into strips by ROWSPERSTRIP. It takes (width + 7) / 8 bytes of each row, 2 for a width of 9, so
// the stride must not be smaller than that.
void WriteStrips(TIFF* tif, const BitImage& image, uint16_t photometric) {
  for (int32_t y = 0; y < image.height; ++y) {
    std::vector<uint8_t> row = StoredRow(image, y, photometric);
    TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0);
  }
}

struct Variant {
  const char* what;
  // For libtiff the "b" in "wb" means big-endian, not binary as in fopen; a plain "w" writes in
  // the machine's own byte order.
  const char* mode;
  // Used twice, for the tag and for StoredRow, so that either interpretation describes the same
  // picture.
  uint16_t photometric;
  uint16_t compression;
  uint32_t rows_per_strip;  // 0: tiles of 16 x 16
  uint16_t fill_order;
};

TEST(HostTiff, ReadsWhatLibtiffWritesInEveryWay) {
  // The images have 37 rows, so 7 rows per strip make five full strips and one of 2 rows, 5 make
  // seven and one of 2, and 3 make twelve and one of 1. With 1000 the whole image is a single
  // strip.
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
    // A single pixel, one bit past a byte, whole bytes and whole tiles, and a row that ends inside
    // both: 301 pixels are 37 bytes and 5 bits, or 18 tiles and 13 pixels.
    for (const int32_t width : {1, 9, 64, 301}) {
      const BitImage image = RandomImage(rng, width, 37);
      const std::vector<uint8_t> bytes = LibtiffFile(
          v.mode,
          [&](TIFF* tif) {
            BilevelTags(tif, image, v.photometric, v.compression);
            // The rows are still handed over with the most significant bit first; for LSB2MSB
            // libtiff reverses the bits of the bytes that it stores.
            TIFFSetField(tif, TIFFTAG_FILLORDER, v.fill_order);
            if (v.rows_per_strip != 0) {
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, v.rows_per_strip);
            } else {
              // TIFF wants tile sides in multiples of 16, so this is the smallest tile, and most
              // of the widths leave tiles that are partly outside the image.
              TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
              TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
            }
          },
          [&](TIFF* tif) {
            if (v.rows_per_strip != 0) {
              WriteStrips(tif, image, v.photometric);
              return;
            }
            // 16 rows of 16 one-bit pixels: 2 bytes a row, 32 bytes in all.
            std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(tif)));
            for (int32_t y0 = 0; y0 < image.height; y0 += 16) {
              for (int32_t x0 = 0; x0 < image.width; x0 += 16) {
                // The buffer serves every tile, so without this an edge tile would carry pixels of
                // the tile before it.
                std::fill(tile.begin(), tile.end(), 0);
                // Both loops stop at the image's edge. With 37 rows, the tiles at y0 = 32 get rows
                // 32 to 36, and their other 11 rows stay zero.
                for (int32_t r = 0; r < 16 && y0 + r < image.height; ++r) {
                  const std::vector<uint8_t> row = StoredRow(image, y0 + r, v.photometric);
                  for (int32_t b = 0; b < 2 && x0 / 8 + b < image.stride; ++b) {
                    // Tiles start at multiples of 16 pixels, hence at whole bytes, and no bits
                    // need shifting: the tile at x0 = 288 takes bytes 36 and 37 of the row.
                    tile[static_cast<size_t>(r) * 2 + b] = row[x0 / 8 + b];
                  }
                }
                // libtiff finds the tile from the pixel position of its corner, not from a tile
                // number.
                TIFFWriteTile(tif, tile.data(), x0, y0, 0, 0);
              }
            }
          });
      SCOPED_TRACE(std::string(v.what) + ", width " + std::to_string(width));
      const TiffRead read = read_tiff(bytes);
      // An ASSERT, because pages[0] is read below.
      ASSERT_EQ(read.pages.size(), 1u);
      // One-bit pages must go through unthresholded, whichever value stands for black.
      EXPECT_FALSE(read.thresholded);
      EXPECT_TRUE(read.thresholded_pages.empty());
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
      // The pages are 17 x 9, 67 x 16 and 117 x 23, so pages in the wrong order or with mixed-up
      // sizes cannot compare equal.
      Page page{RandomImage(rng, 17 + 50 * k, 9 + 7 * k), {}};
      // Each page gets its own value, 200, 201 or 202, which shows a resolution read from the
      // wrong page. These are whole numbers that a float holds exactly, so the checks below can
      // ask for equality.
      page.info.x_resolution = 200.0F + static_cast<float>(k);
      page.info.y_resolution = 300.0F;
      // The unit and the orientation depart from the usual on different pages, the last and the
      // middle one, so neither can leak to another page unnoticed.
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
  // The samples are x * 6 + y, at most 39 * 6 + 5 = 239, so they fit in a byte without wrapping.
  const int32_t width = 40, height = 6;
  // The three RGB samples of a pixel are equal, so its luminance is the grey value itself and one
  // expected picture serves both kinds.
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
    // Page numbers in this list count from 1, although the pages vector counts from 0.
    EXPECT_EQ(read.thresholded_pages, std::vector<int>{1});
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x) {
        // A value equal to the threshold is white: at x = 21, row 1 has 127 and is black, row 2
        // has 128 and is white.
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
  // The header announces 10^12 one-bit pixels, 125 GB once decoded, over a strip of four bytes.
  // The size has to be refused before a buffer of that size is asked for.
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
        // A raw strip bypasses the encoder, which would otherwise need all the rows that the tags
        // announce.
        TIFFWriteRawStrip(tif, 0, const_cast<uint8_t*>(nothing), 4);
      });
  // The reason is looked for anywhere in the message; an empty one is found in any text, so those
  // cases ask just for an ImageFormatError with a one-line message.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* reason;
  };
  std::vector<uint8_t> truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  std::vector<uint8_t> scrambled = good;
  // The damage starts at byte 16, which leaves the file header whole, so the reader gets past the
  // signature and meets the damage further in. XOR with a nonzero value changes each byte it
  // touches.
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
      ADD_FAILURE() << c.what << ": read";
    } catch (const ImageFormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
          << c.what << ": " << e.what();
      // The message has to stay on one line, even where it carries text from libtiff.
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << c.what;
    }
  }
}

// A page whose compressed data does not decode whole is refused, in every codec: libtiff's
// decoders report the rows they make up as warnings (or as errors they then carry on from).
TEST(HostTiff, PagesThatDoNotDecodeWholeAreRefused) {
  struct Codec {
    const char* what;
    uint16_t compression;
    // 0 leaves the tag unset, which for Group 3 means one-dimensional coding.
    uint32_t group3_options;
    bool zeroed_is_detectable;  // a run of zero bytes breaks the code (not so for LZW, PackBits)
  };
  const Codec codecs[] = {
      {"Group 4", COMPRESSION_CCITTFAX4, 0, true},
      {"Group 3, 1-D", COMPRESSION_CCITTFAX3, 0, true},
      {"Group 3, 2-D", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING, true},
      {"LZW", COMPRESSION_LZW, 0, false},
      {"PackBits", COMPRESSION_PACKBITS, 0, false},
      {"Deflate", COMPRESSION_ADOBE_DEFLATE, 0, false},
  };
  std::mt19937 rng(8);
  const BitImage image = RandomImage(rng, 300, 120);
  for (const Codec& codec : codecs) {
    // The whole page is one strip, so strip 0 holds all the compressed data. The same tags serve
    // the good file and the damaged ones, which therefore differ in their strip bytes alone.
    auto tags = [&](TIFF* tif) {
      BilevelTags(tif, image, PHOTOMETRIC_MINISWHITE, codec.compression);
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(image.height));
      if (codec.group3_options != 0) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, codec.group3_options);
    };
    // The page's compressed strip, as libtiff encodes it.
    std::vector<uint8_t> strip;
    {
      const std::vector<uint8_t> whole = LibtiffFile(
          "w", tags, [&](TIFF* tif) { WriteStrips(tif, image, PHOTOMETRIC_MINISWHITE); });
      // TIFFOpen reads from a path, so the bytes go back to a temporary file to get at the strip.
      char path[] = "/tmp/bitmorph-tiff-XXXXXX";
      const int fd = mkstemp(path);
      ASSERT_EQ(write(fd, whole.data(), whole.size()), static_cast<ssize_t>(whole.size()));
      close(fd);
      TIFF* tif = TIFFOpen(path, "r");
      ASSERT_NE(tif, nullptr);
      // The compressed size as the file records it; the raw read below copies these bytes without
      // decoding them.
      strip.resize(static_cast<size_t>(TIFFRawStripSize(tif, 0)));
      TIFFReadRawStrip(tif, 0, strip.data(), static_cast<tmsize_t>(strip.size()));
      TIFFClose(tif);
      std::remove(path);
      // The undamaged file must read back first, or a refusal below could have some other cause
      // than the damage.
      ASSERT_TRUE(same_pixels(read_tiff(whole).pages.at(0).image, image)) << codec.what;
    }
    // Keeps the first three tenths: of 1000 bytes, the first 300. The strip's recorded length
    // shrinks with it, so the file is well formed and the rows simply run out.
    std::vector<uint8_t> cut(strip.begin(),
                             strip.begin() + static_cast<long>(strip.size() * 3 / 10));
    std::vector<uint8_t> zeroed = strip;
    // Clears from one tenth to four tenths, bytes 100 to 399 of 1000. The length stays and the
    // start still decodes, so the fault shows in the middle of the data.
    std::fill(zeroed.begin() + static_cast<long>(zeroed.size() / 10),
              zeroed.begin() + static_cast<long>(zeroed.size() * 4 / 10), 0);
    // The list points at the two vectors above, which must outlive the loop.
    std::vector<std::pair<const char*, const std::vector<uint8_t>*>> damages = {{"cut", &cut}};
    if (codec.zeroed_is_detectable) damages.emplace_back("zeroed", &zeroed);
    for (const auto& [damage, raw] : damages) {
      // clang 14 captures no structured binding: `raw` by an init-capture.
      const std::vector<uint8_t> bytes = LibtiffFile("w", tags, [raw = raw](TIFF* tif) {
        // Written raw, so that the damaged bytes are stored as they are and not encoded again.
        TIFFWriteRawStrip(tif, 0, const_cast<uint8_t*>(raw->data()),
                          static_cast<tmsize_t>(raw->size()));
      });
      try {
        (void)read_tiff(bytes);
        ADD_FAILURE() << codec.what << ", " << damage << ": read";
      } catch (const ImageFormatError& e) {
        // rfind with position 0 tests for a prefix: the message must begin with the page, counted
        // from 1, and the kind of damage.
        EXPECT_EQ(std::string(e.what()).rfind("page 1: damaged pixel data", 0), 0u)
            << codec.what << ", " << damage << ": " << e.what();
      }
    }
  }
}

// A chain of directories that breaks after some pages is a damaged file, not a shorter one;
// directory warnings (a tag libtiff does not know) leave a page as it is.
TEST(HostTiff, BrokenDirectoryChainsAreRefusedAndUnknownTagsAreHarmless) {
  std::mt19937 rng(9);
  std::vector<Page> pages;
  for (int k = 0; k < 3; ++k) pages.push_back(Page{RandomImage(rng, 90, 40), {}});
  const std::vector<uint8_t> three = write_tiff(pages, TiffCompression::g4);
  // Shows that the file is whole before it is cut.
  ASSERT_EQ(read_tiff(three).pages.size(), 3u);
  // This counts on write_tiff placing the third page's directory at the end of the file. Pages 1
  // and 2 stay intact, yet the file must be refused with page 3 named.
  const std::vector<uint8_t> cut(three.begin(), three.end() - 20);  // inside the last directory
  try {
    (void)read_tiff(cut);
    ADD_FAILURE() << "a file cut in its third directory was read";
  } catch (const ImageFormatError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("page 3: cannot read its directory", 0), 0u) << e.what();
  }
  // The size check alone, without read_tiff, has to notice the broken chain as well.
  EXPECT_THROW(check_tiff_sizes(cut), ImageFormatError);

  // Describes one ASCII tag from the private range, which starts at 32768. It is registered on the
  // writing handle, so libtiff meets an unknown tag when the file is read.
  static const TIFFFieldInfo private_tag[] = {
      {65000, 1, 1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("ScannerNotes")}};
  const BitImage& image = pages[0].image;
  const std::vector<uint8_t> tagged = LibtiffFile(
      "w",
      [&](TIFF* tif) {
        // Must come before the tag is set: libtiff refuses a tag that it has no description for.
        TIFFMergeFieldInfo(tif, private_tag, 1);
        BilevelTags(tif, image, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4);
        TIFFSetField(tif, 65000, "scanned at the front desk");
      },
      [&](TIFF* tif) { WriteStrips(tif, image, PHOTOMETRIC_MINISWHITE); });
  const TiffRead read = read_tiff(tagged);
  ASSERT_EQ(read.pages.size(), 1u);
  EXPECT_TRUE(same_pixels(read.pages[0].image, image));
}

// Every format keeps what it can hold of a page's resolution and orientation, and says what it
// drops: TIFF both, PNG the resolution (pHYs, in pixels per metre), PBM neither.
TEST(HostDocument, ResolutionAndOrientationAreKeptWhereTheFormatHoldsThem) {
  std::mt19937 rng(10);
  struct Case {
    const char* what;
    PageInfo given;
    ImageFormat format;
    // What the page should carry after a round trip; an empty PageInfo stands for the defaults, as
    // for PBM.
    PageInfo read_back;
    const char* note;  // the start of dropped_info_note, "" for none
  };
  const PageInfo dpi300{300, 300, kResolutionInch, 6};
  // These are 11811 and 4724 pixels per metre, whole numbers, so PNG can hold them without
  // rounding.
  const PageInfo per_cm{118.11f, 47.24f, kResolutionCentimetre, 1};
  const PageInfo ratio{2, 1, kResolutionNone, 1};
  // PNG results come back per centimetre: 300 / 2.54 is 118.11, and 72 dpi is 2834.6 pixels per
  // metre, stored as 2835 and read as 28.35.
  const Case cases[] = {
      {"300 dpi, rotated, to TIFF", dpi300, ImageFormat::tiff, dpi300, ""},
      {"pixels/cm to TIFF", per_cm, ImageFormat::tiff, per_cm, ""},
      {"300 dpi to PNG",
       {300, 300, kResolutionInch, 1},
       ImageFormat::png,
       {118.11f, 118.11f, kResolutionCentimetre, 1},
       ""},
      {"unit not given (inch) to PNG",
       {72, 72, 0, 1},
       ImageFormat::png,
       {28.35f, 28.35f, kResolutionCentimetre, 1},
       ""},
      {"pixels/cm to PNG", per_cm, ImageFormat::png, per_cm, ""},
      {"a ratio to PNG", ratio, ImageFormat::png, ratio, ""},
      {"rotated to PNG",
       dpi300,
       ImageFormat::png,
       {118.11f, 118.11f, kResolutionCentimetre, 1},
       "PNG holds no orientation: the input's orientation 6 is not kept"},
      {"300 dpi, rotated, to PBM",
       dpi300,
       ImageFormat::pbm,
       {},
       "PBM holds no resolution or orientation: the input's 300 dpi and orientation 6"},
      {"pixels/cm to PBM",
       per_cm,
       ImageFormat::pbm,
       {},
       "PBM holds no resolution: the input's 118.11 x 47.24 pixels/cm is not kept"},
      {"nothing to PBM", {}, ImageFormat::pbm, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Page page{RandomImage(rng, 41, 9), c.given};
    const std::span<const Page> pages(&page, 1);
    // The name "x" has no extension and is the same for all three formats, so the format has to be
    // recognised from the bytes.
    const LoadedDocument read = read_document(encode_document(pages, c.format, {}), "x");
    const PageInfo& got = read.pages.at(0).info;
    // The tolerance is half a pixel per metre, the most that rounding to PNG's whole numbers can
    // shift a value.
    EXPECT_NEAR(got.x_resolution, c.read_back.x_resolution, 0.005);
    EXPECT_NEAR(got.y_resolution, c.read_back.y_resolution, 0.005);
    EXPECT_EQ(got.resolution_unit, c.read_back.resolution_unit);
    EXPECT_EQ(got.orientation, c.read_back.orientation);
    EXPECT_TRUE(same_pixels(read.pages[0].image, page.image));
    const std::string note = dropped_info_note(pages, c.format);
    EXPECT_EQ(note.rfind(c.note, 0), 0u) << note;
    // Needed beside the prefix check, since every note begins with an empty string: here a case
    // without an expected note must really give none.
    EXPECT_EQ(note.empty(), *c.note == '\0') << note;
  }
}

// A PBM file of several images reads as several pages and writes back as it was.
TEST(HostDocument, MultiImagePbmRoundTrips) {
  std::mt19937 rng(7);
  std::vector<Page> pages;
  // The sizes are 5 x 4, 16 x 5 and 27 x 6, so raw rows end both inside a byte and at its edge,
  // and each image must start exactly where the one before it stops.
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
  // PNG takes a single image, so three pages must raise an error and not be cut down to the first.
  EXPECT_THROW((void)encode_document(pages, ImageFormat::png, SaveOptions{}), ImageFormatError);
}

}  // namespace
