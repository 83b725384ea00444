// Character streams of 16-bit code units for the XML text form, and their adapters.
//
// Classes
//   char16_reader, char16_writer      the interfaces the XML reader and writer use
//   u16string_reader, u16string_writer over an in-memory text
//   utf8_reader                        over UTF-8 bytes (a std::string or a whole std::istream)
//   utf8_writer                        onto a std::ostream, as UTF-8
//
// Notes
//  1. libstdc++ has no usable char16_t iostreams (no locale facets), hence these small
//     interfaces. Peek() and Read() return the next code unit as 0..65535, or -1 at the end.
//  2. utf8_reader decodes all its input up front (XML settings files are small); ill-formed
//     bytes become U+FFFD and a leading byte order mark is skipped.
//  3. utf8_writer keeps a high surrogate that ends one Write() until the next one, so a pair
//     split across calls is still encoded as one character; Flush() (also run by the
//     destructor) turns a surrogate left over at the end into U+FFFD.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

class char16_reader {
 public:
  virtual ~char16_reader() = default;
  // The next code unit without taking it, or -1 at the end of the input.
  virtual int32_t Peek() = 0;
  // Takes the next code unit and returns it, or returns -1 at the end of the input.
  virtual int32_t Read() = 0;
};

class char16_writer {
 public:
  virtual ~char16_writer() = default;
  virtual void Write(std::u16string_view text) = 0;
};

class u16string_reader : public char16_reader {
 public:
  explicit u16string_reader(std::u16string text) : text_(std::move(text)) {}
  int32_t Peek() override { return at_ < text_.size() ? int32_t(text_[at_]) : -1; }
  int32_t Read() override { return at_ < text_.size() ? int32_t(text_[at_++]) : -1; }

 private:
  std::u16string text_;
  size_t at_ = 0;
};

// Appends everything written to `out`, which must outlive the writer.
class u16string_writer : public char16_writer {
 public:
  explicit u16string_writer(std::u16string& out) : out_(out) {}
  void Write(std::u16string_view text) override { out_.append(text); }

 private:
  std::u16string& out_;
};

class utf8_reader : public u16string_reader {
 public:
  explicit utf8_reader(std::string_view utf8);
  // Reads `in` to its end.
  explicit utf8_reader(std::istream& in);
};

// Writes UTF-8 to `out`, which must outlive the writer.
class utf8_writer : public char16_writer {
 public:
  explicit utf8_writer(std::ostream& out) : out_(out) {}
  ~utf8_writer() override { Flush(); }
  void Write(std::u16string_view text) override;
  void Flush();

 private:
  std::ostream& out_;
  std::u16string pending_;  // at most one high surrogate
};
