// The GPU inventory as the registration reports it ("worker:gpu_inventory").
#pragma once

#include <memory>
#include <vector>

#include "gpu/backend.hpp"
#include "gpu/records.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::gpu {

// One object per GPU, keys in the registration's order; members the GPU layer did not report are
// left out, except "parent_gpu_uuid" and "compute_capability", which are null then.
json::OJson gpu_inventory_json(const std::vector<GpuInventoryEntry>& gpus);

// list_gpus on the blocking pool; an empty array when the list cannot be read.
util::Task<json::OJson> read_gpu_inventory(std::shared_ptr<GpuBackend> backend);

}  // namespace velmora::gpu
