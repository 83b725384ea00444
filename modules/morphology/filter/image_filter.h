// ImageFilter: the face of the erosion/dilation filter towards the host.
//
//   GetAPIVersion, GetFilterName, GetFilterGroupName, GetFilterVersion, CanLocalize
//                              identity constants (identity.cpp)
//   GetSupportedFormats        the pins the filter takes and gives (supported_formats.cpp)
//   CreateFilterSettings       request -> dialog -> completed request (create_filter_settings.cpp)
//   ExecuteFilter              request -> passes over the host's image (execute_filter.cpp)
//   XmlToMyStruct              request tree -> settings record (request_reading.cpp)
//   ReadRequestTree            the same, saying which step failed instead of showing its message
//   ShowRequestMessage         the message of a failed step of request reading
//   FilterCore                 the family's placeholder kernel: does nothing (identity.cpp)
//
// Notes
//  1. Static operations only; the class is never instantiated. Between calls the module keeps
//     only its parked threads and run workspaces (modules/core/engine), never a request's data.
//  2. These operations may throw (a value that is no decimal integer, a failed allocation);
//     the C entry points in entry_points.cpp turn every exception into the failure result.
//  3. Blocks returned here come from new uint8_t[] and the output buffer of
//     CreateFilterSettings from new uint8_t[]; the host gives them back through ReleaseBlock
//     and ReleaseImageBuffer.
//  4. The names are UTF-8 text in static storage.
#pragma once

#include <cstdint>
#include <memory>

#include "modules/core/base/filtersettings.h"
#include "modules/core/plugin/image_filter_base.h"

class xml_node;

namespace FilterSpace {

class ImageFilter : public ImageFilterBase {
 public:
  ImageFilter() = delete;

  static int32_t GetAPIVersion();           // 1020000
  static const char* GetFilterName();       // "Erózió, Kiterjedés (Erosion, Dilation)"
  static const char* GetFilterGroupName();  // "Morfológiai (bináris) szűrők"
  static int32_t GetFilterVersion();        // 1000000
  static bool CanLocalize();                // false

  // A new block with the supported-formats tree; the caller owns it (delete[]).
  static uint8_t* GetSupportedFormats();
  // A new block holding the completed request, or null when `fs` is null, the request has no
  // usable input pin, its geometry is unusable, or the dialog was cancelled or could not open.
  // A new output buffer named in the answer belongs to the caller as well.
  static uint8_t* CreateFilterSettings(const void* fs, bool silent);
  // Runs the passes the request asks for on the host's buffers. False when `fs` is null, the
  // request is refused (see execute_filter.cpp) or no pass ran; else the last pass's result.
  // The request is read from the block without the tree (run_request.h).
  static bool ExecuteFilter(const void* fs);

  // Does nothing and returns false; the working kernel is the global FilterCore.
  static bool FilterCore(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh);

 protected:
  // A new record read from request `fs`, or null (after the message box, where the request
  // names a failing step). `creating`: called from CreateFilterSettings.
  static std::unique_ptr<filtersettings> XmlToMyStruct(const xml_node* fs, bool creating);

  // What reading a request tree came to: the record, or null and the step (0 to 3) whose message
  // XmlToMyStruct shows; -1 where it shows none (no input pin).
  struct TreeReading {
    std::unique_ptr<filtersettings> record;
    int32_t failed_step = -1;
  };
  // XmlToMyStruct without the message box. Both raise the tree's conversion error for a value
  // that is no decimal integer.
  static TreeReading ReadRequestTree(const xml_node* fs, bool creating);
  // "XmlToMyStruct - <step> - <True|False>" in the message box.
  static void ShowRequestMessage(int32_t step, bool creating);
};

}  // namespace FilterSpace
