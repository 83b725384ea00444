// image_file: picking the reader and writer for an image file (see image_file.h).
#include "host/image_file.h"

#include <algorithm>
#include <filesystem>

#include "host/atomic_file.h"
#include "host/host_error.h"

// Picks the codec for an image file: by content when reading, by the lower-cased extension when
// writing, so "A.PNG" is written as PNG and a name without an extension gives no format. Codec
// errors carry no file name, so load_image and save_image catch them and throw HostErrors with the
// path in front.
std::optional<ImageFormat> output_format_for(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == ".pbm") return ImageFormat::pbm;
  if (ext == ".png") return ImageFormat::png;
  return std::nullopt;
}

LoadedImage load_image(const std::string& path) {
  const std::vector<uint8_t> bytes = read_whole_file(path);
  LoadedImage loaded;
  try {
    if (looks_like_png(bytes)) {
      PngImage png = read_png(bytes);
      loaded.image = std::move(png.image);
      if (png.thresholded) {
        loaded.note = path + ": " + png.source_kind + " image thresholded at mid-grey to 1 bit";
      }
    } else if (!bytes.empty() && bytes[0] == 'P') {
      // The letter P alone leads here, so telling the bitmap kinds from other Netpbm formats is
      // left to read_pbm.
      loaded.image = read_pbm(bytes);
    } else if (bytes.empty()) {
      throw ImageFormatError("empty file");
    } else {
      throw ImageFormatError("unsupported format (not PBM or PNG)");
    }
  } catch (const ImageFormatError& e) {
    throw HostError(path + ": " + e.what());
  }
  return loaded;
}

std::vector<uint8_t> encode_image(const BitImage& image, ImageFormat format,
                                  const SaveOptions& options) {
  // Whatever is not pbm is written as PNG, so a new ImageFormat value needs its own branch here.
  if (format == ImageFormat::pbm) return write_pbm(image, options.pbm_form);
  return write_png(image, options.palette);
}

void save_image(const std::string& path, const BitImage& image, const SaveOptions& options) {
  const std::optional<ImageFormat> format = output_format_for(path);
  if (!format) throw UsageError(path + ": unsupported output format (use .pbm or .png)");
  std::vector<uint8_t> bytes;
  try {
    // The whole file is encoded in memory first, so an encoding error leaves an existing target
    // untouched.
    bytes = encode_image(image, *format, options);
  } catch (const ImageFormatError& e) {
    throw HostError(path + ": " + e.what());
  }
  write_file_atomically(path, bytes);
}
