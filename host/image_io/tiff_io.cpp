// tiff_io: TIFF through libtiff, in memory (see tiff_io.h).
//
// Notes
//  1. libtiff reads and writes through client procedures over a byte span or a growing vector;
//     it never sees a file name, so pipes and temporary files are the caller's business.
//  2. Every TIFF handle gets its own error and warning handlers (TIFFOpenOptions): errors are
//     kept (the first one is the reason reported). Warnings are dropped while directories are
//     read (unknown tags and the like are common in real scans and harmless), but a codec's
//     warning while a page's pixels are decoded ("Premature EOL", "Line length mismatch",
//     "Premature EOF", PackBits' "Discarding ... bytes") means rows were made up: the page is
//     damaged. libtiff's decoders report a bad code word as an error and then carry on with
//     the next row, so an error during decoding is damage too, whatever the read returned.
#include "host/image_io/tiff_io.h"

#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <utility>

#include "host/image_io/host_error.h"

namespace {

// libtiff's allocations for one handle stay below this (strip buffers, decoder state).
constexpr tmsize_t kMaxSingleAllocation = tmsize_t{1} << 30;
// Message cuts this name from the front of libtiff's texts. Its sizeof counts the closing NUL, so
// 7 + 1 is the 8 characters of "memory: ".
constexpr char kHandleName[] = "memory";

// The client data behind one TIFF handle, shared by the I/O procedures and the message handlers. A
// non-null output selects writing; input is then ignored. The handle keeps a pointer to this
// object, so it must outlive the handle, and callers declare it first.
struct MemoryFile {
  std::span<const uint8_t> input;          // reading
  std::vector<uint8_t>* output = nullptr;  // writing
  // One position serves reads, writes and seeks, and it may lie past the end.
  uint64_t pos = 0;
  // The first error of the handle's whole life; unlike damage, it is not cleared between pages.
  std::string error;
  bool decoding = false;  // a page's pixels are being read (note 2)
  std::string damage;     // the first codec complaint while decoding
};

uint64_t FileSize(const MemoryFile& f) {
  return f.output != nullptr ? f.output->size() : f.input.size();
}

// Copies what is left, up to size, and returns 0 at or past the end. In write mode it reads the
// output vector, because libtiff may read back what it has written, for instance to chain
// directories.
tmsize_t Read(thandle_t handle, void* buffer, tmsize_t size) {
  auto& f = *static_cast<MemoryFile*>(handle);
  const std::span<const uint8_t> bytes =
      f.output != nullptr ? std::span<const uint8_t>(*f.output) : f.input;
  if (size < 0 || f.pos >= bytes.size()) return 0;
  const auto n =
      static_cast<tmsize_t>(std::min<uint64_t>(static_cast<uint64_t>(size), bytes.size() - f.pos));
  std::memcpy(buffer, bytes.data() + f.pos, static_cast<size_t>(n));
  f.pos += static_cast<uint64_t>(n);
  return n;
}

tmsize_t Write(thandle_t handle, void* buffer, tmsize_t size) {
  auto& f = *static_cast<MemoryFile*>(handle);
  if (f.output == nullptr || size < 0) return 0;
  // A write past the end grows the vector, and resize fills a gap with zeros: with 8 bytes stored,
  // 4 bytes written at position 10 make it 14 long, with bytes 8 and 9 zero.
  const uint64_t end = f.pos + static_cast<uint64_t>(size);
  if (end > f.output->size()) f.output->resize(static_cast<size_t>(end));
  std::memcpy(f.output->data() + f.pos, buffer, static_cast<size_t>(size));
  f.pos = end;
  return size;
}

// toff_t is unsigned, so a negative offset arrives as a huge value and the addition wraps to the
// right place: -4 from the end of 100 bytes gives 96. Positions past the end are accepted; Read
// then returns 0 and Write grows the vector.
toff_t Seek(thandle_t handle, toff_t offset, int whence) {
  auto& f = *static_cast<MemoryFile*>(handle);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = f.pos;
  if (whence == SEEK_END) base = FileSize(f);
  f.pos = base + offset;
  return f.pos;
}

// Nothing to release: the span and the vector belong to the caller and stay usable after
// TIFFClose.
int Close(thandle_t) {
  return 0;
}

toff_t Size(thandle_t handle) {
  return FileSize(*static_cast<MemoryFile*>(handle));
}

// Returning 0 tells libtiff that the data cannot be mapped, so it goes through Read instead.
int NoMap(thandle_t, void**, toff_t*) {
  return 0;
}

void NoUnmap(thandle_t, void*, toff_t) {}

// Formats one libtiff message as "module: text", cutting texts that do not fit the buffer. Module
// LZWDecode with "memory: bad code" gives "LZWDecode: bad code".
std::string Message(const char* module, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::string message = text;
  // libtiff puts the handle's name first; ours is no file name, the caller adds that.
  if (message.rfind(kHandleName + std::string(": "), 0) == 0)
    message.erase(0, sizeof kHandleName + 1);
  // The null and empty tests must come first, since the last test builds a string from module. A
  // text that already starts with the module name does not get it twice.
  if (module == nullptr || *module == '\0' || message.rfind(module + std::string(": "), 0) == 0)
    return message;
  return std::string(module) + ": " + message;
}

// The codecs name their decoding functions as the module: Fax3Decode1D, Fax4Decode,
// LZWDecode, PackBitsDecode, ZIPDecode, ...; libjpeg's messages come as JPEGLib.
bool FromDecoder(const char* module) {
  return module != nullptr &&
         (std::strstr(module, "Decode") != nullptr || std::strstr(module, "JPEG") != nullptr);
}

int KeepError(TIFF*, void* user_data, const char* module, const char* format, va_list args) {
  auto& f = *static_cast<MemoryFile*>(user_data);
  // Two independent slots, each keeping its first message. An error from an earlier moment fills
  // error but must not hide one raised while a page is decoded, so damage is tested separately.
  // Errors count as damage whatever their module, unlike warnings.
  if (f.error.empty() || (f.decoding && f.damage.empty())) {
    const std::string message = Message(module, format, args);
    if (f.error.empty()) f.error = message;
    if (f.decoding && f.damage.empty()) f.damage = message;
  }
  return 1;  // handled: nothing reaches stderr
}

int KeepDecoderWarning(TIFF*, void* user_data, const char* module, const char* format,
                       va_list args) {
  auto& f = *static_cast<MemoryFile*>(user_data);
  // Without the module test, a harmless warning about something else raised during decoding would
  // condemn the page.
  if (f.decoding && f.damage.empty() && FromDecoder(module))
    f.damage = Message(module, format, args);
  return 1;
}

struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// Opens a handle whose I/O and messages all go through `file`. The result is empty when libtiff
// refuses the data; callers test it and pass file.error on through Fail.
TiffHandle Open(MemoryFile& file, const char* mode) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) throw std::bad_alloc();
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxSingleAllocation);
  TIFFOpenOptionsSetErrorHandlerExtR(options, KeepError, &file);
  TIFFOpenOptionsSetWarningHandlerExtR(options, KeepDecoderWarning, &file);
  TIFF* tif = TIFFClientOpenExt(kHandleName, mode, &file, Read, Write, Seek, Close, Size, NoMap,
                                NoUnmap, options);
  // libtiff has taken over the settings by the time the open call returns, so the options can go
  // whether or not it succeeded.
  TIFFOpenOptionsFree(options);
  return TiffHandle(tif);
}

// The reason given is the codec's first complaint about the page being decoded, else the
// first error libtiff reported.
[[noreturn]] void Fail(const MemoryFile& file, const std::string& what) {
  const std::string& reason = file.damage.empty() ? file.error : file.damage;
  throw ImageFormatError(reason.empty() ? what : what + " (" + reason + ")");
}

std::string PageName(int index) {
  return "page " + std::to_string(index + 1);
}

// Moves to the directory after page `index`; false after the last one. A chain that points to
// a directory that cannot be read is a damaged file, not a shorter document.
bool NextDirectory(TIFF* tif, const MemoryFile& file, int index) {
  // Tells a proper end of the chain from a failed read, as TIFFReadDirectory returns 0 for both.
  if (TIFFLastDirectory(tif) != 0) return false;
  // The failure concerns the next page: after index 0 the message says "page 2", because PageName
  // adds one more.
  if (TIFFReadDirectory(tif) != 1) Fail(file, PageName(index + 1) + ": cannot read its directory");
  return true;
}

// Marks the decoding of one page's pixels, and fails it when a codec complained meanwhile.
class PageDecoding {
 public:
  // Clears old complaints so that this page answers for its own damage only.
  PageDecoding(MemoryFile& file, int index) : file_(file), index_(index) {
    file_.decoding = true;
    file_.damage.clear();
  }
  // Runs on exceptions too, so the handlers stop recording damage once decoding is left. It also
  // wipes the complaint, which is why check() has to be called while the object is alive.
  ~PageDecoding() {
    file_.decoding = false;
    file_.damage.clear();
  }
  PageDecoding(const PageDecoding&) = delete;
  PageDecoding& operator=(const PageDecoding&) = delete;

  void check() const {
    if (!file_.damage.empty()) {
      throw ImageFormatError(PageName(index_) + ": damaged pixel data (" + file_.damage + ")");
    }
  }

 private:
  MemoryFile& file_;
  int index_;
};

// Width and height from the page's tags, checked against the size limit and `max_pixels`.
std::pair<uint32_t, uint32_t> PageSize(TIFF* tif, const MemoryFile& file, int index,
                                       int64_t max_pixels = INT32_MAX) {
  uint32_t width = 0, height = 0;
  if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) != 1 ||
      TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) != 1) {
    Fail(file, PageName(index) + ": no image size");
  }
  // Geometry is tested before the pixel count, and both before the caller allocates an image or
  // decodes anything.
  if (std::string problem = check_geometry(width, height); !problem.empty()) {
    throw ImageSizeError(PageName(index) + ": " + problem);
  }
  // Widened before multiplying: 70000 x 70000 is 4,900,000,000, which would wrap in 32 bits.
  if (static_cast<int64_t>(width) * height > max_pixels) {
    throw ImageSizeError(PageName(index) + ": image size " + std::to_string(width) + " x " +
                         std::to_string(height) + " is above the limit");
  }
  return {width, height};
}

// The stored raster of a bilevel page, 1 = white.
void ReadBilevel(TIFF* tif, MemoryFile& file, int index, uint16_t photometric, BitImage& image) {
  const bool invert = photometric == PHOTOMETRIC_MINISWHITE;
  const auto row_bytes = static_cast<size_t>(image.stride);
  if (TIFFIsTiled(tif) != 0) {
    uint32_t tile_width = 0, tile_height = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_height);
    const tmsize_t tile_bytes = TIFFTileSize(tif);
    // Tiles are placed by whole bytes, so a width that is not a multiple of 8 could not be copied
    // with memcpy.
    if (tile_width == 0 || tile_height == 0 || tile_width % 8 != 0 || tile_bytes <= 0) {
      Fail(file, PageName(index) + ": unusable tile size");
    }
    std::vector<uint8_t> tile(static_cast<size_t>(tile_bytes));
    const size_t tile_row_bytes = tile_width / 8;
    for (uint32_t y0 = 0; y0 < static_cast<uint32_t>(image.height); y0 += tile_height) {
      for (uint32_t x0 = 0; x0 < static_cast<uint32_t>(image.width); x0 += tile_width) {
        if (TIFFReadTile(tif, tile.data(), x0, y0, 0, 0) < 0) {
          Fail(file, PageName(index) + ": damaged tile");
        }
        const size_t column = x0 / 8;
        // Tiles at the right edge reach beyond the image, so the copy stops at the row's end: with
        // a 10-byte stride and 64-pixel tiles, the second tile starts at byte 8 and gives 2 bytes,
        // not 8.
        const size_t bytes = std::min(tile_row_bytes, row_bytes - column);
        // Rows of the bottom tiles that lie below the image are dropped.
        for (uint32_t r = 0; r < tile_height && y0 + r < static_cast<uint32_t>(image.height); ++r) {
          // Keeps the copy inside the buffer if libtiff's tile size holds fewer rows than the tags
          // announce.
          if (static_cast<size_t>(r + 1) * tile_row_bytes > tile.size()) break;
          std::memcpy(image.row(static_cast<int32_t>(y0 + r)) + column,
                      tile.data() + r * tile_row_bytes, bytes);
        }
      }
    }
  } else {
    const tmsize_t scanline = TIFFScanlineSize(tif);
    // The copy below takes row_bytes from each decoded row, so a shorter scanline would be read
    // past its end. A longer one is fine; its tail is ignored.
    if (scanline < static_cast<tmsize_t>(row_bytes)) Fail(file, PageName(index) + ": short rows");
    std::vector<uint8_t> row(static_cast<size_t>(scanline));
    // Rows are asked for in order, since compressed strips can be decoded only from their start
    // onwards.
    for (int32_t y = 0; y < image.height; ++y) {
      if (TIFFReadScanline(tif, row.data(), static_cast<uint32_t>(y), 0) < 0) {
        Fail(file, PageName(index) + ": damaged pixel data at row " + std::to_string(y));
      }
      std::memcpy(image.row(y), row.data(), row_bytes);
    }
  }
  // MinIsWhite stores 1 for black, so 0x0F becomes 0xF0. This flips the padding bits as well, so
  // clear_padding has to come after it.
  if (invert) {
    for (uint8_t& b : image.bits) b = static_cast<uint8_t>(~b);
  }
  image.clear_padding();
}

std::string KindOf(uint16_t photometric, uint16_t bits, uint16_t samples) {
  std::string depth = std::to_string(bits) + "-bit ";
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
      return depth + (samples > 1 ? "grey with alpha" : "grey");
    case PHOTOMETRIC_PALETTE:
      return depth + "palette";
    case PHOTOMETRIC_RGB:
      return depth + (samples > 3 ? "RGBA" : "RGB");
    default:
      return depth + "colour";
  }
}

// Integer luma; the weights add up to 1000 and the 500 rounds to nearest. Pure red gives (255 *
// 299 + 500) / 1000 = 76, and white stays 255.
uint8_t GreyOf(uint32_t rgba) {
  return static_cast<uint8_t>(
      (TIFFGetR(rgba) * 299 + TIFFGetG(rgba) * 587 + TIFFGetB(rgba) * 114 + 500) / 1000);
}

// Returns the threshold used.
int ReadThresholded(TIFF* tif, MemoryFile& file, int index, uint16_t orientation,
                    const ThresholdRule& rule, BitImage& image) {
  const int64_t pixels = int64_t{image.width} * image.height;
  // At the limit of 2^28 pixels the RGBA buffer takes 1 GiB, at 4 bytes a pixel; it is our own
  // allocation, so libtiff's cap does not cover it.
  if (pixels > kMaxRgbaPixels) {
    throw ImageFormatError(PageName(index) + ": a grey or colour page of " +
                           std::to_string(pixels) + " pixels is too large to threshold (at most " +
                           std::to_string(kMaxRgbaPixels) + ")");
  }
  std::vector<uint32_t> rgba(static_cast<size_t>(pixels));
  // In the page's own orientation: the stored raster, as for bilevel pages.
  if (TIFFReadRGBAImageOriented(tif, static_cast<uint32_t>(image.width),
                                static_cast<uint32_t>(image.height), rgba.data(), orientation,
                                0) == 0) {
    Fail(file, PageName(index) + ": damaged or unsupported pixel data");
  }
  // A fixed rule uses its value as it is; Otsu replaces it with one computed from this page's own
  // histogram.
  int threshold = rule.value;
  if (rule.kind == ThresholdRule::Kind::otsu) {
    GreyHistogram histogram{};
    for (const uint32_t p : rgba) ++histogram[GreyOf(p)];
    threshold = otsu_threshold(histogram);
  }
  for (int32_t y = 0; y < image.height; ++y) {
    const uint32_t* row = rgba.data() + static_cast<size_t>(y) * static_cast<size_t>(image.width);
    // The threshold itself counts as white: at 128, grey 128 is white and 127 is black.
    for (int32_t x = 0; x < image.width; ++x) image.set_pixel(x, y, GreyOf(row[x]) >= threshold);
  }
  return threshold;
}

}  // namespace

// Tests the byte-order mark and the version number in that byte order: 42 is classic TIFF, 43 is
// BigTIFF. Fewer than 4 bytes are no match.
bool looks_like_tiff(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return false;
  const bool little =
      bytes[0] == 'I' && bytes[1] == 'I' && (bytes[2] == 42 || bytes[2] == 43) && bytes[3] == 0;
  const bool big =
      bytes[0] == 'M' && bytes[1] == 'M' && bytes[2] == 0 && (bytes[3] == 42 || bytes[3] == 43);
  return little || big;
}

void check_tiff_sizes(std::span<const uint8_t> bytes) {
  MemoryFile file;
  file.input = bytes;
  const TiffHandle tif = Open(file, "rm");
  if (!tif) Fail(file, "not a readable TIFF file");
  int index = 0;
  do {
    // The returned size is dropped; the call matters for its exceptions.
    PageSize(tif.get(), file, index);
  } while (NextDirectory(tif.get(), file, index++));
}

TiffRead read_tiff(std::span<const uint8_t> bytes, const ThresholdRule& rule, int64_t max_pixels) {
  MemoryFile file;
  file.input = bytes;
  // The "m" turns off memory mapping, so input comes through Read.
  const TiffHandle tif = Open(file, "rm");
  if (!tif) Fail(file, "not a readable TIFF file");
  TiffRead result;
  int index = 0;
  do {
    const auto [width, height] = PageSize(tif.get(), file, index, max_pixels);
    uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISWHITE;
    uint16_t orientation = ORIENTATION_TOPLEFT, unit = 0;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    if (TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric) != 1) {
      photometric = PHOTOMETRIC_MINISWHITE;  // the TIFF 6 default for bilevel files
    }
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
    Page page;
    // Allocated after PageSize has accepted the dimensions, so a false header cannot ask for a
    // huge image.
    page.image = BitImage::make(static_cast<int32_t>(width), static_cast<int32_t>(height));
    page.info.orientation = orientation;
    float x_resolution = 0, y_resolution = 0;
    // Absent resolution tags leave the defaults of page.info in place.
    if (TIFFGetField(tif.get(), TIFFTAG_XRESOLUTION, &x_resolution) == 1) {
      page.info.x_resolution = x_resolution;
    }
    if (TIFFGetField(tif.get(), TIFFTAG_YRESOLUTION, &y_resolution) == 1) {
      page.info.y_resolution = y_resolution;
    }
    if (TIFFGetField(tif.get(), TIFFTAG_RESOLUTIONUNIT, &unit) == 1)
      page.info.resolution_unit = unit;
    // A 1-bit palette page is not bilevel here, since its two colours can be anything; it goes
    // through RGBA and the threshold.
    const bool bilevel =
        bits == 1 && samples == 1 &&
        (photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK);
    {
      const PageDecoding decoding(file, index);
      if (bilevel) {
        ReadBilevel(tif.get(), file, index, photometric, page.image);
      } else {
        result.thresholds.push_back(
            ReadThresholded(tif.get(), file, index, orientation, rule, page.image));
        result.thresholded_pages.push_back(index + 1);
        // Tested before the flag is set, so source_kind describes the first thresholded page even
        // if later ones differ.
        if (!result.thresholded) result.source_kind = KindOf(photometric, bits, samples);
        result.thresholded = true;
      }
      // Catches damage that libtiff reported while its read calls still returned success. The
      // exception drops the whole result, earlier pages included.
      decoding.check();
    }
    result.pages.push_back(std::move(page));
  } while (NextDirectory(tif.get(), file, index++));
  return result;
}

std::optional<TiffCompression> tiff_compression_named(std::string_view name) {
  std::string word(name);
  // tolower is undefined for negative values, which a plain char above 127 can have, hence the
  // unsigned cast.
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word == "g4") return TiffCompression::g4;
  if (word == "lzw") return TiffCompression::lzw;
  if (word == "none") return TiffCompression::none;
  return std::nullopt;
}

std::vector<uint8_t> write_tiff(std::span<const Page> pages, TiffCompression compression) {
  std::vector<uint8_t> bytes;
  MemoryFile file;
  file.output = &bytes;
  {
    const TiffHandle tif = Open(file, "w");
    if (!tif) Fail(file, "cannot start a TIFF file");
    // The page number tag holds 16-bit values, so the total is capped: 70000 pages would otherwise
    // be stored as 4464.
    const auto count = static_cast<uint16_t>(std::min<size_t>(pages.size(), 65535));
    for (size_t i = 0; i < pages.size(); ++i) {
      const Page& page = pages[i];
      const BitImage& image = page.image;
      TIFF* t = tif.get();
      // Tags belong to one directory, so each page sets them all again, and before its first row,
      // when libtiff fixes the layout.
      TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(image.width));
      TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image.height));
      TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
      TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
      TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
      TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
      TIFFSetField(t, TIFFTAG_ORIENTATION, page.info.orientation);
      switch (compression) {
        case TiffCompression::g4:
          TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
          // Group 4 codes each row against the one above and starts afresh in every strip, so a
          // single strip packs best.
          TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(image.height));
          break;
        case TiffCompression::lzw:
          TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
          // The default strip size depends on the row size and the codec, so the size, depth and
          // compression tags must be set by now.
          TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
          break;
        case TiffCompression::none:
          TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
          TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
          break;
      }
      // Resolution is written when both values are positive, otherwise not at all. A unit of 0
      // means none was recorded, and inches are used.
      if (page.info.x_resolution > 0 && page.info.y_resolution > 0) {
        TIFFSetField(t, TIFFTAG_XRESOLUTION, page.info.x_resolution);
        TIFFSetField(t, TIFFTAG_YRESOLUTION, page.info.y_resolution);
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT,
                     page.info.resolution_unit != 0 ? page.info.resolution_unit : RESUNIT_INCH);
      }
      if (pages.size() > 1) {
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(i), count);
      }
      std::vector<uint8_t> row(static_cast<size_t>(image.stride));
      const uint8_t last_mask = last_byte_mask(image.width);
      for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* source = image.row(y);
        // Inverted into a separate row, because the source is const and stores 1 for white while
        // the file stores 1 for black.
        for (size_t k = 0; k < row.size(); ++k) row[k] = static_cast<uint8_t>(~source[k]);
        // Inversion turns zero padding bits into ones, so the mask comes after it.
        row.back() &= last_mask;
        if (TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0) < 0) {
          Fail(file, PageName(static_cast<int>(i)) + ": cannot encode");
        }
      }
      // Finishes this page and gives libtiff an empty directory for the next.
      if (TIFFWriteDirectory(t) != 1) Fail(file, PageName(static_cast<int>(i)) + ": cannot encode");
    }
  }  // TIFFClose flushes into `bytes`
  // Looked at after the handle is closed, so it also covers errors from the final flush and from
  // tag calls whose results were not tested.
  if (!file.error.empty()) Fail(file, "cannot encode");
  return bytes;
}
