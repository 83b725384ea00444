// A stand-in filter module for the host's tests: it has all ten entry points but answers
// GetAPIVersion with another contract's number, so a host must refuse it before calling
// anything else. Every other entry point fails if it is ever reached.
#include <cstdint>
#include <cstdlib>

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int32_t GetAPIVersion() {
  return 1010000;
}
EXPORT const char* GetFilterName() {
  return "Wrong contract";
}
EXPORT const char* GetFilterGroupName() {
  return "Tests";
}
EXPORT int32_t GetFilterVersion() {
  return 1;
}
EXPORT bool CanLocalize() {
  return false;
}
EXPORT void* GetSupportedFormats() {
  std::abort();
}
EXPORT void* CreateFilterSettings(const void*, bool) {
  std::abort();
}
EXPORT bool ExecuteFilter(const void*) {
  std::abort();
}
EXPORT void ReleaseBlock(void*) {
  std::abort();
}
EXPORT void ReleaseImageBuffer(void*) {
  std::abort();
}
