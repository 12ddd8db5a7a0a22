/*
 * Turns PCI bus ids into two text forms. One function builds a sysfs directory name and rejects
 * ids that do not fit; the other picks the inventory entry whose id applies and only trims and
 * lower-cases it, so its result can still carry an eight-digit domain.
 */
#include "gpu/pci.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace velmora::gpu {
namespace {

bool is_sysfs_name_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
}

}  // namespace

std::optional<std::string> to_sysfs_bdf(std::optional<std::string_view> bus_id) {
  if (!bus_id) return std::nullopt;
  const std::string lowered = util::to_lower_ascii(util::trim(*bus_id));
  const std::size_t first = lowered.find(':');
  if (first == std::string::npos || lowered.find(':', first + 1) == std::string::npos) {
    return std::nullopt;
  }
  std::string domain = lowered.substr(0, first);
  // Drops leading digits, so "00000000:3b:00.0" ends as "0000:3b:00.0". With at most four
  // characters left, the unsigned subtraction below cannot wrap.
  if (domain.size() > 4) domain.erase(0, domain.size() - 4);
  std::string bdf = std::string(4 - domain.size(), '0') + domain + lowered.substr(first);
  if (!std::ranges::all_of(bdf, is_sysfs_name_char)) return std::nullopt;
  return bdf;
}

std::optional<std::string> gpu_pci_bus_id(const GpuInventoryEntry& entry,
                                          std::span<const GpuInventoryEntry> inventory) {
  const std::optional<std::string>* bus_id = &entry.pci_bus_id;
  if (entry.kind == "mig" && entry.parent_gpu_uuid) {
    auto parent = std::ranges::find_if(inventory, [&](const GpuInventoryEntry& other) {
      return other.kind != "mig" && other.gpu_uuid == entry.parent_gpu_uuid;
    });
    // A matched parent without a bus id gives none; the instance's own id serves only when no
    // parent matches.
    if (parent != inventory.end()) bus_id = &parent->pci_bus_id;
  }
  if (!*bus_id) return std::nullopt;
  std::string lowered = util::to_lower_ascii(util::trim(**bus_id));
  if (lowered.empty()) return std::nullopt;
  return lowered;
}

}  // namespace velmora::gpu
