// The test kernels' PTX checked for what a GPU would otherwise be needed to show: the entry points
// the rig launches with their parameter lists, the burn constants, and the fill words.
#include "modules/gpu_reintegration/cuda/kernels.hpp"

#include <bit>
#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velmora::gpu::cuda_kernel_tests {
namespace {

// The types of the `.param` list of entry `name`, in order; empty when the entry is missing.
std::vector<std::string> entry_parameters(std::string_view ptx, const std::string& name) {
  const std::string text(ptx);
  const auto open = text.find(".visible .entry " + name + "(");
  if (open == std::string::npos) return {};
  const auto close = text.find(')', open);
  const std::string list = text.substr(open, close - open);
  std::vector<std::string> types;
  static const std::regex kParam(R"(\.param\s+\.(\w+)\s+\w+)");
  for (std::sregex_iterator it(list.begin(), list.end(), kParam), end; it != end; ++it) {
    types.push_back((*it)[1]);
  }
  return types;
}

// The body of entry `name`, from its opening brace to the closing one.
std::string entry_body(std::string_view ptx, const std::string& name) {
  const std::string text(ptx);
  const auto open = text.find('{', text.find(".entry " + name + "("));
  return text.substr(open, text.find("\n}", open) - open);
}

std::string ptx_float(float value) {
  return fmt::format("0f{:08X}", std::bit_cast<std::uint32_t>(value));
}

TEST(CudaKernels, ModuleHeaderAndEntriesMatchWhatTheRigLaunches) {
  const std::string_view ptx = test_kernels_ptx();
  EXPECT_TRUE(ptx.starts_with(".version 7.0\n.target sm_52\n.address_size 64\n"));
  EXPECT_EQ(ptx.data()[ptx.size()], '\0');
  EXPECT_EQ(ptx.find('\0'), std::string_view::npos);

  using Types = std::vector<std::string>;
  EXPECT_EQ(entry_parameters(ptx, kFillKernel), (Types{"u64", "u64", "u64", "u32", "u32"}));
  EXPECT_EQ(entry_parameters(ptx, kCheckKernel), (Types{"u64", "u64", "u64", "u32", "u32", "u64"}));
  EXPECT_EQ(entry_parameters(ptx, kBurnKernel), (Types{"u64", "u32"}));
}

TEST(CudaKernels, AddressWordsAndTheCheckCounterUseTheirWidths) {
  const std::string_view ptx = test_kernels_ptx();
  for (const char* kernel : {kFillKernel, kCheckKernel}) {
    SCOPED_TRACE(kernel);
    const std::string body = entry_body(ptx, kernel);
    EXPECT_NE(body.find("mul.lo.u32 %r9, %r9, 0x9E3779B9;"), std::string::npos);
    // The word index is 64-bit: chunks larger than 16 GiB hold more than 2^32 words.
    EXPECT_NE(body.find("add.u64 %rd4, %rd4, %rd6;"), std::string::npos);
    EXPECT_NE(body.find("shl.b64 %rd9, %rd4, 2;"), std::string::npos);
  }
  EXPECT_NE(entry_body(ptx, kFillKernel).find("st.global.u32"), std::string::npos);
  EXPECT_NE(entry_body(ptx, kCheckKernel).find("atom.global.add.u64 %rd12, [%rd11], 1;"),
            std::string::npos);
}

TEST(CudaKernels, BurnCarriesTheRecurrenceConstantsAndFourStepsPerAccumulator) {
  const std::string body = entry_body(test_kernels_ptx(), kBurnKernel);
  EXPECT_NE(body.find("mul.rn.f32 %f9, %f9, " + ptx_float(0x1p-24f) + ";"), std::string::npos);
  const float offsets[] = {0.5f, 0.5625f, 0.625f, 0.6875f, 0.75f, 0.8125f, 0.875f, 0.9375f};
  const std::string step = ", " + ptx_float(1.0f - 0x1p-23f) + ", " + ptx_float(1.0e-7f) + ";";
  for (int a = 1; a <= 8; ++a) {
    SCOPED_TRACE(a);
    EXPECT_NE(body.find(fmt::format("add.rn.f32 %f{}, %f9, {};", a, ptx_float(offsets[a - 1]))),
              std::string::npos);
    const std::string fma = fmt::format("fma.rn.f32 %f{0}, %f{0}", a) + step;
    std::size_t count = 0;
    for (auto at = body.find(fma); at != std::string::npos; at = body.find(fma, at + 1)) ++count;
    EXPECT_EQ(count, 4u);
  }
  std::size_t all_fmas = 0;
  for (auto at = body.find("fma."); at != std::string::npos; at = body.find("fma.", at + 1)) {
    ++all_fmas;
  }
  EXPECT_EQ(all_fmas, 32u);
}

struct FillCase {
  std::uint64_t index;
  std::uint64_t base;
  std::uint32_t pattern;
  std::uint32_t mode;
  std::uint32_t word;
};

TEST(CudaKernels, FillWordsFollowIndexBasePatternAndMode) {
  const FillCase cases[] = {
      {0, 0, 0xAAAAAAAA, 0, 0xAAAAAAAA},
      {123456789, 1ULL << 40, 0x55555555, 0, 0x55555555},
      {0, 0, 0, 1, 0},
      {7, 0, 0, 1, 7},
      {7, 0, 0xFFFFFFFF, 1, 0xFFFFFFF8},
      {0, 1ULL << 32, 0, 1, 0x9E3779B9},
      // The index and the base add in 64 bits: the carry reaches the high half.
      {0xFFFFFFFF, 1, 0, 1, 0x9E3779B9},
      {5, 3ULL << 32, 0xFFFFFFFF, 1, 0x255992D1},
      {0, 0, 0x12345678, 2, 0x12345678},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(
        fmt::format("index {} base {} pattern {:#x} mode {}", c.index, c.base, c.pattern, c.mode));
    EXPECT_EQ(fill_word(c.index, c.base, c.pattern, c.mode), c.word);
  }
}

TEST(CudaKernels, ModeOneWritesADifferentWordAtEveryAddressWhereModeZeroRepeatsThePattern) {
  constexpr std::uint32_t kPattern = 0xFFFFFFFF;
  std::set<std::uint32_t> mode0;
  std::set<std::uint32_t> mode1;
  // Two chunks, the second starting where the first ends and one past the 2^32nd word.
  for (std::uint64_t base : {0ULL, (1ULL << 32) - 2048}) {
    for (std::uint64_t i = 0; i < 4096; ++i) {
      mode0.insert(fill_word(i, base, kPattern, 0));
      mode1.insert(fill_word(i, base, kPattern, 1));
    }
  }
  EXPECT_EQ(mode0, std::set<std::uint32_t>{kPattern});
  EXPECT_EQ(mode1.size(), 8192u);
}

}  // namespace
}  // namespace velmora::gpu::cuda_kernel_tests
