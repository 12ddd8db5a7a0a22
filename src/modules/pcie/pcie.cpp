/*
 * Answers the controller's two PCIe commands through a command table that the constructor fills.
 * The error counter command hands its GPU and sysfs reads to the blocking pool and returns the
 * report as it is. The bandwidth command reads the GPU details once, derives the indices, the busy
 * set and the targets from that single reading, then awaits the measurement and shapes the answer.
 * A failed reading or measurement is returned as an ordinary answer with an "error" key, not as a
 * module error.
 */
#include "modules/pcie/pcie.hpp"

#include <algorithm>
#include <utility>

#include "module/host.hpp"

namespace velmora::pcie {
namespace {

// Keeps "image" and "results" beside "error", so a reader finds these keys in a failed answer too;
// "isolated" is absent here.
json::OJson failed_bandwidth(std::string error) {
  json::OJson answer = json::OJson::object();
  answer["image"] = "";
  answer["results"] = json::OJson::array();
  answer["error"] = std::move(error);
  return answer;
}

// Builds one entry per result, in the order of the results. Errors stay with their GPU, and one is
// raised to the top level only if no GPU was measured.
json::OJson bandwidth_answer(const std::vector<gpu::BandwidthResult>& results,
                             const std::set<std::uint64_t>& under_load) {
  json::OJson entries = json::OJson::array();
  bool measured = false;
  std::optional<std::string> first_error;
  for (const gpu::BandwidthResult& result : results) {
    json::OJson entry = json::OJson::object();
    entry["gpu"] = result.index;
    // A GPU counts as measured only with both directions; a single rate is dropped from its entry.
    if (result.h2d_gbps && result.d2h_gbps) {
      entry["h2d_gbps"] = *result.h2d_gbps;
      entry["d2h_gbps"] = *result.d2h_gbps;
      measured = true;
    }
    if (result.link_under_load) {
      entry["link_gen_under_load"] = result.link_under_load->first;
      entry["link_width_under_load"] = result.link_under_load->second;
    }
    // The flag is written only when true, so its absence means the GPU was not busy.
    if (under_load.contains(result.index)) entry["under_load"] = true;
    if (result.error) {
      entry["error"] = *result.error;
      if (!first_error) first_error = *result.error;
    }
    entries.push_back(std::move(entry));
  }
  json::OJson answer = json::OJson::object();
  answer["image"] = kBandwidthImage;
  answer["results"] = std::move(entries);
  // The busy set holds requested GPUs only, so a loaded GPU outside the request does not turn this
  // to false.
  answer["isolated"] = under_load.empty();
  // If GPU 0 fails and GPU 1 is measured, there is no top-level error and GPU 0's text is found in
  // its entry alone. If all fail, the first error in result order is used, or the fixed text when
  // no result gave one.
  if (!measured) {
    answer["error"] = first_error.value_or("no GPU produced a bandwidth measurement");
  }
  return answer;
}

}  // namespace

// An index requested twice yields two targets, as nothing here removes duplicates.
std::vector<gpu::BandwidthTarget> bandwidth_targets(std::span<const gpu::GpuDetails> details,
                                                    std::span<const std::uint64_t> indices) {
  std::vector<gpu::BandwidthTarget> targets;
  for (std::uint64_t index : indices) {
    auto gpu = std::ranges::find_if(details,
                                    [index](const gpu::GpuDetails& d) { return d.index == index; });
    if (gpu != details.end()) targets.push_back({index, gpu->pci_bus_id});
  }
  return targets;
}

std::set<std::uint64_t> gpus_under_load(std::span<const gpu::GpuDetails> details,
                                        std::span<const std::uint64_t> indices) {
  std::set<std::uint64_t> busy;
  for (std::uint64_t index : indices) {
    auto gpu = std::ranges::find_if(details,
                                    [index](const gpu::GpuDetails& d) { return d.index == index; });
    // The comparison is strict: 1024 MiB in use is not under load, 1025 MiB is. An index without a
    // GPU is never busy.
    if (gpu != details.end() && gpu->vram_used > kUnderLoadVramMib) busy.insert(index);
  }
  return busy;
}

std::vector<std::uint64_t> requested_gpu_indices(const json::Value& payload,
                                                 std::span<const gpu::GpuDetails> details) {
  std::vector<std::uint64_t> indices;
  if (const json::Value* ids = payload.find("gpuIds")) {
    if (const json::Value::Array* items = ids->if_array()) {
      for (const json::Value& item : *items) {
        if (std::optional<std::uint64_t> index = item.as_u64()) indices.push_back(*index);
      }
    }
  }
  // The fallback looks at what was collected, so a missing "gpuIds", an empty array and ["a"] all
  // select every GPU. [99] does not fall back even if no GPU has that index; it simply leads to no
  // target.
  if (indices.empty()) {
    for (const gpu::GpuDetails& gpu : details) indices.push_back(gpu.index);
  }
  return indices;
}

PcieModule::PcieModule(PcieOptions options) : options_(std::move(options)) {
  // Filled in once here, so the bandwidth command can call `measure` without testing for an empty
  // function, which would throw.
  if (!options_.measure) {
    options_.measure = [](std::vector<gpu::BandwidthTarget> targets,
                          std::shared_ptr<const gpu::GpuBackend> backend,
                          gpu::BandwidthOptions bandwidth) {
      return gpu::measure_pcie_bandwidth(std::move(targets), std::move(backend),
                                         std::move(bandwidth));
    };
  }
  // The handlers capture `this`, so the module must stay at its address and outlive the commands
  // it has started.
  table_
      .on<json::Value>(kPcieAerCommand,
                       [this](json::Value, std::shared_ptr<core::ModuleContext> context) {
                         return aer(std::move(context));
                       })
      .on<json::Value>(kPcieBandwidthCommand,
                       [this](json::Value payload, std::shared_ptr<core::ModuleContext> context) {
                         return bandwidth(std::move(payload), std::move(context));
                       });
}

util::Task<core::ModuleResult> PcieModule::handle(
    std::string type, json::Value payload, std::shared_ptr<core::ModuleContext> context) const {
  // Ownership is checked first, so that a foreign type gets this module's own message; that answer
  // is wrapped in a task because callers always await one.
  if (table_.owns(type)) return table_.handle(type, std::move(payload), std::move(context));
  return core::CommandTable::ready(
      std::unexpected(core::ModuleError::unavailable("pcie owns no command " + type)));
}

core::ModuleStatus PcieModule::status(const core::ModuleContext&) const {
  return core::ModuleStatus{name(), true, std::string(kPcieStatusDetail)};
}

util::Task<core::ModuleResult> PcieModule::aer(std::shared_ptr<core::ModuleContext> context) const {
  std::shared_ptr<gpu::GpuBackend> backend = core::gpu_backend_of(*context);
  // The closure holds its own share of the backend and a copy of the path, so the blocking read
  // does not depend on the command's frame staying alive.
  auto read = [backend, devices = options_.sysfs_devices] {
    return read_pcie_aer(*backend, devices);
  };
  auto reading = util::spawn_blocking(std::move(read));
  json::OJson report = co_await std::move(reading);
  co_return report;
}

util::Task<core::ModuleResult> PcieModule::bandwidth(
    json::Value payload, std::shared_ptr<core::ModuleContext> context) const {
  std::shared_ptr<gpu::GpuBackend> backend = core::gpu_backend_of(*context);
  auto read = [backend] { return backend->read_gpu_details(); };
  auto reading = util::spawn_blocking(std::move(read));
  gpu::GpuBackend::Result<std::vector<gpu::GpuDetails>> details = co_await std::move(reading);
  if (!details) {
    co_return failed_bandwidth("GPU telemetry unavailable, cannot measure bandwidth: " +
                               details.error());
  }
  const std::vector<std::uint64_t> indices = requested_gpu_indices(payload, *details);
  // Load is judged from the reading taken before the measurement starts, so memory used by the
  // measurement itself does not count as other work.
  const std::set<std::uint64_t> under_load = gpus_under_load(*details, indices);
  std::vector<gpu::BandwidthTarget> targets = bandwidth_targets(*details, indices);
  auto measuring = options_.measure(std::move(targets), backend, options_.bandwidth);
  std::expected<std::vector<gpu::BandwidthResult>, std::string> results =
      co_await std::move(measuring);
  // This is for a measurement that failed as a whole; failures of single GPUs arrive inside the
  // results and are handled by bandwidth_answer.
  if (!results) co_return failed_bandwidth(std::move(results.error()));
  co_return bandwidth_answer(*results, under_load);
}

// The module gets a copy of the host's options, so later changes to the service do not reach it;
// without such a service the defaults apply.
std::unique_ptr<core::Module> make_pcie_module(core::ModuleHost& host) {
  std::shared_ptr<PcieOptions> options = host.service<PcieOptions>();
  return std::make_unique<PcieModule>(options ? *options : PcieOptions{});
}

}  // namespace velmora::pcie
