// ImageFilterBase: the static operations every filter of this family shares.
//
//   GetOneImageSetting, CreateImageSetting, SetChannelsBitAllocation, GetMaskPtr
//                                  image pins of a settings tree (image_pins.cpp)
//   UpdateFilterStatus             progress of a pass into the host's counter (engine)
//   ExecuteFilterBlock, ExecuteFilterBox
//                                  one pass of a kernel, spread over worker threads (engine)
//   GetPixelValue, SetPixelValue, ClipImage (record)
//                                  pixel helpers for packed images (engine)
//   ClipImage (tree), UpdateDestinationPointer
//                                  the same helpers on a request's pins (image_clip)
//
// Notes
//  1. The class is never instantiated; it only gives the operations their family name. The
//     code of the engine operations lives in engine/ and is reached by plain forwarding, so
//     the library dependencies keep pointing one way (plugin -> engine -> kernel).
//  2. Pin addresses are read and written with the tree's pointer-width address text.
#pragma once

#include <cstdint>
#include <string>

#include "modules/core/base/filtersettings.h"
#include "modules/core/base/kernel.h"

class xml_node;

namespace FilterSpace {

class WorkerPool;

class ImageFilterBase {
 public:
  ImageFilterBase() = delete;

  // Reads the eight keys of pin `fs` in table order, storing each right after it is read.
  // Returns 0, 1 for a null pin, or 10..17 for the first missing key. A value that is no
  // decimal integer raises the tree's conversion error.
  static int32_t GetOneImageSetting(const xml_node* fs, int32_t& Width, int32_t& Height,
                                    int32_t& Stride, int32_t& Packed, int32_t& Interleaved,
                                    int32_t& ChannelCount, int32_t& PixelSize, uint8_t*& Data);
  // Replaces every child of pin `fs` (null: nothing) by the ten pin keys in table order.
  static void CreateImageSetting(xml_node* fs, const std::u16string& pin_name, int32_t Width,
                                 int32_t Height, int32_t Stride, int32_t Packed,
                                 int32_t Interleaved, int32_t ChannelCount, int32_t PixelSize,
                                 const uint8_t* Data);
  // Sets "Channel<Channel>" under a "ChannelsBitAllocation" node `fs` (null: nothing).
  static void SetChannelsBitAllocation(xml_node* fs, int32_t Channel, int32_t BitAllocation);
  // "Mask"/"Data" of `fs`: true with the address, true with null when there is no "Mask",
  // false when `fs` is null (mask untouched) or "Mask" has no "Data" (mask null).
  static bool GetMaskPtr(const xml_node* fs, uint8_t*& mask);

  // Adds a finished row's pixels to the host's progress counter (modules/core/base/progress.h).
  static void UpdateFilterStatus(filtersettings* f, int32_t processed_pixels, Updater* updater);
  // One pass of `kernel` over the record's image (modules/core/engine/execute.h). `pool`, when
  // given, supplies the worker threads of the run; null starts and joins threads for this pass.
  static bool ExecuteFilterBlock(filtersettings* fsets, Kernel FilterCorePtr,
                                 WorkerPool* pool = nullptr);
  static bool ExecuteFilterBox(filtersettings* fsets, Kernel FilterCorePtr,
                               WorkerPool* pool = nullptr);

  // Pixel helpers (modules/core/engine/pixel_access.h): 1, 4, 8 and 24 bits per pixel.
  static int32_t GetPixelValue(const uint8_t* img, int32_t s, int32_t x, int32_t y, int32_t bits);
  static void SetPixelValue(uint8_t* img, int32_t s, int32_t x, int32_t y, int32_t bits_src,
                            int32_t bits_dst, int32_t v);
  // Copies a clamped rectangle of the source to the destination's top-left corner.
  static void ClipImage(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh);
  static void ClipImage(xml_node* fs, int32_t sx, int32_t sy, int32_t sw, int32_t sh);
  // Points the request's output pin at `data` with row distance `stride`.
  static void UpdateDestinationPointer(xml_node* filtersetting, int32_t stride, uint8_t* data);
};

}  // namespace FilterSpace
