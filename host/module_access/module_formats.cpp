// module_formats: a module's answers as trees, and its formats checked (see module_formats.h).
#include "host/module_access/module_formats.h"

#include "host/image_io/host_error.h"
#include "host/module_access/request.h"

std::unique_ptr<xml_node> answer_tree(const FilterModule& module, const ModuleBlock& block) {
  try {
    // Whatever standard exception the parser throws is turned into a HostError carrying its text.
    return std::make_unique<xml_node>(block.get());
  } catch (const std::exception& e) {
    throw HostError(module.path() + ": unreadable answer block (" + e.what() + ")");
  }
}

void check_supported_formats(const FilterModule& module) {
  ModuleBlock block(module.api(), module.api().GetSupportedFormats());
  // The empty block is caught before parsing, so a missing answer and an unreadable one give
  // different messages.
  if (!block) throw HostError(module.path() + ": GetSupportedFormats gave no answer");
  // The temporary tree lives until the condition is evaluated, and `block` outlives it.
  if (!offers_one_bit_pins(*answer_tree(module, block))) {
    throw HostError(module.path() + ": the module does not take packed one-bit images");
  }
}
