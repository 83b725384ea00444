// run_request: a request block laid out once and refilled for each run (see run_request.h).
#include "python/src/run_request.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "host/module_access/request_key.h"
#include "modules/core/settings_tree/xml_node.h"

namespace {

// The node returned still belongs to the tree, so it is valid only as long as `parent` is. A
// missing key is a mismatch between the tree's builders and the keys here, hence logic_error.
xml_node* child_of(const xml_node& parent, const char* key) {
  xml_node* found = nullptr;
  if (!parent.XmlGetChildByName(found, request_key(key))) {
    throw std::logic_error(std::string("request tree without \"") + key + "\"");
  }
  return found;
}

// Writes the low byte first whatever the host's byte order, and `at` needs no alignment: 0x0102
// becomes 02 01 00 00.
void put_u32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// Size and footprint are independent: either, both or neither is written, and a width of 0 leaves
// out the height as well.
void set_element(xml_node& root, const ElementKeys& element) {
  if (element.width > 0) {
    root.XmlSetChildValueByName(request_key(BITMORPH_KEY_ElementWidth), element.width);
    root.XmlSetChildValueByName(request_key(BITMORPH_KEY_ElementHeight), element.height);
  }
  if (!element.footprint.empty()) {
    root.XmlSetChildValueByName(request_key(BITMORPH_KEY_ElementFootprint),
                                request_key(element.footprint), false);
  }
}

// Builds the request tree once, empties the values that change from run to run, marshals it as the
// template and notes where each emptied value belongs. fill() then needs no tree.
RunRequest::RunRequest(ElementKeys element) : element_(std::move(element)) {
  xml_node root(nullptr, u"", u"", u"");
  // Stands in for a call's counters while the tree is built; the hook values picked out below are
  // cleared before marshalling, and fill() writes the addresses of the real ones.
  HostCounters placeholder;
  add_image_pin(root, request_key(BITMORPH_KEY_InputImage0), request_key(BITMORPH_PIN_NAME_INPUT),
                0, 0, 0, nullptr);
  add_image_pin(root, request_key(BITMORPH_KEY_OutputImage0), request_key(BITMORPH_PIN_NAME_OUTPUT),
                0, 0, 0, nullptr);
  set_parameters(root, FilterParameters{});
  set_run_hooks(root, placeholder, false);
  set_element(root, element_);

  std::array<xml_node*, kFields> nodes{};
  // Relies on the Field enumerators of each pin being consecutive in the order width, height,
  // stride, data; fill() lists its values in that order too.
  for (auto [first, key] : {std::pair{input_width, BITMORPH_KEY_InputImage0},
                            std::pair{output_width, BITMORPH_KEY_OutputImage0}}) {
    const xml_node* pin = child_of(root, key);
    nodes[first] = child_of(*pin, BITMORPH_KEY_Width);
    nodes[first + 1] = child_of(*pin, BITMORPH_KEY_Height);
    nodes[first + 2] = child_of(*pin, BITMORPH_KEY_Stride);
    nodes[first + 3] = child_of(*pin, BITMORPH_KEY_Data);
  }
  nodes[iterations] = child_of(root, BITMORPH_KEY_FilteringIterationsLimit);
  nodes[alternating] = child_of(root, BITMORPH_KEY_Alternating);
  nodes[processing_size] = child_of(root, BITMORPH_KEY_Processing_Size);
  nodes[processing_ptr] = child_of(root, BITMORPH_KEY_Processing_Ptr);
  nodes[processing_passes] = child_of(root, BITMORPH_KEY_Processing_Passes);
  nodes[kill_signal] = child_of(root, BITMORPH_KEY_nCore_KillSignal);
  nodes[threads_enabled] = child_of(root, BITMORPH_KEY_nCore_Enabled);
  // An empty value is marshalled as a bare length word, which leaves one fixed place for fill() to
  // insert the digits. It has to happen before the size is taken.
  for (xml_node* node : nodes) node->value.clear();

  const int32_t size = root.DangerousGetSize();
  const std::unique_ptr<uint8_t[]> block = marshal(root);
  // The block starts with a four-byte length word that the tree's size leaves out, hence the 4
  // here and the start of `at` below.
  template_.assign(block.get(), block.get() + size + 4);

  // Where each value's length word lies: the records' layout walked in the marshaller's
  // order (a node's name, attributes, value, child count, then each child's record).
  size_t at = 4;
  std::vector<const xml_node*> stack{&root};
  while (!stack.empty()) {
    const xml_node* node = stack.back();
    stack.pop_back();
    // Each string is a four-byte length word and two bytes per UTF-16 unit, so a name of five
    // characters takes 14 bytes.
    at += 4 + 2 * node->name.size();
    at += 4 + 2 * node->attributes.size();
    const auto field = std::find(nodes.begin(), nodes.end(), node);
    // At this point `at` has passed the name and the attributes and stands on the value's length
    // word, the spot fill() needs.
    if (field != nodes.end()) offset_[static_cast<size_t>(field - nodes.begin())] = at;
    at += 4 + 2 * node->value.size();
    at += 4;
    // Pushed in reverse so that the first child is popped first, and its whole subtree is walked
    // before the next child.
    for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) {
      stack.push_back(it->get());
    }
  }
  // If the walk does not end exactly at the block's end, the assumed layout is wrong and so may be
  // the offsets; better to fail here than to fill a garbled request.
  if (at != template_.size()) throw std::logic_error("request template walked wrongly");
  for (size_t i = 0; i < kFields; ++i) order_[i] = static_cast<Field>(i);
  // fill() copies the template front to back, so it needs the fields by position, which need not
  // be the enumerators' order.
  std::sort(order_.begin(), order_.end(),
            [this](Field a, Field b) { return offset_[a] < offset_[b]; });
}

// The result points into block_ and holds until the next fill() or the end of this object. The
// request carries the pixel rows and counters as addresses, so they must outlive the run that uses
// it.
const uint8_t* RunRequest::fill(int32_t width, int32_t height, PinRows input, PinRows output,
                                const FilterParameters& parameters, HostCounters& counters,
                                bool threads) {
  const auto address = [](const void* p) {
    return static_cast<intmax_t>(reinterpret_cast<intptr_t>(p));
  };
  // Indexed by Field, so the order here must match the enumerators exactly.
  const std::array<intmax_t, kFields> values{width,
                                             height,
                                             input.stride,
                                             address(input.data),
                                             width,
                                             height,
                                             output.stride,
                                             address(output.data),
                                             parameters.iterations,
                                             parameters.alternating,
                                             address(&counters.processing_size),
                                             address(&counters.processing_ptr),
                                             address(&counters.processing_passes),
                                             address(&counters.kill_signal),
                                             threads ? 1 : 0};
  // The longest 64-bit number, with its sign, has 20 characters, so to_chars always has room.
  std::array<std::array<char, 24>, kFields> digits{};
  std::array<size_t, kFields> length{};
  size_t extra = 0;
  for (size_t i = 0; i < kFields; ++i) {
    const auto result =
        std::to_chars(digits[i].data(), digits[i].data() + digits[i].size(), values[i]);
    length[i] = static_cast<size_t>(result.ptr - digits[i].data());
    // Two bytes per character, as in the block; a width of 1024 adds 8. The length words are
    // already in the template.
    extra += 2 * length[i];
  }

  // A vector keeps its capacity, so a later run that needs no more bytes allocates nothing.
  block_.resize(template_.size() + extra);
  uint8_t* out = block_.data();
  size_t from = 0;
  // Each round copies the fixed bytes up to a value's length word, writes the real length and the
  // digits, then skips the template's own four-byte word.
  for (const Field field : order_) {
    const size_t upto = offset_[field];
    std::memcpy(out, template_.data() + from, upto - from);
    out += upto - from;
    put_u32(out, static_cast<uint32_t>(length[field]));
    out += 4;
    for (size_t k = 0; k < length[field]; ++k) {
      // Digits and the minus sign are ASCII, so their UTF-16 form is the character followed by a
      // zero byte.
      out[2 * k] = static_cast<uint8_t>(digits[field][k]);
      out[2 * k + 1] = 0;
    }
    out += 2 * length[field];
    from = upto + 4;
  }
  // What follows the last value: its child count and any records after it.
  std::memcpy(out, template_.data() + from, template_.size() - from);
  // Replaces the total copied from the template, which counted the values as empty; the word does
  // not count its own four bytes.
  put_u32(block_.data(), static_cast<uint32_t>(block_.size() - 4));
  return block_.data();
}
