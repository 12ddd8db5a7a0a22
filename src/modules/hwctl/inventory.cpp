/*
 * Builds the GPU list sent at registration. read_gpu_inventory lists the GPUs on the blocking pool
 * and passes the result to gpu_inventory_json. A null backend, a failed listing and a node without
 * GPUs all give the same empty array.
 */
#include "modules/hwctl/inventory.hpp"

#include <utility>

#include "util/task.hpp"

namespace velmora::gpu {

json::OJson gpu_inventory_json(const std::vector<GpuInventoryEntry>& gpus) {
  json::OJson list = json::OJson::array();
  for (const GpuInventoryEntry& gpu : gpus) {
    json::OJson entry = json::OJson::object();
    entry["index"] = gpu.index;
    entry["name"] = gpu.name;
    if (gpu.pci_bus_id) entry["pci_bus_id"] = *gpu.pci_bus_id;
    if (gpu.gpu_uuid) entry["gpu_uuid"] = *gpu.gpu_uuid;
    entry["gpu_uuid_kind"] = gpu.kind;
    entry["parent_gpu_uuid"] = gpu.parent_gpu_uuid ? json::OJson(*gpu.parent_gpu_uuid) : nullptr;
    entry["vram_gb"] = gpu.vram_gb;
    entry["nvlink_peers"] = gpu.nvlink_peers;
    entry["vendor"] = gpu.vendor;
    entry["compute_capability"] =
        gpu.compute_capability ? json::OJson(*gpu.compute_capability) : nullptr;
    if (gpu.clock_max_mhz) entry["clock_max_mhz"] = *gpu.clock_max_mhz;
    if (gpu.power_max_limit_w) entry["power_max_limit_w"] = *gpu.power_max_limit_w;
    list.push_back(std::move(entry));
  }
  return list;
}

util::Task<json::OJson> read_gpu_inventory(std::shared_ptr<GpuBackend> backend) {
  if (!backend) co_return json::OJson::array();
  // The lambda copies the shared_ptr, so the backend lives as long as the job does, even if the
  // caller drops its own reference while the pool is still listing.
  auto job = [backend] { return backend->list_gpus(); };
  auto listing = util::spawn_blocking(std::move(job));
  auto listed = co_await std::move(listing);
  co_return listed ? gpu_inventory_json(*listed) : json::OJson::array();
}

}  // namespace velmora::gpu
