// module_calls: load, module_info and cpu (see module_calls.h).
#include "python/src/module_calls.h"

#include <string>

#include "host/module_access/module_formats.h"
#include "host/module_access/module_memory.h"
#include "host/module_access/request_key.h"
#include "modules/core/cpuinfo/cpuinfo.h"
#include "modules/core/settings_tree/text_helpers.h"
#include "python/src/image_args.h"

namespace {

// Builds the dictionaries that Python gets about the filter module and the processor. load_call
// and module_info_call differ only in how they obtain the module from the slot, and both pass it
// to describe, which queries its API and walks the tree of its supported formats. cpu_call uses no
// slot and so works without a module.
py::dict describe(const FilterModule& module) {
  const ModuleApi& api = module.api();
  const char* name = api.GetFilterName();
  const char* group = api.GetFilterGroupName();
  py::dict info;
  info["path"] = module.path();
  // A null name would not make a valid string, so it is shown as an empty text, as is a null group
  // below.
  info["name"] = name != nullptr ? name : "";
  info["group"] = group != nullptr ? group : "";
  info["version"] = api.GetFilterVersion();
  info["api_version"] = api.GetAPIVersion();
  info["localizable"] = api.CanLocalize();

  // Each pin of GetSupportedFormats' answer, as the module describes it.
  py::dict formats;
  const ModuleBlock block(api, api.GetSupportedFormats());
  if (block) {
    const std::unique_ptr<xml_node> root = answer_tree(module, block);
    for (const char* key : {BITMORPH_KEY_InputImage0, BITMORPH_KEY_OutputImage0}) {
      xml_node* pin = nullptr;
      // A pin absent from the answer gets no entry, and formats itself is set even when it stays
      // empty.
      if (!root->XmlGetChildByName(pin, request_key(key))) continue;
      py::dict format;
      std::u16string pin_name;
      if (pin->XmlGetChildValueByName(request_key(BITMORPH_KEY_PinName), pin_name)) {
        format["name"] = StringTostring(pin_name);
      }
      for (auto [field, child] : {std::pair{"packed", BITMORPH_KEY_Packed},
                                  std::pair{"interleaved", BITMORPH_KEY_Interleaved},
                                  std::pair{"channels", BITMORPH_KEY_ChannelCount},
                                  std::pair{"bits_per_pixel", BITMORPH_KEY_PixelSize}}) {
        xml_node* node = nullptr;
        int32_t value = 0;
        // A field appears only if its node exists and reads as an integer, so a missing value is
        // not mistaken for 0.
        if (pin->XmlGetChildByName(node, request_key(child)) && node->XmlGetIntValue(value)) {
          format[field] = value;
        }
      }
      formats[key] = format;
    }
  }
  info["formats"] = formats;
  return info;
}

}  // namespace

py::dict load_call(ModuleSlot& slot, py::handle path) {
  // The temporary shared_ptr lives until describe returns, so a load in another thread cannot
  // release the module meanwhile.
  return describe(*slot.load(path_arg(path)));
}

py::dict module_info_call(ModuleSlot& slot) {
  // The first call may load the default module, and so can throw ModuleUnavailable.
  return describe(*slot.current());
}

py::dict cpu_call() {
  py::dict cpu;
  cpu["processor"] = Get_Processor_Name_Helper();
  cpu["mmx"] = Is_Supported_MMX();
  cpu["sse"] = Is_Supported_SSE();
  cpu["sse2"] = Is_Supported_SSE2();
  cpu["sse3"] = Is_Supported_SSE3();
  return cpu;
}
