// Processor information: instruction-set features and the brand name, from CPUID.
//
// Functions
//   Is_Supported_MMX, Is_Supported_SSE, Is_Supported_SSE2, Is_Supported_SSE3
//   Get_Processor_Name_Helper, Get_Processor_Name
//   Cpuid                         the instruction itself, or zeros
//   Decode_Processor_Features     leaf 1 registers -> the four feature answers
//   Assemble_Brand_Buffer         leaves 0x80000000.. 0x80000004 -> the 64-byte brand buffer
//   Collapse_Brand_Text           brand buffer -> text with runs of spaces made single
//
// Notes
//  1. Leaf 1 reports MMX, SSE and SSE2 in EDX bits 23, 25 and 26, and SSE3 in ECX bit 0.
//  2. Leaves 0x80000002..4 give 16 brand bytes each, as EAX, EBX, ECX, EDX, each register's
//     bytes little-endian; a leaf above the highest extended leaf (EAX of 0x80000000, compared
//     unsigned) is not executed and its bytes stay zero. Bytes 48..63 are always zero.
//  3. The text ends at the buffer's first zero byte. A run of spaces becomes one space, also at
//     the start and the end; nothing is trimmed.
//  4. Off x86, or on a processor without CPUID, Cpuid gives zeros: every feature is false and
//     the name is empty.
//  5. Nothing here keeps state; every function may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

struct CpuidRegisters {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
};

struct ProcessorFeatures {
  bool mmx = false;
  bool sse = false;
  bool sse2 = false;
  bool sse3 = false;
};

// True when the processor offers MMX (leaf 1, EDX bit 23).
bool Is_Supported_MMX();
// True when the processor offers SSE (leaf 1, EDX bit 25).
bool Is_Supported_SSE();
// True when the processor offers SSE2 (leaf 1, EDX bit 26).
bool Is_Supported_SSE2();
// True when the processor offers SSE3 (leaf 1, ECX bit 0).
bool Is_Supported_SSE3();

// The processor's brand text with runs of spaces collapsed (note 3); empty when the processor
// has no brand leaves.
std::string Get_Processor_Name_Helper();
// Get_Processor_Name_Helper's text as tree text, one code unit per byte (stringToString).
std::u16string Get_Processor_Name();

// The registers of CPUID for `leaf` (sub-leaf 0); all zero when the leaf or the instruction
// does not exist.
CpuidRegisters Cpuid(uint32_t leaf);

// The feature answers that the registers of leaf 1 give (note 1).
ProcessorFeatures Decode_Processor_Features(const CpuidRegisters& leaf1);

// The zeroed 64-byte buffer filled from `query`, which stands for the instruction (note 2).
// `query` is asked for 0x80000000 and then only for the brand leaves that exist.
std::array<uint8_t, 64> Assemble_Brand_Buffer(
    const std::function<CpuidRegisters(uint32_t leaf)>& query);

// The text of `buffer` up to its first zero byte, runs of spaces made single (note 3).
std::string Collapse_Brand_Text(const std::array<uint8_t, 64>& buffer);
