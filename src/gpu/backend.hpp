// The one interface through which the worker reads and controls its GPUs. The worker core opens
// one backend at start-up and shares it with every module of every session; it never
// re-initialises, so a library that failed to load stays failed for the life of the process.
//
// Every operation is synchronous and may block inside the GPU library: callers on the runtime go
// through spawn_blocking. Any thread may call any operation at any time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gpu/records.hpp"

namespace velmora::gpu {

class GpuBackend {
 public:
  template <typename T>
  using Result = std::expected<T, std::string>;

  virtual ~GpuBackend() = default;

  // A backend whose every operation fails with `init_failure` ("NVML init failed: <reason>").
  static std::shared_ptr<GpuBackend> unavailable(std::string init_failure);

  // The text kept when loading or initialising the library failed; none when it is usable.
  virtual std::optional<std::string> init_failure() const = 0;
  bool available() const { return !init_failure().has_value(); }

  // The operations, in the order callers rely on. Failures are texts.
  std::string backend_vendor() const { return "nvidia"; }
  virtual Result<std::uint32_t> count_gpus() const = 0;
  virtual std::optional<std::string> read_driver_version() const = 0;
  virtual Result<std::vector<GpuSample>> sample_gpus() const = 0;
  virtual Result<std::vector<GpuInventoryEntry>> list_gpus() const = 0;
  virtual Result<std::vector<GpuThrottleState>> read_throttle_reasons(
      std::span<const std::uint32_t> indices) const = 0;
  virtual Result<std::vector<GpuHealthCounters>> read_gpu_health(
      std::span<const std::uint32_t> indices) const = 0;
  virtual Result<std::vector<std::uint32_t>> list_compute_processes(
      std::string_view gpu_uuid) const = 0;
  virtual Result<ThermalSample> sample_thermals(std::string_view gpu_uuid) const = 0;
  virtual Result<std::vector<GpuDetails>> read_gpu_details() const = 0;
  virtual std::optional<PowerClockState> read_power_clock_state(std::uint32_t index) const = 0;
  // (current link generation, current link width).
  virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> read_pcie_link(
      std::uint32_t index) const = 0;
  virtual Result<void> set_persistence_mode(std::uint32_t index, bool enabled) const = 0;
  virtual Result<void> lock_gpu_clocks(std::uint32_t index, std::uint32_t min_mhz,
                                       std::uint32_t max_mhz) const = 0;
  virtual Result<void> reset_gpu_locked_clocks(std::uint32_t index) const = 0;
  virtual Result<void> set_power_limit(std::uint32_t index, std::uint32_t watts) const = 0;
};

inline constexpr std::string_view kNvmlLibrary = "libnvidia-ml.so.1";

// Opens NVML from `library` and initialises it. Never fails: an unusable library gives a backend
// whose operations fail with "NVML init failed: " and the cause. Blocks briefly.
std::shared_ptr<GpuBackend> open_gpu_backend(std::string library = std::string(kNvmlLibrary));

}  // namespace velmora::gpu
