// PCIe Advanced Error Reporting counters of the node's GPUs, as Linux keeps them per PCI device
// in sysfs: three files per device ("aer_dev_correctable", "aer_dev_nonfatal", "aer_dev_fatal"),
// each a line per counter ("RxErr 2") plus the kernel's own total line, which counts like any
// other line.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gpu/backend.hpp"
#include "util/json.hpp"

namespace velmora::pcie {

inline constexpr std::string_view kSysfsPciDevices = "/sys/bus/pci/devices";
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kAerFiles = {{
    {"correctable", "aer_dev_correctable"},
    {"nonfatal", "aer_dev_nonfatal"},
    {"fatal", "aer_dev_fatal"},
}};

using AerCounters = std::vector<std::pair<std::string, std::uint64_t>>;

// The (name, count) pairs of a counter file's text: per line the first white-space-separated
// token and the second, which must be an unsigned 64-bit decimal number; other lines are
// skipped. Pure.
AerCounters parse_aer_counters(std::string_view text);

// The counters of one file; none when it cannot be read.
std::optional<AerCounters> read_aer_counter_file(const std::filesystem::path& path);

// {"available": false} for none, else {"available": true, "total": sum of every count
// (saturating), "details": {name: count} of the counts that are not 0}.
json::OJson aer_counter_object(const std::optional<AerCounters>& counters);

// {"available": true, "gpus": [...]}: per GPU of list_gpus, in order, its index, sysfs name
// ("bdf") and whether the device exists under `devices_dir`, with its three counter objects
// when it does. Never fails: a failed GPU list is an empty one. Blocks (NVML, sysfs).
json::OJson read_pcie_aer(const gpu::GpuBackend& backend,
                          const std::filesystem::path& devices_dir = kSysfsPciDevices);

// Totals of the report's existing devices, per kind, each capped at 2^32 - 1 and absent when no
// device gave one.
struct AerTotals {
  std::optional<std::uint32_t> correctable;
  std::optional<std::uint32_t> nonfatal;
  std::optional<std::uint32_t> fatal;

  bool operator==(const AerTotals&) const = default;
};

// The totals over the GPUs in `indices` (every GPU when empty); none when no kind saw a value.
// Blocks.
std::optional<AerTotals> sum_gpu_aer_counters(
    const gpu::GpuBackend& backend, std::span<const std::uint64_t> indices,
    const std::filesystem::path& devices_dir = kSysfsPciDevices);

}  // namespace velmora::pcie
