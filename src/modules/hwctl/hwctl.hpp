// The hardware control module: lets the controller read the full details of the node's GPUs and
// set their clocks and power limits (lock the graphics clock for benchmarks, unlock it, raise the
// power limit to the card's maximum, cap clocks per GPU). It also reports whether NVML writes can
// work on this node at all, with the same verdict the host status answer gives.
//
// The module has no background work and no per-session state: every command reads the GPUs
// afresh. Two commands for the same GPU may interleave their NVML calls; the last write wins.
// Every NVML call of a command runs on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gpu/backend.hpp"
#include "gpu/records.hpp"
#include "gpu/write_access.hpp"
#include "module.hpp"
#include "module/command_table.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::core {
class ModuleHost;
}

namespace velmora::gpu {

inline constexpr std::string_view kGpuDetailsCommand = "cmd:gpu_details";
inline constexpr std::string_view kHostNvidiaCommand = "cmd:host_nvidia";
inline constexpr std::string_view kApplyThrottlesCommand = "cmd:apply_throttles";

// Fragments of a lower-cased GPU name, tried in this order, that select the bench clock.
inline constexpr std::array<std::string_view, 19> kBenchClockFamilies = {
    "a100", "rtx 30", "rtx30",  "a40",   "a5000", "a6000",  "a4000", "rtx 40", "rtx40", "l40",
    "h100", "h200",   "rtx 20", "rtx20", "t4",    "rtx 50", "rtx50", "b200",   "b100"};
inline constexpr std::uint32_t kBenchClockMhz = 1200;

// What one write request does to one GPU, applied in this order: reset locked clocks, lock the
// graphics clock (after enabling persistence mode), set the power limit.
struct ThrottlePlan {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> lock;  // (min MHz, max MHz)
  std::optional<std::uint32_t> power;                           // W
  bool reset = false;

  bool operator==(const ThrottlePlan&) const = default;
};

// "cmd:host_nvidia" as read from its payload. Keys of a wrong type count as absent; "mhz" and
// "maxMhz" are already rounded (halves away from zero, negatives to 0, saturating at 2^32 - 1).
struct HostNvidiaRequest {
  std::uint32_t gpu_index = 0;
  std::optional<std::string> target;  // "bench", "max" or "unlock"
  std::optional<std::uint32_t> mhz;
  std::optional<std::uint32_t> max_mhz;
  std::optional<double> watts;  // as given; only clamp_power_watts reads it
};

// One usable entry of "cmd:apply_throttles": a lock (0, max_mhz) when given, else a reset.
struct ThrottleCap {
  std::uint32_t gpu_index = 0;
  std::optional<std::uint32_t> max_mhz;

  bool operator==(const ThrottleCap&) const = default;
};

// Reads "cmd:host_nvidia"'s payload. Bad payload "gpuIndex is required" when "gpuIndex" is not a
// non-negative integer that names a GPU index (at most 2^32 - 1: a larger one never wraps onto
// another GPU), "unknown target: <t>" for another target text. Pure.
std::expected<HostNvidiaRequest, core::ModuleError> read_host_nvidia_request(
    const json::Value& payload);

// Reads "cmd:apply_throttles"'s payload: bad payload "caps must be an array" without an array
// "caps"; entries whose "gpuIndex" is not a GPU index are left out. Pure.
std::expected<std::vector<ThrottleCap>, core::ModuleError> read_throttle_caps(
    const json::Value& payload);

// The requested power limit in whole watts, clamped to the card's limits when `details` has them;
// none unless the request is a finite number above 0. Pure.
std::optional<std::uint32_t> clamp_power_watts(const GpuDetails* details,
                                               std::optional<double> requested);

// The plan of "cmd:host_nvidia" for a GPU whose details are `details` (null when unknown), or the
// bad-payload text "could not build nvidia args (unknown GPU model; pass mhz)". Pure.
std::expected<ThrottlePlan, std::string> build_throttle_plan(const HostNvidiaRequest& request,
                                                             const GpuDetails* details);

// "could not <label>: <error>", followed by " — <blocker>" when nvml_write_blocker finds one.
// Blocks (reads `status_file`, asks NVML).
std::string describe_nvml_write_failure(const GpuBackend& backend, std::string_view label,
                                        std::string_view error,
                                        const std::filesystem::path& status_file);

// Applies `plan` to GPU `index`, stopping at the first failure (nothing is rolled back), whose
// text describe_nvml_write_failure gives. Blocks.
std::optional<std::string> apply_throttle_plan(
    const GpuBackend& backend, std::uint32_t index, const ThrottlePlan& plan,
    const std::filesystem::path& status_file = kProcSelfStatus);

// The answer of "cmd:gpu_details": one object per GPU, members in GpuDetails' order.
json::OJson gpu_details_json(const std::vector<GpuDetails>& details);

// Available with "<n> GPU(s), NVML writes enabled" or "<n> GPU(s), NVML writes unavailable —
// <blocker>"; unavailable with "no GPU present" or the GPU count's error. Blocks.
core::ModuleStatus hwctl_status(const GpuBackend& backend,
                                const std::filesystem::path& status_file = kProcSelfStatus);

// The module. Built once per session by the registry; handlers may run concurrently. The status
// file seam comes from the host's WriteAccessOptions service.
class HwctlModule final : public core::TableModule {
 public:
  explicit HwctlModule(WriteAccessOptions options = {});

  std::string_view name() const override { return "hwctl"; }
  // Synchronous by the module interface: counts GPUs and checks write access in place.
  core::ModuleStatus status(const core::ModuleContext& context) const override;
  // The GPU inventory of "worker:gpu_inventory".
  util::Task<void> contribute(core::RegistrationContributions& registration,
                              std::shared_ptr<core::ModuleContext> context) const override;

 private:
  util::Task<core::ModuleResult> gpu_details(std::shared_ptr<core::ModuleContext> context) const;
  util::Task<core::ModuleResult> host_nvidia(json::Value payload,
                                             std::shared_ptr<core::ModuleContext> context) const;
  util::Task<core::ModuleResult> apply_throttles(
      json::Value payload, std::shared_ptr<core::ModuleContext> context) const;

  WriteAccessOptions options_;
};

std::unique_ptr<core::Module> make_hwctl_module(core::ModuleHost& host);

}  // namespace velmora::gpu
