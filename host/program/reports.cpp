// reports: --list and --cpu output (see reports.h).
#include "host/program/reports.h"

#include "host/image_io/host_error.h"
#include "host/module_access/module_loader.h"
#include "host/program/filter_run.h"
#include "modules/core/cpuinfo/cpuinfo.h"

// Writes two plain-text reports to a stream, one about filter modules and one about the processor.
// Each path is opened as a module and asked about itself; a HostError on the way becomes a "not
// usable" line, and the loop goes on with the next path. The processor report only prints the
// results of the cpuinfo helpers.
int list_modules(const std::vector<std::string>& paths, std::ostream& out) {
  int usable = 0;
  for (const std::string& path : paths) {
    out << path << "\n";
    try {
      const FilterModule module = FilterModule::open(path);
      const ModuleApi& api = module.api();
      const char* name = api.GetFilterName();
      const char* group = api.GetFilterGroupName();
      out << "  name:        " << (name != nullptr ? name : "") << "\n"
          << "  group:       " << (group != nullptr ? group : "") << "\n"
          << "  version:     " << api.GetFilterVersion() << "\n"
          << "  API version: " << api.GetAPIVersion() << "\n"
          << "  localizable: " << (api.CanLocalize() ? "yes" : "no") << "\n";
      // Runs after the identity lines are out, so a module rejected here shows its name and then
      // the reason, and is not counted.
      check_supported_formats(module);
      out << "  formats:     packed 1-bit, 1 channel, in and out\n";
      ++usable;
    } catch (const HostError& e) {
      out << "  not usable:  " << e.what() << "\n";
    }
  }
  return usable;
}

void cpu_report(std::ostream& out) {
  const std::string name = Get_Processor_Name_Helper();
  auto yes_no = [](bool b) { return b ? "yes" : "no"; };
  out << "processor: " << (name.empty() ? "(no brand name reported)" : name) << "\n"
      << "MMX:       " << yes_no(Is_Supported_MMX()) << "\n"
      << "SSE:       " << yes_no(Is_Supported_SSE()) << "\n"
      << "SSE2:      " << yes_no(Is_Supported_SSE2()) << "\n"
      << "SSE3:      " << yes_no(Is_Supported_SSE3()) << "\n";
}
