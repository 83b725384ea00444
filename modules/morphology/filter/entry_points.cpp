// The module's C boundary: the ten functions a host resolves by name.
//
//   GetAPIVersion, GetFilterName, GetFilterGroupName, GetFilterVersion, CanLocalize
//   GetSupportedFormats, CreateFilterSettings, ExecuteFilter
//   ReleaseBlock, ReleaseImageBuffer
//
// Notes
//  1. No exception crosses this boundary: every function that can fail catches everything and
//     gives its failure result (NULL or false). Whatever the failed call allocated is owned by
//     RAII objects inside it and is freed on the way out.
//  2. Blocks returned here, and output buffers named in the answer of CreateFilterSettings,
//     come from new uint8_t[] and belong to the host, which gives them back through
//     ReleaseBlock and ReleaseImageBuffer (NULL is a no-op for both).
//  3. Only these ten symbols are exported (default visibility here, hidden elsewhere, and the
//     linker version script exports.map).
//  4. Each function is checked at compile time against the public header bitmorph/module.h,
//     which other hosts compile against: its pointer type and its name constant (end of file).
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "bitmorph/module.h"
#include "modules/morphology/filter/image_filter.h"

#define BITMORPH_EXPORT extern "C" __attribute__((visibility("default")))

using FilterSpace::ImageFilter;

BITMORPH_EXPORT int32_t GetAPIVersion(void) {
  return ImageFilter::GetAPIVersion();
}

BITMORPH_EXPORT const char* GetFilterName(void) {
  return ImageFilter::GetFilterName();
}

BITMORPH_EXPORT const char* GetFilterGroupName(void) {
  return ImageFilter::GetFilterGroupName();
}

BITMORPH_EXPORT int32_t GetFilterVersion(void) {
  return ImageFilter::GetFilterVersion();
}

BITMORPH_EXPORT bool CanLocalize(void) {
  return ImageFilter::CanLocalize();
}

BITMORPH_EXPORT void* GetSupportedFormats(void) {
  try {
    return ImageFilter::GetSupportedFormats();
  } catch (...) {
    return nullptr;
  }
}

BITMORPH_EXPORT void* CreateFilterSettings(const void* fs, bool silent) {
  try {
    return ImageFilter::CreateFilterSettings(fs, silent);
  } catch (...) {
    return nullptr;
  }
}

BITMORPH_EXPORT bool ExecuteFilter(const void* fs) {
  try {
    return ImageFilter::ExecuteFilter(fs);
  } catch (...) {
    return false;
  }
}

BITMORPH_EXPORT void ReleaseBlock(void* block) {
  delete[] static_cast<uint8_t*>(block);
}

BITMORPH_EXPORT void ReleaseImageBuffer(void* data) {
  delete[] static_cast<uint8_t*>(data);
}

// The header's type bitmorph_<name>_fn and name BITMORPH_SYMBOL_<name> for each entry point.
#define BITMORPH_CHECK_ENTRY_POINT(name)                                          \
  static_assert(std::is_same_v<decltype(&(name)), bitmorph_##name##_fn>,          \
                #name " does not have the type that bitmorph/module.h gives it"); \
  static_assert(std::string_view(BITMORPH_SYMBOL_##name) == #name,                \
                "bitmorph/module.h names " #name " otherwise")

BITMORPH_CHECK_ENTRY_POINT(GetAPIVersion);
BITMORPH_CHECK_ENTRY_POINT(GetFilterName);
BITMORPH_CHECK_ENTRY_POINT(GetFilterGroupName);
BITMORPH_CHECK_ENTRY_POINT(GetFilterVersion);
BITMORPH_CHECK_ENTRY_POINT(CanLocalize);
BITMORPH_CHECK_ENTRY_POINT(GetSupportedFormats);
BITMORPH_CHECK_ENTRY_POINT(CreateFilterSettings);
BITMORPH_CHECK_ENTRY_POINT(ExecuteFilter);
BITMORPH_CHECK_ENTRY_POINT(ReleaseBlock);
BITMORPH_CHECK_ENTRY_POINT(ReleaseImageBuffer);
