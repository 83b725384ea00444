// image_files: reading and writing image files for Python (see image_files.h).
#include "python/src/image_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host/image_io/host_error.h"
#include "host/module_access/atomic_file.h"
#include "host/module_access/image_file.h"
#include "python/packing/bit_packing.h"
#include "python/src/image_args.h"
#include "python/src/packed_image.h"

namespace {

// OSError with the errno of a failed open (its subclass: FileNotFoundError, ...).
void check_openable(py::handle path, const std::string& name) {
  // The file is opened only to learn the errno, which the HostError texts used later do not turn
  // into an OSError subclass. The descriptor is not kept: read_call goes back to the path by name,
  // so a later failure is still possible and is handled there.
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // This reads errno, so no other call may come between it and the failed open.
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
  }
  ::close(fd);
}

// Padding bits are flipped too, so clear_padding has to follow. For width 10, a last byte of 0xC0
// becomes 0x3F, whose six low bits hold no pixel.
void invert(uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(~bytes[i]);
}

BitImage bit_image_of(const ImageArg& image) {
  // The geometry is checked before the casts below, which would cut a 64-bit size down to 32 bits.
  const std::string problem = check_geometry(image.width, image.height);
  if (!problem.empty()) throw py::value_error(problem);
  BitImage bits =
      BitImage::make(static_cast<int32_t>(image.width), static_cast<int32_t>(image.height));
  // From here on only raw memory is touched. The caller's ImageArg holds the array, so its buffer
  // outlives the copy.
  py::gil_scoped_release release;
  if (image.kind == ImageKind::packed) {
    // Rows go one at a time because a source row may be longer than bits.stride, for example 8
    // bytes where width 10 needs 2.
    for (int32_t y = 0; y < bits.height; ++y) {
      std::memcpy(bits.row(y), image.rows.data + y * image.rows.stride,
                  static_cast<size_t>(bits.stride));
    }
  } else {
    bitmorph_py::pack_rows(image.rows.data, image.rows.stride, image.width, image.height,
                           bits.bits.data(), bits.stride);
  }
  invert(bits.bits.data(), bits.bits.size());
  bits.clear_padding();
  return bits;
}

}  // namespace

py::tuple read_call(py::handle path, py::handle page) {
  const std::string name = path_arg(path);
  check_openable(path, name);
  LoadedDocument document;
  {
    // The three steps below have their own try blocks because the same HostError becomes a
    // ValueError for bad content but a FileError for a failed read. The GIL is taken back when
    // this scope ends, also by an exception.
    py::gil_scoped_release release;
    // A header that announces too many pixels is refused before the rest is read.
    try {
      check_announced_size(name);
    } catch (const HostError& e) {
      throw py::value_error(e.what());
    }
    std::vector<uint8_t> bytes;
    try {
      bytes = read_whole_file(name);
    } catch (const HostError& e) {
      throw FileError(e.what());
    }
    try {
      document = read_document(bytes, name);
    } catch (const HostError& e) {
      throw py::value_error(e.what());
    }
  }
  const auto count = static_cast<int64_t>(document.pages.size());
  int64_t first = 0;
  int64_t end = count;
  if (!page.is_none()) {
    const int64_t index = index_arg(page, "page");
    // With 3 pages, -3 to 2 are accepted and -1 becomes index 2. The test waits until after
    // decoding, as the page count comes from the document.
    if (index < -count || index >= count) {
      throw py::index_error(name + ": no page " + std::to_string(index) + " (the file has " +
                            std::to_string(count) + (count == 1 ? " page)" : " pages)"));
    }
    first = index < 0 ? index + count : index;
    end = first + 1;
  }
  py::list images;
  for (int64_t i = first; i < end; ++i) {
    BitImage& bits = document.pages[static_cast<size_t>(i)].image;
    uint8_t* rows = nullptr;
    py::object image = new_packed_image(bits.width, bits.height, rows);
    image.cast<PackedImage&>().info = document.pages[static_cast<size_t>(i)].info;
    {
      py::gil_scoped_release release;
      // One copy serves for the whole page, so both buffers must have the same row length. The
      // image has not been handed to Python yet, so no other thread can see it half filled.
      std::memcpy(rows, bits.bits.data(), bits.bits.size());
      invert(rows, bits.bits.size());
      clear_padding(rows, bits.stride, bits.width, bits.height);
    }
    images.append(image);
    // Dropping each host bitmap once it is copied keeps the returned pages from being held twice
    // until the end.
    bits = BitImage{};
  }
  return py::make_tuple(images, document.note);
}

namespace {

// What a page says of itself: a PackedImage its resolution and orientation, an array nothing;
// `dpi`, when given, overrides the resolution.
PageInfo info_of(py::handle image, py::handle dpi) {
  PageInfo info;
  if (py::isinstance<PackedImage>(image)) info = image.cast<const PackedImage&>().info;
  if (!dpi.is_none()) {
    // The unit is set first because set_resolution keeps a unit that is already there: dpi=300 on
    // a page in centimetres would otherwise mean 300 per centimetre.
    info.resolution_unit = kResolutionInch;
    set_resolution(info, dpi);
  }
  return info;
}

}  // namespace

std::string write_call(py::handle path, py::handle images, py::handle compression, bool plain,
                       py::handle dpi) {
  const std::string name = path_arg(path);
  const std::optional<ImageFormat> format = output_format_for(name);
  if (!format) {
    throw py::value_error(name + ": unsupported output format (use .pbm, .png, .tif or .tiff)");
  }
  SaveOptions options;
  options.pbm_form = plain ? PbmForm::plain : PbmForm::raw;
  if (!compression.is_none()) {
    if (!py::isinstance<py::str>(compression)) {
      throw py::type_error("compression must be 'g4', 'lzw' or 'none'");
    }
    const auto given = compression.cast<std::string>();
    const std::optional<TiffCompression> named = tiff_compression_named(given);
    if (!named) {
      throw py::value_error("compression must be 'g4', 'lzw' or 'none', not '" + given + "'");
    }
    options.compression = *named;
    if (*format != ImageFormat::tiff) {
      throw py::value_error(name + ": compression applies to TIFF output only");
    }
  }
  if (plain && *format != ImageFormat::pbm) {
    throw py::value_error(name + ": plain applies to PBM output only");
  }
  std::vector<Page> pages;
  // The borrow does not check the type, so the caller must pass a real sequence. Each image is
  // converted to its own bitmap here, and later changes to the arrays do not reach the file.
  for (py::handle image : py::reinterpret_borrow<py::sequence>(images)) {
    PageInfo info = info_of(image, dpi);
    pages.push_back(Page{bit_image_of(image_arg(image, "image", false)), info});
  }
  if (pages.empty()) throw py::value_error("write needs at least one image");
  std::string note = dropped_info_note(pages, *format);
  if (!note.empty()) note = name + ": " + note;

  // Everything needed from Python has been copied by now, so encoding and writing work on C++ data
  // alone.
  py::gil_scoped_release release;
  std::vector<uint8_t> bytes;
  try {
    bytes = encode_document(pages, *format, options);
  } catch (const ImageFormatError& e) {
    throw py::value_error(name + ": " + e.what());
  }
  // The bitmaps are no longer needed once encoded, so their memory is freed before the write.
  pages.clear();
  try {
    write_file_atomically(name, bytes);
  } catch (const HostError& e) {
    throw FileError(e.what());
  }
  return note;
}
