// module_formats: reading what a loaded module answers, for every host of the module.
//
//   answer_tree()              a block the module returned, as a settings tree
//   check_supported_formats()  GetSupportedFormats must offer packed one-bit pins
//
// Notes
//  1. Both are shared by the bitmorph program and the Python extension: neither shows
//     anything, and a failure is a HostError that names the module's path first.
#pragma once

#include <memory>

#include "host/module_access/module_loader.h"
#include "host/module_access/module_memory.h"
#include "modules/core/settings_tree/xml_node.h"

// Throws HostError naming the module when the block does not read as a tree.
std::unique_ptr<xml_node> answer_tree(const FilterModule& module, const ModuleBlock& block);

// Throws HostError naming the module when its formats do not fit.
void check_supported_formats(const FilterModule& module);
