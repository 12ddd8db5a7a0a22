// Host-to-device and device-to-host copy bandwidth of chosen GPUs, measured inside the worker
// through the CUDA driver library (no toolkit on the node): 256 MiB pinned host buffer and device
// buffer per GPU, three warm-up copies and twenty timed ones per direction, and the PCIe link's
// generation and width sampled while it is loaded.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/task.hpp"

namespace velmora::gpu {

class GpuBackend;

inline constexpr std::uint64_t kBandwidthCopyBytes = 268435456;
inline constexpr int kBandwidthWarmupCopies = 3;
inline constexpr int kBandwidthTimedCopies = 20;

struct BandwidthTarget {
  std::uint64_t index = 0;
  std::string pci_bus_id;  // NVML's form

  bool operator==(const BandwidthTarget&) const = default;
};

struct BandwidthResult {
  std::uint64_t index = 0;
  // Both set, or both unset with `error` set.
  std::optional<double> h2d_gbps;
  std::optional<double> d2h_gbps;
  std::optional<std::string> error;
  // Highest (generation, width) seen while loading; set when at least one sample answered.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> link_under_load;
};

// Seams of the measurement; the defaults are the product's.
struct BandwidthOptions {
  std::string library = "libcuda.so.1";
  // Replaces the measured time of each direction's timed copies (tests pin the rate).
  std::function<std::chrono::duration<double>(std::chrono::duration<double>)> elapsed;
};

// Trimmed, lower-cased; with three or more ":"-parts the domain cut to its last four characters
// and left-padded with "0" ("00000000:3B:00.0" -> "0000:3b:00.0"); else the lower-cased text.
std::string normalize_bus_id(std::string_view bus_id);

// GB/s (10^9 bytes per second) of the timed copies over `elapsed` seconds, one decimal.
double bandwidth_gbps(double elapsed_seconds);

// Blocking: the results in target order, or the failure that came before any GPU was touched.
std::expected<std::vector<BandwidthResult>, std::string> measure_host_device_bandwidth(
    const std::vector<BandwidthTarget>& targets, const GpuBackend& backend,
    const BandwidthOptions& options = {});

// measure_host_device_bandwidth on the runtime's blocking pool.
util::Task<std::expected<std::vector<BandwidthResult>, std::string>> measure_pcie_bandwidth(
    std::vector<BandwidthTarget> targets, std::shared_ptr<const GpuBackend> backend,
    BandwidthOptions options = {});

}  // namespace velmora::gpu
