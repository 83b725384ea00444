// Tests of XmlToMyStruct: the record read from a request tree, its defaults, and the three
// messages (written to stderr here, as the message box does without a display).
#include <gtest/gtest.h>

#include <string>

#include "modules/core/settings_tree/xml_node.h"
#include "modules/morphology/filter/image_filter.h"
#include "tests/support/plugin_host.h"

namespace {

using plugin_host::AddChild;
using plugin_host::AddPin;

// The using-declaration republishes XmlToMyStruct with the public access of a struct, so the
// fixture can call it. The call is static, and no Reader object is ever made.
struct Reader : FilterSpace::ImageFilter {
  using FilterSpace::ImageFilter::XmlToMyStruct;
};

class RequestReading : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. It has to come before any Read, which looks for
  // the messages on stderr.
  static void SetUpTestSuite() { plugin_host::ForgetDisplay(); }

  // Reads `root` and returns the record; `message` gets what was shown.
  static std::unique_ptr<filtersettings> Read(const xml_node& root, bool creating,
                                              std::string& message) {
    // The capture must exist before the call and be read after it. If XmlToMyStruct throws, the
    // assignment to message is skipped and message keeps its former text.
    plugin_host::StderrCapture capture;
    std::unique_ptr<filtersettings> record = Reader::XmlToMyStruct(&root, creating);
    message = capture.Text();
    return record;
  }
};

// Two separate objects, so that their addresses tell the input data from the output data in the
// record.
int in_pixels = 0;
int out_pixels = 0;

// The output pin gets 99 by 98 with stride 4 against 20 by 6 with stride 3 on the input, so a
// record with width 20, height 6 and stride_out 4 shows which pin each field came from.
std::unique_ptr<xml_node> Request(bool output_pin) {
  auto root = std::make_unique<xml_node>(nullptr, u"", u"", u"");
  AddPin(*root, u"InputImage0", 20, 6, 3, &in_pixels);
  if (output_pin) AddPin(*root, u"OutputImage0", 99, 98, 4, &out_pixels);
  return root;
}

// ASSERT_TRUE needs a void function and leaves only this helper when it fails; the calling test
// goes on with its tree unchanged.
void RemoveKey(xml_node& root, const std::u16string& pin, const std::u16string& key) {
  xml_node* node = nullptr;
  ASSERT_TRUE(root.XmlGetChildByName(node, pin));
  node->XmlRemoveChildByName(key);
}

// The number in a message is the step that failed: 0 for a key of the input pin, 1 for the output
// pin itself, 2 for a key of the output pin. The word after it repeats the creating flag. Step 1
// is reached only with creating false.
TEST_F(RequestReading, FailingStepsAndTheirMessages) {
  struct Case {
    const char* what;
    bool output_pin;
    const char16_t* pin;  // whose key is removed, or null
    const char16_t* key;
    bool creating;
    const char* message;  // null: a record, and nothing shown
  };
  const Case cases[] = {
      {"input pin without Data, creating", true, u"InputImage0", u"Data", true,
       "XmlToMyStruct - 0 - True\n"},
      {"input pin without Width, executing", true, u"InputImage0", u"Width", false,
       "XmlToMyStruct - 0 - False\n"},
      {"no output pin, executing", false, nullptr, nullptr, false, "XmlToMyStruct - 1 - False\n"},
      {"output pin without PixelSize, creating", true, u"OutputImage0", u"PixelSize", true,
       "XmlToMyStruct - 2 - True\n"},
      {"output pin without Height, executing", true, u"OutputImage0", u"Height", false,
       "XmlToMyStruct - 2 - False\n"},
      {"no output pin, creating", false, nullptr, nullptr, true, nullptr},
      {"complete, executing", true, nullptr, nullptr, false, nullptr},
  };
  for (const Case& c : cases) {
    // Each case gets a tree of its own because RemoveKey changes it.
    const std::unique_ptr<xml_node> root_owner = Request(c.output_pin);
    xml_node& root = *root_owner;
    if (c.pin != nullptr) RemoveKey(root, c.pin, c.key);
    std::string message;
    const std::unique_ptr<filtersettings> record = Read(root, c.creating, message);
    EXPECT_EQ(message, c.message != nullptr ? c.message : "") << c.what;
    // Within this table a null record and a message go together, so a case with both or with
    // neither fails.
    EXPECT_EQ(record == nullptr, c.message != nullptr) << c.what;
  }

  // Without an input pin the record is null but nothing is shown, so an empty message alone does
  // not mean that a record was read.
  xml_node no_input(nullptr, u"", u"", u"");
  AddPin(no_input, u"OutputImage0", 1, 1, 1, &out_pixels);
  std::string message;
  EXPECT_EQ(Read(no_input, true, message), nullptr);
  EXPECT_EQ(message, "");
}

TEST_F(RequestReading, FieldsAndDefaults) {
  const std::unique_ptr<xml_node> root_owner = Request(true);
  xml_node& root = *root_owner;
  std::string message;
  std::unique_ptr<filtersettings> f = Read(root, false, message);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->width, 20);
  EXPECT_EQ(f->height, 6);
  EXPECT_EQ(f->stride_in, 3);
  EXPECT_EQ(f->stride_out, 4);
  EXPECT_EQ(f->channels_in, 1);
  EXPECT_EQ(f->pixelsize_out, 1);
  EXPECT_EQ(f->data_in, reinterpret_cast<uint8_t*>(&in_pixels));
  EXPECT_EQ(f->data_out, reinterpret_cast<uint8_t*>(&out_pixels));
  // From here on the request holds none of the keys, so these are the defaults: zero or null,
  // except execution_size, which is 2.
  EXPECT_EQ(f->mask, 0);
  EXPECT_EQ(f->processing_size, nullptr);
  EXPECT_EQ(f->processing_ptr, nullptr);
  EXPECT_EQ(f->kill_signal, nullptr);
  EXPECT_EQ(f->ncore_enabled, 0);
  EXPECT_EQ(f->execution_size, 2);
  EXPECT_EQ(f->iterations_limit, 0);
  EXPECT_EQ(f->alternating, 0);
  EXPECT_EQ(f->pending_pixels, 0);

  // Keys in any letter case, values exactly as written, the mask from the root only.
  int32_t counter = 0, flag = 0;
  xml_node cased(nullptr, u"", u"", u"");
  AddPin(cased, u"inputimage0", 20, 6, 3, &in_pixels);
  AddPin(cased, u"OUTPUTIMAGE0", 20, 6, 3, &out_pixels);
  AddChild(cased, u"FILTERINGITERATIONSLIMIT", u"-3");
  AddChild(cased, u"alternating", u"2");
  // An explicit 0 must win over the default of 2, so a zero cannot be treated as a missing key.
  AddChild(cased, u"nCore!ExecutionSize", u"0");
  AddChild(cased, u"ncore!enabled", u"-4");
  // The mask address sits one level down, in the Data child of Mask, and its negative text must
  // come back as the same signed number.
  AddChild(*AddChild(cased, u"Mask"), u"Data", u"-4096");
  cased.XmlSetChildAddressByName(u"Processing_Ptr", &counter, false);
  cased.XmlSetChildAddressByName(u"nCore!KillSignal", &flag, false);
  f = Read(cased, false, message);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->iterations_limit, -3);
  EXPECT_EQ(f->alternating, 2);
  EXPECT_EQ(f->execution_size, 0);
  EXPECT_EQ(f->ncore_enabled, -4);
  EXPECT_EQ(f->mask, intptr_t{-4096});
  EXPECT_EQ(f->processing_ptr, &counter);
  EXPECT_EQ(f->kill_signal, &flag);

  // A Mask node without a Data child counts as no mask and does not make the request fail.
  const std::unique_ptr<xml_node> empty_mask_owner = Request(true);
  xml_node& empty_mask = *empty_mask_owner;
  AddChild(empty_mask, u"Mask");
  f = Read(empty_mask, false, message);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->mask, 0);
}

// While creating, a request without an output pin reads the input pin as the output.
TEST_F(RequestReading, CreatingWithoutOutputPinRepeatsTheInput) {
  const std::unique_ptr<xml_node> root_owner = Request(false);
  xml_node& root = *root_owner;
  std::string message;
  const std::unique_ptr<filtersettings> f = Read(root, true, message);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->stride_out, f->stride_in);
  EXPECT_EQ(f->channels_out, f->channels_in);
  EXPECT_EQ(f->pixelsize_out, f->pixelsize_in);
  EXPECT_EQ(f->data_out, f->data_in);
}

// A pin "Data" written as a negative number is the address with that bit pattern.
TEST_F(RequestReading, NegativeAddressText) {
  const std::unique_ptr<xml_node> root_owner = Request(true);
  xml_node& root = *root_owner;
  xml_node* pin = nullptr;
  ASSERT_TRUE(root.XmlGetChildByName(pin, u"InputImage0"));
  pin->XmlSetChildValueByName(u"Data", u"-2147483648", false);
  std::string message;
  const std::unique_ptr<filtersettings> f = Read(root, false, message);
  ASSERT_NE(f, nullptr);
  // The sign is kept when the number is widened: with 64-bit pointers the address is
  // 0xFFFFFFFF80000000, not 0x80000000.
  EXPECT_EQ(reinterpret_cast<intptr_t>(f->data_in), intptr_t{-2147483648LL});
}

// Values that are no decimal integers raise the tree's error; the record is not leaked.
TEST_F(RequestReading, NonDecimalValuesRaise) {
  // 2147483648 is one more than a signed 32-bit integer can hold, so a value out of range raises
  // just as letters, an empty text, a hexadecimal prefix or a fraction do.
  const std::pair<const char16_t*, const char16_t*> bad[] = {
      {u"FilteringIterationsLimit", u"three"}, {u"Alternating", u""},
      {u"nCore!Enabled", u"2147483648"},       {u"Processing_Size", u"0x10"},
      {u"nCore!ExecutionSize", u"1.5"},
  };
  for (const auto& [key, value] : bad) {
    const std::unique_ptr<xml_node> root_owner = Request(true);
    xml_node& root = *root_owner;
    AddChild(root, key, value);
    std::string message;
    EXPECT_THROW(Read(root, false, message), xml_conversion_error)
        << std::string(reinterpret_cast<const char*>(key), 0);
  }
  const std::unique_ptr<xml_node> root_owner = Request(true);
  xml_node& root = *root_owner;
  RemoveKey(root, u"OutputImage0", u"Stride");
  // Request adds the output pin second, so children[1] is that pin. Its Stride is present but
  // unreadable, which raises the error rather than reporting step 2 as a missing key would.
  AddChild(*root.children[1], u"Stride", u"wide");
  std::string message;
  EXPECT_THROW(Read(root, true, message), xml_conversion_error);
}

}  // namespace
