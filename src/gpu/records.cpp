/*
 * Converts raw NVML numbers into the rounded units, nominal sizes and texts that the records
 * carry, without keeping state.
 */
#include "gpu/records.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace velmora::gpu {

double round_tenth_watts(std::uint64_t milliwatts) {
  // Rounds in tenths of a watt: 123456 becomes 1234.56, then 1235, then 123.5.
  return std::round(static_cast<double>(milliwatts) / 100.0) / 10.0;
}

double vram_gb(std::uint64_t total_bytes) {
  return std::round(static_cast<double>(total_bytes) / static_cast<double>(1ULL << 30) * 10.0) /
         10.0;
}

double vram_physical_gb(std::uint64_t total_bytes) {
  const double gib = static_cast<double>(mib_of(total_bytes)) / 1024.0;
  double nearest = kVramClassesGib.front();
  for (double size : kVramClassesGib) {
    // The strict comparison over ascending sizes settles ties: 5 GiB is 1 away from both 4 and 6
    // and stays 4. Anything above 256 GiB gives 256.
    if (std::abs(size - gib) < std::abs(nearest - gib)) nearest = size;
  }
  return nearest;
}

std::vector<std::string> throttle_reason_names(std::uint64_t bits) {
  std::vector<std::string> names;
  for (const auto& [bit, name] : kThrottleReasonNames) {
    if ((bits & bit) != 0) names.emplace_back(name);
  }
  return names;
}

std::string compute_capability_text(int major, int minor) {
  return fmt::format("{}.{}", major, minor);
}

}  // namespace velmora::gpu
