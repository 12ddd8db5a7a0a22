// The cache roots as the modules of a host see them: resolved against the host's cache settings
// (a CacheEnvironment service, which a test or a session provides) or, when none was provided,
// against this process's environment.
#pragma once

#include <memory>

#include "module.hpp"
#include "module/host.hpp"
#include "modules/cache/roots.hpp"
#include "util/task.hpp"

namespace velmora::cache {

// The host's CacheEnvironment service, else process_cache_environment(). Any thread.
CacheEnvironment cache_environment(core::ModuleHost& host);

// load_cache_roots of the context's manifest with its host's settings. Blocks on the file system
// (run it on the blocking pool from a task).
CacheRootSet load_cache_roots(const core::ModuleContext& context, bool create_default = true);

// After something changed the caches: the disk status and readiness of the context's roots,
// computed afresh (the host's reservations and readiness probe cache) and published with their
// digest in the host's CacheReport, which the heartbeat carries. Never fails.
util::Task<void> refresh_cache_report(std::shared_ptr<core::ModuleContext> context);

}  // namespace velmora::cache
