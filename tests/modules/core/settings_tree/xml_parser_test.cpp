// Tests of the XML text form: the exact written lines, the reading rules and corner cases as
// one table, round trips of random trees, deep documents, and the UTF-8 adapters and files.
#include "modules/core/settings_tree/xml_parser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "modules/core/settings_tree/text_helpers.h"

namespace {

// A compact text of a tree: name|attributes|value(children...), non-ASCII as UTF-8.
std::string describe(const xml_node& n) {
  // The texts are converted to UTF-8 so that expected strings can be written as plain byte
  // literals.
  std::string out = utf16_to_utf8(n.name) + "|" + utf16_to_utf8(n.attributes) + "|" +
                    utf16_to_utf8(n.value) + "(";
  for (const auto& c : n.children) out += describe(*c);
  return out + ")";
}

std::string read_into_holder(const std::string& utf8) {
  // Elements read from the text are added below the holder, and text outside them joins the
  // holder's own value. Describing the holder therefore shows everything the reader produced.
  xml_node holder(nullptr, u"", u"", u"");
  xml_read_utf8_text(utf8, holder);
  return describe(holder);
}

std::unique_ptr<xml_node> six_line_tree() {
  auto pin = std::make_unique<xml_node>(nullptr, u"InputImage0", u"", u"");
  pin->XmlSetChildValueByName(u"Width", u"8", false);
  // Built by hand because a child made by name has empty attributes. Returning the unique_ptr does
  // not move the node, so the parent pointers to it stay right.
  pin->children.push_back(std::make_unique<xml_node>(pin.get(), u"Channel0", u"id=0", u"1"));
  pin->children.back()->XmlSetChildValueByName(u"Data", u"0", false);
  return pin;
}

// A node without children is written on one line. One with children puts its value straight after
// the opening tag, each child one tab deeper, and its closing tag on a line of its own.
const char kSixLines[] =
    "<InputImage0>\n"
    "\t<Width>8</Width>\n"
    "\t<Channel0 id=0>1\n"
    "\t\t<Data>0</Data>\n"
    "\t</Channel0>\n"
    "</InputImage0>\n";

TEST(XmlParser, WritesTheSixLineExample) {
  EXPECT_EQ(xml_write_utf8_text(*six_line_tree()), kSixLines);

  std::u16string indented;
  u16string_writer writer(indented);
  // The third argument goes in front of each line, ahead of the tabs for the node's own depth. The
  // temporary tree lives until the end of this statement, so passing its raw pointer is fine.
  xml_parser::write_xmltree_into_file(&writer, six_line_tree().get(), u"\t\t");
  std::string expected;
  std::istringstream lines(kSixLines);
  // getline removes the line feed, so it is put back along with the two tabs.
  for (std::string line; std::getline(lines, line);) expected += "\t\t" + line + "\n";
  EXPECT_EQ(utf16_to_utf8(indented), expected);
}

TEST(XmlParser, ReadsTheSixLinesBackOneLevelBelowTheHolder) {
  xml_node holder(nullptr, u"", u"", u"");
  xml_read_utf8_text(kSixLines, holder);
  ASSERT_EQ(holder.children.size(), 1u);
  EXPECT_EQ(describe(*holder.children[0]), describe(*six_line_tree()));
  // The line breaks and tabs between elements are dropped, so the layout of the file does not end
  // up in any value.
  EXPECT_EQ(holder.value, u"");
  const xml_node& pin = *holder.children[0];
  EXPECT_EQ(pin.parent, &holder);
  EXPECT_EQ(pin.children[1]->parent, &pin);
  EXPECT_EQ(xml_write_utf8_text(pin), kSixLines);
}

TEST(XmlParser, WriterEdgeCases) {
  xml_node unnamed(nullptr, u"", u"", u"v");
  EXPECT_EQ(xml_write_utf8_text(unnamed), "<>v</>\n");
  xml_node with_line_feed(nullptr, u"a", u"", u"x\ny");
  EXPECT_EQ(xml_write_utf8_text(with_line_feed), "<a>x\ny</a>\n");
  // The writer puts out a real line feed and the reader drops real line breaks, so x and y come
  // back joined. Only the two characters \n in the text give a line feed on reading.
  EXPECT_EQ(read_into_holder(xml_write_utf8_text(with_line_feed)), "||(a||xy())");
  xml_node raw(nullptr, u"a", u"k=\"<&>\"", u"&amp;");  // written as is, no escaping
  EXPECT_EQ(xml_write_utf8_text(raw), "<a k=\"<&>\">&amp;</a>\n");

  std::u16string out;
  u16string_writer writer(out);
  // A null node or a null writer makes the call do nothing.
  xml_parser::write_xmltree_into_file(&writer, nullptr, u"");
  xml_parser::write_xmltree_into_file(nullptr, &unnamed, u"");
  EXPECT_EQ(out, u"");
}

// Reading rules, quirks and the corner cases, each as the whole holder it produces.
TEST(XmlParser, ReadingTable) {
  // A tag runs to the next > and splits at the first space after its start, the rest being
  // attributes. So in "1 < 2</a>" the second < opens an element named " 2</a", space included. A
  // closing tag just moves up one level: in "<a><b></a>c</b>d" the </a> closes b, c goes to a,
  // </b> closes a, and d reaches the holder. In the backslash row, the first backslash stays
  // because another follows it, and the second joins with n to make a line feed.
  const struct {
    const char* what;
    std::string xml;
    std::string holder;
  } cases[] = {
      {"declaration", "<?xml version=\"1.0\"?>\n<a>1</a>\n", "||(xml|version=\"1.0\"|()a||1())"},
      {"self-closing tag does not descend", "<r><a/>t</r>", "||(r||t(a||()))"},
      {"attributes keep their spaces", "<a   b=1  c=2>", "||(a|  b=1  c=2|())"},
      {"backslash n is a line feed", "<a>x\\ny</a>", "||(a||x\ny())"},
      {"backslash sequences scan left to right", "<a>\\\\n\\x\\</a>", "||(a||\\\n\\x\\())"},
      {"real tabs and line breaks dropped", "<a>x\n\t\r y</a>", "||(a||x y())"},
      {"text after a closing tag", "<a>x<b>y</b>z</a>", "||(a||xz(b||y()))"},
      {"closing names are not compared", "<a><b></a>c</b>d", "||d(a||c(b||()))"},
      {"unclosed elements hold the rest", "<a><b>x", "||(a||(b||x()))"},
      {"comment opens an element", "<!-- c --><a/>", "||(!--|c --|(a||()))"},
      {"text holding < is cut", "<a>1 < 2</a>", "||(a||1 ( 2</a||()))"},
      {"empty tags open and close an unnamed element", "<>v</>w", "||w(||v())"},
      {"<?> adds an empty child and stays", "<r><?>x</r>", "||(r||x(||()))"},
      {"lone <", "<", "||()"},
      {"last < followed by line breaks", "<a>1</a><\n\r\n", "||(a||1())"},
      {"tag cut by the end of input", "<a>x<b", "||(a||x())"},
      {"trailing line breaks", "<a>1</a>\n\n\n", "||(a||1())"},
      {"leading white space skipped", " \t\r\n <a>1</a>", "||(a||1())"},
      {"other leading text joins the first tag", "x<a>1</a>", "||(x<a||1())"},
      {"line breaks inside a tag dropped", "<a\nb=1\r\n>v</a>", "||(ab=1||v())"},
      {"empty input", "", "||()"},
      {"non-ASCII", "<sz\xC5\xB1r\xC5\x91>Er\xC3\xB3zi\xC3\xB3</sz\xC5\xB1r\xC5\x91>",
       "||(sz\xC5\xB1r\xC5\x91||Er\xC3\xB3zi\xC3\xB3())"},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(read_into_holder(c.xml), c.holder) << c.what;
}

TEST(XmlParser, ExtraClosingTagMovesAboveTheHolder) {
  xml_node top(nullptr, u"top", u"", u"");
  top.XmlAddTag(u"holder");
  xml_node& holder = *top.children[0];
  // <a/> adds a child and stays at the holder, then </x> moves up to `top`, where b and the
  // trailing text land. Reading into a node inside a larger tree can thus change its ancestors.
  xml_read_utf8_text("<a/></x><b/>after", holder);
  EXPECT_EQ(describe(top), "top||after(holder||(a||())b||())");

  xml_node root(nullptr, u"root", u"", u"");
  xml_read_utf8_text("</x></y><b/>", root);  // a root has no parent to move to
  EXPECT_EQ(describe(root), "root||(b||())");
}

// Random trees in the form the writer can express (names without spaces or markup, values
// without markup, tabs, line breaks or backslashes) survive writing and reading, in UTF-8.
TEST(XmlParser, RandomTreesRoundTrip) {
  std::mt19937 rng(5);
  // Names leave out the space, which would start the attributes, as well as / and ?, which have a
  // meaning at the edge of a tag.
  const std::u16string name_chars = u"abcXYZ019_-.:\u0151\u00E9";
  const std::u16string text_chars = u"ab =\"'&;!?/\u0151\u00E9\u20AC";
  auto pick = [&](const std::u16string& from, size_t max) {
    std::u16string s(rng() % (max + 1), u'\0');
    for (auto& c : s) c = from[rng() % from.size()];
    return s;
  };
  for (int trial = 0; trial < 200; ++trial) {
    xml_node root(nullptr, pick(name_chars, 5), u"", pick(text_chars, 6));
    std::vector<xml_node*> nodes{&root};
    const int extra = int(rng() % 30);
    for (int i = 0; i < extra; ++i) {
      xml_node* p = nodes[rng() % nodes.size()];
      std::u16string name = pick(name_chars, 5);
      // With an empty name the tag would begin with the space before the attributes, and the
      // reader would take that whole text as the name.
      std::u16string attrs = name.empty() ? u"" : pick(text_chars, 6);
      // A / or ? just before the closing > is read as the end of a self-closing tag or
      // declaration. The added x keeps it part of the attributes.
      if (!attrs.empty() && (attrs.back() == u'/' || attrs.back() == u'?')) attrs += u'x';
      p->children.push_back(std::make_unique<xml_node>(p, name, attrs, pick(text_chars, 6)));
      nodes.push_back(p->children.back().get());
    }
    const std::string text = xml_write_utf8_text(root);
    xml_node holder(nullptr, u"", u"", u"");
    xml_read_utf8_text(text, holder);
    ASSERT_EQ(holder.children.size(), 1u) << text;
    EXPECT_EQ(describe(*holder.children[0]), describe(root)) << text;
    // Writing the tree that was read must give the same text again, which also checks the layout
    // that describe does not show.
    EXPECT_EQ(xml_write_utf8_text(*holder.children[0]), text);
  }
}

TEST(XmlParser, DeepDocumentReadsWithoutRecursion) {
  constexpr int kDepth = 1000000;
  std::u16string text;
  // Three units for each opening tag and one for the z, so the text is built without reallocating.
  text.reserve(3 * kDepth + 1);
  for (int i = 0; i < kDepth; ++i) text += u"<a>";
  // No closing tags follow, so the reader ends a million levels down with the z in the innermost
  // element.
  text += u"z";
  u16string_reader reader(text);
  xml_node holder(nullptr, u"", u"", u"");
  xml_parser::read_xml_into_xmlsubtree(&reader, &holder);
  const xml_node* n = &holder;
  int depth = 0;
  while (!n->children.empty()) {
    n = n->children[0].get();
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(n->value, u"z");
}

TEST(XmlParser, DeepTreeWritesWithoutRecursion) {
  // Far fewer levels than in the reading test because the text grows with the square of the depth:
  // a line at level d starts with d tabs, and 3000 levels already make 9 million tabs.
  constexpr int kDepth = 3000;
  xml_node root(nullptr, u"a", u"", u"");
  xml_node* tip = &root;
  for (int i = 0; i < kDepth; ++i) {
    tip->XmlAddTag(u"a");
    tip = tip->children[0].get();
  }
  const std::string text = xml_write_utf8_text(root);
  xml_node holder(nullptr, u"", u"", u"");
  xml_read_utf8_text(text, holder);
  // Compared as text because describe recurses once per level.
  EXPECT_EQ(xml_write_utf8_text(*holder.children[0]), text);
  // The root is at level 0, so the innermost of the 3001 nodes carries 3000 tabs, and having no
  // children it fits on one line.
  EXPECT_NE(text.find(std::string(kDepth, '\t') + "<a></a>\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 11), "\t</a>\n</a>\n");
}

TEST(XmlParser, Utf8AdaptersSkipTheBomAndKeepSurrogatePairs) {
  // If the mark were not skipped, it would count as leading text and become part of the first
  // element's name.
  EXPECT_EQ(read_into_holder("\xEF\xBB\xBF<a>1</a>"), "||(a||1())");

  std::ostringstream out;
  {
    // The inner scope matters: the unpaired half written last appears as U+FFFD only once the
    // writer is destroyed, so `out` is checked after the closing brace.
    utf8_writer writer(out);
    const std::u16string emoji = u"\U0001F600";
    writer.Write(u"<a>");
    // The pair is split over two calls, so the writer must hold the first half until the second
    // arrives. Converting each half alone would not give the single four-byte sequence expected
    // below.
    writer.Write(emoji.substr(0, 1));
    writer.Write(emoji.substr(1));
    writer.Write(std::u16string(1, emoji[0]));  // left unpaired at the end
  }
  EXPECT_EQ(out.str(), "<a>\xF0\x9F\x98\x80\xEF\xBF\xBD");

  // The byte FF never occurs in valid UTF-8. It must come out as one U+FFFD, with reading carrying
  // on after it.
  std::istringstream in("<a>\xFF</a>");
  utf8_reader reader(in);
  EXPECT_EQ(reader.Peek(), u'<');
  EXPECT_EQ(reader.Read(), u'<');
  EXPECT_EQ(reader.Read(), u'a');
  EXPECT_EQ(reader.Read(), u'>');
  EXPECT_EQ(reader.Read(), 0xFFFD);
  // These four reads use up the closing tag, so the next Peek and Read both have to report the end
  // with -1.
  for (int i = 0; i < 4; ++i) reader.Read();
  EXPECT_EQ(reader.Peek(), -1);
  EXPECT_EQ(reader.Read(), -1);
}

TEST(XmlParser, FilesRoundTripAsUtf8) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("xml_parser_test_" + std::to_string(std::random_device()()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "settings.xml").string();

  auto tree = six_line_tree();
  tree->children[0]->value = u"Er\u00F3zi\u00F3";
  ASSERT_TRUE(xml_write_utf8_file(path, *tree));
  // Opened as binary so that the bytes are compared as they lie on disk, without line-end
  // translation.
  std::ifstream raw(path, std::ios::binary);
  // The extra parentheses around the first iterator stop the line from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, xml_write_utf8_text(*tree));
  EXPECT_NE(bytes.find("Er\xC3\xB3zi\xC3\xB3"), std::string::npos);

  xml_node holder(nullptr, u"", u"", u"");
  ASSERT_TRUE(xml_read_utf8_file(path, holder));
  ASSERT_EQ(holder.children.size(), 1u);
  EXPECT_EQ(describe(*holder.children[0]), describe(*tree));

  xml_node untouched(nullptr, u"", u"", u"");
  // A file that cannot be opened is reported by the return value, and the node is left as it was.
  EXPECT_FALSE(xml_read_utf8_file((dir / "missing.xml").string(), untouched));
  // The writer does not create missing directories, so a path through them fails.
  EXPECT_FALSE(xml_write_utf8_file((dir / "no" / "such" / "dir.xml").string(), *tree));
  EXPECT_TRUE(untouched.children.empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
