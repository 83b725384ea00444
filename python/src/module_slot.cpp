// module_slot: finding and loading the package's filter module (see module_slot.h).
#include "python/src/module_slot.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "host/image_io/host_error.h"
#include "host/module_access/module_formats.h"

namespace {

// Finds, opens and keeps the one filter module that calls share. ModuleSlot opens modules through
// open_checked, which turns a HostError into ModuleUnavailable, and guards the current one with a
// mutex. When none is loaded, the path comes from the environment or from folders relative to this
// library's own file.
std::shared_ptr<const FilterModule> open_checked(const std::string& path) {
  try {
    auto module = std::make_shared<const FilterModule>(FilterModule::open(path));
    check_supported_formats(*module);
    return module;
  } catch (const HostError& e) {
    throw ModuleUnavailable(e.what());
  }
}

}  // namespace

std::shared_ptr<const FilterModule> ModuleSlot::current() {
  // The lock is held during loading so that two first calls do not both load. If loading throws,
  // module_ stays null and the next call tries again.
  std::lock_guard lock(mutex_);
  if (module_ == nullptr) module_ = open_checked(default_module_path());
  return module_;
}

std::shared_ptr<const FilterModule> ModuleSlot::load(const std::string& path) {
  // Opening comes before the lock, so a slow load does not block current() and a failed one leaves
  // the current module in place.
  std::shared_ptr<const FilterModule> module = open_checked(path);
  std::lock_guard lock(mutex_);
  module_ = module;
  return module;
}

std::string extension_folder() {
  Dl_info info{};
  // The address of this very function tells dladdr which shared object to name.
  if (dladdr(reinterpret_cast<const void*>(&extension_folder), &info) == 0 ||
      info.dli_fname == nullptr) {
    return {};
  }
  std::error_code error;
  std::filesystem::path self = std::filesystem::canonical(info.dli_fname, error);
  if (error) self = info.dli_fname;
  return self.parent_path().string();
}

std::vector<std::string> default_module_folders() {
  const std::filesystem::path folder = extension_folder();
  return {(folder / BITMORPH_PY_MODULE_DIR_INSTALLED).lexically_normal().string(),
          (folder / BITMORPH_PY_MODULE_DIR_BUILD).lexically_normal().string()};
}

std::string default_module_path() {
  const char* named = std::getenv("BITMORPH_MODULE");
  // The named path is returned without a test; a bad one fails in open_checked.
  if (named != nullptr && *named != '\0') return named;
  std::string searched;
  for (const std::string& folder : default_module_folders()) {
    const std::filesystem::path candidate = std::filesystem::path(folder) / kModuleFileName;
    std::error_code error;
    // With the error argument, a folder that cannot be examined counts as a miss and the search
    // goes on.
    if (std::filesystem::is_regular_file(candidate, error)) return candidate.string();
    searched += (searched.empty() ? "" : ", ") + folder;
  }
  throw ModuleUnavailable(std::string("no module ") + kModuleFileName + " found (searched " +
                          searched + "); set BITMORPH_MODULE or call bitmorph.load(path)");
}
