// The GPU backend over NVML, opened at run time with the dynamic loader so that the worker starts
// (and reports why) on hosts without the NVIDIA driver.
//
// Threads: every operation may be called from any thread at any time. The library handle is
// shared read-only (NVML is thread-safe); the only mutable state is the table of clocks this
// process locked, whose mutex is never held across an NVML call.
//
// Failures: loading or initialising the library fails once, in the constructor; the text is kept
// and every later operation reports it. Other failures are NVML's error text for the failed call,
// or a text naming an entry point the library lacks (only the operations that need it fail).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "gpu/backend.hpp"
#include "gpu/nvml_api.hpp"

namespace velmora::gpu {

// NVML's description of a return code ("Not Supported", "Insufficient Permissions", ...), from our
// own table; codes it does not know give "Unknown Error (code N)".
std::string nvml_error_text(nvmlReturn_t code);

class NvmlLibrary;

class NvmlBackend final : public GpuBackend {
 public:
  // Opens `library`, resolves NVML's entry points and initialises it. Never throws; a failure is
  // kept as init_failure ("NVML init failed: " and the loader's or NVML's text).
  explicit NvmlBackend(std::string library = std::string(kNvmlLibrary));

  // A backend that never opened a library: every operation fails with `init_failure`.
  struct FailedTag {};
  NvmlBackend(FailedTag, std::string init_failure);

  // Shuts NVML down and closes the library.
  ~NvmlBackend() override;
  NvmlBackend(const NvmlBackend&) = delete;
  NvmlBackend& operator=(const NvmlBackend&) = delete;

  std::optional<std::string> init_failure() const override { return init_failure_; }
  Result<std::uint32_t> count_gpus() const override;
  std::optional<std::string> read_driver_version() const override;
  Result<std::vector<GpuSample>> sample_gpus() const override;
  Result<std::vector<GpuInventoryEntry>> list_gpus() const override;
  Result<std::vector<GpuThrottleState>> read_throttle_reasons(
      std::span<const std::uint32_t> indices) const override;
  Result<std::vector<GpuHealthCounters>> read_gpu_health(
      std::span<const std::uint32_t> indices) const override;
  Result<std::vector<std::uint32_t>> list_compute_processes(
      std::string_view gpu_uuid) const override;
  Result<ThermalSample> sample_thermals(std::string_view gpu_uuid) const override;
  Result<std::vector<GpuDetails>> read_gpu_details() const override;
  std::optional<PowerClockState> read_power_clock_state(std::uint32_t index) const override;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> read_pcie_link(
      std::uint32_t index) const override;
  Result<void> set_persistence_mode(std::uint32_t index, bool enabled) const override;
  Result<void> lock_gpu_clocks(std::uint32_t index, std::uint32_t min_mhz,
                               std::uint32_t max_mhz) const override;
  Result<void> reset_gpu_locked_clocks(std::uint32_t index) const override;
  Result<void> set_power_limit(std::uint32_t index, std::uint32_t watts) const override;

 private:
  // Graphics clocks this process locked and has not reset since, by GPU index. Not persisted:
  // NVML cannot tell a lock's range back, so this is the only memory of it.
  class LockedClockTable {
   public:
    void record(std::uint32_t index, std::uint32_t min_mhz, std::uint32_t max_mhz);
    void forget(std::uint32_t index);
    std::optional<std::pair<std::uint32_t, std::uint32_t>> find(std::uint32_t index) const;

   private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> pairs_;
  };

  // The initialised library, or the kept failure ("NVML unavailable" when none was kept).
  Result<const NvmlLibrary*> nvml_handle() const;
  std::optional<std::uint32_t> locked_sm_clock(const NvmlLibrary& nvml, std::uint32_t index,
                                               nvmlDevice_t device) const;

  std::optional<std::string> init_failure_;
  std::unique_ptr<NvmlLibrary> nvml_;
  mutable LockedClockTable locked_clocks_;
};

}  // namespace velmora::gpu
