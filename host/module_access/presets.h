// presets: the filter's parameters saved as, and loaded from, an XML preset file.
//
//   save_preset()   writes the parameters in the settings tree's XML text form
//   load_preset()   reads them back
//
// Notes
//  1. The file holds one element "BitmorphSettings" with the children
//     "FilteringIterationsLimit", "Alternating" and "nCore!Enabled", the keys a request
//     carries, written by the tree's XML writer as UTF-8, and the element keys when the run
//     names an element ("ElementWidth", "ElementHeight", "ElementFootprint"). A preset
//     without them means the 3 x 3 square. An element that the module would refuse is
//     refused here, naming the file (element_from_keys).
//  2. Reading takes the first top element of the file whatever its name, so a request saved
//     whole also loads; each key is optional, and a key that is present must hold a decimal
//     32-bit integer. A file with none of the keys is refused as not a preset.
#pragma once

#include <optional>
#include <string>

#include "host/module_access/request.h"

struct Preset {
  std::optional<int32_t> iterations;
  std::optional<int32_t> alternating;
  std::optional<bool> threads;
  std::optional<Element> element;
};

// Throws HostError naming `path`; the file appears complete or not at all.
void save_preset(const std::string& path, const FilterParameters& parameters, bool threads);

// Throws HostError naming `path`.
Preset load_preset(const std::string& path);
