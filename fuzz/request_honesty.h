// The part of a fuzzed request that a harness must keep honest: a module cannot guard against a
// host that lies about its own memory, so the harness gives every buffer, counter and flag the
// request names real memory of the size the request claims, and leaves everything else as the
// fuzzer wrote it.
//
//   HonestRun        the buffers and host words behind one request, and the request rewritten to
//                    name them
//   BlockOf()        the fuzzer's bytes as a block whose byte count stays inside them
//   WithoutDisplay() no display for the module's message boxes
//
// Notes
//  1. A pin's buffer is Stride x Height bytes as the module reads them (first match of each key,
//     any letter case). Claims above kMaxBufferBytes are refused (the input is skipped); a pin
//     whose sizes do not read as numbers, or are negative, gets a buffer of 16 bytes, which the
//     module must refuse to touch.
//  2. "Processing_Size", "Processing_Ptr", "Processing_Passes" and "nCore!KillSignal" that read
//     as a non-zero address get the address of a real word; 0 stays 0 (none).
//  3. An iteration count outside -kMaxPasses .. kMaxPasses is pulled inside, so that one
//     execution stays short.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "modules/core/settings_tree/xml_node.h"

namespace fuzz {

inline constexpr int64_t kMaxBufferBytes = int64_t{64} << 10;

// A copy of the input (at least 4 bytes) whose leading byte count is pulled inside it, so that
// the block reader's budget is the input itself.
inline std::unique_ptr<uint8_t[]> BlockOf(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[size]);
  std::memcpy(block.get(), data, size);
  int32_t claimed = 0;
  std::memcpy(&claimed, block.get(), 4);
  if (claimed < 0 || size_t(claimed) + 4 > size) {
    claimed = int32_t(size - 4);
    std::memcpy(block.get(), &claimed, 4);
  }
  return block;
}

// The message boxes of a bad request go to stderr, never to a window.
inline void WithoutDisplay() {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("QT_QPA_PLATFORM");
}
inline constexpr int32_t kMaxPasses = 6;

struct HostWords {
  int32_t size = -1, done = -1, passes = -1, kill = 0;
  bool size_named = false, done_named = false, passes_named = false,  // real addresses given
      kill_named = false;
  int32_t asked_passes = 0;  // at most: 2 x |iteration count| after the pull (note 3)
};

class HonestRun {
 public:
  // False when the request claims more memory than a harness gives.
  bool Prepare(xml_node& root, bool with_output_buffer) {
    if (!GiveBuffer(root, u"InputImage0", input_)) return false;
    if (with_output_buffer && !GiveBuffer(root, u"OutputImage0", output_)) return false;
    words_.size_named = GiveWord(root, u"Processing_Size", &words_.size);
    words_.done_named = GiveWord(root, u"Processing_Ptr", &words_.done);
    words_.passes_named = GiveWord(root, u"Processing_Passes", &words_.passes);
    words_.kill_named = GiveWord(root, u"nCore!KillSignal", &words_.kill);
    int32_t limit = 0;
    try {
      if (root.XmlGetChildValueByName(u"FilteringIterationsLimit", limit) &&
          (limit > kMaxPasses || limit < -kMaxPasses)) {
        root.XmlSetChildValueByName(u"FilteringIterationsLimit",
                                    limit > 0 ? kMaxPasses : -kMaxPasses);
        limit = limit > 0 ? kMaxPasses : -kMaxPasses;
      }
    } catch (const xml_conversion_error&) {
    }
    words_.asked_passes = 2 * (limit < 0 ? -limit : limit);
    input_copy_ = input_;
    return true;
  }

  bool InputUntouched() const { return input_ == input_copy_; }
  const HostWords& words() const { return words_; }

 private:
  static int32_t Number(const xml_node& pin, const char16_t* key, bool& ok) {
    int32_t v = 0;
    try {
      if (!pin.XmlGetChildValueByName(key, v)) ok = false;
    } catch (const xml_conversion_error&) {
      ok = false;
    }
    return v;
  }

  bool GiveBuffer(xml_node& root, const char16_t* pin_name, std::vector<uint8_t>& buffer) {
    xml_node* pin = nullptr;
    if (!root.XmlGetChildByName(pin, pin_name)) return true;
    bool ok = true;
    const int64_t stride = Number(*pin, u"Stride", ok);
    const int64_t height = Number(*pin, u"Height", ok);
    int64_t bytes = 16;
    if (ok && stride >= 0 && height >= 0) bytes = stride * height;
    if (bytes > kMaxBufferBytes) return false;
    buffer.resize(static_cast<size_t>(bytes));
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 37 + 11);
    pin->XmlSetChildAddressByName(u"Data", buffer.empty() ? nullptr : buffer.data(), false);
    return true;
  }

  // Whether `key` now names `word`.
  static bool GiveWord(xml_node& root, const char16_t* key, int32_t* word) {
    intptr_t address = 0;
    bool named = false;
    try {
      named = root.XmlGetChildAddressByName(key, address);
    } catch (const xml_conversion_error&) {
      return false;  // the module refuses the request: leave the text as it is
    }
    if (!named || address == 0) return false;
    root.XmlSetChildAddressByName(key, word, false);
    return true;
  }

  std::vector<uint8_t> input_, input_copy_, output_;
  HostWords words_;
};

}  // namespace fuzz
