// ReadRunRequest, the run's request read straight from the block, against the tree reader it
// stands in for (ReadRequestTree with creating false, and the output pin's "Height" as
// ExecuteFilter looked it up): the same status, failing step and record on requests with keys in
// any letter case, duplicated, missing, misplaced or holding values that are no numbers, and on
// the same blocks damaged. Blocks are exact-size vectors, so ASan sees any read past S + 4.
#include "modules/morphology/filter/run_request.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "modules/core/settings_tree/xml_node.h"
#include "modules/morphology/filter/image_filter.h"
#include "tests/modules/morphology/filter/tree_answer.h"
#include "tests/support/plugin_host.h"

namespace {

using FilterSpace::ReadRunRequest;
using FilterSpace::RunRequest;
using FilterSpace::RunRequestStatus;
using plugin_host::AddChild;
using plugin_host::AddPin;
using plugin_host::Text;
using Bytes = std::vector<uint8_t>;

// Only the start of the bytes is handed on, so the tree reader has to take the length from the
// block itself, as ReadRunRequest does.
RunRequest TreeAnswer(const Bytes& block) {
  return tree_answer::TreeAnswer(block.data());
}

// Returns the names of the differing groups, each with a blank before it, or an empty string when
// the answers agree. Tests compare the result with "" so that a failure prints what differs.
std::string Differences(const RunRequest& a, const RunRequest& b) {
  std::string d;
  auto check = [&d](bool same, const char* what) {
    if (!same) d += std::string(" ") + what;
  };
  check(a.status == b.status, "status");
  check(a.failed_step == b.failed_step, "failed_step");
  // The records are compared only when both answers have status read; after a failed reading the
  // status and the step are the whole answer.
  if (a.status != RunRequestStatus::read || b.status != RunRequestStatus::read) return d;
  const filtersettings& x = a.record;
  const filtersettings& y = b.record;
  // The height of the output pin is kept beside the record, whose own height comes from the input
  // pin.
  check(a.output_height == b.output_height, "output_height");
  check(x.width == y.width && x.height == y.height, "size");
  check(x.stride_in == y.stride_in && x.stride_out == y.stride_out, "strides");
  check(x.channels_in == y.channels_in && x.channels_out == y.channels_out, "channels");
  check(x.pixelsize_in == y.pixelsize_in && x.pixelsize_out == y.pixelsize_out, "pixel sizes");
  check(x.mask == y.mask, "mask");
  // Pointers are compared as addresses here and below; what they point to is not looked at.
  check(x.data_in == y.data_in && x.data_out == y.data_out, "data");
  check(x.processing_ptr == y.processing_ptr && x.processing_size == y.processing_size &&
            x.processing_passes == y.processing_passes,
        "counters");
  check(x.ncore_enabled == y.ncore_enabled && x.kill_signal == y.kill_signal, "threads");
  check(x.execution_size == y.execution_size && x.worker_index == y.worker_index, "execution");
  check(x.pending_pixels == y.pending_pixels && x.changed_counts == y.changed_counts, "working");
  check(x.iterations_limit == y.iterations_limit && x.alternating == y.alternating, "passes");
  check(x.element == y.element, "element");
  return d;
}

// Marshals the tree and copies it into a vector of its exact length: the size S that the tree
// reports plus the four bytes that hold S. The marshalled buffer is owned here and freed on
// return.
Bytes BlockOf(const xml_node& root) {
  const std::unique_ptr<uint8_t[]> block(root.XML_Tree_Marshal());
  return Bytes(block.get(), block.get() + root.DangerousGetSize() + 4);
}

// Checks agreement only, not which answer is given, which suits damaged blocks whose right status
// is not known beforehand.
std::string Compare(const Bytes& block) {
  return Differences(ReadRunRequest(block.data()), TreeAnswer(block));
}

// Four distinct addresses, one for each pointer of the good request, so that two swapped fields
// cannot pass as equal.
int32_t pixels[4];

// The request the cases start from. The heights differ, 6 on the input and 7 on the output, to
// tell the two pins apart. Mask, Processing_Passes, the kill signal, the execution size and the
// element keys are left out, so their defaults apply until a case adds them.
std::unique_ptr<xml_node> GoodRequest() {
  auto root = std::make_unique<xml_node>(nullptr, u"", u"", u"");
  AddPin(*root, u"InputImage0", 20, 6, 3, &pixels[0]);
  AddPin(*root, u"OutputImage0", 20, 7, 4, &pixels[1]);
  root->XmlSetChildAddressByName(u"Processing_Size", &pixels[2], false);
  root->XmlSetChildAddressByName(u"Processing_Ptr", &pixels[3], false);
  AddChild(*root, u"nCore!Enabled", u"1");
  AddChild(*root, u"FilteringIterationsLimit", u"-3");
  AddChild(*root, u"Alternating", u"1");
  return root;
}

TEST(RunRequest, ReadsWhatTheTreeReads) {
  const std::unique_ptr<xml_node> good = GoodRequest();
  // The block is a temporary that is gone after this statement, so the checks below rest only on
  // what r itself holds.
  const RunRequest r = ReadRunRequest(BlockOf(*good).data());
  ASSERT_EQ(r.status, RunRequestStatus::read);
  EXPECT_EQ(r.record.width, 20);
  EXPECT_EQ(r.record.height, 6);
  EXPECT_EQ(r.record.stride_in, 3);
  EXPECT_EQ(r.record.stride_out, 4);
  EXPECT_EQ(r.output_height, 7);
  EXPECT_EQ(r.record.data_in, reinterpret_cast<uint8_t*>(&pixels[0]));
  EXPECT_EQ(r.record.data_out, reinterpret_cast<uint8_t*>(&pixels[1]));
  EXPECT_EQ(r.record.processing_size, &pixels[2]);
  EXPECT_EQ(r.record.processing_ptr, &pixels[3]);
  EXPECT_EQ(r.record.processing_passes, nullptr);
  EXPECT_EQ(r.record.kill_signal, nullptr);
  EXPECT_EQ(r.record.execution_size, 2);
  EXPECT_EQ(r.record.iterations_limit, -3);
  EXPECT_EQ(r.record.alternating, 1);
  EXPECT_EQ(Compare(BlockOf(*good)), "");
}

// One change to the good request each, against the tree: the failing steps, bad values in
// reading order, defaults, duplicates and look-alikes.
TEST(RunRequest, AnswersAsTheTreeOnEachChange) {
  struct Case {
    const char* what;
    // A plain function pointer, so each change must be a lambda without captures.
    void (*change)(xml_node& root);
    RunRequestStatus status;
    // 0 stands for a key of the input pin, 1 for the output pin, 2 for a key of the output pin and
    // 3 for the element. It is -1 when the request is read, has no input pin or holds a bad value.
    int32_t step;
  };
  auto pin = [](xml_node& root, const char16_t* name) {
    xml_node* p = nullptr;
    root.XmlGetChildByName(p, name);
    return p;
  };
  // A variable with static storage can be used in a lambda without being captured, which keeps the
  // lambdas below convertible to the function pointer in Case.
  static xml_node* (*const Pin)(xml_node&, const char16_t*) = pin;
  const Case cases[] = {
      {"complete", [](xml_node&) {}, RunRequestStatus::read, -1},
      {"no input pin", [](xml_node& r) { r.XmlRemoveChildByName(u"InputImage0"); },
       RunRequestStatus::no_input_pin, -1},
      {"input without Width",
       [](xml_node& r) { Pin(r, u"InputImage0")->XmlRemoveChildByName(u"Width"); },
       RunRequestStatus::missing_key, 0},
      {"input without Data",
       [](xml_node& r) { Pin(r, u"InputImage0")->XmlRemoveChildByName(u"Data"); },
       RunRequestStatus::missing_key, 0},
      {"no output pin", [](xml_node& r) { r.XmlRemoveChildByName(u"OutputImage0"); },
       RunRequestStatus::missing_key, 1},
      {"output without PixelSize",
       [](xml_node& r) { Pin(r, u"OutputImage0")->XmlRemoveChildByName(u"PixelSize"); },
       RunRequestStatus::missing_key, 2},
      {"input Height letters, before a missing Stride",
       [](xml_node& r) {
         // Height is read before Stride, so its letters decide the answer although a key is
         // missing as well. The next case turns this round: a missing Stride is met before the bad
         // Packed.
         Pin(r, u"InputImage0")->XmlSetChildValueByName(u"Height", u"six", false);
         Pin(r, u"InputImage0")->XmlRemoveChildByName(u"Stride");
       },
       RunRequestStatus::bad_value, -1},
      {"input Stride missing, before a bad Packed",
       [](xml_node& r) {
         Pin(r, u"InputImage0")->XmlRemoveChildByName(u"Stride");
         Pin(r, u"InputImage0")->XmlSetChildValueByName(u"Packed", u"yes", false);
       },
       RunRequestStatus::missing_key, 0},
      {"dropped Interleaved still read",
       [](xml_node& r) {
         // The value has to be converted even though the record does not keep it; skipping it
         // would turn this bad_value into read.
         Pin(r, u"OutputImage0")->XmlSetChildValueByName(u"Interleaved", u"", false);
       },
       RunRequestStatus::bad_value, -1},
      {"bad output Data, no output Height",
       [](xml_node& r) {
         // The missing Height outranks the unreadable Data, so the answer is step 2 and not
         // bad_value.
         Pin(r, u"OutputImage0")->XmlSetChildValueByName(u"Data", u"0x10", false);
         Pin(r, u"OutputImage0")->XmlRemoveChildByName(u"Height");
       },
       RunRequestStatus::missing_key, 2},
      {"limit letters", [](xml_node& r) { AddChild(r, u"FILTERINGITERATIONSLIMIT", u"x"); },
       RunRequestStatus::read, -1},  // a duplicate after the first: never read
      {"limit letters first",
       [](xml_node& r) {
         // Inserted at the front, this key comes before the good "-3". The first match counts, and
         // a bad first value is not made up for by a good later one.
         r.children.insert(r.children.begin(),
                           std::make_unique<xml_node>(&r, u"filteringiterationslimit", u"", u"x"));
       },
       RunRequestStatus::bad_value, -1},
      {"address too large",
       [](xml_node& r) {
         // About 1e20, beyond the 1.8e19 that 64 bits can hold, so the text is all digits and
         // still no address.
         r.XmlSetChildValueByName(u"Processing_Ptr", u"99999999999999999999", false);
       },
       RunRequestStatus::bad_value, -1},
      {"pass counter letters", [](xml_node& r) { AddChild(r, u"Processing_Passes", u"there"); },
       RunRequestStatus::bad_value, -1},
      {"execution size 0", [](xml_node& r) { AddChild(r, u"nCore!ExecutionSize", u"0"); },
       RunRequestStatus::read, -1},
      {"execution size overflow",
       [](xml_node& r) { AddChild(r, u"nCore!ExecutionSize", u"2147483648"); },
       RunRequestStatus::bad_value, -1},
      {"kill flag blank", [](xml_node& r) { AddChild(r, u"nCore!KillSignal", u"  "); },
       RunRequestStatus::bad_value, -1},
      {"mask with its Data",
       [](xml_node& r) { AddChild(*AddChild(r, u"mask"), u"DATA", u"-4096"); },
       RunRequestStatus::read, -1},
      {"mask without Data", [](xml_node& r) { AddChild(*AddChild(r, u"Mask"), u"Other", u"1"); },
       RunRequestStatus::read, -1},
      {"mask Data letters", [](xml_node& r) { AddChild(*AddChild(r, u"Mask"), u"Data", u"d"); },
       RunRequestStatus::bad_value, -1},
      {"a second mask is never read",
       [](xml_node& r) {
         // The search stops at the first Mask, which has no Data, so the mask stays 0 and the
         // unreadable text in the second is not converted.
         AddChild(r, u"Mask");
         AddChild(*AddChild(r, u"Mask"), u"Data", u"bad");
       },
       RunRequestStatus::read, -1},
      {"Data of a mask's child is not the mask",
       [](xml_node& r) { AddChild(*AddChild(*AddChild(r, u"Mask"), u"Inner"), u"Data", u"x"); },
       RunRequestStatus::read, -1},
      {"a second input pin is never read",
       [](xml_node& r) { AddPin(r, u"INPUTIMAGE0", 1, 1, 1, nullptr); }, RunRequestStatus::read,
       -1},
      {"an empty input pin first",
       [](xml_node& r) {
         // The name matches in spite of its letter case, and being first it is taken as the input
         // pin. It has no keys, so step 0 fails although a complete pin follows.
         r.children.insert(r.children.begin(),
                           std::make_unique<xml_node>(&r, u"inputImage0", u"", u""));
       },
       RunRequestStatus::missing_key, 0},
      {"pin keys under a pin's child are not the pin's",
       [](xml_node& r) {
         // Width now exists only two levels below the pin's parent's level of keys, under Nested;
         // just the direct children of a pin count as its keys.
         xml_node* p = Pin(r, u"InputImage0");
         p->XmlRemoveChildByName(u"Width");
         AddChild(*AddChild(*p, u"Nested"), u"Width", u"20");
       },
       RunRequestStatus::missing_key, 0},
      {"root keys under a pin are not the root's",
       [](xml_node& r) {
         // With the root's own Alternating removed, a reader that ignored depth would find "bad"
         // under the pin and answer bad_value.
         AddChild(*Pin(r, u"OutputImage0"), u"Alternating", u"bad");
         r.XmlRemoveChildByName(u"Alternating");
       },
       RunRequestStatus::read, -1},
      {"keys in other letter cases",
       [](xml_node& r) {
         for (auto& child : r.children) {
           // Names at root level go to upper case and the keys below them to lower case. The range
           // tests leave digits and the exclamation mark alone, and 32 is the distance between the
           // two cases in ASCII.
           for (char16_t& c : child->name) c = (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;
           for (auto& key : child->children) {
             for (char16_t& c : key->name) c = (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
           }
         }
       },
       RunRequestStatus::read, -1},
      {"a name that only looks alike (non-ASCII letter)",
       [](xml_node& r) { Pin(r, u"InputImage0")->name = u"InputImag\u00e90"; },
       RunRequestStatus::no_input_pin, -1},
      {"a brick", [](xml_node& r) { AddChild(r, u"ElementWidth", u"101"); }, RunRequestStatus::read,
       -1},
      {"a line, keys in other case",
       [](xml_node& r) {
         // 32767 is the longest side accepted; 32768 is refused further down.
         AddChild(r, u"elementheight", u"32767");
         AddChild(r, u"ELEMENTWIDTH", u"1");
       },
       RunRequestStatus::read, -1},
      {"a footprint with its size",
       [](xml_node& r) {
         // Three rows of four cells, so the given width 4 and height 3 agree with the footprint.
         // Sizes that disagree are refused with step 3 below.
         AddChild(r, u"ElementFootprint", u"0110/1000/0001");
         AddChild(r, u"ElementWidth", u"4");
         AddChild(r, u"ElementHeight", u"3");
       },
       RunRequestStatus::read, -1},
      {"a footprint of set cells is a brick",
       [](xml_node& r) { AddChild(r, u"ElementFootprint", u"11/11/11"); }, RunRequestStatus::read,
       -1},
      {"the cross", [](xml_node& r) { AddChild(r, u"ElementFootprint", u"010/111/010"); },
       RunRequestStatus::read, -1},
      {"a second footprint is never read",
       [](xml_node& r) {
         AddChild(r, u"ElementFootprint", u"1");
         AddChild(r, u"ElementFootprint", u"x");
       },
       RunRequestStatus::read, -1},
      {"width 0", [](xml_node& r) { AddChild(r, u"ElementWidth", u"0"); },
       RunRequestStatus::bad_element, 3},
      {"height negative", [](xml_node& r) { AddChild(r, u"ElementHeight", u"-5"); },
       RunRequestStatus::bad_element, 3},
      {"width over the limit", [](xml_node& r) { AddChild(r, u"ElementWidth", u"32768"); },
       RunRequestStatus::bad_element, 3},
      {"width letters", [](xml_node& r) { AddChild(r, u"ElementWidth", u"wide"); },
       RunRequestStatus::bad_value, -1},
      {"height letters after a refused width",
       [](xml_node& r) {
         // The width of 0 alone would give bad_element, but the height is still converted before
         // the element is judged, so its letters win.
         AddChild(r, u"ElementWidth", u"0");
         AddChild(r, u"ElementHeight", u"tall");
       },
       RunRequestStatus::bad_value, -1},
      {"a refused element after a missing output pin",
       [](xml_node& r) {
         // The pins are dealt with before the element, so step 1 is reported and the refused width
         // is not.
         AddChild(r, u"ElementWidth", u"0");
         r.XmlRemoveChildByName(u"OutputImage0");
       },
       RunRequestStatus::missing_key, 1},
      {"footprint rows differ", [](xml_node& r) { AddChild(r, u"ElementFootprint", u"01/1"); },
       RunRequestStatus::bad_element, 3},
      {"footprint width disagrees",
       [](xml_node& r) {
         AddChild(r, u"ElementFootprint", u"010/111/010");
         AddChild(r, u"ElementWidth", u"5");
       },
       RunRequestStatus::bad_element, 3},
      {"footprint height disagrees",
       [](xml_node& r) {
         // The size key stands before the footprint here and after it in the case above, so the
         // disagreement must be found in either order.
         AddChild(r, u"ElementHeight", u"3");
         AddChild(r, u"ElementFootprint", u"1");
       },
       RunRequestStatus::bad_element, 3},
      {"footprint with a blank", [](xml_node& r) { AddChild(r, u"ElementFootprint", u"01 /10"); },
       RunRequestStatus::bad_element, 3},
      {"footprint with a 2", [](xml_node& r) { AddChild(r, u"ElementFootprint", u"012"); },
       RunRequestStatus::bad_element, 3},
      {"footprint empty", [](xml_node& r) { AddChild(r, u"ElementFootprint", u""); },
       RunRequestStatus::bad_element, 3},
      {"footprint with an empty row",
       [](xml_node& r) { AddChild(r, u"ElementFootprint", u"1//1"); },
       RunRequestStatus::bad_element, 3},
      {"footprint ending in a slash", [](xml_node& r) { AddChild(r, u"ElementFootprint", u"11/"); },
       RunRequestStatus::bad_element, 3},
      {"footprint without a set cell",
       [](xml_node& r) { AddChild(r, u"ElementFootprint", u"000/000"); },
       RunRequestStatus::bad_element, 3},
      {"footprint 256 cells wide",
       [](xml_node& r) { AddChild(r, u"ElementFootprint", std::u16string(256, u'1')); },
       RunRequestStatus::bad_element, 3},
      {"footprint 255 cells wide and high",
       [](xml_node& r) {
         // One row of zeros and 254 more give 255 rows of 255 cells, the largest footprint
         // accepted. Rows 7, 14 and so on up to 252 are set, 36 in all, since a footprint without
         // a set cell would be refused.
         std::u16string rows(255, u'0');
         for (int i = 1; i < 255; ++i) rows += u"/" + std::u16string(255, i % 7 == 0 ? u'1' : u'0');
         AddChild(r, u"ElementFootprint", rows);
       },
       RunRequestStatus::read, -1},
      {"footprint 256 rows high",
       [](xml_node& r) {
         // One row and 255 more make 256, one over the limit, while the width of a single cell is
         // fine.
         std::u16string rows = u"1";
         for (int i = 1; i < 256; ++i) rows += u"/1";
         AddChild(r, u"ElementFootprint", rows);
       },
       RunRequestStatus::bad_element, 3},
      {"values with blanks and signs",
       [](xml_node& r) {
         // Blanks around a number and a leading plus sign are allowed, so this reads as 20. The
         // limit below is the least 32-bit integer, which must not be taken for an overflow.
         Pin(r, u"InputImage0")->XmlSetChildValueByName(u"Width", u" +20\t", false);
         r.XmlSetChildValueByName(u"FilteringIterationsLimit", u"\n-2147483648 ", false);
       },
       RunRequestStatus::read, -1},
  };
  for (const Case& c : cases) {
    const std::unique_ptr<xml_node> root = GoodRequest();
    c.change(*root);
    const Bytes block = BlockOf(*root);
    const RunRequest direct = ReadRunRequest(block.data());
    // The expected status and step are checked besides the agreement, because two readers that are
    // wrong in the same way would still agree.
    EXPECT_EQ(direct.status, c.status) << c.what;
    EXPECT_EQ(direct.failed_step, c.step) << c.what;
    EXPECT_EQ(Differences(direct, TreeAnswer(block)), "") << c.what;
  }
}

// Both draws are made for each character, and the second can undo the first: a small letter ends
// up large in about 2 of 9 cases (1/3 times 2/3), a capital ends up small in about 1 of 3.
std::u16string RandomCase(std::mt19937& rng, std::u16string name) {
  for (char16_t& c : name) {
    if (rng() % 3 == 0 && c >= u'a' && c <= u'z') c = char16_t(c - 32);
    if (rng() % 3 == 0 && c >= u'A' && c <= u'Z') c = char16_t(c + 32);
  }
  return name;
}

std::u16string RandomValue(std::mt19937& rng) {
  switch (rng() % 10) {
    case 8:
      return u"010/111/010";
    case 9:
      // The first is a valid footprint of two rows; the second ends in a slash and is refused
      // where it is read as a footprint.
      return rng() % 2 == 0 ? u"1/0" : u"10/01/";
    case 0:
      return u"x1";
    case 1:
      return u"";
    case 2:
      return u"99999999999999999999";
    case 3:
      return Text(static_cast<int32_t>(rng()));
    default:
      // The cast comes before the subtraction; otherwise the unsigned remainder would wrap round
      // instead of giving values from -20 to 179.
      return Text(static_cast<int64_t>(rng() % 200) - 20);
  }
}

// Names for the root's children, and also for about one in five keys a level below, where they
// must not be taken for root keys.
constexpr std::array<const char16_t*, 14> kRootKeys = {u"InputImage0",
                                                       u"OutputImage0",
                                                       u"Mask",
                                                       u"Processing_Size",
                                                       u"Processing_Ptr",
                                                       u"Processing_Passes",
                                                       u"nCore!Enabled",
                                                       u"nCore!KillSignal",
                                                       u"nCore!ExecutionSize",
                                                       u"FilteringIterationsLimit",
                                                       u"Alternating",
                                                       u"ElementWidth",
                                                       u"ElementHeight",
                                                       u"ElementFootprint"};
constexpr std::array<const char16_t*, 9> kPinKeys = {
    u"Width",     u"Height",      u"Stride",
    u"Packed",    u"Interleaved", u"ChannelCount",
    u"PixelSize", u"Data",        u"ChannelsBitAllocation"};

// A request of random keys: mostly good values, some duplicates and removals, look-alike keys at
// other depths.
std::unique_ptr<xml_node> RandomRequest(std::mt19937& rng) {
  auto root = std::make_unique<xml_node>(nullptr, u"", u"", u"");
  // Between 2 and 13 children, drawn from 14 names with repetition, so both duplicates and missing
  // keys turn up.
  const int children = 2 + static_cast<int>(rng() % 12);
  for (int i = 0; i < children; ++i) {
    const std::u16string name = RandomCase(rng, kRootKeys[rng() % kRootKeys.size()]);
    xml_node* child = AddChild(*root, name, rng() % 4 == 0 ? RandomValue(rng) : Text(rng() % 9));
    const int keys = static_cast<int>(rng() % 12);
    for (int k = 0; k < keys; ++k) {
      const std::u16string key = rng() % 5 == 0
                                     ? RandomCase(rng, kRootKeys[rng() % kRootKeys.size()])
                                     : RandomCase(rng, kPinKeys[rng() % kPinKeys.size()]);
      xml_node* grandchild =
          AddChild(*child, key, rng() % 5 == 0 ? RandomValue(rng) : Text(rng() % 40));
      // Puts a pin key one level too deep, where neither reader may take it for a key of the pin.
      if (rng() % 6 == 0)
        AddChild(*grandchild, RandomCase(rng, kPinKeys[rng() % kPinKeys.size()]), u"1");
    }
  }
  // A complete pair of pins somewhere, most of the time.
  if (rng() % 4 != 0) {
    // Chosen before the pins are added, so it runs from 0 up to the old number of children, which
    // means after the last.
    const size_t at = rng() % (root->children.size() + 1);
    AddPin(*root, u"InputImage0", 9, 9, 2, &pixels[0]);
    AddPin(*root, u"OutputImage0", 9, 9, 2, &pixels[1]);
    // Moves the two appended pins to position at, input still before output. With three children
    // and at 1 the order becomes first, input, output, second, third. An earlier random pin of the
    // same name still comes first and is the one read.
    std::rotate(root->children.begin() + static_cast<std::ptrdiff_t>(at), root->children.end() - 2,
                root->children.end());
  }
  return root;
}

TEST(RunRequest, RandomRequestsAnswerAsTheTree) {
  // The fixed seed gives the same requests on every run, so a trial number in a failure can be
  // reproduced.
  std::mt19937 rng(7);
  int read = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    const std::unique_ptr<xml_node> root = RandomRequest(rng);
    const Bytes block = BlockOf(*root);
    const RunRequest direct = ReadRunRequest(block.data());
    if (direct.status == RunRequestStatus::read) ++read;
    EXPECT_EQ(Differences(direct, TreeAnswer(block)), "") << "trial " << trial;
  }
  // Records are compared only for requests that are read, so without this floor the test could
  // pass while comparing little more than statuses.
  EXPECT_GT(read, 100);  // the random requests reach every step
}

TEST(RunRequest, DamagedBlocksAnswerAsTheTree) {
  std::mt19937 rng(19);
  for (int trial = 0; trial < 60; ++trial) {
    const std::unique_ptr<xml_node> root = trial % 2 == 0 ? GoodRequest() : RandomRequest(rng);
    const Bytes whole = BlockOf(*root);
    // Every truncation, S rewritten to what is left.
    for (size_t length = 4; length < whole.size(); ++length) {
      Bytes b(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
      const auto s = static_cast<int32_t>(length - 4);
      // S has to match the shortened vector, or the block would claim bytes that are not there. A
      // cut at 10 bytes gets S = 6.
      std::memcpy(b.data(), &s, 4);
      EXPECT_EQ(Compare(b), "") << "trial " << trial << " cut at " << length;
    }
    // A length, count or byte replaced anywhere.
    for (int k = 0; k < 200; ++k) {
      // A new copy each time, so that one patch does not add to the one before.
      Bytes b = whole;
      // Leaves the first four bytes alone: S must go on telling the true length of the vector, and
      // the damage falls on the contents.
      const size_t at = 4 + rng() % (b.size() - 4);
      const std::array<int32_t, 5> values = {0x7FFFFFFF, -1, 1, 7, 300};
      // A four-byte value is written only where it fits. In the last three positions, and for
      // every odd k, a single byte is replaced instead.
      if (k % 2 == 0 && at + 4 <= b.size()) {
        // The position need not be aligned or be the start of a field, so the copy goes byte by
        // byte through memcpy and may straddle two fields.
        std::memcpy(b.data() + at, &values[rng() % values.size()], 4);
      } else {
        b[at] = static_cast<uint8_t>(rng());
      }
      EXPECT_EQ(Compare(b), "") << "trial " << trial << " patched at " << at;
    }
  }
}

}  // namespace
