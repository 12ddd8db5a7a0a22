/*
 * Connects a host's services to the cache root, status and readiness functions. A refresh loads
 * the roots on the blocking pool, collects disk status, then checks readiness, and publishes both
 * together in the host's CacheReport. The overload without roots only adds the loading step and
 * hands over to the other, so both publish in the same way.
 */
#include "modules/cache/module_roots.hpp"

#include <utility>
#include <vector>

#include "modules/cache/inventory.hpp"
#include "modules/cache/status.hpp"
#include "modules/model_import/disk_reservation.hpp"

namespace velmora::cache {

CacheEnvironment cache_environment(core::ModuleHost& host) {
  if (auto provided = host.service<CacheEnvironment>()) return *provided;
  return process_cache_environment();
}

CacheRootSet load_cache_roots(const core::ModuleContext& context, bool create_default) {
  const CacheEnvironment env =
      context.host ? cache_environment(*context.host) : process_cache_environment();
  return load_cache_roots(context.manifest_path, env, create_default);
}

util::Task<std::vector<DiskStatus>> refresh_cache_report(
    std::shared_ptr<core::ModuleContext> context) {
  if (!context || !context->host) co_return std::vector<DiskStatus>{};
  // The job captures its own shared_ptr copy, so the context outlives the blocking load even if
  // this coroutine's frame is gone.
  auto loading = util::spawn_blocking([context] { return load_cache_roots(*context); });
  CacheRootSet roots = co_await std::move(loading);
  auto refreshing = refresh_cache_report(std::move(context), std::move(roots));
  std::vector<DiskStatus> status = co_await std::move(refreshing);
  co_return status;
}

util::Task<std::vector<DiskStatus>> refresh_cache_report(
    std::shared_ptr<core::ModuleContext> context, CacheRootSet roots) {
  if (!context || !context->host) co_return std::vector<DiskStatus>{};
  core::ModuleHost& host = *context->host;
  // The roots are passed without a move here because the readiness check below still needs them;
  // that later call is the last use and may take them.
  auto collecting = collect_disk_status(
      roots,
      DiskStatusSources{host.service_or_default<model_import::DiskReservationRegistry>(), {}});
  std::vector<DiskStatus> status = co_await std::move(collecting);
  ReadinessProbing probing;
  if (auto provided = host.service<ReadinessProbing>()) probing = *provided;
  auto checking = check_cache_readiness(
      std::move(roots), host.service_or_default<ReadinessProbeCache>(), std::move(probing));
  CacheReadiness ready = co_await std::move(checking);
  publish_report_digest(*host.service_or_default<CacheReport>(), status, std::move(ready));
  co_return status;
}

// A service the host does not have is skipped, so calling this before any probe or listing is
// harmless.
void forget_origin_caches(core::ModuleHost& host) {
  if (auto readiness = host.service<ReadinessProbeCache>()) readiness->forget();
  if (auto listing = host.service<OriginListingCache>()) listing->forget();
}

}  // namespace velmora::cache
