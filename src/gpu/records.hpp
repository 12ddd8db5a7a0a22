// What the GPU backend's reading operations return: NVML's values after the unit conversions
// below, with a fixed default (or an absent optional) for every value NVML failed to give. The
// records carry no behaviour; the modules turn them into their own messages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::gpu {

struct GpuSample {
  std::uint32_t index = 0;
  std::string name;
  std::uint64_t vram_total = 0;  // MiB
  std::uint64_t vram_used = 0;   // MiB
  std::uint64_t vram_free = 0;   // MiB
  double utilization = 0;
  double utilization_memory = 0;
  double temperature = 0;
  double power_draw = 0;   // W, not rounded
  double power_limit = 0;  // W, not rounded
  std::optional<std::uint32_t> clock_sm_mhz;
  std::optional<std::vector<std::string>> throttle_reasons;  // filled by the monitor
  std::optional<std::int64_t> throttle_at;                   // filled by the monitor
  bool ours = false;                                         // set by the monitor

  bool operator==(const GpuSample&) const = default;
};

struct GpuInventoryEntry {
  std::uint32_t index = 0;
  std::string name;
  std::string kind;  // "mig" or "physical"
  std::optional<std::string> pci_bus_id;
  std::optional<std::string> gpu_uuid;
  std::optional<std::string> parent_gpu_uuid;
  double vram_gb = 0;
  std::vector<std::uint32_t> nvlink_peers;
  std::string vendor = "nvidia";
  std::optional<std::string> compute_capability;
  std::optional<std::uint32_t> clock_max_mhz;
  std::optional<double> power_max_limit_w;

  bool operator==(const GpuInventoryEntry&) const = default;
};

struct GpuThrottleState {
  std::uint32_t index = 0;
  std::vector<std::string> reasons;
  std::optional<std::uint32_t> clock_sm_mhz;
  std::int64_t sampled_at = 0;

  bool operator==(const GpuThrottleState&) const = default;
};

struct GpuHealthCounters {
  std::uint32_t index = 0;
  std::int64_t sampled_at = 0;
  std::optional<std::uint64_t> ecc_corrected_aggregate;
  std::optional<std::uint64_t> ecc_uncorrected_aggregate;
  std::optional<std::uint64_t> retired_pages_single_bit;
  std::optional<std::uint64_t> retired_pages_double_bit;
  std::optional<bool> retired_pages_pending;
  std::optional<std::uint32_t> pcie_replay_counter;

  bool operator==(const GpuHealthCounters&) const = default;
};

struct ThermalSample {
  std::optional<double> memory_temperature;
  double temperature = 0;
  double power_draw = 0;  // W, not rounded
  std::uint64_t throttle_bits = 0;

  bool operator==(const ThermalSample&) const = default;
};

// Field order is the order of the "cmd:gpu_details" answer.
struct GpuDetails {
  std::uint32_t index = 0;
  std::string name;
  std::string pci_bus_id;
  std::string serial;
  std::uint64_t vram_total = 0;  // MiB
  std::uint64_t vram_used = 0;   // MiB
  std::uint64_t vram_free = 0;   // MiB
  double vram_physical_gb = 0;
  std::uint32_t utilization = 0;
  std::uint32_t temperature = 0;
  double power_draw = 0;       // W to 0.1
  double power_limit = 0;      // W to 0.1
  double power_max_limit = 0;  // W to 0.1
  std::uint32_t clock_graphics_mhz = 0;
  std::uint32_t clock_graphics_max_mhz = 0;
  std::uint32_t clock_memory_mhz = 0;
  std::uint32_t clock_memory_max_mhz = 0;
  std::string compute_capability;
  std::string pcie_gen;
  std::string pcie_gen_max;
  std::string pcie_width;
  std::string pcie_width_max;
  std::optional<std::uint32_t> fan_speed;
  double power_min_limit = 0;  // W to 0.1
  std::vector<std::uint32_t> interconnect_peers;

  bool operator==(const GpuDetails&) const = default;
};

struct PowerClockState {
  std::string driver_version;
  double power_limit_w = 0;
  double power_max_limit_w = 0;
  std::optional<std::uint32_t> sm_clock_locked_mhz;
  std::uint32_t sm_clock_max_mhz = 0;
  std::optional<std::uint32_t> mem_clock_locked_mhz;
  bool nvlink_present = false;

  bool operator==(const PowerClockState&) const = default;
};

// The throttle-reason bits that are reported, in reporting order (not bit order).
inline constexpr std::array<std::pair<std::uint64_t, std::string_view>, 8> kThrottleReasonNames{{
    {0x2, "applications_clocks_setting"},
    {0x4, "sw_power_cap"},
    {0x10, "sync_boost"},
    {0x100, "display_clock_setting"},
    {0x8, "hw_slowdown"},
    {0x20, "sw_thermal_slowdown"},
    {0x40, "hw_thermal_slowdown"},
    {0x80, "hw_power_brake"},
}};

// Nominal memory sizes a card is sold with, GiB, ascending.
inline constexpr std::array<double, 20> kVramClassesGib{2,  3,  4,  6,  8,  10, 11, 12,  16,  20,
                                                        24, 32, 40, 48, 64, 80, 96, 128, 192, 256};

// bytes >> 20: MiB without rounding.
constexpr std::uint64_t mib_of(std::uint64_t bytes) { return bytes >> 20; }

// Milliwatts to watts rounded to 0.1, halves away from zero (123456 mW is 123.5 W).
double round_tenth_watts(std::uint64_t milliwatts);

// Total bytes to GiB rounded to one decimal.
double vram_gb(std::uint64_t total_bytes);

// The entry of kVramClassesGib nearest to the card's memory; a tie keeps the smaller.
double vram_physical_gb(std::uint64_t total_bytes);

// Names of the set bits of kThrottleReasonNames, in its order.
std::vector<std::string> throttle_reason_names(std::uint64_t bits);

// "9.0": major and minor number in decimal, joined by a full stop.
std::string compute_capability_text(int major, int minor);

}  // namespace velmora::gpu
