// module_memory: ownership of what the module hands out.
//
//   ModuleBlock        a marshalled block from GetSupportedFormats / CreateFilterSettings
//   ModuleImageBuffer  an output buffer that CreateFilterSettings allocated
//
// Notes
//  1. The module allocated both, so only the module can free them: ModuleBlock calls
//     ReleaseBlock and ModuleImageBuffer calls ReleaseImageBuffer, exactly once, when the
//     holder goes out of scope. Null is held and released as a no-op.
//  2. The holders keep the release function, not the module; the FilterModule must outlive
//     them (it is opened with RTLD_NODELETE, so its code stays mapped anyway).
#pragma once

#include <utility>

#include "host/module_access/module_loader.h"

template <ReleaseFn ModuleApi::*Release>
class ModuleOwned {
 public:
  ModuleOwned() = default;
  ModuleOwned(const ModuleApi& api, void* pointer) : release_(api.*Release), pointer_(pointer) {}
  ModuleOwned(ModuleOwned&& other) noexcept
      : release_(other.release_), pointer_(std::exchange(other.pointer_, nullptr)) {}
  ModuleOwned& operator=(ModuleOwned&& other) noexcept {
    if (this != &other) {
      reset();
      release_ = other.release_;
      pointer_ = std::exchange(other.pointer_, nullptr);
    }
    return *this;
  }
  ModuleOwned(const ModuleOwned&) = delete;
  ModuleOwned& operator=(const ModuleOwned&) = delete;
  ~ModuleOwned() { reset(); }

  void* get() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }
  void reset() {
    if (pointer_ != nullptr && release_ != nullptr) release_(pointer_);
    pointer_ = nullptr;
  }

 private:
  ReleaseFn release_ = nullptr;
  void* pointer_ = nullptr;
};

using ModuleBlock = ModuleOwned<&ModuleApi::ReleaseBlock>;
using ModuleImageBuffer = ModuleOwned<&ModuleApi::ReleaseImageBuffer>;
