// The staging module's two background tasks of a controller session: the hub watcher, which tells
// the controller about models changed outside the worker ("worker:models_event" with the reason
// "external"), and the cache status reporter, which republishes the disk status and readiness
// (the heartbeat carries their digest). Both run until the session aborts them.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "module.hpp"
#include "util/task.hpp"

namespace velmora::staging {

// The periods of the two tasks (a host service; tests shorten them).
struct CacheTaskTimes {
  // Quiet time after the last file event before the burst is reported.
  std::chrono::steady_clock::duration debounce = std::chrono::seconds(2);
  std::chrono::steady_clock::duration report_period = std::chrono::seconds(1800);
};

// Watches the primary hub recursively and emits a models event for changes the worker did not
// make itself, once per burst of file events (after `debounce` without one). Ends, with one
// warning, when the hub, the watcher or the watch cannot be set up, and when the watcher's thread
// gives up; aborting it stops and joins that thread.
util::Task<void> watch_model_hub(std::shared_ptr<core::ModuleContext> context);

// Publishes the cache report at once and then every period. Runs until aborted.
util::Task<void> report_cache_status(std::shared_ptr<core::ModuleContext> context);

// The staging module's start: the watcher, then the reporter.
std::vector<util::TaskHandle<void>> start_staging_module(
    std::shared_ptr<core::ModuleContext> context);

}  // namespace velmora::staging
