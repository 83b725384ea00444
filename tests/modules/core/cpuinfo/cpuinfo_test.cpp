// Processor information: feature bits and brand text from registers fed by a fake processor,
// and the real processor's answers against the compiler's own CPU detection.
#include "modules/core/cpuinfo/cpuinfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A processor that answers the extended leaves with `highest` and a 48-byte brand.
struct FakeProcessor {
  uint32_t highest = 0x80000004u;
  // Zero-filled, so a text shorter than 48 bytes is followed by zero bytes, which end the name.
  uint8_t brand[48] = {};
  // Leaves in the order they were requested, so that a test can check that none above `highest`
  // was read.
  std::vector<uint32_t> asked;

  FakeProcessor(uint32_t top, const std::string& text) : highest(top) {
    // Copies at most 48 bytes and adds no terminator: a full-length brand reaches the code under
    // test without a zero byte.
    std::memcpy(brand, text.data(), std::min(text.size(), sizeof brand));
  }

  CpuidRegisters operator()(uint32_t leaf) {
    asked.push_back(leaf);
    CpuidRegisters r;
    if (leaf == 0x80000000u) {
      r.eax = highest;
    } else if (leaf >= 0x80000002u && leaf <= 0x80000004u) {
      // Each brand leaf carries the next 16 bytes: 0x80000003 starts at byte 16, 0x80000004 at
      // byte 32.
      const uint8_t* b = brand + 16 * (leaf - 0x80000002u);
      uint32_t* regs[] = {&r.eax, &r.ebx, &r.ecx, &r.edx};
      // The lowest byte of a register comes first in the text: "ABCD" becomes 0x44434241. The top
      // byte is cast before its shift because a value above 127 moved up 24 places does not fit in
      // an int.
      for (int i = 0; i < 4; ++i) {
        *regs[i] = b[4 * i] | b[4 * i + 1] << 8 | b[4 * i + 2] << 16 |
                   static_cast<uint32_t>(b[4 * i + 3]) << 24;
      }
    }
    return r;
  }

  // Runs both steps, assembling and collapsing, on this processor. The lambda captures `this` so
  // that the requests land in this object's `asked`, not in a copy's.
  std::string Name() {
    return Collapse_Brand_Text(
        Assemble_Brand_Buffer([this](uint32_t leaf) { return (*this)(leaf); }));
  }
};

// 26 capitals and 22 small letters, with no space to collapse; cutting it at 16 or 32 shows how
// many leaves were used.
const std::string k48 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuv";

TEST(ProcessorName, BrandTextFromRegisters) {
  struct Case {
    const char* what;
    uint32_t highest;
    std::string brand;
    std::string name;
  };
  // The highest leaf 0x16 also guards the comparison's type: as signed numbers, 0x80000002 to
  // 0x80000004 are negative and would pass as lower than 0x16.
  const Case cases[] = {
      {"runs of spaces", 0x80000004u, "  Sample   CPU  3.00GHz", " Sample CPU 3.00GHz"},
      {"trailing spaces kept as one", 0x80000004u, "CPU    ", "CPU "},
      {"48 bytes without a zero", 0x80000004u, k48, k48},
      {"zero byte inside", 0x80000004u, std::string("AB\0CD", 5), "AB"},
      {"bytes above 127 pass through", 0x80000004u, "\xE9 x", "\xE9 x"},
      {"highest leaf below the brand leaves", 0x80000001u, k48, ""},
      {"no extended leaves", 0x00000016u, k48, ""},
      {"first brand leaf only", 0x80000002u, k48, k48.substr(0, 16)},
      {"two brand leaves", 0x80000003u, k48, k48.substr(0, 32)},
      {"highest compared unsigned", 0xFFFFFFFFu, k48, k48},
  };
  for (const Case& c : cases) {
    FakeProcessor cpu(c.highest, c.brand);
    EXPECT_EQ(cpu.Name(), c.name) << c.what;
    // Leaf 0x80000000 is exempt because it is the question that yields the highest leaf, even
    // where the answer is 0x16.
    for (uint32_t leaf : cpu.asked) {
      EXPECT_TRUE(leaf == 0x80000000u || leaf <= c.highest) << c.what << ": asked " << leaf;
    }
  }
}

TEST(ProcessorName, BufferEndsWithSixteenZeroBytes) {
  FakeProcessor cpu(0x80000004u, k48);
  const auto buffer = Assemble_Brand_Buffer([&](uint32_t leaf) { return cpu(leaf); });
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 48), k48);
  // These zeros terminate the text when the brand fills all 48 bytes.
  for (size_t i = 48; i < 64; ++i) EXPECT_EQ(buffer[i], 0) << i;
}

TEST(ProcessorFeatures, EachAnswerFollowsItsOwnBit) {
  struct Case {
    uint32_t ecx, edx;
    bool mmx, sse, sse2, sse3;
  };
  // MMX, SSE and SSE2 are EDX bits 23, 25 and 26, SSE3 is ECX bit 0. Single-bit rows catch an
  // answer read from another's bit; the row with all bits but ECX bit 0 catches SSE3 read from the
  // wrong register.
  const Case cases[] = {
      {0, 1u << 23, true, false, false, false},
      {0, 1u << 25, false, true, false, false},
      {0, 1u << 26, false, false, true, false},
      {1, 0, false, false, false, true},
      {0xFFFFFFFEu, 0xFFFFFFFFu, true, true, true, false},
      {0, (1u << 22) | (1u << 24), false, false, false, false},  // neighbouring bits
      {0, 0, false, false, false, false},
  };
  for (const Case& c : cases) {
    CpuidRegisters leaf1;
    leaf1.ecx = c.ecx;
    leaf1.edx = c.edx;
    const ProcessorFeatures f = Decode_Processor_Features(leaf1);
    SCOPED_TRACE(testing::Message() << std::hex << "ecx " << c.ecx << " edx " << c.edx);
    EXPECT_EQ(f.mmx, c.mmx);
    EXPECT_EQ(f.sse, c.sse);
    EXPECT_EQ(f.sse2, c.sse2);
    EXPECT_EQ(f.sse3, c.sse3);
  }
}

#if defined(__i386__) || defined(__x86_64__)
// The compiler's run-time detection reads the same bits by its own code.
TEST(ProcessorFeatures, RealProcessorAgreesWithTheCompilersDetection) {
  __builtin_cpu_init();
  // The builtin returns an int that is nonzero, not necessarily 1, when supported, hence the
  // comparison before matching it with a bool.
  EXPECT_EQ(Is_Supported_MMX(), __builtin_cpu_supports("mmx") != 0);
  EXPECT_EQ(Is_Supported_SSE(), __builtin_cpu_supports("sse") != 0);
  EXPECT_EQ(Is_Supported_SSE2(), __builtin_cpu_supports("sse2") != 0);
  EXPECT_EQ(Is_Supported_SSE3(), __builtin_cpu_supports("sse3") != 0);
#if defined(__x86_64__)
  EXPECT_TRUE(Is_Supported_SSE2());  // part of every 64-bit x86 processor
#endif
}
#endif

TEST(ProcessorName, RealNameIsCollapsedAndWidenedByteForByte) {
  const std::string narrow = Get_Processor_Name_Helper();
  EXPECT_LE(narrow.size(), 48u);
  EXPECT_EQ(narrow.find("  "), std::string::npos) << narrow;
  const std::u16string wide = Get_Processor_Name();
  // Fatal on a mismatch, since the loop indexes `wide` by the length of `narrow`.
  ASSERT_EQ(wide.size(), narrow.size());
  for (size_t i = 0; i < narrow.size(); ++i) {
    // Where char is signed, byte 0xE9 would widen to 0xFFE9; going through uint8_t expects 0x00E9.
    EXPECT_EQ(wide[i], static_cast<char16_t>(static_cast<uint8_t>(narrow[i]))) << i;
  }
}

}  // namespace
