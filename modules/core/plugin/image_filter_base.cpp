// ImageFilterBase: the pin members and the forwarding to the engine's operations.
#include "modules/core/plugin/image_filter_base.h"

#include "modules/core/base/progress.h"
#include "modules/core/engine/execute.h"
#include "modules/core/engine/pixel_access.h"
#include "modules/core/plugin/image_clip.h"
#include "modules/core/plugin/image_pins.h"

namespace FilterSpace {

int32_t ImageFilterBase::GetOneImageSetting(const xml_node* fs, int32_t& Width, int32_t& Height,
                                            int32_t& Stride, int32_t& Packed, int32_t& Interleaved,
                                            int32_t& ChannelCount, int32_t& PixelSize,
                                            uint8_t*& Data) {
  // The FilterSpace:: qualifier is needed in each forwarder here: the bare name would find the
  // member itself and recurse.
  return FilterSpace::GetOneImageSetting(fs, Width, Height, Stride, Packed, Interleaved,
                                         ChannelCount, PixelSize, Data);
}

void ImageFilterBase::CreateImageSetting(xml_node* fs, const std::u16string& pin_name,
                                         int32_t Width, int32_t Height, int32_t Stride,
                                         int32_t Packed, int32_t Interleaved, int32_t ChannelCount,
                                         int32_t PixelSize, const uint8_t* Data) {
  // Clears the pin's children first, so channel entries set earlier are lost; call
  // SetChannelsBitAllocation afterwards.
  FilterSpace::CreateImageSetting(fs, pin_name, Width, Height, Stride, Packed, Interleaved,
                                  ChannelCount, PixelSize, Data);
}

void ImageFilterBase::SetChannelsBitAllocation(xml_node* fs, int32_t Channel,
                                               int32_t BitAllocation) {
  // The node must be "ChannelsBitAllocation" itself; given the pin, channel 2 would be stored as
  // "Channel2" beside "Width".
  FilterSpace::SetChannelsBitAllocation(fs, Channel, BitAllocation);
}

bool ImageFilterBase::GetMaskPtr(const xml_node* fs, uint8_t*& mask) {
  // A true result does not mean a mask exists: check the pointer too, since a missing "Mask" gives
  // true with null.
  return FilterSpace::GetMaskPtr(fs, mask);
}

void ImageFilterBase::UpdateFilterStatus(filtersettings* f, int32_t processed_pixels,
                                         Updater* updater) {
  FilterSpace::UpdateFilterStatus(f, processed_pixels, updater);
}

bool ImageFilterBase::ExecuteFilterBlock(filtersettings* fsets, Kernel FilterCorePtr,
                                         WorkerPool* pool) {
  // A null pool is passed on as it is; the engine handles that case.
  return FilterSpace::ExecuteFilterBlock(fsets, FilterCorePtr, pool);
}

bool ImageFilterBase::ExecuteFilterBox(filtersettings* fsets, Kernel FilterCorePtr,
                                       WorkerPool* pool) {
  // Takes the same parameter types as ExecuteFilterBlock, so the compiler does not notice if the
  // two are swapped.
  return FilterSpace::ExecuteFilterBox(fsets, FilterCorePtr, pool);
}

int32_t ImageFilterBase::GetPixelValue(const uint8_t* img, int32_t s, int32_t x, int32_t y,
                                       int32_t bits) {
  return FilterSpace::GetPixelValue(img, s, x, y, bits);
}

void ImageFilterBase::SetPixelValue(uint8_t* img, int32_t s, int32_t x, int32_t y, int32_t bits_src,
                                    int32_t bits_dst, int32_t v) {
  // Both depths are plain int32_t; keep source before destination, as a swap still compiles.
  FilterSpace::SetPixelValue(img, s, x, y, bits_src, bits_dst, v);
}

void ImageFilterBase::ClipImage(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh) {
  // The type of the first argument selects the engine's record form; a bare nullptr would be
  // ambiguous between the two overloads.
  FilterSpace::ClipImage(f, sx, sy, sw, sh);
}

void ImageFilterBase::ClipImage(xml_node* fs, int32_t sx, int32_t sy, int32_t sw, int32_t sh) {
  // Works in whole bytes: a 24-bit pin copies 3 bytes per pixel, a 1-bit pin gives 1 / 8 = 0 and
  // copies nothing.
  FilterSpace::ClipImage(fs, sx, sy, sw, sh);
}

void ImageFilterBase::UpdateDestinationPointer(xml_node* filtersetting, int32_t stride,
                                               uint8_t* data) {
  // "Stride" is written before "Data" is looked up, so a pin without "Data" still gets the new
  // stride.
  FilterSpace::UpdateDestinationPointer(filtersetting, stride, data);
}

}  // namespace FilterSpace
