// module_loader: loading a filter module and finding one.
//
//   FilterModule::open()       dlopen + dlsym of the ten entry points + API version check
//   module_file_to_open()      the name given to dlopen for a module path
//   executable_path()          this program's own file, from /proc/self/exe
//   default_module_folders()   where a module is looked for without --module
//   find_default_module()      the first libbitmorph.so in those folders
//   modules_in_folder()        every *.so of a folder, for --list
//
// Notes
//  1. Only a module that answers GetAPIVersion with exactly kHostApiVersion is used: any other
//     number means a contract this host does not know.
//  2. The module is opened with RTLD_NODELETE, so dlclose never unmaps its code. The module
//     joins its own threads before ExecuteFilter returns, but it links Qt, which may leave
//     thread-local and exit-time clean-up behind once its dialog has run; that code must
//     still be mapped when the program exits.
//  3. Default folders, relative to the executable's real folder: "../lib/bitmorph" (the
//     installed layout, bin/bitmorph beside lib/bitmorph/libbitmorph.so), then "../plugin"
//     (the build tree, build/host/bitmorph beside build/plugin/libbitmorph.so).
//  4. A module path is a file, never a name to look up: a relative one is made absolute
//     against the working folder, also without a slash, where dlopen would search the library
//     path. dlopen also takes a relative name that it loaded before for that module, whatever
//     the working folder is now; an absolute one names one file. Messages name the path as it
//     was given.
//  5. The API version, the file name, the entry points' types and their names come from the
//     public header bitmorph/module.h, the one other hosts compile against.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "bitmorph/module.h"

inline constexpr int32_t kHostApiVersion = BITMORPH_API_VERSION;
inline constexpr const char* kModuleFileName = BITMORPH_MODULE_FILE_NAME;

struct ModuleApi {
  bitmorph_GetAPIVersion_fn GetAPIVersion = nullptr;
  bitmorph_GetFilterName_fn GetFilterName = nullptr;
  bitmorph_GetFilterGroupName_fn GetFilterGroupName = nullptr;
  bitmorph_GetFilterVersion_fn GetFilterVersion = nullptr;
  bitmorph_CanLocalize_fn CanLocalize = nullptr;
  bitmorph_GetSupportedFormats_fn GetSupportedFormats = nullptr;
  bitmorph_CreateFilterSettings_fn CreateFilterSettings = nullptr;
  bitmorph_ExecuteFilter_fn ExecuteFilter = nullptr;
  bitmorph_ReleaseBlock_fn ReleaseBlock = nullptr;
  bitmorph_ReleaseImageBuffer_fn ReleaseImageBuffer = nullptr;
};

// Both release functions have one type, so one holder serves both (module_memory.h).
using ReleaseFn = bitmorph_ReleaseBlock_fn;
static_assert(std::is_same_v<ReleaseFn, bitmorph_ReleaseImageBuffer_fn>);

class FilterModule {
 public:
  // Throws HostError "PATH: reason" when the file cannot be loaded, lacks an entry point or
  // answers with another API version.
  static FilterModule open(const std::string& path);

  FilterModule(FilterModule&& other) noexcept;
  FilterModule& operator=(FilterModule&& other) noexcept;
  FilterModule(const FilterModule&) = delete;
  FilterModule& operator=(const FilterModule&) = delete;
  ~FilterModule();

  const ModuleApi& api() const { return api_; }
  const std::string& path() const { return path_; }

 private:
  FilterModule(void* handle, std::string path, const ModuleApi& api)
      : handle_(handle), path_(std::move(path)), api_(api) {}
  void* handle_ = nullptr;
  std::string path_;
  ModuleApi api_;
};

// Note 4: `path` made absolute against the working folder ("./" + path if that is gone).
std::string module_file_to_open(const std::string& path);

// Empty when /proc/self/exe cannot be read.
std::string executable_path();

std::vector<std::string> default_module_folders(const std::string& executable);

// Throws HostError naming the folders searched when none holds the module.
std::string find_default_module(const std::string& executable);

// Sorted paths of the regular files ending in ".so" (none for a missing folder).
std::vector<std::string> modules_in_folder(const std::string& folder);
