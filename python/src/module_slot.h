// module_slot: the filter module that the Python package drives, found and loaded once.
//
//   ModuleSlot::current()   the loaded module; the first call loads the default one
//   ModuleSlot::load()      loads a named module and makes it the current one
//   default_module_path()   BITMORPH_MODULE, else the first module beside this extension
//   extension_folder()      the folder of the extension's own file (dladdr)
//
// Notes
//  1. A module is used only once FilterModule::open (host/module_access/module_loader.h: API
//  version) and
//     check_supported_formats (host/module_access/module_formats.h) accepted it; any failure is a
//     ModuleUnavailable whose text names the path and the reason.
//  2. Without BITMORPH_MODULE (unset or empty) the module is looked for relative to the
//     extension's own folder, the package folder: first where cmake --install puts it
//     (P/lib/python3/dist-packages/bitmorph -> P/lib/bitmorph), then in the build tree
//     (build/python/bitmorph -> build/plugin). Both relative folders come from CMake, so a
//     moved tree still finds its module.
//  3. Calls hold a std::shared_ptr to the module they run, so load() may replace the current
//     module while other threads still run the previous one; a module is never unmapped
//     (RTLD_NODELETE), so nothing it started outlives its code.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/module_access/module_loader.h"

class ModuleUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ModuleSlot {
 public:
  // Throw ModuleUnavailable.
  std::shared_ptr<const FilterModule> current();
  std::shared_ptr<const FilterModule> load(const std::string& path);

 private:
  std::mutex mutex_;
  std::shared_ptr<const FilterModule> module_;
};

std::string extension_folder();

// The folders of note 2, in search order.
std::vector<std::string> default_module_folders();

// Throws ModuleUnavailable naming the folders searched when none holds the module.
std::string default_module_path();
