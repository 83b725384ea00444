// pbm_io: strict P1/P4 reader and writer (see pbm_io.h).
#include "host/image_io/pbm_io.h"

#include <string>

#include "host/image_io/host_error.h"

namespace {

// Reads and writes one-bit Netpbm images, raw (P4) and plain (P1), inverting each pixel because
// Netpbm's 1 is black and BitImage's 1 is white. The public readers share one path: read_header
// checks the magic and the size, the separator is consumed, the data length is tested, and only
// then is the image allocated and its raster decoded. Each image reports how many bytes it used,
// which lets read_pbm_images step through several in one file. Malformed input ends in an
// ImageFormatError without a file name.
bool is_pbm_space(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A cursor over the header bytes. Its position ends at the first raster byte, so the calls must
// follow the header's order: magic, width, height, separator.
class HeaderReader {
 public:
  explicit HeaderReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // Skips white space and comments; a comment runs to the next CR or LF.
  void skip_space_and_comments() {
    while (pos_ < bytes_.size()) {
      const uint8_t c = bytes_[pos_];
      if (is_pbm_space(c)) {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < bytes_.size() && bytes_[pos_] != '\n' && bytes_[pos_] != '\r') ++pos_;
      } else {
        break;
      }
    }
  }

  int64_t read_number(const char* what) {
    skip_space_and_comments();
    if (pos_ >= bytes_.size()) throw ImageFormatError(std::string("truncated header: no ") + what);
    if (bytes_[pos_] < '0' || bytes_[pos_] > '9') {
      throw ImageFormatError(std::string("malformed header: ") + what + " is not a number");
    }
    int64_t value = 0;
    while (pos_ < bytes_.size() && bytes_[pos_] >= '0' && bytes_[pos_] <= '9') {
      value = value * 10 + (bytes_[pos_] - '0');
      // Tested after every digit, so a long run of digits cannot overflow `value`: it is at most
      // 2^40 before the next multiplication by 10. Sizes below this cap but too large for an image
      // are left to check_geometry.
      if (value > int64_t{1} << 40) {
        throw ImageFormatError(std::string("malformed header: ") + what + " is too large");
      }
      ++pos_;
    }
    return value;
  }

  // The single white-space byte that ends the header; a comment may come before it.
  void read_raster_separator() {
    // The comment's own line end is left in place and then serves as the separator, as in "8
    // 1#note" followed by a newline.
    if (pos_ < bytes_.size() && bytes_[pos_] == '#') {
      while (pos_ < bytes_.size() && bytes_[pos_] != '\n' && bytes_[pos_] != '\r') ++pos_;
    }
    if (pos_ >= bytes_.size()) throw ImageFormatError("truncated header: no pixel data");
    if (!is_pbm_space(bytes_[pos_])) {
      throw ImageFormatError("malformed header: height is not followed by white space");
    }
    // Exactly one byte is consumed: raw pixel data may begin with a byte that looks like white
    // space, such as 0x20, and skipping more would shift the raster.
    ++pos_;
  }

  size_t pos() const { return pos_; }
  // Does not check the range; read_header calls it after making sure that two bytes are there.
  void advance(size_t n) { pos_ += n; }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// Both raster readers return the bytes of `raster` they used.
size_t read_raw_raster(std::span<const uint8_t> raster, BitImage& image) {
  const size_t needed = static_cast<size_t>(image.stride) * static_cast<size_t>(image.height);
  if (raster.size() < needed) {
    throw ImageFormatError("truncated pixel data: " + std::to_string(raster.size()) + " of " +
                           std::to_string(needed) + " bytes");
  }
  for (size_t i = 0; i < needed; ++i) image.bits[i] = static_cast<uint8_t>(~raster[i]);
  // The inversion also flipped the file's padding bits, so they are set to 0 again whatever the
  // file held.
  image.clear_padding();
  return needed;
}

size_t read_plain_raster(std::span<const uint8_t> raster, BitImage& image) {
  const int64_t total = static_cast<int64_t>(image.width) * image.height;
  int64_t done = 0;
  size_t pos = 0;
  while (done < total) {
    if (pos >= raster.size()) {
      throw ImageFormatError("truncated pixel data: " + std::to_string(done) + " of " +
                             std::to_string(total) + " pixels");
    }
    const uint8_t c = raster[pos++];
    // White space is optional and may stand anywhere, so "0101" and "0 1 0 1" read alike. Comments
    // are not accepted here: a '#' is malformed pixel data.
    if (is_pbm_space(c)) continue;
    if (c != '0' && c != '1') {
      const std::string shown = c > ' ' && c < 127 ? std::string("'") + static_cast<char>(c) + "'"
                                                   : "byte " + std::to_string(c);
      throw ImageFormatError("malformed pixel data: " + shown + " where a 0 or 1 was expected");
    }
    // `done` counts pixels in row order: with width 5, pixel 7 is x = 2, y = 1.
    const auto x = static_cast<int32_t>(done % image.width);
    const auto y = static_cast<int32_t>(done / image.width);
    image.set_pixel(x, y, c == '0');
    ++done;
  }
  // Stops right after the last digit needed, so the next image or trailing bytes stay unread.
  return pos;
}

struct PbmHeader {
  uint8_t kind = 0;  // '1' or '4'
  int64_t width = 0;
  int64_t height = 0;
};

// Magic, width and height, checked against the size limit.
PbmHeader read_header(std::span<const uint8_t> bytes, HeaderReader& header) {
  if (bytes.empty()) throw ImageFormatError("empty file");
  if (bytes.size() < 2 || bytes[0] != 'P') throw ImageFormatError("not a PBM file");
  const uint8_t kind = bytes[1];
  // The other known Netpbm kinds get a message naming the format; any other second byte means that
  // this is no PBM at all.
  if (kind >= '2' && kind <= '7' && kind != '4') {
    throw ImageFormatError(std::string("unsupported Netpbm format P") + static_cast<char>(kind) +
                           " (only the bitmaps P1 and P4 are read)");
  }
  if (kind != '1' && kind != '4') throw ImageFormatError("not a PBM file");

  header.advance(2);
  const int64_t width = header.read_number("width");
  const int64_t height = header.read_number("height");
  // Passing this check is what makes the later casts of width and height to int32_t and the
  // products of the two fit.
  if (std::string problem = check_geometry(width, height); !problem.empty()) {
    throw ImageSizeError(problem);
  }
  return PbmHeader{kind, width, height};
}

// One image from the start of `bytes`; `used` receives the bytes it took.
BitImage read_one_pbm(std::span<const uint8_t> bytes, size_t& used) {
  HeaderReader header(bytes);
  const auto [kind, width, height] = read_header(bytes, header);
  header.read_raster_separator();
  const std::span<const uint8_t> raster = bytes.subspan(header.pos());

  // Refuse before allocating when the file cannot hold the pixels (note 3).
  const int64_t stride = (width + 7) / 8;
  // The least number of bytes that can hold the raster. For 12 x 3 pixels P4 needs 2 * 3 = 6,
  // while P1 needs one digit per pixel, so 36; white space only adds to that, and
  // read_plain_raster still has to count the digits.
  const int64_t least = kind == '4' ? stride * height : width * height;
  if (static_cast<int64_t>(raster.size()) < least) {
    if (kind == '4') {
      throw ImageFormatError("truncated pixel data: " + std::to_string(raster.size()) + " of " +
                             std::to_string(least) + " bytes");
    }
    throw ImageFormatError("truncated pixel data: " + std::to_string(raster.size()) +
                           " bytes cannot hold " + std::to_string(least) + " pixels");
  }
  BitImage image = BitImage::make(static_cast<int32_t>(width), static_cast<int32_t>(height));
  const size_t raster_used =
      kind == '4' ? read_raw_raster(raster, image) : read_plain_raster(raster, image);
  // Counted from the start of `bytes`, header included, so a caller can add it to its own offset.
  used = header.pos() + raster_used;
  return image;
}

}  // namespace

// Judges the header alone and ignores the raster, so the first bytes of a stream are enough. A
// refused size throws ImageSizeError, a bad or cut header a plain ImageFormatError.
void check_pbm_size(std::span<const uint8_t> bytes) {
  HeaderReader header(bytes);
  read_header(bytes, header);
}

bool looks_like_pbm(std::span<const uint8_t> bytes) {
  return bytes.size() >= 2 && bytes[0] == 'P' && (bytes[1] == '1' || bytes[1] == '4');
}

// Takes the first image; whatever follows it is ignored.
BitImage read_pbm(std::span<const uint8_t> bytes) {
  size_t used = 0;
  return read_one_pbm(bytes, used);
}

// At least one image is required, so empty input throws. Each later one is read only if its bytes
// start with P1 or P4, but from then on a fault in it throws and the images before it are lost
// too.
std::vector<BitImage> read_pbm_images(std::span<const uint8_t> bytes) {
  std::vector<BitImage> images;
  size_t at = 0;
  for (;;) {
    size_t used = 0;
    images.push_back(read_one_pbm(bytes.subspan(at), used));
    at += used;
    while (at < bytes.size() && is_pbm_space(bytes[at])) ++at;
    if (!looks_like_pbm(bytes.subspan(at))) return images;  // the end, or bytes that are no image
  }
}

std::vector<uint8_t> write_pbm(const BitImage& image, PbmForm form) {
  const std::string header = std::string(form == PbmForm::raw ? "P4" : "P1") + "\n" +
                             std::to_string(image.width) + " " + std::to_string(image.height) +
                             "\n";
  std::vector<uint8_t> out(header.begin(), header.end());
  if (form == PbmForm::raw) {
    const uint8_t mask = last_byte_mask(image.width);
    out.reserve(out.size() + image.bits.size());
    for (int32_t y = 0; y < image.height; ++y) {
      const uint8_t* row = image.row(y);
      for (int32_t i = 0; i < image.stride; ++i) {
        const uint8_t byte = static_cast<uint8_t>(~row[i]);
        // The mask writes the padding bits as 0 even if the image has them set: at width 13 the
        // second byte of each row is masked with 0xF8.
        out.push_back(i == image.stride - 1 ? static_cast<uint8_t>(byte & mask) : byte);
      }
    }
    return out;
  }
  for (int32_t y = 0; y < image.height; ++y) {
    int column = 0;
    for (int32_t x = 0; x < image.width; ++x) {
      // Plain rows are broken after 70 digits, so width 100 gives lines of 70 and 30. Testing
      // before the digit is added keeps a width of exactly 70 from producing an empty line.
      if (column == 70) {
        out.push_back('\n');
        column = 0;
      }
      out.push_back(image.pixel(x, y) ? '0' : '1');
      ++column;
    }
    out.push_back('\n');
  }
  return out;
}
