#include "gpu/backend.hpp"

namespace velmora::gpu {
namespace {

// Stand-in until the NVML binding lands: every operation fails with the kept text.
class UnavailableBackend final : public GpuBackend {
 public:
  explicit UnavailableBackend(std::string failure) : failure_(std::move(failure)) {}
  std::optional<std::string> init_failure() const override { return failure_; }
  Result<std::uint32_t> count_gpus() const override { return fail<std::uint32_t>(); }
  std::optional<std::string> read_driver_version() const override { return std::nullopt; }
  Result<std::vector<GpuSample>> sample_gpus() const override {
    return fail<std::vector<GpuSample>>();
  }
  Result<std::vector<GpuInventoryEntry>> list_gpus() const override {
    return fail<std::vector<GpuInventoryEntry>>();
  }
  Result<std::vector<GpuThrottleState>> read_throttle_reasons(
      std::span<const std::uint32_t>) const override {
    return fail<std::vector<GpuThrottleState>>();
  }
  Result<std::vector<GpuHealthCounters>> read_gpu_health(
      std::span<const std::uint32_t>) const override {
    return fail<std::vector<GpuHealthCounters>>();
  }
  Result<std::vector<std::uint32_t>> list_compute_processes(std::string_view) const override {
    return fail<std::vector<std::uint32_t>>();
  }
  Result<ThermalSample> sample_thermals(std::string_view) const override {
    return fail<ThermalSample>();
  }
  Result<std::vector<GpuDetails>> read_gpu_details() const override {
    return fail<std::vector<GpuDetails>>();
  }
  std::optional<PowerClockState> read_power_clock_state(std::uint32_t) const override {
    return std::nullopt;
  }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> read_pcie_link(
      std::uint32_t) const override {
    return std::nullopt;
  }
  Result<void> set_persistence_mode(std::uint32_t, bool) const override { return fail<void>(); }
  Result<void> lock_gpu_clocks(std::uint32_t, std::uint32_t, std::uint32_t) const override {
    return fail<void>();
  }
  Result<void> reset_gpu_locked_clocks(std::uint32_t) const override { return fail<void>(); }
  Result<void> set_power_limit(std::uint32_t, std::uint32_t) const override { return fail<void>(); }

 private:
  template <typename T>
  Result<T> fail() const {
    return std::unexpected(failure_);
  }
  std::string failure_;
};

}  // namespace

std::shared_ptr<GpuBackend> GpuBackend::unavailable(std::string init_failure) {
  return std::make_shared<UnavailableBackend>(std::move(init_failure));
}

std::shared_ptr<GpuBackend> open_gpu_backend(std::string) {
  return GpuBackend::unavailable("NVML init failed: GPU management is not part of this build");
}

}  // namespace velmora::gpu
