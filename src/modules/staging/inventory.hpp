// The cache report commands: the cache status recomputed now, the latest published snapshots
// (models, managed containers, cache report) with their digests, and a scan of the host for other
// model caches in the hub layout. They change nothing on disk.
#pragma once

#include <memory>

#include "module.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::staging {

// "cmd:refresh_cache_status": the disk status list, recomputed past the origin caches.
util::Task<core::ModuleResult> refresh_cache_status(json::Value payload,
                                                    std::shared_ptr<core::ModuleContext> context);

// "cmd:pull_inventory" {"kinds": [...]}: one member per kind.
util::Task<core::ModuleResult> pull_inventory(json::Value payload,
                                              std::shared_ptr<core::ModuleContext> context);

// "cmd:scan_model_caches": {"caches": [...]}.
util::Task<core::ModuleResult> scan_model_caches(json::Value payload,
                                                 std::shared_ptr<core::ModuleContext> context);

}  // namespace velmora::staging
