// png_io: libpng reader and writer for one-bit images (see png_io.h).
#include "host/image_io/png_io.h"

#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include "host/image_io/host_error.h"

namespace {

// Everything the setjmp functions change lives here, outside their frames (note 3).
struct PngSession {
  // Borrowed from the caller for the whole decode. read_pos never passes input.size(), because
  // read_bytes checks the rest before it advances.
  std::span<const uint8_t> input;
  size_t read_pos = 0;
  std::vector<uint8_t>* output = nullptr;
  // An empty message means that no reason is recorded yet. The fixed array lets error paths fill
  // it without allocating; longer texts are cut at 199 characters.
  char message[200] = {};
  // The default of 0 would refuse every image, so a session that reaches geometry_ok must have its
  // limit set first.
  int64_t max_pixels = 0;
  ThresholdRule rule;

  // These three point at objects in read_png's frame, which outlive decode and are destroyed
  // normally after an error.
  PngImage* result = nullptr;
  std::vector<uint8_t>* row_buffer = nullptr;     // one expanded row, or the whole image
  std::vector<uint8_t*>* row_pointers = nullptr;  // interlaced images only
};

PngSession* session_of(png_structp png) {
  return static_cast<PngSession*>(png_get_error_ptr(png));
}

// libpng requires that its error handler does not return. The jump lands at the setjmp in decode
// or encode, which then returns false; a reason already recorded is kept.
[[noreturn]] void on_error(png_structp png, png_const_charp text) {
  PngSession* s = session_of(png);
  if (s->message[0] == '\0') std::snprintf(s->message, sizeof s->message, "bad PNG data: %s", text);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}  // warnings do not stop a read

void read_bytes(png_structp png, png_bytep data, size_t length) {
  auto* s = static_cast<PngSession*>(png_get_io_ptr(png));
  // Comparing with what is left avoids the sum read_pos + length, which could wrap for a huge
  // length.
  if (s->input.size() - s->read_pos < length) {
    std::snprintf(s->message, sizeof s->message, "truncated file");
    png_longjmp(png, 1);
  }
  std::memcpy(data, s->input.data() + s->read_pos, length);
  s->read_pos += length;
}

// A C++ exception must not unwind through libpng's C frames, so an allocation failure becomes a
// libpng jump. That jump waits until the catch block has ended, because leaving the handler by
// longjmp would skip the release of the exception object.
void write_bytes(png_structp png, png_bytep data, size_t length) {
  auto* s = static_cast<PngSession*>(png_get_io_ptr(png));
  bool failed = false;
  try {
    s->output->insert(s->output->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    failed = true;
  }
  if (failed) {
    std::snprintf(s->message, sizeof s->message, "out of memory");
    png_longjmp(png, 1);
  }
}

// Nothing is buffered outside the vector, but a function must be given: with a null pointer libpng
// falls back to its own flush, which takes the I/O pointer for a FILE*.
void flush_bytes(png_structp) {}

std::string describe(int colour_type, int bit_depth, bool has_trns) {
  std::string kind = std::to_string(bit_depth) + "-bit ";
  switch (colour_type) {
    case PNG_COLOR_TYPE_GRAY:
      kind += "greyscale";
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      kind += "greyscale with alpha";
      break;
    case PNG_COLOR_TYPE_PALETTE:
      kind += "palette";
      break;
    case PNG_COLOR_TYPE_RGB:
      kind += "RGB";
      break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      kind += "RGB with alpha";
      break;
    default:
      kind += "image";
      break;
  }
  if (has_trns) kind += " with transparency";
  return kind;
}

// 0 or 1 for a palette entry that is pure black or pure white, -1 otherwise.
int pure_entry(const png_color& c) {
  // The result is the image bit itself, clear for black and set for white. The match is exact: an
  // entry of (1, 1, 1) gives -1 and sends the whole image to thresholding.
  if (c.red == 0 && c.green == 0 && c.blue == 0) return 0;
  if (c.red == 255 && c.green == 255 && c.blue == 255) return 1;
  return -1;
}

// Replaces a row of RGBA pixels by their grey values (one byte each, at the row's start): the
// luminance over white, rounded down, so that "grey < threshold" is "luminance < threshold".
void grey_in_place(uint8_t* row, int32_t width) {
  // Going left to right makes the overlap harmless: pixel x is read from bytes 4x to 4x + 3 and
  // written to byte x, which no later pixel still needs.
  for (int32_t x = 0; x < width; ++x) {
    const uint8_t* rgba = row + 4 * static_cast<size_t>(x);
    const unsigned lum = 299u * rgba[0] + 587u * rgba[1] + 114u * rgba[2];  // 0 .. 255000
    // The largest product below is 255000 * 255 = 65025000, which fits 32 bits. Black with alpha
    // 128 gives 255000 * 127 / 255000 = 127, black at the default threshold; with alpha 127 it
    // gives 128, white.
    const unsigned a = rgba[3];
    // Over white: (lum * a / 255 + 1000 * (255 - a)) / 1000, in integers.
    row[x] = static_cast<uint8_t>((lum * a + 255000u * (255u - a)) / 255000u);
  }
}

// Only sets bits, so out_row must be all clear on entry. The leftmost pixel is the highest bit: x
// = 10 sets 0x20 in byte 1.
void pack_grey_row(const uint8_t* grey, int32_t width, int threshold, uint8_t* out_row) {
  for (int32_t x = 0; x < width; ++x) {
    if (grey[x] >= threshold) {
      out_row[x / 8] = static_cast<uint8_t>(out_row[x / 8] | (0x80u >> (x % 8)));
    }
  }
}

// Calls no libpng function, so no error jump crosses it.
int otsu_of_rows(const std::vector<uint8_t*>& rows, int32_t width) {
  GreyHistogram histogram{};
  for (const uint8_t* row : rows) {
    for (int32_t x = 0; x < width; ++x) ++histogram[row[x]];
  }
  return otsu_threshold(histogram);
}

// Applies a two-entry index -> bit table to a packed row in place.
void map_row(uint8_t* row, int32_t stride, int lut0, int lut1) {
  // Index and bit already agree. Otherwise the table either swaps the two values, which inverts
  // the row, or maps both to one value, which fills it. Padding bits change too, so decode clears
  // them afterwards.
  if (lut0 == 0 && lut1 == 1) return;
  for (int32_t i = 0; i < stride; ++i) {
    if (lut0 == 1 && lut1 == 0) {
      row[i] = static_cast<uint8_t>(~row[i]);
    } else {
      row[i] = lut0 == 1 ? 0xFF : 0x00;
    }
  }
}

// Leaves the reason in the session; keeps its text out of decode's frame (note 3).
bool geometry_ok(PngSession* s, png_uint_32 width, png_uint_32 height) {
  const std::string problem = check_geometry(width, height);
  if (!problem.empty()) {
    std::snprintf(s->message, sizeof s->message, "%s", problem.c_str());
    return false;
  }
  // Widening before the multiplication matters: 65536 x 65536 would wrap to 0 in 32 bits and pass
  // the limit.
  if (static_cast<int64_t>(width) * height > s->max_pixels) {
    std::snprintf(s->message, sizeof s->message, "image size %u x %u is above the limit",
                  static_cast<unsigned>(width), static_cast<unsigned>(height));
    return false;
  }
  return true;
}

void read_resolution(png_structp png, png_infop info, PageInfo& page) {
  png_uint_32 x = 0;
  png_uint_32 y = 0;
  int unit = PNG_RESOLUTION_UNKNOWN;
  // Without a pHYs chunk, or with a zero in either direction, the page keeps the resolution fields
  // it had.
  if (png_get_pHYs(png, info, &x, &y, &unit) == 0 || x == 0 || y == 0) return;
  const bool metric = unit == PNG_RESOLUTION_METER;
  // 11811 pixels per metre, which is about 300 per inch, becomes 118.11 per centimetre.
  page.x_resolution = static_cast<float>(metric ? x / 100.0 : x);
  page.y_resolution = static_cast<float>(metric ? y / 100.0 : y);
  page.resolution_unit = metric ? kResolutionCentimetre : kResolutionNone;
}

// A page's resolution as pHYs values; false when it has none that fits.
bool png_resolution(const PageInfo& page, png_uint_32& x, png_uint_32& y, int& unit) {
  // Written as a negated comparison so that NaN is refused along with zero and negative values.
  if (!(page.x_resolution > 0) || !(page.y_resolution > 0)) return false;
  double scale = 1;  // to pixels per metre
  unit = PNG_RESOLUTION_METER;
  switch (page.resolution_unit) {
    case kResolutionNone:
      unit = PNG_RESOLUTION_UNKNOWN;
      break;
    case kResolutionCentimetre:
      scale = 100;
      break;
    default:  // inch, also when the unit is not given (TIFF's default)
      // 300 per inch is 300 / 0.0254 = 11811.02, stored as 11811 pixels per metre.
      scale = 1 / 0.0254;
      break;
  }
  const double px = std::round(page.x_resolution * scale);
  const double py = std::round(page.y_resolution * scale);
  // The range is tested while the values are still doubles, since converting one that does not fit
  // is undefined. A resolution that rounds to 0 is dropped, and encode then writes no pHYs chunk.
  if (px < 1 || py < 1 || px > PNG_UINT_31_MAX || py > PNG_UINT_31_MAX) return false;
  x = static_cast<png_uint_32>(px);
  y = static_cast<png_uint_32>(py);
  return true;
}

// Runs the whole decode. Holds no object with a destructor (note 3).
bool decode(png_structp png, png_infop info, PngSession* s) {
  // Must come before any libpng call that can fail. Errors raised below resume here with a nonzero
  // value, and the reason is already in the session.
  if (setjmp(png_jmpbuf(png))) return false;

  png_set_read_fn(png, s, read_bytes);
  // Lifts libpng's own width and height limits to the 31-bit maximum of the format, so that
  // geometry_ok decides what is too large.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);

  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int colour_type = 0;
  int interlace = 0;
  png_get_IHDR(png, info, &width, &height, &bit_depth, &colour_type, &interlace, nullptr, nullptr);
  const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  s->result->source_kind = describe(colour_type, bit_depth, has_trns);
  read_resolution(png, info, s->result->info);

  if (!geometry_ok(s, width, height)) return false;

  int lut0 = 0;
  int lut1 = 1;
  bool exact = false;
  // Transparency rules out the exact path even at one bit, because transparent pixels have to be
  // composed over white first.
  if (bit_depth == 1 && !has_trns) {
    if (colour_type == PNG_COLOR_TYPE_GRAY) {
      exact = true;
    } else if (colour_type == PNG_COLOR_TYPE_PALETTE) {
      png_colorp palette = nullptr;
      int entries = 0;
      if (png_get_PLTE(png, info, &palette, &entries) != 0 && entries >= 1) {
        lut0 = pure_entry(palette[0]);
        // A palette with a single entry uses it for both indexes, so that entry alone decides
        // whether the image is exact.
        lut1 = entries >= 2 ? pure_entry(palette[1]) : lut0;
        exact = lut0 >= 0 && lut1 >= 0;
      }
    }
  }

  BitImage& image = s->result->image;
  image = BitImage::make(static_cast<int32_t>(width), static_cast<int32_t>(height));
  // Gives 1 for a plain image and 7 for an interlaced one. libpng needs this call before
  // png_read_update_info.
  const int passes = png_set_interlace_handling(png);

  if (exact) {
    std::vector<uint8_t*>& rows = *s->row_pointers;
    rows.resize(height);
    // libpng writes straight into the image: one-bit PNG rows are packed with the leftmost pixel
    // in the highest bit, as pack_grey_row packs them.
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.row(static_cast<int32_t>(y));
    png_read_update_info(png, info);
    png_read_image(png, rows.data());
    for (png_uint_32 y = 0; y < height; ++y) {
      map_row(image.row(static_cast<int32_t>(y)), image.stride, lut0, lut1);
    }
  } else {
    s->result->thresholded = true;
    // Together these four transforms turn every PNG type into four bytes per pixel, the layout
    // that row_bytes and grey_in_place rely on. The 0xFF filler makes pixels without alpha opaque.
    // They take effect only if set before png_read_update_info.
    png_set_expand(png);  // palette -> RGB, grey below 8 bits -> 8 bits, tRNS -> alpha
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_read_update_info(png, info);
    const size_t row_bytes = 4 * static_cast<size_t>(width);
    const bool otsu = s->rule.kind == ThresholdRule::Kind::otsu;
    s->result->threshold = s->rule.value;
    // A fixed threshold is known in advance, so one row buffer is enough and each row is packed as
    // soon as it is read.
    if (passes == 1 && !otsu) {
      s->row_buffer->resize(row_bytes);
      uint8_t* row = s->row_buffer->data();
      for (png_uint_32 y = 0; y < height; ++y) {
        png_read_row(png, row, nullptr);
        grey_in_place(row, image.width);
        pack_grey_row(row, image.width, s->result->threshold, image.row(static_cast<int32_t>(y)));
      }
    } else {
      // Every grey value before the first pixel (note 5): interlaced passes need the whole
      // expanded image at once anyway, otherwise one expanded row is followed by the grey rows.
      std::vector<uint8_t*>& rows = *s->row_pointers;
      rows.resize(height);
      if (passes == 1) {
        // Sized once, before any pointer into it is taken, since a later resize could move the
        // data. An image of 100 x 50 needs 400 + 5000 bytes here, against 20000 for the interlaced
        // case.
        s->row_buffer->resize(row_bytes + static_cast<size_t>(width) * height);
        uint8_t* expanded = s->row_buffer->data();
        for (png_uint_32 y = 0; y < height; ++y) {
          rows[y] = expanded + row_bytes + static_cast<size_t>(y) * width;
          png_read_row(png, expanded, nullptr);
          grey_in_place(expanded, image.width);
          std::memcpy(rows[y], expanded, width);
        }
      } else {
        s->row_buffer->resize(row_bytes * height);
        for (png_uint_32 y = 0; y < height; ++y) rows[y] = s->row_buffer->data() + y * row_bytes;
        png_read_image(png, rows.data());
        // Each row's grey values now fill its first width bytes, so counting and packing below
        // work the same for both layouts.
        for (uint8_t* row : rows) grey_in_place(row, image.width);
      }
      if (otsu) s->result->threshold = otsu_of_rows(rows, image.width);
      for (png_uint_32 y = 0; y < height; ++y) {
        pack_grey_row(rows[y], image.width, s->result->threshold,
                      image.row(static_cast<int32_t>(y)));
      }
    }
  }
  // Reads on to the end chunk, so a file cut off after its pixels still fails instead of returning
  // an image.
  png_read_end(png, nullptr);
  image.clear_padding();
  return true;
}

bool encode(png_structp png, png_infop info, PngSession* s, const BitImage* image,
            const png_color* palette, const PageInfo* page) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, s, write_bytes, flush_bytes);
  // At one bit per pixel the palette index is the image bit, so the packed rows go out below
  // without conversion.
  png_set_IHDR(png, info, static_cast<png_uint_32>(image->width),
               static_cast<png_uint_32>(image->height), 1, PNG_COLOR_TYPE_PALETTE,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_PLTE(png, info, palette, 2);
  png_uint_32 x = 0;
  png_uint_32 y = 0;
  int unit = 0;
  // Has to precede png_write_info, which writes the chunks that stand before the pixels.
  if (png_resolution(*page, x, y, unit)) png_set_pHYs(png, info, x, y, unit);
  png_write_info(png, info);
  for (int32_t y = 0; y < image->height; ++y) png_write_row(png, image->row(y));
  png_write_end(png, info);
  return true;
}

}  // namespace

bool looks_like_png(std::span<const uint8_t> bytes) {
  // The size test comes first because png_sig_cmp reads all eight bytes.
  return bytes.size() >= 8 && png_sig_cmp(bytes.data(), 0, 8) == 0;
}

void check_png_size(std::span<const uint8_t> bytes, int64_t max_pixels) {
  // Signature, then the header chunk: length, "IHDR", big-endian width and height.
  constexpr size_t kHeaderEnd = 8 + 4 + 4 + 8;
  if (!looks_like_png(bytes) || bytes.size() < kHeaderEnd) return;
  if (std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) return;
  // Each byte is widened to uint32_t before shifting, because a promoted int would overflow for a
  // top byte of 0x80 or more. The bytes 00 00 01 2C give 300.
  auto big_endian = [&](size_t at) {
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 |
           uint32_t{bytes[at + 2]} << 8 | uint32_t{bytes[at + 3]};
  };
  // No libpng structure is involved; the session only carries the limit in and the message out, so
  // both entry points apply the same size check.
  PngSession session;
  session.max_pixels = max_pixels;
  if (!geometry_ok(&session, big_endian(16), big_endian(20))) {
    throw ImageSizeError(session.message);
  }
}

PngImage read_png(std::span<const uint8_t> bytes, const ThresholdRule& rule, int64_t max_pixels) {
  if (!looks_like_png(bytes)) throw ImageFormatError("not a PNG file");
  PngImage result;
  std::vector<uint8_t> row_buffer;
  std::vector<uint8_t*> row_pointers;
  PngSession session;
  session.input = bytes;
  session.max_pixels = max_pixels;
  session.rule = rule;
  session.result = &result;
  session.row_buffer = &row_buffer;
  session.row_pointers = &row_pointers;

  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &session, on_error, on_warning);
  if (png == nullptr) throw ImageFormatError("cannot start the PNG reader");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    throw ImageFormatError("cannot start the PNG reader");
  }
  bool ok = false;
  try {
    ok = decode(png, info, &session);
  } catch (const std::bad_alloc&) {
    std::snprintf(session.message, sizeof session.message, "image too large for memory");
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) {
    throw ImageFormatError(session.message);
  }
  return result;
}

std::vector<uint8_t> write_png(const BitImage& image, const TwoColourPalette& colours,
                               const PageInfo& page_info) {
  std::vector<uint8_t> out;
  PngSession session;
  session.output = &out;
  png_color palette[2];
  for (int i = 0; i < 2; ++i) {
    palette[i].red = colours[i].r;
    palette[i].green = colours[i].g;
    palette[i].blue = colours[i].b;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &session, on_error, on_warning);
  if (png == nullptr) throw ImageFormatError("cannot start the PNG writer");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    throw ImageFormatError("cannot start the PNG writer");
  }
  const bool ok = encode(png, info, &session, &image, palette, &page_info);
  // Destroyed before the result is tested, so success and failure share one cleanup. The message
  // belongs to the session and stays readable.
  png_destroy_write_struct(&png, &info);
  if (!ok) throw ImageFormatError(std::string("cannot encode PNG: ") + session.message);
  return out;
}
