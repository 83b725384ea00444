// presets: XML preset files through the settings tree's text form (see presets.h).
#include "host/module_access/presets.h"

#include "host/image_io/host_error.h"
#include "host/module_access/atomic_file.h"
#include "host/module_access/request_key.h"
#include "modules/core/settings_tree/text_helpers.h"
#include "modules/core/settings_tree/xml_parser.h"

namespace {

// The request's own keys (bitmorph/module.h), so that a saved request loads as a preset.
constexpr const char* kIterations = BITMORPH_KEY_FilteringIterationsLimit;
constexpr const char* kAlternating = BITMORPH_KEY_Alternating;
constexpr const char* kThreads = BITMORPH_KEY_nCore_Enabled;

// The value of `key` under `top`: nothing when absent, a HostError when not an integer.
std::optional<int32_t> optional_int(const xml_node& top, const char* key, const std::string& path) {
  // The two outcomes are kept apart on purpose: a missing key gives nullopt, so the caller can
  // leave the setting open, while a key that is there must convert. For example, "Alternating"
  // holding "yes" ends the load with an error instead of passing for a preset that does not
  // mention it.
  xml_node* node = nullptr;
  if (!top.XmlGetChildByName(node, request_key(key))) return std::nullopt;
  int32_t value = 0;
  if (!node->XmlGetIntValue(value)) {
    throw HostError(path + ": \"" + key + "\" is not an integer (\"" + utf16_to_utf8(node->value) +
                    "\")");
  }
  return value;
}

}  // namespace

// Builds the whole tree in memory before the file is touched. The element goes through
// set_element_keys, which requests use too, so both spell it alike; without an element it adds no
// keys, and load_preset then leaves Preset::element empty.
void save_preset(const std::string& path, const FilterParameters& parameters, bool threads) {
  xml_node top(nullptr, u"BitmorphSettings", u"", u"");
  top.XmlSetChildValueByName(request_key(kIterations), parameters.iterations);
  top.XmlSetChildValueByName(request_key(kAlternating), parameters.alternating);
  top.XmlSetChildValueByName(request_key(kThreads), threads ? 1 : 0);
  set_element_keys(top, parameters.element);
  const std::string text = xml_write_utf8_text(top);
  // The span only borrows the bytes of `text`, so the string must stay alive and unchanged until
  // the write has returned.
  write_file_atomically(path,
                        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Reads the file into a tree, picks its top element, then fills each Preset field only when its
// key is there. The empty fields tell the caller what the preset leaves open.
Preset load_preset(const std::string& path) {
  const std::vector<uint8_t> bytes = read_whole_file(path);
  // The nameless holder receives the file's top-level nodes as its children and owns them. `top`
  // below points into it, so the holder must live until the last key has been read.
  xml_node holder(nullptr, u"", u"", u"");
  xml_read_utf8_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                     holder);
  // Skip an XML declaration ("<?xml ...?>" reads as an empty node named "xml").
  const xml_node* top = nullptr;
  for (const auto& child : holder.children) {
    // Only an "xml" node without children is passed over, so a real top element that happens to be
    // named "xml" but holds settings is still taken.
    if (child->name != u"xml" || !child->children.empty()) {
      top = child.get();
      break;
    }
  }
  Preset preset;
  if (top != nullptr) {
    preset.iterations = optional_int(*top, kIterations, path);
    preset.alternating = optional_int(*top, kAlternating, path);
    // The outer optional says whether the key is present, the number says on or off: 0 gives
    // false, 1 or 5 gives true, and no key leaves preset.threads empty.
    if (std::optional<int32_t> threads = optional_int(*top, kThreads, path)) {
      preset.threads = *threads != 0;
    }
    const std::optional<int32_t> width = optional_int(*top, BITMORPH_KEY_ElementWidth, path);
    const std::optional<int32_t> height = optional_int(*top, BITMORPH_KEY_ElementHeight, path);
    xml_node* node = nullptr;
    std::optional<std::string> footprint;
    if (top->XmlGetChildByName(node, request_key(BITMORPH_KEY_ElementFootprint))) {
      footprint = utf16_to_utf8(node->value);
    }
    // One of the three keys is enough to ask for an element. The set is passed on as found, so a
    // width without a height reaches element_from_keys with an empty height, and an empty result
    // is reported with the text in `problem`.
    if (width || height || footprint) {
      std::string problem;
      preset.element = element_from_keys(width, height, footprint, problem);
      if (!preset.element) throw HostError(path + ": " + problem);
    }
  }
  // Also catches a file without a top element, since all four fields are then still empty. The
  // tests ask whether a value was given, not what it is: a preset with only "nCore!Enabled" set to
  // 0 passes.
  if (!preset.iterations && !preset.alternating && !preset.threads && !preset.element) {
    throw HostError(path + ": not a settings file (no \"" + kIterations + "\", \"" + kAlternating +
                    "\" or \"" + kThreads + "\")");
  }
  return preset;
}
