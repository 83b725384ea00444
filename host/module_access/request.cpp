// request: building requests and reading answers with the settings tree (see request.h).
#include "host/module_access/request.h"

#include <cstring>

#include "host/image_io/host_error.h"
#include "host/module_access/request_key.h"
#include "modules/core/settings_tree/text_helpers.h"

namespace {

// Appends without looking for an existing child of that name. The returned reference stays valid
// when the vector grows, because the vector holds pointers and the nodes themselves do not move.
xml_node& append_child(xml_node& parent, const std::u16string& name) {
  parent.children.push_back(std::make_unique<xml_node>(&parent, name, u"", u""));
  return *parent.children.back();
}

const xml_node* child(const xml_node& parent, const std::u16string& name) {
  xml_node* found = nullptr;
  return parent.XmlGetChildByName(found, name) ? found : nullptr;
}

// `key`: a key of bitmorph/module.h.
bool read_int(const xml_node& parent, const char* key, int32_t& value) {
  // False means either no such key or text that is not an integer. Callers that need to tell the
  // two apart cannot do so from this result.
  const xml_node* node = child(parent, request_key(key));
  return node != nullptr && node->XmlGetIntValue(value);
}

}  // namespace

// Describes the image by its geometry and the address of its pixels. The pixels are not copied
// here, so `data` must stay valid and in place for as long as anything may read the address from
// the tree.
void add_image_pin(xml_node& root, const std::u16string& key, const std::u16string& pin_name,
                   int32_t width, int32_t height, int32_t stride, const void* data) {
  // Each call appends a new pin, so calling twice with the same key leaves two pins of that name
  // instead of updating the first.
  xml_node& pin = append_child(root, key);
  pin.XmlSetChildValueByName(request_key(BITMORPH_KEY_PinName), pin_name, false);
  pin.XmlSetChildValueByName(request_key(BITMORPH_KEY_Width), width);
  pin.XmlSetChildValueByName(request_key(BITMORPH_KEY_Height), height);
  pin.XmlSetChildValueByName(request_key(BITMORPH_KEY_Stride), stride);
  // These fixed values state the one format the host sends: packed, one channel, one bit per
  // pixel. offers_one_bit_pins looks for the same 1 under "Packed", "ChannelCount" and "PixelSize"
  // in the module's answer, so a change here has to be matched there.
  pin.XmlSetChildValueByName(request_key(BITMORPH_KEY_Packed), 1);
  pin.XmlSetChildValueByName(request_key(BITMORPH_KEY_Interleaved), 1);
  pin.XmlSetChildValueByName(request_key(BITMORPH_KEY_ChannelCount), 1);
  pin.XmlSetChildValueByName(request_key(BITMORPH_KEY_PixelSize), 1);
  pin.XmlSetChildAddressByName(request_key(BITMORPH_KEY_Data), data, false);
  xml_node& bits = append_child(pin, request_key(BITMORPH_KEY_ChannelsBitAllocation));
  bits.XmlSetChildValueByName(request_key(BITMORPH_KEY_Channel0), 1);
}

void set_element_keys(xml_node& parent, const std::optional<Element>& element) {
  if (!element) return;
  parent.XmlSetChildValueByName(request_key(BITMORPH_KEY_ElementWidth), element->width);
  parent.XmlSetChildValueByName(request_key(BITMORPH_KEY_ElementHeight), element->height);
  // An empty footprint is left out rather than stored as empty text; read_parameters gives back an
  // empty footprint when the key is absent, so the two agree.
  if (!element->footprint.empty()) {
    parent.XmlSetChildValueByName(request_key(BITMORPH_KEY_ElementFootprint),
                                  utf8_to_utf16(element->footprint), false);
  }
}

void set_parameters(xml_node& root, const FilterParameters& parameters) {
  root.XmlSetChildValueByName(request_key(BITMORPH_KEY_FilteringIterationsLimit),
                              parameters.iterations);
  root.XmlSetChildValueByName(request_key(BITMORPH_KEY_Alternating), parameters.alternating);
  set_element_keys(root, parameters.element);
}

// Stores the addresses of the fields of `counters`, not their values, so the object must neither
// move nor be destroyed while a run may still use them. Only `threads` is stored as a value, fixed
// once the tree is built.
void set_run_hooks(xml_node& root, HostCounters& counters, bool threads) {
  root.XmlSetChildAddressByName(request_key(BITMORPH_KEY_Processing_Size),
                                &counters.processing_size, false);
  root.XmlSetChildAddressByName(request_key(BITMORPH_KEY_Processing_Ptr), &counters.processing_ptr,
                                false);
  root.XmlSetChildAddressByName(request_key(BITMORPH_KEY_Processing_Passes),
                                &counters.processing_passes, false);
  // Because the tree holds the flag's address, a value the host sets after building the tree can
  // still be seen through it.
  root.XmlSetChildAddressByName(request_key(BITMORPH_KEY_nCore_KillSignal), &counters.kill_signal,
                                false);
  root.XmlSetChildValueByName(request_key(BITMORPH_KEY_nCore_Enabled), threads ? 1 : 0);
}

// The two counts are required and the element is optional: a count that cannot be read throws,
// whereas an answer with no element keys leaves parameters.element empty.
FilterParameters read_parameters(const xml_node& root, const std::string& origin) {
  FilterParameters parameters;
  // Each key is paired with the address of the field it fills, so one loop both reads and reports.
  // A throw discards the half-filled local, and the caller sees a complete result or none.
  for (auto [key, field] :
       {std::pair{BITMORPH_KEY_FilteringIterationsLimit, &parameters.iterations},
        std::pair{BITMORPH_KEY_Alternating, &parameters.alternating}}) {
    if (!read_int(root, key, *field)) {
      throw HostError(origin + ": answer has no integer \"" + key + "\"");
    }
  }
  Element element;
  const bool has_width = read_int(root, BITMORPH_KEY_ElementWidth, element.width);
  const bool has_height = read_int(root, BITMORPH_KEY_ElementHeight, element.height);
  if (const xml_node* footprint = child(root, request_key(BITMORPH_KEY_ElementFootprint))) {
    element.footprint = utf16_to_utf8(footprint->value);
  }
  if (has_width || has_height || !element.footprint.empty()) parameters.element = element;
  return parameters;
}

// Looks up the pin, its geometry, its buffer and then the optional colour map. The returned
// OutputPin merely points at the buffer; nothing here frees it, on success or on a throw, so
// releasing it is left to the caller.
OutputPin read_output_pin(const xml_node& root, const std::string& origin) {
  const xml_node* pin = child(root, request_key(BITMORPH_KEY_OutputImage0));
  if (pin == nullptr) {
    throw HostError(origin + ": answer has no \"" BITMORPH_KEY_OutputImage0 "\"");
  }
  OutputPin out;
  for (auto [key, field] :
       {std::pair{BITMORPH_KEY_Width, &out.width}, std::pair{BITMORPH_KEY_Height, &out.height},
        std::pair{BITMORPH_KEY_Stride, &out.stride}}) {
    if (!read_int(*pin, key, *field)) {
      throw HostError(origin + ": output pin has no integer \"" + key + "\"");
    }
  }
  void* data = nullptr;
  const xml_node* data_node = child(*pin, request_key(BITMORPH_KEY_Data));
  // The order of the tests matters: the node is checked before it is used, and `data` is looked at
  // only after a successful conversion. An address that converts but is null is refused like a
  // missing one.
  if (data_node == nullptr || !data_node->XmlGetIntPtrValue(data) || data == nullptr) {
    throw HostError(origin + ": output pin has no buffer");
  }
  out.data = static_cast<uint8_t*>(data);

  const xml_node* bits = child(*pin, request_key(BITMORPH_KEY_ChannelsBitAllocation));
  const xml_node* map =
      bits != nullptr ? child(*bits, request_key(BITMORPH_KEY_ColorMap)) : nullptr;
  // Without the bit allocation node or the map inside it, the palette keeps its default,
  // black_and_white, and the pin still counts as complete.
  if (map != nullptr) {
    uint8_t* decoded = nullptr;
    int32_t length = 0;
    base64(StringTostring(map->value), decoded, length);
    // Takes ownership of the decoded array before the length is checked, so the throw below frees
    // it as well.
    const std::unique_ptr<uint8_t[]> owned(decoded);
    // Two entries of four bytes make 8. The highest index read below is 4 * 1 + 2 = 6, so a
    // shorter text could be read past its end; a longer one is accepted and the rest ignored.
    if (length < 8) {
      throw HostError(origin + ": output pin has a malformed \"" BITMORPH_KEY_ColorMap "\"");
    }
    for (int i = 0; i < 2; ++i) {
      // For i = 0 this takes bytes 0, 1 and 2, for i = 1 bytes 4, 5 and 6; bytes 3 and 7 are
      // skipped.
      out.palette[i] = Rgb{decoded[4 * i], decoded[4 * i + 1], decoded[4 * i + 2]};
    }
  }
  return out;
}

// Both pins must be present and hold 1 for all three keys. A missing or malformed value counts as
// "not offered" and gives false, not an exception.
bool offers_one_bit_pins(const xml_node& root) {
  for (const char* key : {BITMORPH_KEY_InputImage0, BITMORPH_KEY_OutputImage0}) {
    const xml_node* pin = child(root, request_key(key));
    if (pin == nullptr) return false;
    for (const char* one :
         {BITMORPH_KEY_Packed, BITMORPH_KEY_ChannelCount, BITMORPH_KEY_PixelSize}) {
      int32_t value = 0;
      if (!read_int(*pin, one, value) || value != 1) return false;
    }
  }
  return true;
}

// Wraps the raw array from XML_Tree_Marshal at once, so it is freed with delete[] when the
// returned pointer goes out of scope.
std::unique_ptr<uint8_t[]> marshal(const xml_node& root) {
  return std::unique_ptr<uint8_t[]>(root.XML_Tree_Marshal());
}
