// What a host written for the module's 3 x 3 square gets, pinned byte for byte: the output
// pixels and counters of ExecuteFilter and the answer blocks of CreateFilterSettings for a table
// of requests that name no element. Later keys must leave every one of these as it is.
//
// Notes
//  1. Images are drawn from std::mt19937's raw output, which the standard fixes, so the hashes
//     hold on every compiler and library.
//  2. Addresses differ from run to run: in an answer every value of an address key is replaced
//     by "@" before the block is hashed. Everything else of the block counts, order and letter
//     case of the keys included.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "modules/core/settings_tree/xml_node.h"
#include "tests/support/plugin_host.h"

namespace {

using plugin_host::AddChild;
using plugin_host::AddPin;
using plugin_host::HostCounters;
using plugin_host::HostImage;
using plugin_host::Marshal;
using plugin_host::Module;
using plugin_host::OwnedBlock;

class TodaysAnswers : public ::testing::Test {
 protected:
  // GoogleTest runs this once, before the first test of the suite, so both tests run in the same
  // state.
  static void SetUpTestSuite() { plugin_host::ForgetDisplay(); }
};

// FNV-1a, 64 bits.
uint64_t Hash(const uint8_t* bytes, size_t size, uint64_t h = 14695981039346656037ull) {
  // FNV-1a takes the exclusive or before the multiplication; swapping them would change the pinned
  // values. The product wraps modulo 2^64 by design. Passing an earlier result as h continues that
  // hash over further bytes.
  for (size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
  return h;
}

// Fills the whole buffer, with one generator draw per bit and the highest bit of a byte first. A
// draw's low three bits are 0 to 7, so a bit is set with a chance of white_in_8 in 8: 7 gives
// mostly set bits, 4 about half.
HostImage Picture(uint32_t seed, int32_t width, int32_t height, int32_t stride, int white_in_8) {
  std::mt19937 rng(seed);
  HostImage im(width, height, stride);
  for (uint8_t& b : im.bytes) {
    uint8_t v = 0;
    for (int bit = 0; bit < 8; ++bit)
      v = static_cast<uint8_t>(v << 1 | ((rng() & 7) < uint32_t(white_in_8)));
    b = v;
  }
  return im;
}

struct RunCase {
  // Strides are in bytes and may exceed what the width needs: 37 pixels take 5 bytes, so a stride
  // of 7 leaves 2 spare ones in the row.
  int32_t width, height, stride_in, stride_out;
  int32_t iterations, alternating, threads;
  // Covers the output buffer and then the result, the three counters and the pass count.
  uint64_t expected;
};

TEST_F(TodaysAnswers, ExecuteFilterOutputsAndCounters) {
  const RunCase cases[] = {
      {1, 1, 1, 1, -1, 0, 0, 0x7cced4166d91054aull},
      {37, 23, 5, 5, -3, 0, 0, 0x23cc40b86c4b864full},
      {37, 23, 5, 7, 2, 0, 1, 0xca50748b34451777ull},
      {64, 40, 8, 8, 1, 1, 0, 0xaa593f6320e0df62ull},
      {130, 65, 20, 17, -2, 1, 1, 0xc0a7bb1819cb8eddull},
      {257, 300, 33, 33, 5, 2, 1, 0x1561615430d88c48ull},
      {300, 700, 40, 38, -40, 0, 1, 0xb18f3079894c95f0ull},
      {19, 5, 3, 3, 0, 0, 0, 0x78a695725c582625ull},
      {1000, 900, 126, 126, 3, 1, 1, 0x79f76e8f0e1753e9ull},
  };
  int index = 0;
  for (const RunCase& c : cases) {
    // The seeds follow the position in the table, so a case inserted in the middle would change
    // the pictures, and with them the hashes, of those after it. New cases belong at the end.
    HostImage in = Picture(11 + index, c.width, c.height, c.stride_in, 7);
    // The output starts as noise instead of zeros, so bytes the filter leaves alone are part of
    // the hash too.
    HostImage out = Picture(90 + index, c.width, c.height, c.stride_out, 4);
    HostCounters host;
    // A recognisable starting value, so the hash differs between a run that writes the pass count
    // and one that does not.
    int32_t passes = -5;
    const auto request =
        plugin_host::RunRequest(in, out, host, c.iterations, c.alternating, c.threads, &passes);
    const bool result = Module().ExecuteFilter(request.get());
    uint64_t h = Hash(out.bytes.data(), out.bytes.size());
    // The order of these words is part of the pinned hash.
    const int32_t words[] = {result ? 1 : 0, host.processing_size, host.processing_ptr,
                             host.kill_signal, passes};
    h = Hash(reinterpret_cast<const uint8_t*>(words), sizeof words, h);
    EXPECT_EQ(h, c.expected) << "case " << index << ": 0x" << std::hex << h;
    ++index;
  }
}

// The comparison is exact, letter case included, so a key in another case would keep its value and
// enter the hash.
bool IsAddressKey(const std::u16string& name) {
  for (const char16_t* key : {u"Data", u"Processing_Size", u"Processing_Ptr", u"Processing_Passes",
                              u"nCore!KillSignal"}) {
    if (name == key) return true;
  }
  return false;
}

// Goes through the whole tree, so the "Data" of a mask is hidden as well as that of a pin. The
// value is replaced whatever it was, even "0".
void HideAddresses(xml_node& node) {
  if (IsAddressKey(node.name)) node.value.assign(1, u'@');
  for (auto& child : node.children) HideAddresses(*child);
}

struct AnswerCase {
  const char* what;
  // A plain function pointer is enough, since the lambdas in the table capture nothing.
  void (*build)(xml_node& root);
  uint64_t expected;  // 0: no answer
};

// Static buffers, so the addresses put into the requests stay valid for the whole test and can be
// told from one the module supplies.
uint8_t pixels_in[4096];
uint8_t pixels_out[4096];

TEST_F(TodaysAnswers, CreateFilterSettingsAnswerBlocks) {
  const AnswerCase cases[] = {
      {"input only", [](xml_node& r) { AddPin(r, u"InputImage0", 20, 6, 3, pixels_in); },
       0x5c38d097bc27b11cull},
      {"input and output, parameters",
       [](xml_node& r) {
         AddPin(r, u"InputImage0", 20, 6, 3, pixels_in);
         AddPin(r, u"OutputImage0", 20, 6, 4, pixels_out);
         AddChild(r, u"FilteringIterationsLimit", u"-4");
         AddChild(r, u"Alternating", u"1");
       },
       0x3511da86386a5cafull},
      {"keys in other letter case, counters, mask",
       [](xml_node& r) {
         AddPin(r, u"InputImage0", 33, 9, 5, pixels_in);
         AddChild(r, u"filteringiterationslimit", u"7");
         AddChild(r, u"ALTERNATING", u"2");
         r.XmlSetChildAddressByName(u"Processing_Size", pixels_out, false);
         r.XmlSetChildAddressByName(u"Processing_Ptr", pixels_out + 4, false);
         AddChild(r, u"nCore!Enabled", u"1");
         AddChild(*AddChild(r, u"Mask"), u"Data", u"0");
       },
       0x3c628e85cad21fe2ull},
      {"output naming the input's buffer, unknown keys kept",
       [](xml_node& r) {
         AddPin(r, u"InputImage0", 8, 8, 1, pixels_in);
         AddPin(r, u"OutputImage0", 8, 8, 1, pixels_in);
         AddChild(r, u"SomethingElse", u"x");
         AddChild(r, u"FilteringIterationsLimit", u"+0012");
       },
       0xcc643196ace9d01cull},
      {"empty image", [](xml_node& r) { AddPin(r, u"InputImage0", 0, 0, 0, pixels_in); },
       0xd72f49df214d3b5dull},
      {"no input pin", [](xml_node& r) { AddChild(r, u"FilteringIterationsLimit", u"1"); }, 0},
  };
  for (const AnswerCase& c : cases) {
    xml_node request(nullptr, u"", u"", u"");
    c.build(request);
    const auto block = Marshal(request);
    const OwnedBlock answer(Module().CreateFilterSettings(block.get(), true));
    // Stays 0 when there is no answer, which is what the table expects for the request without an
    // input pin.
    uint64_t h = 0;
    if (answer != nullptr) {
      xml_node tree(answer.get());
      xml_node* pin = nullptr;
      void* data = nullptr;
      if (tree.XmlGetChildByName(pin, u"OutputImage0")) {
        xml_node* data_node = nullptr;
        // The answer may name an output buffer that is neither of the test's own arrays. That one
        // goes back to the module; releasing a static array would be an error.
        if (pin->XmlGetChildByName(data_node, u"Data") && data_node->XmlGetIntPtrValue(data) &&
            data != pixels_in && data != pixels_out) {
          Module().ReleaseImageBuffer(data);
        }
      }
      // Has to come after the release above, since it overwrites the address read there.
      HideAddresses(tree);
      // The hash is taken from the tree written out again, because the hidden values change the
      // length of the block.
      const auto hidden = Marshal(tree);
      h = Hash(hidden.get(), static_cast<size_t>(tree.DangerousGetSize()) + 4);
    }
    EXPECT_EQ(h, c.expected) << c.what << ": 0x" << std::hex << h;
  }
}

}  // namespace
