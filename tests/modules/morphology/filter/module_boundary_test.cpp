// The module's C boundary: exactly ten exported symbols, the identity constants, the release
// functions, and failure results (never a crash, an exception or a leak) for damaged blocks,
// values that are no decimal integers and missing keys.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "modules/core/settings_tree/xml_node.h"
#include "tests/support/plugin_host.h"

namespace {

using plugin_host::AddChild;
using plugin_host::AddPin;
using plugin_host::Marshal;
using plugin_host::Module;

class ModuleBoundary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { plugin_host::ForgetDisplay(); }
};

TEST_F(ModuleBoundary, ExportsExactlyTheTenEntryPoints) {
  const std::string command =
      std::string(BITMORPH_NM) + " -D --defined-only --format=posix '" + BITMORPH_MODULE_PATH + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> symbols;
  char line[512];
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    symbols.insert(std::string(line).substr(0, std::string(line).find(' ')));
  }
  EXPECT_EQ(symbols, (std::set<std::string>{"CanLocalize", "CreateFilterSettings", "ExecuteFilter",
                                            "GetAPIVersion", "GetFilterGroupName", "GetFilterName",
                                            "GetFilterVersion", "GetSupportedFormats",
                                            "ReleaseBlock", "ReleaseImageBuffer"}));
}

TEST_F(ModuleBoundary, Identity) {
  EXPECT_EQ(Module().GetAPIVersion(), 1020000);
  EXPECT_EQ(Module().GetFilterVersion(), 1000000);
  EXPECT_FALSE(Module().CanLocalize());
  EXPECT_STREQ(Module().GetFilterName(),
               "Er\xC3\xB3zi\xC3\xB3, Kiterjed\xC3\xA9s (Erosion, Dilation)");
  EXPECT_STREQ(Module().GetFilterGroupName(),
               "Morfol\xC3\xB3giai (bin\xC3\xA1ris) sz\xC5\xB1r\xC5\x91k");
  Module().ReleaseBlock(nullptr);
  Module().ReleaseImageBuffer(nullptr);
}

uint8_t pixels_in[256];
uint8_t pixels_out[256];

// A complete run request, which each case below damages in one place.
std::unique_ptr<xml_node> GoodRequest() {
  auto root = std::make_unique<xml_node>(nullptr, u"", u"", u"");
  AddPin(*root, u"InputImage0", 16, 16, 2, pixels_in);
  AddPin(*root, u"OutputImage0", 16, 16, 2, pixels_out);
  AddChild(*root, u"FilteringIterationsLimit", u"-2");
  return root;
}

void SetValue(xml_node& root, const std::u16string& pin, const std::u16string& key,
              const std::u16string& value) {
  xml_node* node = &root;
  if (!pin.empty()) {
    ASSERT_TRUE(root.XmlGetChildByName(node, pin));
  }
  node->XmlSetChildValueByName(key, value, false);
}

// Both block-taking entry points give their failure result, show at most a message on stderr
// and leave nothing allocated.
void ExpectFailure(const void* block, const std::string& what) {
  plugin_host::StderrCapture capture;
  EXPECT_EQ(Module().CreateFilterSettings(block, true), nullptr) << what;
  EXPECT_FALSE(Module().ExecuteFilter(block)) << what;
  const std::string text = capture.Text();
  EXPECT_TRUE(text.empty() || text.rfind("XmlToMyStruct - ", 0) == 0) << what << ": " << text;
}

TEST_F(ModuleBoundary, NonDecimalValuesAndMissingKeys) {
  struct Case {
    const char* what;
    const char16_t* pin;  // empty: the root
    const char16_t* key;
    const char16_t* value;  // null: remove the key
  };
  const Case cases[] = {
      {"Width letters", u"InputImage0", u"Width", u"sixteen"},
      {"Height empty", u"InputImage0", u"Height", u""},
      {"Stride decimal point", u"InputImage0", u"Stride", u"2.0"},
      {"Data hexadecimal", u"InputImage0", u"Data", u"0x1000"},
      {"PixelSize out of range", u"OutputImage0", u"PixelSize", u"4294967296"},
      {"output Data letters", u"OutputImage0", u"Data", u"12a"},
      {"limit letters", u"", u"FilteringIterationsLimit", u"many"},
      {"Alternating blank", u"", u"Alternating", u"  "},
      {"counter address letters", u"", u"Processing_Ptr", u"here"},
      {"pass counter address out of range", u"", u"Processing_Passes", u"99999999999999999999"},
      {"pass counter address letters", u"", u"Processing_Passes", u"there"},
      {"execution size overflow", u"", u"nCore!ExecutionSize", u"99999999999"},
      {"no input pin", u"", u"InputImage0", nullptr},
      {"input without Packed", u"InputImage0", u"Packed", nullptr},
      {"input without Data", u"InputImage0", u"Data", nullptr},
      {"output without Stride", u"OutputImage0", u"Stride", nullptr},
  };
  for (const Case& c : cases) {
    const std::unique_ptr<xml_node> root = GoodRequest();
    if (c.value != nullptr) {
      SetValue(*root, c.pin, c.key, c.value);
    } else {
      xml_node* node = root.get();
      if (c.pin[0] != u'\0') {
        ASSERT_TRUE(root->XmlGetChildByName(node, c.pin));
      }
      node->XmlRemoveChildByName(c.key);
    }
    ExpectFailure(Marshal(*root).get(), c.what);
  }
  std::memset(pixels_out, 0xEE, sizeof pixels_out);
  const std::unique_ptr<xml_node> good = GoodRequest();
  EXPECT_TRUE(Module().ExecuteFilter(Marshal(*good).get()));  // the undamaged request runs
}

// Calls both entry points on a block that may still hold a usable request: any result, but
// every answer and new buffer can be released and nothing else stays allocated.
void ExpectSurvival(const void* block) {
  plugin_host::StderrCapture capture;
  if (void* answer = Module().CreateFilterSettings(block, true)) {
    const xml_node tree(answer);
    xml_node* pin = nullptr;
    void* data = nullptr;
    if (tree.XmlGetChildByName(pin, u"OutputImage0") && pin->children.size() > 8 &&
        pin->children[8]->XmlGetIntPtrValue(data) && data != pixels_out && data != pixels_in) {
      Module().ReleaseImageBuffer(data);
    }
    Module().ReleaseBlock(answer);
  }
  Module().ExecuteFilter(block);
}

// Blocks whose records do not fit their size: truncated, texts longer than the budget,
// impossible child counts, random bytes. Each is exactly as long as its S says, so ASan sees
// any read past it.
TEST_F(ModuleBoundary, DamagedBlocks) {
  const std::unique_ptr<xml_node> good = GoodRequest();
  const std::unique_ptr<uint8_t[]> block = Marshal(*good);
  int32_t size = 0;
  std::memcpy(&size, block.get(), 4);
  const auto Cut = [&](int32_t cut) {
    std::vector<uint8_t> b(block.get(), block.get() + cut + 4);
    std::memcpy(b.data(), &cut, 4);
    return b;
  };
  // Too short to hold a complete input pin: the failure results.
  for (const int32_t cut : {0, 4, 16, 40, 200}) ExpectFailure(Cut(cut).data(), "cut");

  const auto Patched = [&](size_t at, int32_t v) {
    std::vector<uint8_t> b(block.get(), block.get() + size + 4);
    std::memcpy(b.data() + at, &v, 4);
    return b;
  };
  const std::vector<std::vector<uint8_t>> survivable = {
      Cut(size / 2),           Cut(size - 2),  Patched(16, 0x7FFFFFFF),  // the root's child count
      Patched(20, 0x7FFFFFFF),                  // the first child's name length
      Patched(20, -5),         Patched(4, -1),  // the root's name length
  };
  for (const std::vector<uint8_t>& b : survivable) ExpectSurvival(b.data());

  std::mt19937 rng(13);
  for (int k = 0; k < 60; ++k) {
    const int32_t n = static_cast<int32_t>(rng() % 300);
    std::vector<uint8_t> b(static_cast<size_t>(n) + 4);
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
    std::memcpy(b.data(), &n, 4);
    ExpectFailure(b.data(), "random bytes");
  }
}

}  // namespace
