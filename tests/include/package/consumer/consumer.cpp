// Loads the installed module through bitmorph/module.h alone and prints "PATH NAME VERSION".
// Exit 1, with the reason on stderr, when an entry point is missing, the API version differs
// or GetSupportedFormats gives no block.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "bitmorph/module.h"

namespace {

template <typename Fn>
Fn resolve(void* handle, const char* name) {
  return reinterpret_cast<Fn>(dlsym(handle, name));
}

int fail(const char* why) {
  std::fprintf(stderr, "consumer: %s\n", why);
  return 1;
}

}  // namespace

int main() {
  const char* path = BITMORPH_INSTALLED_MODULE;
  const char* slash = std::strrchr(path, '/');
  if (std::strcmp(slash != nullptr ? slash + 1 : path, BITMORPH_MODULE_FILE_NAME) != 0) {
    return fail("bitmorph_MODULE does not name " BITMORPH_MODULE_FILE_NAME);
  }
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(dlerror());

  const auto api_version =
      resolve<bitmorph_GetAPIVersion_fn>(handle, BITMORPH_SYMBOL_GetAPIVersion);
  const auto filter_name =
      resolve<bitmorph_GetFilterName_fn>(handle, BITMORPH_SYMBOL_GetFilterName);
  const auto supported_formats =
      resolve<bitmorph_GetSupportedFormats_fn>(handle, BITMORPH_SYMBOL_GetSupportedFormats);
  const auto release_block =
      resolve<bitmorph_ReleaseBlock_fn>(handle, BITMORPH_SYMBOL_ReleaseBlock);
  if (api_version == nullptr || filter_name == nullptr || supported_formats == nullptr ||
      release_block == nullptr) {
    return fail("an entry point is missing");
  }
  if (api_version() != BITMORPH_API_VERSION) return fail("API version is not BITMORPH_API_VERSION");
  void* formats = supported_formats();
  if (formats == nullptr) return fail("GetSupportedFormats gives no block");
  release_block(formats);

  std::printf("%s %s %d\n", path, filter_name(), static_cast<int>(api_version()));
  return 0;  // the module stays loaded until the process ends, as a host keeps it
}
