// request: settings trees that the host sends to the module, and what it reads from answers.
//
//   add_image_pin()       appends a complete one-bit image pin to a request root
//   set_parameters()      "FilteringIterationsLimit", "Alternating" and the element keys
//   set_element_keys()    "ElementWidth", "ElementHeight", "ElementFootprint" (also presets)
//   set_run_hooks()       the host counters, the cancel flag and "nCore!Enabled"
//   read_parameters()     the parameters written back into an answer
//   read_output_pin()     geometry, buffer and colour map of the answer's "OutputImage0"
//   read_supported_formats()  whether GetSupportedFormats offers packed one-bit pins
//   marshal()             a tree as a block the host owns
//
// Notes
//  1. Addresses go into the tree as the tree's address text (pointer width), the same form
//     the module reads them back in.
//  2. The reading functions never trust the answer: every value is read with the tree's
//     non-throwing conversions, and a missing or malformed value is a HostError naming
//     `origin` (normally the module's path).
//  3. The colour map is the base64 text of two four-byte entries; each entry's first three
//     bytes are taken as red, green, blue. The fourth byte is ignored: the module writes 0
//     there, which read as alpha would make the picture invisible.
//  4. Every key is one of bitmorph/module.h, the header other hosts compile against, turned
//     into tree text by request_key(); the host spells none of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/image_io/png_io.h"
#include "host/module_access/element.h"
#include "host/module_access/host_counters.h"
#include "modules/core/settings_tree/xml_node.h"

struct FilterParameters {
  int32_t iterations = 0;          // < 0: erosions, > 0: dilations, as the module counts them
  int32_t alternating = 0;         // non-zero: alternate the two operations
  std::optional<Element> element;  // none: the module's 3 x 3 square, no element keys sent
};

void add_image_pin(xml_node& root, const std::u16string& key, const std::u16string& pin_name,
                   int32_t width, int32_t height, int32_t stride, const void* data);
void set_parameters(xml_node& root, const FilterParameters& parameters);
void set_element_keys(xml_node& parent, const std::optional<Element>& element);
void set_run_hooks(xml_node& root, HostCounters& counters, bool threads);

// Throws HostError naming `origin` when a value is missing or not an integer; the element
// keys are read where the answer holds them.
FilterParameters read_parameters(const xml_node& root, const std::string& origin);

struct OutputPin {
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  uint8_t* data = nullptr;
  TwoColourPalette palette = black_and_white;
};

// Throws HostError naming `origin` when there is no complete pin with a buffer.
OutputPin read_output_pin(const xml_node& root, const std::string& origin);

// True when both pins of a GetSupportedFormats answer describe packed single-channel 1-bit
// images.
bool offers_one_bit_pins(const xml_node& root);

std::unique_ptr<uint8_t[]> marshal(const xml_node& root);
