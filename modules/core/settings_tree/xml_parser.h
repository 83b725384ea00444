// xml_parser: the indented XML-like text form of a settings tree, written and read over
// 16-bit character streams; plus UTF-8 text and file conveniences for the host.
//
// Functions
//   xml_parser::write_xmltree_into_file, xml_parser::read_xml_into_xmlsubtree
//   xml_write_utf8_text, xml_read_utf8_text, xml_write_utf8_file, xml_read_utf8_file
//
// Notes
//  1. The format has no escaping, no comments and no validation. Writing puts a childless node
//     on one line, "<name attrs>value</name>"; a node with children opens a line, puts them
//     one tab deeper and closes on a line of its own. Reading drops tab, line feed and carriage
//     return from element text, turns "\" + "n" into a line feed, and keeps the tag text after
//     the name's first following space as the raw attribute text.
//  2. The document goes below the node given to the reader: its top element becomes a new
//     child. A closing tag closes whatever element is current, without comparing names; one
//     too many moves above the given node if that node has a parent.
//  3. Choices for the corner cases: white space before the first "<" of the input is skipped;
//     a tag that the input ends inside (a lone "<", a last "<" followed only by line breaks,
//     "<a" at the very end) adds nothing; "<>" opens and "</>" closes an element with an empty
//     name, so the writer's output for such nodes reads back as the same tree; "<?>" is a tag
//     that neither opens nor closes, adding one empty child with an empty name.
//  4. Both directions are iterative: a deep document or tree costs heap, never stack.
#pragma once

#include <string>
#include <string_view>

#include "modules/core/settings_tree/char16_stream.h"
#include "modules/core/settings_tree/xml_node.h"

class xml_parser {
 public:
  xml_parser() = default;

  // Writes the tree at `node`, each line prefixed by `tabs` and one tab per level below.
  // A null `sw` or `node` writes nothing.
  static void write_xmltree_into_file(char16_writer* sw, const xml_node* node,
                                      const std::u16string& tabs);
  // Appends the nodes read from `sr` below `node` (note 2). Null arguments read nothing.
  static void read_xml_into_xmlsubtree(char16_reader* sr, xml_node* node);

 private:
  // Tag kinds; kTagCut is a tag that the input ended inside.
  static constexpr int kTagNeither = 0, kTagOpen = 1, kTagClose = 2, kTagCut = -1;

  static int read_tag(char16_reader& xml, std::u16string& name, std::u16string& attributes);
  static void read_value(char16_reader& xml, std::u16string& value);
  static int interpret_tag(std::u16string& xml_tag, std::u16string& name,
                           std::u16string& attributes);
};

// The tree at `node` as UTF-8 text (no indentation for the top node).
std::string xml_write_utf8_text(const xml_node& node);
// Reads UTF-8 text below `holder` (ill-formed bytes become U+FFFD).
void xml_read_utf8_text(std::string_view utf8, xml_node& holder);
// The same with files; false if the file cannot be opened or written, `holder` then unchanged.
bool xml_write_utf8_file(const std::string& path, const xml_node& node);
bool xml_read_utf8_file(const std::string& path, xml_node& holder);
