// The GPU test kernels, carried as PTX text that the driver compiles for the GPU at hand, so the
// worker needs no CUDA toolkit and no per-architecture binaries.
//
//   vlmr_fill(buf, n, base, pattern, mode)          writes fill_word to words 0..n-1 of buf
//   vlmr_check(buf, n, base, pattern, mode, errors)  adds 1 to *errors per word that differs
//   vlmr_burn(out, iters)                            a floating-point load; out[t] keeps it live
//
// buf and errors are device pointers (32-bit words and one 64-bit counter), n and base 64-bit,
// pattern and mode 32-bit. Fill and check walk the words in a grid-stride loop, so any grid covers
// any n; burn writes one float per thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmora::gpu {

inline constexpr const char* kFillKernel = "vlmr_fill";
inline constexpr const char* kCheckKernel = "vlmr_check";
inline constexpr const char* kBurnKernel = "vlmr_burn";

// The PTX module (ISA 7.0, sm_52, 64-bit addresses). data() is NUL-terminated, as
// cuModuleLoadDataEx reads a text image up to its NUL.
std::string_view test_kernels_ptx();

// The word the fill kernel writes at word `index` of a chunk whose first word is word `base` of
// the whole test. Mode 0 writes the pattern everywhere; any other mode derives the word from its
// position, so a word landing at the wrong address, or a stuck address line, reads back wrong.
constexpr std::uint32_t fill_word(std::uint64_t index, std::uint64_t base, std::uint32_t pattern,
                                  std::uint32_t mode) {
  if (mode == 0) return pattern;
  const std::uint64_t g = index + base;
  const auto low = static_cast<std::uint32_t>(g);
  const auto high = static_cast<std::uint32_t>(g >> 32);
  return low ^ static_cast<std::uint32_t>(high * 0x9E3779B9u) ^ pattern;
}

}  // namespace velmora::gpu
