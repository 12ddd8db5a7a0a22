// The PCIe module: reports the PCIe health of the node's GPUs to the controller, namely the AER
// counters of each GPU's PCI device and the host-to-device and device-to-host copy bandwidth
// measured in this process through the CUDA driver.
//
// No background work and no per-session state: each command reads the GPUs afresh. The AER
// report is read on the command's task (a few small sysfs files); the measurement runs on the
// blocking pool, so two bandwidth commands may overlap, each in its own CUDA contexts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/backend.hpp"
#include "gpu/cuda_bw.hpp"
#include "gpu/records.hpp"
#include "module.hpp"
#include "module/command_table.hpp"
#include "modules/pcie/aer.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::core {
class ModuleHost;
}

namespace velmora::pcie {

inline constexpr std::string_view kPcieAerCommand = "cmd:pcie_aer";
inline constexpr std::string_view kPcieBandwidthCommand = "cmd:pcie_bandwidth";
inline constexpr std::string_view kPcieStatusDetail = "aer read; bandwidth in-process (libcuda)";
inline constexpr std::string_view kBandwidthImage = "in-process (libcuda)";
// A GPU using more VRAM than this is busy with other work, which skews its copy rates.
inline constexpr std::uint64_t kUnderLoadVramMib = 1024;

// For each requested index, in the requested order, the GPU of `details` with that index as a
// target; indices without a GPU are skipped. Pure.
std::vector<gpu::BandwidthTarget> bandwidth_targets(std::span<const gpu::GpuDetails> details,
                                                    std::span<const std::uint64_t> indices);

// The requested indices whose GPU uses more than 1024 MiB of VRAM. Pure.
std::set<std::uint64_t> gpus_under_load(std::span<const gpu::GpuDetails> details,
                                        std::span<const std::uint64_t> indices);

// The indices "cmd:pcie_bandwidth" measures: the unsigned-integer items of "gpuIds" when it is an
// array holding at least one (other items are ignored), else every GPU of `details`. Pure.
std::vector<std::uint64_t> requested_gpu_indices(const json::Value& payload,
                                                 std::span<const gpu::GpuDetails> details);

using MeasureBandwidth =
    std::function<util::Task<std::expected<std::vector<gpu::BandwidthResult>, std::string>>(
        std::vector<gpu::BandwidthTarget>, std::shared_ptr<const gpu::GpuBackend>,
        gpu::BandwidthOptions)>;

// Seams of the module, from the host's PcieOptions service; the defaults are the product's.
struct PcieOptions {
  std::filesystem::path sysfs_devices{std::string(kSysfsPciDevices)};
  gpu::BandwidthOptions bandwidth;
  // Empty: gpu::measure_pcie_bandwidth.
  MeasureBandwidth measure;
};

class PcieModule final : public core::Module {
 public:
  explicit PcieModule(PcieOptions options = {});

  std::string_view name() const override { return "pcie"; }
  std::span<const std::string_view> commands() const override { return table_.types(); }
  // A type outside the table is unavailable "pcie owns no command <type>".
  util::Task<core::ModuleResult> handle(
      std::string type, json::Value payload,
      std::shared_ptr<core::ModuleContext> context) const override;
  // Always available.
  core::ModuleStatus status(const core::ModuleContext& context) const override;

 private:
  util::Task<core::ModuleResult> aer(std::shared_ptr<core::ModuleContext> context) const;
  util::Task<core::ModuleResult> bandwidth(json::Value payload,
                                           std::shared_ptr<core::ModuleContext> context) const;

  PcieOptions options_;
  core::CommandTable table_;
};

std::unique_ptr<core::Module> make_pcie_module(core::ModuleHost& host);

}  // namespace velmora::pcie
