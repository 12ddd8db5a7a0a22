// A GPU backend double for module tests: answers the GPU count, details, samples, throttle
// readings and health counters it is given, fails the write operations it is told to fail, and
// records every write it receives. Anything else (and a reading never set) fails with
// "not scripted". Thread-safe: modules call it from the blocking pool.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gpu/backend.hpp"

namespace velmora::testing {

class ScriptedGpuBackend final : public gpu::GpuBackend {
 public:
  // `count` GPUs named `name`, indices 0..count-1, with the given power range in W.
  static std::vector<gpu::GpuDetails> gpus(std::uint32_t count, const std::string& name,
                                           double power_min_w = 0, double power_max_w = 0);

  void set_count(Result<std::uint32_t> count);
  void set_details(Result<std::vector<gpu::GpuDetails>> details);
  void set_samples(Result<std::vector<gpu::GpuSample>> samples);
  void set_inventory(Result<std::vector<gpu::GpuInventoryEntry>> inventory);
  void set_driver_version(std::optional<std::string> version);
  // Answered whole, whatever indices are asked for.
  void set_throttle(Result<std::vector<gpu::GpuThrottleState>> readings);
  // Answered for the asked indices only.
  void set_health(Result<std::vector<gpu::GpuHealthCounters>> counters);
  // The index lists of every read_gpu_health call so far.
  std::vector<std::vector<std::uint32_t>> health_requests() const;
  // The (generation, width) answers of read_pcie_link for GPU `index`, one per call in turn, the
  // last one repeated; an unscripted GPU or a nullopt answer is a failed reading.
  void set_pcie_link(std::uint32_t index,
                     std::vector<std::optional<std::pair<std::uint32_t, std::uint32_t>>> answers);
  // Calls of read_pcie_link for GPU `index` so far.
  std::size_t pcie_link_reads(std::uint32_t index) const;
  // Makes the write operation `operation` ("set_persistence_mode", "lock_gpu_clocks",
  // "reset_gpu_locked_clocks", "set_power_limit") fail with `error` from now on.
  void fail(const std::string& operation, std::string error);
  // Every write so far, one line each: "set_persistence_mode 0 1", "lock_gpu_clocks 0 1200 1200",
  // "reset_gpu_locked_clocks 1", "set_power_limit 0 300".
  std::vector<std::string> writes() const;

  std::optional<std::string> init_failure() const override { return std::nullopt; }
  Result<std::uint32_t> count_gpus() const override;
  std::optional<std::string> read_driver_version() const override;
  Result<std::vector<gpu::GpuSample>> sample_gpus() const override;
  Result<std::vector<gpu::GpuInventoryEntry>> list_gpus() const override;
  Result<std::vector<gpu::GpuThrottleState>> read_throttle_reasons(
      std::span<const std::uint32_t>) const override;
  Result<std::vector<gpu::GpuHealthCounters>> read_gpu_health(
      std::span<const std::uint32_t>) const override;
  Result<std::vector<std::uint32_t>> list_compute_processes(std::string_view) const override;
  Result<gpu::ThermalSample> sample_thermals(std::string_view) const override;
  Result<std::vector<gpu::GpuDetails>> read_gpu_details() const override;
  std::optional<gpu::PowerClockState> read_power_clock_state(std::uint32_t) const override {
    return std::nullopt;
  }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> read_pcie_link(
      std::uint32_t index) const override;
  Result<void> set_persistence_mode(std::uint32_t index, bool enabled) const override;
  Result<void> lock_gpu_clocks(std::uint32_t index, std::uint32_t min_mhz,
                               std::uint32_t max_mhz) const override;
  Result<void> reset_gpu_locked_clocks(std::uint32_t index) const override;
  Result<void> set_power_limit(std::uint32_t index, std::uint32_t watts) const override;

 private:
  Result<void> write(const std::string& operation, const std::string& line) const;

  mutable std::mutex mu_;
  Result<std::uint32_t> count_ = 0;
  Result<std::vector<gpu::GpuDetails>> details_ = std::vector<gpu::GpuDetails>{};
  std::optional<Result<std::vector<gpu::GpuSample>>> samples_;
  std::optional<Result<std::vector<gpu::GpuInventoryEntry>>> inventory_;
  std::optional<std::string> driver_version_;
  std::optional<Result<std::vector<gpu::GpuThrottleState>>> throttle_;
  std::optional<Result<std::vector<gpu::GpuHealthCounters>>> health_;
  mutable std::vector<std::vector<std::uint32_t>> health_requests_;
  std::map<std::uint32_t, std::vector<std::optional<std::pair<std::uint32_t, std::uint32_t>>>>
      pcie_links_;
  mutable std::map<std::uint32_t, std::size_t> pcie_link_reads_;
  std::map<std::string, std::string> failures_;
  mutable std::vector<std::string> writes_;
};

}  // namespace velmora::testing
