// host_error: the two kinds of failure that end the host program.
//
// Notes
//  1. The text of a HostError is the whole line that main prints after "bitmorph: ", and names
//     the file it concerns first ("in.pbm: truncated pixel data ...").
//  2. A UsageError ends the program with status 2, any other HostError with status 1.
#pragma once

#include <stdexcept>
#include <string>

class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class UsageError : public HostError {
 public:
  using HostError::HostError;
};

// A reader's complaint about the bytes it was given; the caller adds the file name.
class ImageFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A header that announces a size the host refuses: known from the first bytes, so a stream can
// be refused before the rest of it is read.
class ImageSizeError : public ImageFormatError {
 public:
  using ImageFormatError::ImageFormatError;
};
