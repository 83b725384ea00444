// Processor features and brand name.
//
// Functions
//   Is_Supported_MMX, Is_Supported_SSE, Is_Supported_SSE2, Is_Supported_SSE3,
//   Get_Processor_Name_Helper, Get_Processor_Name, Cpuid, Decode_Processor_Features,
//   Assemble_Brand_Buffer, Collapse_Brand_Text
//
// Notes
//  1. Only Cpuid touches the instruction; everything else works on registers, so that the
//     decoding can be fed any processor's answers.
//  2. __get_cpuid checks that the leaf exists (and, on 32-bit x86, that CPUID exists at all)
//     before it runs the instruction; a leaf that does not exist reads as zeros.
#include "modules/core/cpuinfo/cpuinfo.h"

#include <cstddef>

#include "modules/core/settings_tree/text_helpers.h"

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

constexpr int kEdxMmxBit = 23;
constexpr int kEdxSseBit = 25;
constexpr int kEdxSse2Bit = 26;
constexpr int kEcxSse3Bit = 0;

constexpr uint32_t kHighestExtendedLeaf = 0x80000000u;
constexpr uint32_t kFirstBrandLeaf = 0x80000002u;
constexpr uint32_t kLastBrandLeaf = 0x80000004u;

bool Bit(uint32_t reg, int bit) {
  return ((reg >> bit) & 1u) != 0;
}

void StoreLittleEndian(uint32_t reg, uint8_t* to) {
  for (int i = 0; i < 4; ++i) to[i] = static_cast<uint8_t>(reg >> (8 * i));
}

ProcessorFeatures Features() {
  return Decode_Processor_Features(Cpuid(1));
}

}  // namespace

CpuidRegisters Cpuid(uint32_t leaf) {
  CpuidRegisters r;
#if defined(__i386__) || defined(__x86_64__)
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(leaf, &eax, &ebx, &ecx, &edx) != 0) r = {eax, ebx, ecx, edx};
#else
  (void)leaf;
#endif
  return r;
}

ProcessorFeatures Decode_Processor_Features(const CpuidRegisters& leaf1) {
  ProcessorFeatures f;
  f.mmx = Bit(leaf1.edx, kEdxMmxBit);
  f.sse = Bit(leaf1.edx, kEdxSseBit);
  f.sse2 = Bit(leaf1.edx, kEdxSse2Bit);
  f.sse3 = Bit(leaf1.ecx, kEcxSse3Bit);
  return f;
}

std::array<uint8_t, 64> Assemble_Brand_Buffer(
    const std::function<CpuidRegisters(uint32_t leaf)>& query) {
  std::array<uint8_t, 64> buffer{};
  const uint32_t highest = query(kHighestExtendedLeaf).eax;
  for (uint32_t leaf = kFirstBrandLeaf; leaf <= kLastBrandLeaf && leaf <= highest; ++leaf) {
    const CpuidRegisters r = query(leaf);
    uint8_t* at = buffer.data() + size_t{16} * (leaf - kFirstBrandLeaf);
    StoreLittleEndian(r.eax, at);
    StoreLittleEndian(r.ebx, at + 4);
    StoreLittleEndian(r.ecx, at + 8);
    StoreLittleEndian(r.edx, at + 12);
  }
  return buffer;
}

std::string Collapse_Brand_Text(const std::array<uint8_t, 64>& buffer) {
  std::string text;
  for (uint8_t byte : buffer) {
    if (byte == 0) break;
    if (byte == ' ' && !text.empty() && text.back() == ' ') continue;
    text.push_back(static_cast<char>(byte));
  }
  return text;
}

bool Is_Supported_MMX() {
  return Features().mmx;
}
bool Is_Supported_SSE() {
  return Features().sse;
}
bool Is_Supported_SSE2() {
  return Features().sse2;
}
bool Is_Supported_SSE3() {
  return Features().sse3;
}

std::string Get_Processor_Name_Helper() {
  return Collapse_Brand_Text(Assemble_Brand_Buffer(Cpuid));
}

std::u16string Get_Processor_Name() {
  return stringToString(Get_Processor_Name_Helper());
}
