// Tests of the settings tree node: name lookup, setting and removing children, the number and
// address text rules.
#include "modules/core/settings_tree/xml_node.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

std::u16string u16(const std::string& s) {
  // Each char becomes one 16-bit unit, which is a correct conversion for ASCII only. The number
  // texts passed in here are all ASCII.
  return std::u16string(s.begin(), s.end());
}

TEST(XmlNode, LookupIgnoresCaseAndTakesFirstMatch) {
  xml_node root(nullptr, u"", u"", u"");
  root.XmlSetChildValueByName(u"Width", u"1", false);
  // Pushed directly because setting by name ignores case: it would find Width and change its value
  // instead of adding a second child.
  root.children.push_back(std::make_unique<xml_node>(&root, u"WIDTH", u"", u"2"));

  xml_node* found = nullptr;
  ASSERT_TRUE(root.XmlGetChildByName(found, u"width"));
  EXPECT_EQ(found, root.children[0].get());
  EXPECT_EQ(found->parent, &root);
  EXPECT_TRUE(root.XmlIsChildExist(u"wIdTh"));

  // Only the first match goes. WIDTH stays and becomes the one that later lookups find.
  root.XmlRemoveChildByName(u"Width");
  ASSERT_EQ(root.children.size(), 1u);
  EXPECT_EQ(root.XmlGetChildStringValueByName(u"width"), u"2");
  EXPECT_EQ(root.children[0]->name, u"WIDTH");
}

TEST(XmlNode, MissingChildLeavesOutputsUntouched) {
  xml_node root(nullptr, u"", u"", u"");
  root.XmlAddTag(u"Empty");
  // Any known non-null pointer would do. It lets the check below see whether a failed lookup wrote
  // to its output.
  xml_node* node = reinterpret_cast<xml_node*>(&root);
  std::u16string text = u"kept";
  int32_t number = 77;
  intptr_t address = 99;
  EXPECT_FALSE(root.XmlGetChildByName(node, u"missing"));
  EXPECT_FALSE(root.XmlGetChildValueByName(u"missing", text));
  EXPECT_FALSE(root.XmlGetChildValueByName(u"missing", number));
  EXPECT_FALSE(root.XmlGetChildAddressByName(u"missing", address));
  EXPECT_FALSE(root.XmlIsChildExist(u"missing"));
  EXPECT_EQ(node, &root);
  EXPECT_EQ(text, u"kept");
  EXPECT_EQ(number, 77);
  EXPECT_EQ(address, 99);
  // The string getter returns an empty text both for a missing child and for one with an empty
  // value, so a caller who must tell them apart needs XmlIsChildExist or a getter that returns
  // bool.
  EXPECT_EQ(root.XmlGetChildStringValueByName(u"missing"), u"");
  EXPECT_EQ(root.XmlGetChildStringValueByName(u"Empty"), u"");
  // Removing a name that is not there changes nothing and does not throw.
  root.XmlRemoveChildByName(u"missing");
  EXPECT_EQ(root.children.size(), 1u);
}

TEST(XmlNode, LookupSearchesDirectChildrenOnly) {
  xml_node root(nullptr, u"", u"", u"");
  root.XmlAddTag(u"Pin");
  // Width sits two levels below the root, so a lookup from the root must miss it.
  root.children[0]->XmlSetChildValueByName(u"Width", u"8", false);
  EXPECT_FALSE(root.XmlIsChildExist(u"Width"));
}

TEST(XmlNode, SetChildValueKeepPreviousOnlyAffectsExistingChild) {
  xml_node root(nullptr, u"", u"", u"");
  // The keep-previous flag has no effect when the child does not exist yet: the child is created
  // with the new value.
  root.XmlSetChildValueByName(u"A", u"x", true);
  ASSERT_EQ(root.children.size(), 1u);
  EXPECT_EQ(root.children[0]->value, u"x");
  EXPECT_EQ(root.children[0]->parent, &root);
  EXPECT_EQ(root.children[0]->attributes, u"");
  // The name matches A without regard to case, so the flag keeps x. The same call with false then
  // overwrites it, and neither call adds a second child.
  root.XmlSetChildValueByName(u"a", u"y", true);
  EXPECT_EQ(root.children[0]->value, u"x");
  root.XmlSetChildValueByName(u"a", u"y", false);
  EXPECT_EQ(root.children[0]->value, u"y");
  EXPECT_EQ(root.children.size(), 1u);
}

TEST(XmlNode, IntegerSetKeepsExistingNameAndAppendsTagUnchanged) {
  xml_node root(nullptr, u"", u"", u"");
  root.XmlAddTag(u"A");
  // Without the third argument the integer form overwrites. The match ignores case and the stored
  // name keeps its spelling, so A goes from empty to "5".
  root.XmlSetChildValueByName(u"a", 5);
  ASSERT_EQ(root.children.size(), 1u);
  EXPECT_EQ(root.children[0]->name, u"A");
  EXPECT_EQ(root.children[0]->value, u"5");
  root.XmlSetChildValueByName(u"b", 6, true);
  // B matches the b just added, and the flag keeps its 6, so there is still one such child, under
  // its first spelling.
  root.XmlSetChildValueByName(u"B", 7, true);
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_EQ(root.children[1]->name, u"b");
  EXPECT_EQ(root.children[1]->value, u"6");
}

TEST(XmlNode, AddTagAppendsDuplicates) {
  xml_node root(nullptr, u"", u"", u"");
  // Unlike the setters, adding a tag does no lookup, so the same name can occur twice.
  root.XmlAddTag(u"Pin");
  root.XmlAddTag(u"Pin");
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_EQ(root.children[1]->name, u"Pin");
  EXPECT_EQ(root.children[1]->parent, &root);
}

// The two failures are kept apart because lookup by name throws a different type for each, while a
// node's own getter returns false for both.
enum class outcome { accepted, format, overflow };

struct int_case {
  std::string text;
  outcome expected;
  // Compared only when the text is accepted; the rejected rows just carry 0.
  int32_t number;
};

// Every form of the integer reading rule, accepted and rejected.
const std::vector<int_case> kIntCases = {
    {"42", outcome::accepted, 42},
    {" 42 ", outcome::accepted, 42},
    {"\t\n\v\f\r 42\r\n", outcome::accepted, 42},
    {"+7", outcome::accepted, 7},
    {"-0", outcome::accepted, 0},
    {"0", outcome::accepted, 0},
    {"007", outcome::accepted, 7},
    {"-2147483648", outcome::accepted, std::numeric_limits<int32_t>::min()},
    {"2147483647", outcome::accepted, std::numeric_limits<int32_t>::max()},
    {"+2147483647", outcome::accepted, std::numeric_limits<int32_t>::max()},
    {"", outcome::format, 0},
    {"  ", outcome::format, 0},
    {"+", outcome::format, 0},
    {"-", outcome::format, 0},
    {"- 1", outcome::format, 0},
    {"+-1", outcome::format, 0},
    {"4.0", outcome::format, 0},
    {"0x10", outcome::format, 0},
    {"1,000", outcome::format, 0},
    {"1 000", outcome::format, 0},
    {"12a", outcome::format, 0},
    {"a12", outcome::format, 0},
    {"1e3", outcome::format, 0},
    {"2147483648", outcome::overflow, 0},
    {"-2147483649", outcome::overflow, 0},
    {"99999999999999999999999999", outcome::overflow, 0},
    {"99999999999999999999999999x", outcome::format, 0},
};

TEST(XmlNode, IntegerReadingRuleTable) {
  // The last two table rows fix the order of the checks. A run of 26 nines is an overflow, but the
  // same digits followed by x are a format error, so the whole text must be examined before the
  // range decides.
  for (const int_case& c : kIntCases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    xml_node root(nullptr, u"", u"", u"");
    root.XmlSetChildValueByName(u"N", u16(c.text), false);
    xml_node& child = *root.children[0];

    // No row of the table holds this number, so finding it afterwards proves that a rejected text
    // left the output alone.
    int32_t own = -12345;
    EXPECT_EQ(child.XmlGetIntValue(own), c.expected == outcome::accepted);
    EXPECT_EQ(own, c.expected == outcome::accepted ? c.number : -12345);

    int32_t looked_up = -12345;
    // Lookup by name throws on bad text because its false result already means that the child is
    // missing.
    switch (c.expected) {
      case outcome::accepted:
        EXPECT_TRUE(root.XmlGetChildValueByName(u"n", looked_up));
        EXPECT_EQ(looked_up, c.number);
        break;
      case outcome::format:
        EXPECT_THROW(root.XmlGetChildValueByName(u"n", looked_up), xml_format_error);
        EXPECT_EQ(looked_up, -12345);
        break;
      case outcome::overflow:
        EXPECT_THROW(root.XmlGetChildValueByName(u"n", looked_up), xml_overflow_error);
        EXPECT_EQ(looked_up, -12345);
        break;
    }
  }
}

TEST(XmlNode, NonAsciiDigitsAreRejected) {
  xml_node node(nullptr, u"", u"", u"\uFF11");  // full-width digit one
  int32_t v = 3;
  EXPECT_FALSE(node.XmlGetIntValue(v));
  // The integer rule skips ASCII white space only, so the no-break space makes the whole text
  // invalid even though a proper digit follows.
  node.value = u"\u00A01";  // no-break space is not white space here
  EXPECT_FALSE(node.XmlGetIntValue(v));
  EXPECT_EQ(v, 3);
}

TEST(XmlNode, IntegerWritingRuleTable) {
  // The minimum is the case to watch: its positive counterpart does not fit in int32_t, so a
  // writer that negates first would overflow.
  const struct {
    int32_t number;
    const char16_t* text;
  } cases[] = {
      {0, u"0"},
      {-5, u"-5"},
      {42, u"42"},
      {std::numeric_limits<int32_t>::min(), u"-2147483648"},
      {std::numeric_limits<int32_t>::max(), u"2147483647"},
  };
  for (const auto& c : cases) {
    xml_node node(nullptr, u"", u"", u"");
    node.XmlSetIntValue(c.number);
    EXPECT_EQ(node.value, c.text);
    int32_t back = 0;
    EXPECT_TRUE(node.XmlGetIntValue(back));
    EXPECT_EQ(back, c.number);
    node.XmlSetChildValueByName(u"k", c.number);
    EXPECT_EQ(node.XmlGetChildStringValueByName(u"k"), c.text);
  }
}

// Addresses keep their whole pointer-width value; on a 32-bit build this is the signed
// 32-bit form, where 2^31 reads "-2147483648".
TEST(XmlNode, AddressTextKeepsThePointerWidth) {
  const intptr_t kMax = std::numeric_limits<intptr_t>::max();
  const intptr_t kMin = std::numeric_limits<intptr_t>::min();
  int local = 0;
  // 2^31 does not fit a signed 32-bit integer, so on a 64-bit build it exposes a conversion that
  // narrows to int32_t. The address of a local adds a real pointer, and the two limits and -1
  // cover the extremes and the sign.
  const std::vector<intptr_t> addresses = {
      0, 1, intptr_t(uintptr_t(1) << 31), reinterpret_cast<intptr_t>(&local), kMax, kMin, -1};
  for (intptr_t a : addresses) {
    SCOPED_TRACE(a);
    xml_node root(nullptr, u"", u"", u"");
    root.XmlSetIntPtrValue(reinterpret_cast<void*>(a));
    // The text is the signed decimal form, so a pointer with all bits set is written as -1 and not
    // as a large positive number.
    EXPECT_EQ(root.value, u16(std::to_string(a)));
    void* back = nullptr;
    ASSERT_TRUE(root.XmlGetIntPtrValue(back));
    EXPECT_EQ(reinterpret_cast<intptr_t>(back), a);

    root.XmlSetChildAddressByName(u"Ptr", reinterpret_cast<void*>(a), false);
    // The lookup by name hands out an intptr_t where the node's own getter fills a void*. Both
    // must give the same bits.
    intptr_t looked_up = 0;
    ASSERT_TRUE(root.XmlGetChildAddressByName(u"PTR", looked_up));
    EXPECT_EQ(looked_up, a);
  }
  // An ordinary `if` keeps this block compiling on each platform, though it runs only where
  // pointers are 32 bits wide.
  if (sizeof(intptr_t) == 4) {
    xml_node node(nullptr, u"", u"", u"");
    node.XmlSetIntPtrValue(reinterpret_cast<void*>(uintptr_t(1) << 31));
    EXPECT_EQ(node.value, u"-2147483648");
  }
}

TEST(XmlNode, AddressTextRejectsWhatTheIntegerRuleRejects) {
  xml_node root(nullptr, u"", u"", u"");
  // Appending a zero multiplies the largest value by ten, which is out of range at either pointer
  // width.
  const std::string too_big = std::to_string(std::numeric_limits<intptr_t>::max()) + "0";
  root.XmlSetChildValueByName(u"Big", u16(too_big), false);
  root.XmlSetChildValueByName(u"Hex", u"0x10", false);
  intptr_t out = 5;
  EXPECT_THROW(root.XmlGetChildAddressByName(u"Big", out), xml_overflow_error);
  EXPECT_THROW(root.XmlGetChildAddressByName(u"Hex", out), xml_format_error);
  EXPECT_EQ(out, 5);
  // Points at a known object so that the two failed reads below can be seen to leave it unchanged.
  void* p = &out;
  EXPECT_FALSE(root.children[0]->XmlGetIntPtrValue(p));
  EXPECT_FALSE(root.children[1]->XmlGetIntPtrValue(p));
  EXPECT_EQ(p, &out);
}

TEST(XmlNode, ConversionErrorsShareOneBase) {
  xml_node root(nullptr, u"", u"", u"");
  root.XmlSetChildValueByName(u"X", u"x", false);
  int32_t v = 0;
  // The text x is a format error, caught here through the base type, so a caller can handle
  // conversion failures with one catch clause.
  EXPECT_THROW(root.XmlGetChildValueByName(u"X", v), xml_conversion_error);
}

TEST(XmlNode, RemovingAChildDestroysItsSubtreeAndKeepsOrder) {
  xml_node root(nullptr, u"", u"", u"");
  for (const char16_t* n : {u"a", u"b", u"c"}) root.XmlAddTag(n);
  xml_node* b = root.children[1].get();
  for (int i = 0; i < 100; ++i) {
    b->XmlAddTag(u"x");
    // `b` walks down with each new tag, so the nodes form a chain 100 levels below the second
    // child.
    b = b->children.back().get();
  }
  // The name matches b without regard to case, and the whole chain is freed with it. The raw
  // pointer `b` dangles from here on and must not be used again.
  root.XmlRemoveChildByName(u"B");
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_EQ(root.children[0]->name, u"a");
  EXPECT_EQ(root.children[1]->name, u"c");
}

}  // namespace
