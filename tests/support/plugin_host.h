// A test host for libbitmorph.so: loads the built module, resolves its ten entry points, and
// builds requests and host memory the way a host application would.
//
//   Module()            the loaded module (dlopen of BITMORPH_MODULE_PATH, once per process)
//   OwnedBlock          a marshalled answer, given back through ReleaseBlock
//   Marshal             a request block of ours (delete[])
//   AddPin              a complete image pin under a request root
//   HostImage           an image in exact-size host memory
//   StderrCapture       what the module writes to stderr meanwhile (the message box without a
//                       display)
//   ForgetDisplay       unsets DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM, so that the dialog
//                       and the message box cannot open and no test waits for a user
//
// Notes
//  1. Addresses go into requests with the tree's own address text (XmlSetChildAddressByName).
//  2. Buffers are std::vector of exactly stride x height bytes, so ASan sees every byte read or
//     written past the host's memory.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "modules/core/settings_tree/xml_node.h"

namespace plugin_host {

#ifdef BITMORPH_MODULE_PATH
struct EntryPoints {
  int32_t (*GetAPIVersion)();
  const char* (*GetFilterName)();
  const char* (*GetFilterGroupName)();
  int32_t (*GetFilterVersion)();
  bool (*CanLocalize)();
  void* (*GetSupportedFormats)();
  void* (*CreateFilterSettings)(const void* fs, bool silent);
  bool (*ExecuteFilter)(const void* fs);
  void (*ReleaseBlock)(void* block);
  void (*ReleaseImageBuffer)(void* data);
};

template <typename F>
void Resolve(void* handle, const char* name, F& slot) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) throw std::runtime_error(std::string("missing symbol ") + name);
  slot = reinterpret_cast<F>(symbol);
}

inline const EntryPoints& Module() {
  static const EntryPoints entry_points = [] {
    void* handle = dlopen(BITMORPH_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(dlerror());
    EntryPoints e{};
    Resolve(handle, "GetAPIVersion", e.GetAPIVersion);
    Resolve(handle, "GetFilterName", e.GetFilterName);
    Resolve(handle, "GetFilterGroupName", e.GetFilterGroupName);
    Resolve(handle, "GetFilterVersion", e.GetFilterVersion);
    Resolve(handle, "CanLocalize", e.CanLocalize);
    Resolve(handle, "GetSupportedFormats", e.GetSupportedFormats);
    Resolve(handle, "CreateFilterSettings", e.CreateFilterSettings);
    Resolve(handle, "ExecuteFilter", e.ExecuteFilter);
    Resolve(handle, "ReleaseBlock", e.ReleaseBlock);
    Resolve(handle, "ReleaseImageBuffer", e.ReleaseImageBuffer);
    return e;  // the module stays loaded for the whole process
  }();
  return entry_points;
}

struct BlockRelease {
  void operator()(void* block) const { Module().ReleaseBlock(block); }
};
using OwnedBlock = std::unique_ptr<void, BlockRelease>;
#endif

inline std::unique_ptr<uint8_t[]> Marshal(const xml_node& root) {
  return std::unique_ptr<uint8_t[]>(root.XML_Tree_Marshal());
}

inline xml_node* AddChild(xml_node& parent, const std::u16string& name,
                          const std::u16string& value = u"") {
  parent.children.push_back(std::make_unique<xml_node>(&parent, name, u"", value));
  return parent.children.back().get();
}

inline std::u16string Text(int64_t v) {
  const std::string s = std::to_string(v);
  return std::u16string(s.begin(), s.end());
}

// A complete pin with the eight keys a request needs (and "PinName").
inline xml_node* AddPin(xml_node& root, const std::u16string& name, int32_t width, int32_t height,
                        int32_t stride, const void* data) {
  xml_node* pin = AddChild(root, name);
  AddChild(*pin, u"PinName", name);
  AddChild(*pin, u"Width", Text(width));
  AddChild(*pin, u"Height", Text(height));
  AddChild(*pin, u"Stride", Text(stride));
  AddChild(*pin, u"Packed", u"1");
  AddChild(*pin, u"Interleaved", u"1");
  AddChild(*pin, u"ChannelCount", u"1");
  AddChild(*pin, u"PixelSize", u"1");
  pin->XmlSetChildAddressByName(u"Data", data, false);
  return pin;
}

struct HostImage {
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  std::vector<uint8_t> bytes;  // exactly stride x height

  HostImage(int32_t w, int32_t h, int32_t s)
      : width(w), height(h), stride(s), bytes(static_cast<size_t>(s) * static_cast<size_t>(h)) {}
  uint8_t* data() { return bytes.data(); }

  // Random bytes with a given share of set bits (white background).
  void Fill(std::mt19937& rng, double white_share) {
    std::bernoulli_distribution white(white_share);
    for (uint8_t& b : bytes) {
      uint8_t v = 0;
      for (int bit = 0; bit < 8; ++bit) v = static_cast<uint8_t>(v << 1 | (white(rng) ? 1 : 0));
      b = v;
    }
  }
};

// The three host words a run request names.
struct HostCounters {
  int32_t processing_size = -7;
  int32_t processing_ptr = -7;
  int32_t kill_signal = 0;

  void AddTo(xml_node& root) {
    root.XmlSetChildAddressByName(u"Processing_Size", &processing_size, false);
    root.XmlSetChildAddressByName(u"Processing_Ptr", &processing_ptr, false);
    root.XmlSetChildAddressByName(u"nCore!KillSignal", &kill_signal, false);
  }
};

// A run request: both pins, the counters, the parameters and the threading switch; and the
// pass counter when `passes` is given.
inline std::unique_ptr<uint8_t[]> RunRequest(HostImage& in, HostImage& out, HostCounters& host,
                                             int32_t iterations, int32_t alternating,
                                             int32_t ncore_enabled, int32_t* passes = nullptr) {
  xml_node root(nullptr, u"", u"", u"");
  AddPin(root, u"InputImage0", in.width, in.height, in.stride, in.data());
  AddPin(root, u"OutputImage0", out.width, out.height, out.stride, out.data());
  host.AddTo(root);
  if (passes != nullptr) root.XmlSetChildAddressByName(u"Processing_Passes", passes, false);
  root.XmlSetChildValueByName(u"nCore!Enabled", ncore_enabled);
  root.XmlSetChildValueByName(u"FilteringIterationsLimit", iterations);
  root.XmlSetChildValueByName(u"Alternating", alternating);
  return Marshal(root);
}

inline void ForgetDisplay() {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("QT_QPA_PLATFORM");
}

// Redirects file descriptor 2 into a temporary file for its lifetime; Text() reads it so far.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()) {
    std::fflush(stderr);
    saved_ = dup(2);
    dup2(fileno(file_), 2);
  }
  ~StderrCapture() {
    Restore();
    std::fclose(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string Text() {
    Restore();
    std::string text;
    std::rewind(file_);
    for (int c = std::fgetc(file_); c != EOF; c = std::fgetc(file_)) text += static_cast<char>(c);
    return text;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_ = -1;
};

}  // namespace plugin_host
