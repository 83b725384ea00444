// UTF-8 adapters of the 16-bit character streams; see char16_stream.h.
#include "modules/core/settings_tree/char16_stream.h"

#include <iterator>

#include "modules/core/settings_tree/text_helpers.h"

namespace {

std::u16string decode_without_bom(std::string_view utf8) {
  // On input shorter than three bytes, substr yields what there is, so the comparison simply
  // fails; only one leading mark is removed.
  if (utf8.substr(0, 3) == "\xEF\xBB\xBF") {
    utf8.remove_prefix(3);
  }
  return utf8_to_utf16(utf8);
}

std::string read_all(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool is_high_surrogate(char16_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}

}  // namespace

utf8_reader::utf8_reader(std::string_view utf8) : u16string_reader(decode_without_bom(utf8)) {}

utf8_reader::utf8_reader(std::istream& in) : u16string_reader(decode_without_bom(read_all(in))) {}

void utf8_writer::Write(std::u16string_view text) {
  // Returning here keeps a held surrogate waiting, and ensures that joined.back() below has a unit
  // to look at.
  if (text.empty()) {
    return;
  }
  std::u16string joined = pending_;
  joined.append(text);
  pending_.clear();
  // D83D ending one call is held back; DE00 opening the next then joins it, and U+1F600 goes out
  // as four bytes.
  if (is_high_surrogate(joined.back())) {
    pending_ = joined.back();
    joined.pop_back();
  }
  out_ << utf16_to_utf8(joined);
}

void utf8_writer::Flush() {
  if (!pending_.empty()) {
    out_ << utf16_to_utf8(pending_);
  }
  pending_.clear();
  out_.flush();
}
