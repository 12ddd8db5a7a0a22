// Evictions of cached models, always on the controller's advice: room made in the primary cache
// before a staging, and "cmd:evict_stale", which also sweeps engine images nobody used for a
// number of days.
//
// A model is deleted only while its model-target lock is free (taken without waiting and held for
// the deletion), so a staging or any other writer of that model never loses its files to an
// eviction; a busy model is skipped. Its ownership and verification markers go with it.
//
// Tasks of the runtime; scans and deletions run on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "module.hpp"
#include "modules/cache/eviction.hpp"
#include "modules/cache/roots.hpp"
#include "modules/manifest.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::staging {

// A budget or floor in GB of 2^30 bytes, in bytes (truncated); none unless above 0.
std::optional<std::uint64_t> gigabytes_limit_bytes(std::optional<double> gb);

// The bytes a staging of `incoming` bytes must free: the larger of what the budget is exceeded by
// (used + incoming - budget) and what the free-space floor is missed by (incoming + floor -
// usable, only when usable is known); 0 when neither applies.
std::uint64_t eviction_needed_bytes(std::optional<std::uint64_t> budget,
                                    std::optional<std::uint64_t> floor, std::uint64_t used,
                                    std::optional<std::uint64_t> usable, std::uint64_t incoming);

// Makes room in `root` for a model of `incoming` bytes: proposes the models this worker may remove
// that no workload of `census` uses, oldest use first, and removes those the controller allows
// until the budget holds and enough is freed. Never fails: a shortfall is logged and the staging
// goes on.
util::Task<void> evict_before_staging(std::shared_ptr<core::ModuleContext> context,
                                      cache::CacheRoot root, core::EvictionPolicy policy,
                                      std::uint64_t incoming, cache::WorkloadCensus census);

// Whole seconds since the epoch `days` days before `now_seconds`, at least INT64_MIN.
std::int64_t stale_cutoff(std::int64_t now_seconds, std::uint32_t days);

// "cmd:evict_stale" {"modelsOlderThanDays"?, "imagesOlderThanDays"?}: {"removed", "freedBytes"}.
util::Task<core::ModuleResult> evict_stale(json::Value payload,
                                           std::shared_ptr<core::ModuleContext> context);

}  // namespace velmora::staging
