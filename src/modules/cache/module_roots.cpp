#include "modules/cache/module_roots.hpp"

#include <utility>
#include <vector>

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

util::Task<void> refresh_cache_report(std::shared_ptr<core::ModuleContext> context) {
  if (!context || !context->host) co_return;
  core::ModuleHost& host = *context->host;
  auto loading = util::spawn_blocking([context] { return load_cache_roots(*context); });
  CacheRootSet roots = co_await std::move(loading);
  auto collecting = collect_disk_status(
      roots,
      DiskStatusSources{host.service_or_default<model_import::DiskReservationRegistry>(), {}});
  std::vector<DiskStatus> status = co_await std::move(collecting);
  auto checking =
      check_cache_readiness(std::move(roots), host.service_or_default<ReadinessProbeCache>());
  CacheReadiness ready = co_await std::move(checking);
  publish_report_digest(*host.service_or_default<CacheReport>(), std::move(status),
                        std::move(ready));
}

}  // namespace velmora::cache
