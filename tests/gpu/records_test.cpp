/*
 * Pins the pure conversions that turn raw GPU readings into reported values: power, memory sizes,
 * throttle bits, compute capability and NVML error text. The cases sit at the edges where another
 * rounding or ordering rule would give a different answer. No device is needed, since each
 * function is called with plain numbers.
 */
#include "gpu/records.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/nvml_backend.hpp"

namespace velmora::gpu {
namespace {

constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr std::uint64_t kRecordsGiB = 1ULL << 30;

TEST(GpuRecordConversions, TenthWattsRoundHalfAwayFromZero) {
  struct Case {
    std::uint64_t milliwatts;
    double watts;
  };
  // 123449 mW is 123.449 W and must give 123.4. Rounding in two steps, first to 123.45 and then to
  // 123.5, would fail here.
  const Case cases[] = {
      {123456, 123.5}, {123449, 123.4},
      {0, 0.0},        {250, 0.3},  // a half goes up, not to the even neighbour
      {350, 0.4},      {700000, 700.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(round_tenth_watts(c.milliwatts), c.watts) << c.milliwatts << " mW";
  }
}

TEST(GpuRecordConversions, MemorySizes) {
  EXPECT_EQ(mib_of(kMiB - 1), 0U);
  EXPECT_EQ(mib_of(3 * kMiB + kMiB / 2), 3U);

  // The first size is exactly 80 * 2^30 bytes. The second is about 39.586 GiB, which is kept to
  // one decimal as 39.6 and not moved to a nominal size.
  EXPECT_DOUBLE_EQ(vram_gb(85899345920ULL), 80.0);
  EXPECT_DOUBLE_EQ(vram_gb(42505273344ULL), 39.6);

  struct Case {
    std::uint64_t bytes;
    double nominal_gib;
  };
  // The result is the nearest nominal size, not the next one up: 14 GiB is 2 away from both 12 and
  // 16 and gives 12. Sizes outside the range go to the nearest end, 2 or 256.
  const Case cases[] = {
      {40536 * kMiB, 40},          // 39.59 GiB
      {15360 * kMiB, 16},          // 15 GiB
      {14 * kRecordsGiB, 12},      // as near to 12 as to 16: the smaller wins
      {5 * kRecordsGiB / 2, 2},    // as near to 2 as to 3
      {80 * kRecordsGiB - 1, 80},  // bytes below a whole MiB are dropped, not rounded
      {kRecordsGiB / 4, 2},        // below the smallest class
      {1024 * kRecordsGiB, 256},   // beyond the largest class
      {85899345920ULL, 80},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(vram_physical_gb(c.bytes), c.nominal_gib) << c.bytes << " bytes";
  }
}

TEST(GpuRecordConversions, ThrottleReasonsInReportingOrder) {
  using Names = std::vector<std::string>;
  struct Case {
    std::uint64_t bits;
    Names names;
  };
  // Names follow a fixed order that is not the order of the bits. 0x108 sets 0x8 and 0x100, yet
  // the name for 0x100 comes first. Bits without a name, such as 0x200, add nothing to the list.
  const Case cases[] = {
      {0x0, {}},
      {0x1, {}},  // idle is never named
      {0x104, {"sw_power_cap", "display_clock_setting"}},
      {0x108, {"display_clock_setting", "hw_slowdown"}},
      {0x200, {}},
      {~0ULL,
       {"applications_clocks_setting", "sw_power_cap", "sync_boost", "display_clock_setting",
        "hw_slowdown", "sw_thermal_slowdown", "hw_thermal_slowdown", "hw_power_brake"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(throttle_reason_names(c.bits), c.names) << std::hex << c.bits;
  }
}

TEST(GpuRecordConversions, ComputeCapabilityText) {
  EXPECT_EQ(compute_capability_text(9, 0), "9.0");
  EXPECT_EQ(compute_capability_text(12, 10), "12.10");
}

TEST(NvmlErrorText, KnownAndUnknownCodes) {
  EXPECT_EQ(nvml_error_text(NVML_ERROR_NOT_SUPPORTED), "Not Supported");
  EXPECT_EQ(nvml_error_text(NVML_ERROR_NO_PERMISSION), "Insufficient Permissions");
  EXPECT_EQ(nvml_error_text(NVML_ERROR_UNKNOWN), "Unknown Error");
  // A code outside the known set keeps its number in the text, which tells it apart from
  // NVML_ERROR_UNKNOWN above.
  EXPECT_EQ(nvml_error_text(static_cast<nvmlReturn_t>(1234)), "Unknown Error (code 1234)");
}

}  // namespace
}  // namespace velmora::gpu
