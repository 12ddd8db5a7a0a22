// The two spellings of a GPU's PCI address: NVML's bus id (eight-digit domain, any case, such as
// "00000000:3B:00.0") and the name of the device's directory under /sys/bus/pci/devices
// (four-digit domain, lower case, "0000:3b:00.0").
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gpu/records.hpp"

namespace velmora::gpu {

// The sysfs device name of a bus id: trimmed and lower-cased, at least three ":"-parts, the
// domain cut to its last four characters and left-padded with "0". None for no bus id, fewer
// parts, or any character in the result other than a hexadecimal digit, ":" or ".", so the name
// is always safe to join to a directory. Pure.
std::optional<std::string> to_sysfs_bdf(std::optional<std::string_view> bus_id);

// The PCI bus id of an inventory entry, trimmed and lower-cased; none when absent or empty. A MIG
// instance lives on its parent's device: its parent's entry in `inventory` (matched by UUID)
// gives the bus id when there is one, else the instance's own. Pure.
std::optional<std::string> gpu_pci_bus_id(const GpuInventoryEntry& entry,
                                          std::span<const GpuInventoryEntry> inventory = {});

}  // namespace velmora::gpu
