// xml_parser: writer and reader of the XML text form, and the UTF-8 conveniences.
// See xml_parser.h for the rules and the corner-case choices.
#include "modules/core/settings_tree/xml_parser.h"

#include <fstream>
#include <memory>
#include <vector>

#include "modules/core/settings_tree/text_helpers.h"

namespace {

// Takes the stream's int32_t result, so the -1 that marks the end of input matches nothing and
// ends the skipping loop.
bool is_leading_blank(int32_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f';
}

// Every "\" directly followed by "n" becomes one line feed, scanning left to right.
std::u16string unescape_line_feeds(const std::u16string& text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The i + 1 test keeps a backslash at the very end as it is. Two backslashes and an "n" give
    // one backslash and a line feed, since the first is followed by a backslash, not by "n".
    if (text[i] == u'\\' && i + 1 < text.size() && text[i + 1] == u'n') {
      out += u'\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

void xml_parser::write_xmltree_into_file(char16_writer* sw, const xml_node* node,
                                         const std::u16string& tabs) {
  if (sw == nullptr || node == nullptr) {
    return;
  }
  // indent[0, tabs.size() + depth) is the prefix of a node `depth` levels below `node`.
  std::u16string indent = tabs;
  struct frame {
    const xml_node* node;
    size_t next_child;
  };
  // Holds just the nodes with children whose closing tag is still due, innermost last, so its size
  // minus 1 is the depth of the node on top.
  std::vector<frame> open;
  auto prefix = [&](size_t depth) {
    const size_t length = tabs.size() + depth;
    if (indent.size() < length) {
      indent.resize(length, u'\t');
    }
    // The view points into `indent`, which a later, deeper call may reallocate, so it must be used
    // up at once.
    return std::u16string_view(indent).substr(0, length);
  };
  auto close_tag = [&](const xml_node& n) {
    sw->Write(u"</");
    sw->Write(n.name);
    sw->Write(u">\n");
  };
  auto enter = [&](const xml_node& n, size_t depth) {
    sw->Write(prefix(depth));
    sw->Write(u"<");
    sw->Write(n.name);
    if (!n.attributes.empty()) {
      sw->Write(u" ");
      sw->Write(n.attributes);
    }
    sw->Write(u">");
    sw->Write(n.value);
    if (n.children.empty()) {
      close_tag(n);
    } else {
      sw->Write(u"\n");
      open.push_back({&n, 0});
    }
  };
  enter(*node, 0);
  while (!open.empty()) {
    frame& top = open.back();
    const size_t depth = open.size() - 1;
    if (top.next_child < top.node->children.size()) {
      // The index moves on before enter(), whose push can relocate the frames. `child` refers to a
      // tree node, not to a frame, so it stays valid.
      const xml_node& child = *top.node->children[top.next_child++];
      enter(child, depth + 1);  // may grow `open`: `top` is not used after this
    } else {
      sw->Write(prefix(depth));
      close_tag(*top.node);
      open.pop_back();
    }
  }
}

void xml_parser::read_xml_into_xmlsubtree(char16_reader* sr, xml_node* node) {
  if (sr == nullptr || node == nullptr) {
    return;
  }
  while (is_leading_blank(sr->Peek())) {
    sr->Read();
  }
  xml_node* current = node;
  std::u16string name, attributes, value;
  while (sr->Peek() != -1) {
    switch (read_tag(*sr, name, attributes)) {
      case kTagOpen:
        current->children.push_back(
            std::make_unique<xml_node>(current, name, attributes, std::u16string()));
        current = current->children.back().get();
        break;
      case kTagNeither:
        current->children.push_back(
            std::make_unique<xml_node>(current, name, attributes, std::u16string()));
        break;
      case kTagClose:
        if (current->parent != nullptr) {
          current = current->parent;
        }
        break;
      default:  // kTagCut: the input ended inside the tag
        break;
    }
    // Runs after `current` has moved, so text behind a closing tag belongs to the parent:
    // "<a>x<b>y</b>z</a>" gives b the value "y" and a the value "xz".
    read_value(*sr, value);
    if (!value.empty()) {
      current->value += unescape_line_feeds(value);
    }
  }
}

int xml_parser::read_tag(char16_reader& xml, std::u16string& name, std::u16string& attributes) {
  name.clear();
  attributes.clear();
  std::u16string raw;
  for (;;) {
    const int32_t c = xml.Read();
    if (c < 0) {
      return kTagCut;
    }
    // Line breaks vanish without leaving a space, so a name and an attribute separated by nothing
    // else join into one name. Tabs stay.
    if (c == u'\n' || c == u'\r') {
      continue;
    }
    raw += char16_t(c);
    if (c == u'>') {
      break;
    }
  }
  return interpret_tag(raw, name, attributes);
}

void xml_parser::read_value(char16_reader& xml, std::u16string& value) {
  value.clear();
  for (;;) {
    const int32_t c = xml.Read();
    // Consumes the "<" too, so of all tags only the first of the input can reach interpret_tag
    // with its "<".
    if (c < 0 || c == u'<') {
      return;
    }
    if (c == u'\t' || c == u'\n' || c == u'\r') {
      continue;
    }
    value += char16_t(c);
  }
}

int xml_parser::interpret_tag(std::u16string& xml_tag, std::u16string& name,
                              std::u16string& attributes) {
  int kind = kTagOpen;
  if (!xml_tag.empty() && xml_tag.front() == u'<') {
    xml_tag.erase(0, 1);
  }
  // Needs its own case: the steps below would strip both characters and leave the kind at
  // kTagOpen, so later nodes would land inside it.
  if (xml_tag == u"?>") {  // nothing between the "?" that opens and the one that closes
    xml_tag.clear();
    name.clear();
    return kTagNeither;
  }
  if (!xml_tag.empty() && xml_tag.front() == u'?') {
    xml_tag.erase(0, 1);
  }
  // Looked at before the trailing "/", so that "</>" counts as a closing tag.
  if (!xml_tag.empty() && xml_tag.front() == u'/') {
    xml_tag.erase(0, 1);
    kind = kTagClose;
  }
  if (!xml_tag.empty() && xml_tag.back() == u'>') {
    xml_tag.pop_back();
  }
  // Can be seen only once ">" is gone, and overrides an earlier kTagClose. "<?xml version="1.0"?>"
  // ends here as kTagNeither, named "xml", with version="1.0" as attributes.
  if (!xml_tag.empty() && (xml_tag.back() == u'?' || xml_tag.back() == u'/')) {
    xml_tag.pop_back();
    kind = kTagNeither;
  }
  name = xml_tag;
  std::u16string collected;
  for (size_t i = 0; i < xml_tag.size(); ++i) {
    if (xml_tag[i] != u' ') {
      collected += xml_tag[i];
    } else if (!collected.empty()) {
      // For "<br />" the text is now "br ", so i + 1 equals its length and substr gives an empty
      // string; the name becomes "br" without the space.
      attributes = xml_tag.substr(i + 1);
      name = collected;
      break;
    }
  }
  return kind;
}

std::string xml_write_utf8_text(const xml_node& node) {
  std::u16string text;
  u16string_writer writer(text);
  xml_parser::write_xmltree_into_file(&writer, &node, std::u16string());
  return utf16_to_utf8(text);
}

void xml_read_utf8_text(std::string_view utf8, xml_node& holder) {
  utf8_reader reader(utf8);
  xml_parser::read_xml_into_xmlsubtree(&reader, &holder);
}

bool xml_write_utf8_file(const std::string& path, const xml_node& node) {
  // Opening empties an existing file before anything is written; binary mode keeps each line feed
  // a single byte.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    return false;
  }
  {
    utf8_writer writer(out);
    xml_parser::write_xmltree_into_file(&writer, &node, std::u16string());
    writer.Flush();
  }
  return bool(out);
}

bool xml_read_utf8_file(const std::string& path, xml_node& holder) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  utf8_reader reader(in);
  // Tested before parsing, so that a read error leaves `holder` unchanged. Reaching the end of the
  // file does not set bad().
  if (in.bad()) {
    return false;
  }
  xml_parser::read_xml_into_xmlsubtree(&reader, &holder);
  return true;
}
