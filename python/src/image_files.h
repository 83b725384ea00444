// image_files: PBM, PNG and TIFF files as PackedImages, through the host's readers and writers
// (host/module_access/image_file.h).
//
//   read_call()    bitmorph._read(path, page): the pages of a file and the host's note
//   write_call()   bitmorph._write(path, images, compression, plain)
//
// Notes
//  1. Colours: the host's BitImage has a set bit for white, a PackedImage a set bit for an
//     object (black) pixel, so the bytes are inverted on the way in and out. Padding bits are
//     cleared on both sides.
//  2. Errors: a file that cannot be opened is an OSError with its errno (FileNotFoundError,
//     PermissionError, ...); one that cannot be read or written, another OSError with the
//     host's message; a file that is no image the host reads, or images a format cannot hold
//     (several pages to PNG), a ValueError with the host's message. Messages start with the
//     path, as the bitmorph program prints them.
//  3. Reading, decoding, encoding and writing run with the GIL released.
//  4. Thresholded grey or colour pages: the host's one-line note comes back for the Python
//     side to issue as a warning; an empty note otherwise.
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

namespace py = pybind11;

// A file that cannot be read or written: an OSError in Python (extension.cpp).
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `page`: None for every page, else the index of one (negative from the end): IndexError when
// there is no such page. Returns (list of PackedImage, note).
py::tuple read_call(py::handle path, py::handle page);

// `images`: a sequence of bool or uint8 arrays or PackedImages, at least one; `compression`
// None (Group 4 for TIFF) or a TIFF compression in any case, refused for other formats; `dpi`
// None or the resolution of every page. Returns "PATH: note" when the format drops a page's
// resolution or orientation, else an empty text.
std::string write_call(py::handle path, py::handle images, py::handle compression, bool plain,
                       py::handle dpi);
