// CreateFilterSettings through the module: the completed request, the new output pin and its
// buffer, parameters written back, refusals, and the dialog path without a display.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "modules/core/settings_tree/xml_node.h"
#include "tests/support/plugin_host.h"

namespace {

using plugin_host::AddChild;
using plugin_host::AddPin;
using plugin_host::Marshal;
using plugin_host::Module;
using plugin_host::OwnedBlock;

class CreateFilterSettings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { plugin_host::ForgetDisplay(); }
};

std::vector<std::u16string> ChildNames(const xml_node& node) {
  std::vector<std::u16string> names;
  for (const auto& child : node.children) names.push_back(child->name);
  return names;
}

const xml_node& Child(const xml_node& node, const std::u16string& name) {
  xml_node* child = nullptr;
  EXPECT_TRUE(node.XmlGetChildByName(child, name)) << std::string(name.begin(), name.end());
  static const xml_node none(nullptr, u"", u"", u"");
  return child != nullptr ? *child : none;
}

// Calls the module; returns the answer's tree (null for no answer) and releases the answer
// block. Any new output buffer stays to be released with ReleaseNewBuffer.
std::unique_ptr<xml_node> Create(const xml_node& request, bool silent = true) {
  const std::unique_ptr<uint8_t[]> block = Marshal(request);
  const std::vector<uint8_t> before(block.get(), block.get() + request.DangerousGetSize() + 4);
  const OwnedBlock answer(Module().CreateFilterSettings(block.get(), silent));
  EXPECT_TRUE(std::equal(before.begin(), before.end(), block.get())) << "request block changed";
  if (answer == nullptr) return nullptr;
  return std::make_unique<xml_node>(answer.get());
}

void ReleaseNewBuffer(const xml_node& answer, const void* hosts_own) {
  void* data = nullptr;
  ASSERT_TRUE(Child(Child(answer, u"OutputImage0"), u"Data").XmlGetIntPtrValue(data));
  if (data != hosts_own) Module().ReleaseImageBuffer(data);
}

uint8_t input_pixels[64];

TEST_F(CreateFilterSettings, InputOnlyGetsANewOutputPin) {
  xml_node request(nullptr, u"", u"", u"");
  AddPin(request, u"InputImage0", 20, 6, 3, input_pixels);
  const std::unique_ptr<xml_node> answer = Create(request);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(ChildNames(*answer),
            (std::vector<std::u16string>{u"InputImage0", u"OutputImage0",
                                         u"FilteringIterationsLimit", u"Alternating"}));
  EXPECT_EQ(Child(*answer, u"FilteringIterationsLimit").value, u"0");
  EXPECT_EQ(Child(*answer, u"Alternating").value, u"0");
  const xml_node& pin = Child(*answer, u"OutputImage0");
  EXPECT_EQ(ChildNames(pin),
            (std::vector<std::u16string>{u"PinName", u"Width", u"Height", u"Stride", u"Packed",
                                         u"Interleaved", u"ChannelCount", u"PixelSize", u"Data",
                                         u"ChannelsBitAllocation"}));
  EXPECT_EQ(Child(pin, u"PinName").value, u"Output");
  EXPECT_EQ(Child(pin, u"Width").value, u"20");
  EXPECT_EQ(Child(pin, u"Height").value, u"6");
  EXPECT_EQ(Child(pin, u"Stride").value, u"3");
  EXPECT_EQ(Child(pin, u"PixelSize").value, u"1");
  const xml_node& bits = Child(pin, u"ChannelsBitAllocation");
  EXPECT_EQ(ChildNames(bits), (std::vector<std::u16string>{u"Channel0", u"ColorMap"}));
  EXPECT_EQ(Child(bits, u"Channel0").value, u"1");
  EXPECT_EQ(Child(bits, u"ColorMap").value, u"AAAAAP///wA=");

  void* data = nullptr;
  ASSERT_TRUE(Child(pin, u"Data").XmlGetIntPtrValue(data));
  ASSERT_NE(data, nullptr);
  EXPECT_NE(data, static_cast<void*>(input_pixels));
  std::memset(data, 0xFF, 18);  // height x stride_in bytes are the host's to use
  Module().ReleaseImageBuffer(data);
}

TEST_F(CreateFilterSettings, OutputPinHandling) {
  uint8_t own_output[64];
  struct Case {
    const char* what;
    const void* output_data;  // the request's output pin "Data"; no pin when `pin` is false
    bool pin;
    bool replaced;
  };
  const Case cases[] = {
      {"own buffer: kept", own_output, true, false},
      {"same buffer as the input: replaced", input_pixels, true, true},
      {"no buffer: replaced", nullptr, true, true},
  };
  for (const Case& c : cases) {
    xml_node request(nullptr, u"", u"", u"");
    AddPin(request, u"InputImage0", 20, 6, 3, input_pixels);
    xml_node* out = AddPin(request, u"OutputImage0", 17, 2, 9, c.output_data);
    AddChild(*out, u"Extra", u"kept with the pin");
    AddChild(request, u"Alternating", u"1");
    AddChild(request, u"filteringiterationslimit", u"-3");
    const std::unique_ptr<xml_node> answer = Create(request);
    ASSERT_NE(answer, nullptr) << c.what;
    // Existing parameters keep their place and value; a new pin comes after them.
    EXPECT_EQ(
        ChildNames(*answer),
        (c.replaced ? std::vector<std::u16string>{u"InputImage0", u"Alternating",
                                                  u"filteringiterationslimit", u"OutputImage0"}
                    : std::vector<std::u16string>{u"InputImage0", u"OutputImage0", u"Alternating",
                                                  u"filteringiterationslimit"}))
        << c.what;
    EXPECT_EQ(Child(*answer, u"Alternating").value, u"1");
    EXPECT_EQ(Child(*answer, u"FilteringIterationsLimit").value, u"-3");
    const xml_node& pin = Child(*answer, u"OutputImage0");
    EXPECT_EQ(Child(pin, u"Stride").value, c.replaced ? u"3" : u"9") << c.what;
    EXPECT_EQ(pin.XmlIsChildExist(u"Extra"), !c.replaced) << c.what;
    ReleaseNewBuffer(*answer, own_output);
  }
}

// A request with two output pins, neither with a buffer: the answer has one, which names the new
// buffer (an old pin left before it would hide the buffer from a host, which reads the first
// match, and the host could never free it).
TEST_F(CreateFilterSettings, EveryOldOutputPinMakesWayForTheNewOne) {
  xml_node request(nullptr, u"", u"", u"");
  AddPin(request, u"InputImage0", 20, 6, 3, input_pixels);
  AddPin(request, u"OutputImage0", 20, 6, 3, nullptr);
  AddPin(request, u"outputimage0", 20, 6, 3, input_pixels);
  const std::unique_ptr<xml_node> answer = Create(request);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(ChildNames(*answer),
            (std::vector<std::u16string>{u"InputImage0", u"OutputImage0",
                                         u"FilteringIterationsLimit", u"Alternating"}));
  ReleaseNewBuffer(*answer, nullptr);
}

TEST_F(CreateFilterSettings, EmptyImageGetsNoOutputPin) {
  for (const auto& [width, height] : std::vector<std::pair<int32_t, int32_t>>{{0, 5}, {7, 0}}) {
    xml_node request(nullptr, u"", u"", u"");
    AddPin(request, u"InputImage0", width, height, 1, input_pixels);
    const std::unique_ptr<xml_node> answer = Create(request);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(
        ChildNames(*answer),
        (std::vector<std::u16string>{u"InputImage0", u"FilteringIterationsLimit", u"Alternating"}));
  }
}

// Refused with NULL, nothing left allocated (LeakSanitizer checks the new buffer).
TEST_F(CreateFilterSettings, Refusals) {
  struct Case {
    const char* what;
    int32_t width, height, stride;
  };
  const Case cases[] = {
      {"negative width", -8, 4, 1},
      {"negative height", 8, -4, 1},
      {"negative stride", 8, 4, -1},
      {"pixels past 32 bits", 70000, 70000, 8750},
      {"bytes past 32 bits", 8, 70000, 40000},
  };
  for (const Case& c : cases) {
    xml_node request(nullptr, u"", u"", u"");
    AddPin(request, u"InputImage0", c.width, c.height, c.stride, input_pixels);
    EXPECT_EQ(Create(request), nullptr) << c.what;
  }
  EXPECT_EQ(Module().CreateFilterSettings(nullptr, true), nullptr);
  EXPECT_EQ(Module().CreateFilterSettings(nullptr, false), nullptr);
}

// Without a display the dialog cannot open: NULL, in order, for stored parameters in and out
// of the dialog's range; the request's missing key shows its message on stderr.
TEST_F(CreateFilterSettings, DialogWithoutDisplayAndMessages) {
  for (const char16_t* limit : {u"0", u"-3", u"25", u"99", u"-2147483648"}) {
    xml_node request(nullptr, u"", u"", u"");
    AddPin(request, u"InputImage0", 20, 6, 3, input_pixels);
    AddChild(request, u"FilteringIterationsLimit", limit);
    EXPECT_EQ(Create(request, false), nullptr);
  }
  xml_node request(nullptr, u"", u"", u"");
  AddPin(request, u"InputImage0", 20, 6, 3, input_pixels)->XmlRemoveChildByName(u"Stride");
  plugin_host::StderrCapture capture;
  EXPECT_EQ(Create(request), nullptr);
  EXPECT_EQ(capture.Text(), "XmlToMyStruct - 0 - True\n");
}

// The element keys come back only where the request held them, as read (the footprint as
// given); a refused element is NULL with step 3's message, in silent calls too.
TEST_F(CreateFilterSettings, ElementKeysWrittenBackAsHeld) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::u16string, std::u16string>> keys;      // added to the request
    std::vector<std::pair<std::u16string, std::u16string>> answered;  // null answer when empty
  };
  const Case cases[] = {
      {"width alone", {{u"ElementWidth", u"+21"}}, {{u"ElementWidth", u"21"}}},
      {"both, other case",
       {{u"elementheight", u"100"}, {u"ELEMENTWIDTH", u"1"}},
       {{u"elementheight", u"100"}, {u"ELEMENTWIDTH", u"1"}}},
      {"cross", {{u"ElementFootprint", u"010/111/010"}}, {{u"ElementFootprint", u"010/111/010"}}},
      {"footprint of set cells with its width",
       {{u"ElementFootprint", u"11/11"}, {u"ElementWidth", u"2"}},
       {{u"ElementFootprint", u"11/11"}, {u"ElementWidth", u"2"}}},
      {"width 0", {{u"ElementWidth", u"0"}}, {}},
      {"footprint without a set cell", {{u"ElementFootprint", u"0/0"}}, {}},
      {"footprint disagreeing with its height",
       {{u"ElementFootprint", u"1/1"}, {u"ElementHeight", u"3"}},
       {}},
  };
  for (const Case& c : cases) {
    xml_node request(nullptr, u"", u"", u"");
    AddPin(request, u"InputImage0", 20, 6, 3, input_pixels);
    AddPin(request, u"OutputImage0", 20, 6, 3, input_pixels + 32);
    for (const auto& [key, value] : c.keys) AddChild(request, key, value);
    plugin_host::StderrCapture capture;
    const std::unique_ptr<xml_node> answer = Create(request);
    const std::string message = capture.Text();
    if (c.answered.empty()) {
      EXPECT_EQ(answer, nullptr) << c.what;
      EXPECT_EQ(message, "XmlToMyStruct - 3 - True\n") << c.what;
      continue;
    }
    ASSERT_NE(answer, nullptr) << c.what;
    EXPECT_EQ(message, "") << c.what;
    std::vector<std::u16string> expected_names = {u"InputImage0", u"OutputImage0"};
    for (const auto& [key, value] : c.answered) {
      expected_names.push_back(key);
      EXPECT_EQ(Child(*answer, key).value, value) << c.what;
    }
    expected_names.push_back(u"FilteringIterationsLimit");
    expected_names.push_back(u"Alternating");
    EXPECT_EQ(ChildNames(*answer), expected_names) << c.what;
  }
}

}  // namespace
