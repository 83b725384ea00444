// request: building requests and reading answers with the settings tree (see request.h).
#include "host/request.h"

#include <cstring>

#include "host/host_error.h"
#include "settings_tree/text_helpers.h"

namespace {

// Translates between the host's own structures and the settings tree exchanged with a filter
// module. For a request, image pins, parameters and run hooks are added under a root, and
// marshal() flattens the tree to bytes. For an answer, the read functions look up children by
// name, copy the values out and throw a HostError naming the origin when something required is
// absent.
xml_node& append_child(xml_node& parent, const std::u16string& name) {
  parent.children.push_back(std::make_unique<xml_node>(&parent, name, u"", u""));
  // The node is owned through a pointer, so this reference stays valid when more children are
  // appended to the parent.
  return *parent.children.back();
}

const xml_node* child(const xml_node& parent, const std::u16string& name) {
  xml_node* found = nullptr;
  return parent.XmlGetChildByName(found, name) ? found : nullptr;
}

// False both for a missing child and for one whose value is not an integer; callers do not tell
// the two apart.
bool read_int(const xml_node& parent, const std::u16string& name, int32_t& value) {
  const xml_node* node = child(parent, name);
  return node != nullptr && node->XmlGetIntValue(value);
}

std::string narrow(const std::u16string& text) {
  return utf16_to_utf8(text);
}

}  // namespace

void add_image_pin(xml_node& root, const std::u16string& key, const std::u16string& pin_name,
                   int32_t width, int32_t height, int32_t stride, const void* data) {
  xml_node& pin = append_child(root, key);
  pin.XmlSetChildValueByName(u"PinName", pin_name, false);
  pin.XmlSetChildValueByName(u"Width", width);
  pin.XmlSetChildValueByName(u"Height", height);
  pin.XmlSetChildValueByName(u"Stride", stride);
  pin.XmlSetChildValueByName(u"Packed", 1);
  pin.XmlSetChildValueByName(u"Interleaved", 1);
  pin.XmlSetChildValueByName(u"ChannelCount", 1);
  pin.XmlSetChildValueByName(u"PixelSize", 1);
  // Only the address goes into the tree, so the pixel buffer must outlive the use of the request.
  pin.XmlSetChildAddressByName(u"Data", data, false);
  xml_node& bits = append_child(pin, u"ChannelsBitAllocation");
  bits.XmlSetChildValueByName(u"Channel0", 1);
}

void set_parameters(xml_node& root, const FilterParameters& parameters) {
  root.XmlSetChildValueByName(u"FilteringIterationsLimit", parameters.iterations);
  root.XmlSetChildValueByName(u"Alternating", parameters.alternating);
}

// The tree carries the addresses of three fields of `counters`, which must therefore stay in place
// for as long as the module may use them.
void set_run_hooks(xml_node& root, HostCounters& counters, bool threads) {
  root.XmlSetChildAddressByName(u"Processing_Size", &counters.processing_size, false);
  root.XmlSetChildAddressByName(u"Processing_Ptr", &counters.processing_ptr, false);
  root.XmlSetChildAddressByName(u"nCore!KillSignal", &counters.kill_signal, false);
  root.XmlSetChildValueByName(u"nCore!Enabled", threads ? 1 : 0);
}

FilterParameters read_parameters(const xml_node& root, const std::string& origin) {
  FilterParameters parameters;
  // Pairing each key with a pointer to its field lets one loop fill both and report the first that
  // fails by name.
  for (auto [key, field] : {std::pair{u"FilteringIterationsLimit", &parameters.iterations},
                            std::pair{u"Alternating", &parameters.alternating}}) {
    if (!read_int(root, key, *field)) {
      throw HostError(origin + ": answer has no integer \"" + narrow(key) + "\"");
    }
  }
  return parameters;
}

OutputPin read_output_pin(const xml_node& root, const std::string& origin) {
  const xml_node* pin = child(root, u"OutputImage0");
  if (pin == nullptr) throw HostError(origin + ": answer has no \"OutputImage0\"");
  OutputPin out;
  for (auto [key, field] : {std::pair{u"Width", &out.width}, std::pair{u"Height", &out.height},
                            std::pair{u"Stride", &out.stride}}) {
    if (!read_int(*pin, key, *field)) {
      throw HostError(origin + ": output pin has no integer \"" + narrow(key) + "\"");
    }
  }
  void* data = nullptr;
  const xml_node* data_node = child(*pin, u"Data");
  // A node that holds a null address is refused like a missing one, so out.data is not null on
  // return.
  if (data_node == nullptr || !data_node->XmlGetIntPtrValue(data) || data == nullptr) {
    throw HostError(origin + ": output pin has no buffer");
  }
  // Copies the address, not the pixels; the buffer stays with whoever provided it.
  out.data = static_cast<uint8_t*>(data);

  const xml_node* bits = child(*pin, u"ChannelsBitAllocation");
  const xml_node* map = bits != nullptr ? child(*bits, u"ColorMap") : nullptr;
  // The color map is optional: without it the palette keeps its initial values.
  if (map != nullptr) {
    uint8_t* decoded = nullptr;
    int32_t length = 0;
    base64(StringTostring(map->value), decoded, length);
    // Takes ownership before the length check, so that the throw below also frees the decoded
    // bytes.
    const std::unique_ptr<uint8_t[]> owned(decoded);
    // Two entries of four bytes are needed. Entry 1 is read from bytes 4, 5 and 6, and the fourth
    // byte of each entry is ignored.
    if (length < 8) throw HostError(origin + ": output pin has a malformed \"ColorMap\"");
    for (int i = 0; i < 2; ++i) {
      out.palette[i] = Rgb{decoded[4 * i], decoded[4 * i + 1], decoded[4 * i + 2]};
    }
  }
  return out;
}

// Both pins must carry all three keys with the value 1; a missing pin or key counts as no.
bool offers_one_bit_pins(const xml_node& root) {
  for (const char16_t* key : {u"InputImage0", u"OutputImage0"}) {
    const xml_node* pin = child(root, key);
    if (pin == nullptr) return false;
    for (const char16_t* one : {u"Packed", u"ChannelCount", u"PixelSize"}) {
      int32_t value = 0;
      if (!read_int(*pin, one, value) || value != 1) return false;
    }
  }
  return true;
}

// Gives the caller ownership of the flattened array, which is released with delete[].
std::unique_ptr<uint8_t[]> marshal(const xml_node& root) {
  return std::unique_ptr<uint8_t[]>(root.XML_Tree_Marshal());
}
