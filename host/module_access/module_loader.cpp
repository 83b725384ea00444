// module_loader: dlopen-based loading and discovery of filter modules (see module_loader.h).
#include "host/module_access/module_loader.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "host/image_io/host_error.h"

namespace {

// Looks up one entry point and casts it to the type of the field it fills. On failure it closes
// `handle` itself, because no FilterModule owns it yet; the caller must not close it again.
template <typename Fn>
void resolve(void* handle, const std::string& path, const char* symbol, Fn& out) {
  dlerror();
  void* address = dlsym(handle, symbol);
  if (address == nullptr) {
    dlclose(handle);
    throw HostError(path + ": not a filter module (no entry point " + symbol + ")");
  }
  out = reinterpret_cast<Fn>(address);
}

// dlopen's reason without the file name it starts with when that is the file asked for: the
// message names the path already.
std::string load_failure(const std::string& file) {
  // dlerror clears its message when read, so it is called once and the text is copied at once.
  const char* why = dlerror();
  std::string text = why != nullptr ? why : "unknown error";
  // The 2 covers the ": " after the name: "/m/a.so: invalid ELF header" becomes "invalid ELF
  // header". A message that starts with another file, such as a missing dependency, is kept whole.
  if (text.rfind(file + ": ", 0) == 0) text.erase(0, file.size() + 2);
  return text;
}

}  // namespace

std::string module_file_to_open(const std::string& path) {
  const std::filesystem::path given = path;
  if (given.is_absolute()) return path;
  std::error_code error;
  const std::filesystem::path file = std::filesystem::absolute(given, error);
  // The slash in "./" keeps dlopen from searching the library path for a bare name.
  return error ? "./" + path : file.string();
}

FilterModule FilterModule::open(const std::string& path) {
  const std::string file = module_file_to_open(path);
  // RTLD_NOW makes unresolved functions fail here rather than in the middle of a run, and
  // RTLD_LOCAL keeps the module's symbols from serving libraries loaded later.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) throw HostError(path + ": cannot load module: " + load_failure(file));
  ModuleApi api;
  resolve(handle, path, BITMORPH_SYMBOL_GetAPIVersion, api.GetAPIVersion);
  resolve(handle, path, BITMORPH_SYMBOL_GetFilterName, api.GetFilterName);
  resolve(handle, path, BITMORPH_SYMBOL_GetFilterGroupName, api.GetFilterGroupName);
  resolve(handle, path, BITMORPH_SYMBOL_GetFilterVersion, api.GetFilterVersion);
  resolve(handle, path, BITMORPH_SYMBOL_CanLocalize, api.CanLocalize);
  resolve(handle, path, BITMORPH_SYMBOL_GetSupportedFormats, api.GetSupportedFormats);
  resolve(handle, path, BITMORPH_SYMBOL_CreateFilterSettings, api.CreateFilterSettings);
  resolve(handle, path, BITMORPH_SYMBOL_ExecuteFilter, api.ExecuteFilter);
  resolve(handle, path, BITMORPH_SYMBOL_ReleaseBlock, api.ReleaseBlock);
  resolve(handle, path, BITMORPH_SYMBOL_ReleaseImageBuffer, api.ReleaseImageBuffer);
  const int32_t version = api.GetAPIVersion();
  if (version != kHostApiVersion) {
    // The handle still has no owner at this point, so it is closed by hand before the throw; the
    // FilterModule built below takes that duty over.
    dlclose(handle);
    throw HostError(path + ": module API version " + std::to_string(version) +
                    " is not supported (this host needs " + std::to_string(kHostApiVersion) + ")");
  }
  return FilterModule(handle, path, api);
}

FilterModule::FilterModule(FilterModule&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      path_(std::move(other.path_)),
      api_(other.api_) {}

FilterModule& FilterModule::operator=(FilterModule&& other) noexcept {
  // Without this test, a self-move would close the handle and then keep it, and the destructor
  // would close it again.
  if (this != &other) {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
    api_ = other.api_;
  }
  return *this;
}

FilterModule::~FilterModule() {
  if (handle_ != nullptr) dlclose(handle_);
}

std::string executable_path() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.string();
}

std::vector<std::string> default_module_folders(const std::string& executable) {
  // For "/opt/x/bin/bitmorph" this gives "/opt/x/lib/bitmorph" and "/opt/x/plugin". The ".." is
  // resolved on the text alone, without looking at the disk.
  const std::filesystem::path folder = std::filesystem::path(executable).parent_path();
  return {(folder / ".." / "lib" / "bitmorph").lexically_normal().string(),
          (folder / ".." / "plugin").lexically_normal().string()};
}

std::string find_default_module(const std::string& executable) {
  std::string searched;
  for (const std::string& folder : default_module_folders(executable)) {
    const std::filesystem::path candidate = std::filesystem::path(folder) / kModuleFileName;
    std::error_code error;
    // The error_code overload makes a missing or unreadable folder count as "not here" instead of
    // throwing, so the next folder is still tried.
    if (std::filesystem::is_regular_file(candidate, error)) return candidate.string();
    searched += (searched.empty() ? "" : ", ") + folder;
  }
  throw HostError(std::string("no module ") + kModuleFileName + " found (searched " + searched +
                  "); name one with --module PATH");
}

std::vector<std::string> modules_in_folder(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code error;
  // A folder that cannot be opened sets `error` and ends the loop at once. An error while
  // advancing also stops it, and what was found so far is returned.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    // A separate error code lets one entry that cannot be examined be passed over without ending
    // the loop.
    std::error_code kind_error;
    if (it->path().extension() == ".so" && it->is_regular_file(kind_error)) {
      found.push_back(it->path().string());
    }
  }
  // Directory order is unspecified, so sorting keeps the listing the same from run to run.
  std::sort(found.begin(), found.end());
  return found;
}
