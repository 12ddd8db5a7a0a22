// The cache roots as the modules of a host see them: resolved against the host's cache settings
// (a CacheEnvironment service, which a test or a session provides) or, when none was provided,
// against this process's environment.
#pragma once

#include <memory>
#include <vector>

#include "module.hpp"
#include "module/host.hpp"
#include "modules/cache/roots.hpp"
#include "modules/cache/status.hpp"
#include "util/task.hpp"

namespace velmora::cache {

// The host's CacheEnvironment service, else process_cache_environment(). Any thread.
CacheEnvironment cache_environment(core::ModuleHost& host);

// load_cache_roots of the context's manifest with its host's settings. Blocks on the file system
// (run it on the blocking pool from a task).
CacheRootSet load_cache_roots(const core::ModuleContext& context, bool create_default = true);

// After something changed the caches: the disk status and readiness of the context's roots,
// computed afresh (the host's reservations, readiness probe cache and, when one was provided,
// ReadinessProbing) and published with their digest in the host's CacheReport, which the
// heartbeat carries. Returns the status list it published. Never fails.
util::Task<std::vector<DiskStatus>> refresh_cache_report(
    std::shared_ptr<core::ModuleContext> context);
// The same for roots the caller already loaded.
util::Task<std::vector<DiskStatus>> refresh_cache_report(
    std::shared_ptr<core::ModuleContext> context, CacheRootSet roots);

// Empties the host's short-lived caches of shared-origin results (the readiness probe and the
// origin's model listing), where they exist, so that the next check and inventory ask the origin
// again. Any thread.
void forget_origin_caches(core::ModuleHost& host);

}  // namespace velmora::cache
