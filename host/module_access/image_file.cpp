// image_file: picking the reader and writer for an image file (see image_file.h).
#include "host/module_access/image_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "host/image_io/host_error.h"
#include "host/module_access/atomic_file.h"

std::optional<ImageFormat> output_format_for(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char holds for non-ASCII bytes where char is signed.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == ".pbm") return ImageFormat::pbm;
  if (ext == ".png") return ImageFormat::png;
  if (ext == ".tif" || ext == ".tiff") return ImageFormat::tiff;
  return std::nullopt;
}

namespace {

// "mid-grey", "100", "97 (Otsu's method)", or "90 to 131 (Otsu's method)" over several pages.
std::string thresholds_used(const ThresholdRule& rule, std::span<const int> values) {
  // The default rule returns before `values` is looked at. Any other rule needs at least one
  // value, since minmax_element gives end iterators for an empty span and they are dereferenced
  // below.
  if (rule == ThresholdRule{}) return "mid-grey";
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  std::string text = std::to_string(*low);
  if (*high != *low) text += " to " + std::to_string(*high);
  if (rule.kind == ThresholdRule::Kind::otsu) text += " (Otsu's method)";
  return text;
}

// "page 2", "pages 2 and 4", "pages 2 to 5", "pages 1, 3 to 5 and 7": ascending numbers, runs
// of three or more as a range.
std::string page_list(std::span<const int> numbers) {
  std::vector<std::string> parts;
  // Each turn takes one run of consecutive numbers, `i` up to but not including `end`. For 1, 3,
  // 4, 5, 7 the runs are [0,1), [1,4) and [4,5), giving the parts "1", "3 to 5" and "7".
  for (size_t i = 0; i < numbers.size();) {
    size_t end = i + 1;
    while (end < numbers.size() && numbers[end] == numbers[end - 1] + 1) ++end;
    // A run of two stays as two parts, so 2, 3 reads "2 and 3".
    if (end - i >= 3) {
      parts.push_back(std::to_string(numbers[i]) + " to " + std::to_string(numbers[end - 1]));
    } else {
      for (size_t k = i; k < end; ++k) parts.push_back(std::to_string(numbers[k]));
    }
    i = end;
  }
  // The plural goes by the count of numbers, not of parts: 2 to 5 is a single part but still
  // "pages".
  std::string text = numbers.size() == 1 ? "page " : "pages ";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) text += k + 1 == parts.size() ? " and " : ", ";
    text += parts[k];
  }
  return text;
}

// A one-page file: "8-bit grey page thresholded at ..."; several pages: which were, "pages 2
// and 4: 8-bit grey pages thresholded at ...".
std::string tiff_note(const TiffRead& tiff, const ThresholdRule& rule) {
  const std::string used = "thresholded at " + thresholds_used(rule, tiff.thresholds) + " to 1 bit";
  // The short wording depends on how many pages the file has, not on how many were thresholded, so
  // `tiff.pages` must still be filled when this runs.
  if (tiff.pages.size() == 1) return tiff.source_kind + " page " + used;
  const bool several = tiff.thresholded_pages.size() > 1;
  return page_list(tiff.thresholded_pages) + ": " + tiff.source_kind +
         (several ? " pages " : " page ") + used;
}

}  // namespace

LoadedDocument read_document(std::span<const uint8_t> bytes, const std::string& name,
                             const ThresholdRule& rule) {
  LoadedDocument loaded;
  try {
    // The content tests run in order and the first match picks the reader. A leading 'P' alone
    // selects PBM, so whatever follows it is judged by read_pbm_images.
    if (looks_like_png(bytes)) {
      PngImage png = read_png(bytes, rule);
      loaded.format = ImageFormat::png;
      loaded.pages.push_back(Page{std::move(png.image), png.info});
      if (png.thresholded) {
        // A PNG has a single threshold, so it is passed as a span of one value to share the
        // wording used for TIFF pages.
        loaded.note = name + ": " + png.source_kind + " image thresholded at " +
                      thresholds_used(rule, std::span<const int>(&png.threshold, 1)) + " to 1 bit";
      }
    } else if (looks_like_tiff(bytes)) {
      TiffRead tiff = read_tiff(bytes, rule);
      loaded.format = ImageFormat::tiff;
      // The note has to be built before the next line moves the pages out, because tiff_note
      // counts them.
      if (tiff.thresholded) loaded.note = name + ": " + tiff_note(tiff, rule);
      loaded.pages = std::move(tiff.pages);
    } else if (!bytes.empty() && bytes[0] == 'P') {
      loaded.format = ImageFormat::pbm;
      for (BitImage& image : read_pbm_images(bytes))
        loaded.pages.push_back(Page{std::move(image), {}});
    } else if (bytes.empty()) {
      throw ImageFormatError("empty file");
    } else {
      throw ImageFormatError("unsupported format (not PBM, PNG or TIFF)");
    }
  } catch (const ImageFormatError& e) {
    // The readers see bytes without a name, so the name is put in front here. Only
    // ImageFormatError is translated; other exceptions pass through unchanged.
    throw HostError(name + ": " + e.what());
  }
  return loaded;
}

namespace {

// Bytes of no known format pass without an error here, since read_document refuses them with its
// own message. Errors are left to the callers, which treat a header that does not read
// differently.
void check_header_sizes(std::span<const uint8_t> bytes) {
  if (looks_like_png(bytes)) {
    check_png_size(bytes);
  } else if (looks_like_tiff(bytes)) {
    check_tiff_sizes(bytes);
  } else if (looks_like_pbm(bytes)) {
    check_pbm_size(bytes);
  }
}

}  // namespace

void check_announced_size(std::span<const uint8_t> bytes, const std::string& name) {
  try {
    // With all the bytes at hand, a header that does not read is as final as a size over the
    // limit, so both become a HostError.
    check_header_sizes(bytes);
  } catch (const ImageFormatError& e) {
    throw HostError(name + ": " + e.what());
  }
}

void check_announced_size_of_start(std::span<const uint8_t> start, const std::string& name) {
  try {
    check_header_sizes(start);
  } catch (const ImageSizeError& e) {
    // Only a size refusal ends the stream early, because more bytes cannot change a size that was
    // already read.
    throw HostError(name + ": " + e.what());
  } catch (const ImageFormatError&) {
    // Most likely a header or a TIFF directory beyond `start`: the whole stream tells.
  }
}

void check_announced_size(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // the reader reports why
  struct stat info {};
  void* mapped = MAP_FAILED;
  // Only a regular file with content is mapped: mmap refuses a length of zero, and a pipe has no
  // size to map. In the other cases `mapped` stays MAP_FAILED.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    mapped = ::mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  ::close(fd);
  // Failure to map is not an error, since this check only comes ahead of the reader, which meets
  // the same file again.
  if (mapped == MAP_FAILED) return;
  const auto size = static_cast<size_t>(info.st_size);
  // A mapping stays valid after its descriptor is closed, so this guard is all that is left to
  // release. It also unmaps when the check below throws, and it is made after the MAP_FAILED test
  // so that munmap gets a real mapping.
  struct Unmap {
    void* at;
    size_t size;
    ~Unmap() { ::munmap(at, size); }
  } unmap{mapped, size};
  check_announced_size(std::span(static_cast<const uint8_t*>(mapped), size), path);
}

LoadedDocument load_document(const std::string& path, const ThresholdRule& rule) {
  const std::vector<uint8_t> bytes = read_whole_file(path);
  return read_document(bytes, path, rule);
}

LoadedImage load_image(const std::string& path) {
  LoadedDocument document = load_document(path);
  // front() relies on the document having at least one page. Later pages are dropped, but the note
  // may still speak of them.
  return LoadedImage{std::move(document.pages.front().image), std::move(document.note)};
}

std::vector<uint8_t> encode_document(std::span<const Page> pages, ImageFormat format,
                                     const SaveOptions& options) {
  // TIFF and PNG return from inside the switch; PBM breaks out to the loop below it.
  switch (format) {
    case ImageFormat::tiff:
      return write_tiff(pages, options.compression);
    case ImageFormat::png:
      // Testing for exactly one page also refuses an empty list, on which front() below would be
      // undefined.
      if (pages.size() != 1) {
        throw ImageFormatError("a PNG file holds one image, and there are " +
                               std::to_string(pages.size()) + " pages (write .tif or .pbm)");
      }
      return write_png(pages.front().image, options.palette, pages.front().info);
    case ImageFormat::pbm:
      break;
  }
  std::vector<uint8_t> bytes;
  // Each page becomes a complete PBM image and they are joined with nothing between them, the
  // layout that read_pbm_images takes apart again. No pages give no bytes.
  for (const Page& page : pages) {
    const std::vector<uint8_t> one = write_pbm(page.image, options.pbm_form);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  return bytes;
}

std::string dropped_info_note(std::span<const Page> pages, ImageFormat format) {
  if (format == ImageFormat::tiff) return {};
  const PageInfo* resolution = nullptr;
  const PageInfo* orientation = nullptr;
  for (const Page& page : pages) {
    // Each pointer keeps the first page that has something to lose, so the note quotes one value
    // even when pages differ, and the two may come from different pages. They point into `pages`
    // and are used only within this call.
    if (resolution == nullptr && page.info.has_resolution()) resolution = &page.info;
    if (orientation == nullptr && page.info.orientation != 1) orientation = &page.info;
  }
  if (format == ImageFormat::png) resolution = nullptr;  // pHYs holds it
  if (resolution == nullptr && orientation == nullptr) return {};
  const std::string kind = format == ImageFormat::png ? "PNG" : "PBM";
  // PNG cannot reach this branch or the next, as its resolution pointer was cleared above; only
  // the orientation message can name it.
  if (resolution != nullptr && orientation != nullptr) {
    return kind + " holds no resolution or orientation: the input's " +
           resolution_text(*resolution) + " and orientation " +
           std::to_string(orientation->orientation) + " are not kept";
  }
  if (resolution != nullptr) {
    return kind + " holds no resolution: the input's " + resolution_text(*resolution) +
           " is not kept";
  }
  return kind + " holds no orientation: the input's orientation " +
         std::to_string(orientation->orientation) +
         " is not kept (the raster is written as stored)";
}

std::vector<uint8_t> encode_image(const BitImage& image, ImageFormat format,
                                  const SaveOptions& options) {
  // The page carries default PageInfo, so an image saved this way has no resolution or orientation
  // of its own to record.
  const Page page{image, {}};
  return encode_document(std::span<const Page>(&page, 1), format, options);
}

void save_document(const std::string& path, std::span<const Page> pages,
                   const SaveOptions& options) {
  // The name is settled before any encoding, so a wrong extension costs no work and is a
  // UsageError rather than a HostError.
  const std::optional<ImageFormat> format = output_format_for(path);
  if (!format) {
    throw UsageError(path + ": unsupported output format (use .pbm, .png, .tif or .tiff)");
  }
  std::vector<uint8_t> bytes;
  try {
    bytes = encode_document(pages, *format, options);
  } catch (const ImageFormatError& e) {
    throw HostError(path + ": " + e.what());
  }
  // Writing starts only once the whole document is encoded, so an encoding failure never touches
  // an existing target.
  write_file_atomically(path, bytes);
}

void save_image(const std::string& path, const BitImage& image, const SaveOptions& options) {
  const Page page{image, {}};
  save_document(path, std::span<const Page>(&page, 1), options);
}
