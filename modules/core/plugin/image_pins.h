// Image pins: the settings-tree nodes that describe one image of a request.
//
//   GetOneImageSetting        read the eight keys of a pin
//   CreateImageSetting        write a pin's ten keys from scratch
//   SetChannelsBitAllocation  set "Channel<n>" under a pin's "ChannelsBitAllocation"
//   GetMaskPtr                find the "Mask"/"Data" address of a node
//
// The same operations are the pin members of ImageFilterBase; these free functions are the
// code behind them, for callers that do not want the class.
//
// Notes
//  1. Keys are looked up like every tree key: ignoring letter case, first match wins.
//  2. "Data" is an address in the tree's pointer-width address text; "0" is no buffer.
//  3. A value that is no decimal integer raises the tree's conversion error
//     (xml_conversion_error); these functions never catch it. Values read before the bad
//     one have already been stored.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

class xml_node;

namespace FilterSpace {

// Codes of GetOneImageSetting.
inline constexpr int32_t kPinRead = 0;
inline constexpr int32_t kPinMissing = 1;
inline constexpr int32_t kPinMissingWidth = 10;  // 10 + table position of the first missing key
inline constexpr int32_t kPinMissingData = 17;

// The keys a pin is read by, in the order they are read: seven integers, then the address.
inline constexpr std::array<std::u16string_view, 8> kPinKeys = {
    u"Width",       u"Height",       u"Stride",    u"Packed",
    u"Interleaved", u"ChannelCount", u"PixelSize", u"Data"};

// Reads "Width" … "Data" of pin `fs` in that order, each stored as soon as it is read.
// Returns kPinRead, kPinMissing for a null pin, or 10..17 for the first missing key (the
// references of the keys after it stay untouched).
int32_t GetOneImageSetting(const xml_node* fs, int32_t& Width, int32_t& Height, int32_t& Stride,
                           int32_t& Packed, int32_t& Interleaved, int32_t& ChannelCount,
                           int32_t& PixelSize, uint8_t*& Data);

// Destroys every child of `fs` and appends "PinName", "Width", "Height", "Stride", "Packed",
// "Interleaved", "ChannelCount", "PixelSize", "Data" and an empty "ChannelsBitAllocation".
// The pin's own name, attributes and value stay. A null `fs` does nothing.
void CreateImageSetting(xml_node* fs, const std::u16string& pin_name, int32_t Width, int32_t Height,
                        int32_t Stride, int32_t Packed, int32_t Interleaved, int32_t ChannelCount,
                        int32_t PixelSize, const uint8_t* Data);

// Overwrites or appends "Channel<Channel>" = BitAllocation under `fs`. Null does nothing.
void SetChannelsBitAllocation(xml_node* fs, int32_t Channel, int32_t BitAllocation);

// No "Mask" child: mask = null, true. "Mask" without "Data": mask = null, false.
// "Mask"/"Data": mask = its address, true. Null `fs`: false, mask untouched.
bool GetMaskPtr(const xml_node* fs, uint8_t*& mask);

}  // namespace FilterSpace
