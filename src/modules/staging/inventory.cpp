/*
 * Answers three cache commands with data that the cache module and the container watcher keep. The
 * refresh drops the origin caches, recomputes the disk status and then collects the model
 * inventory from the same roots. The inventory command starts no scan of its own: it builds one
 * reply member per requested kind from the latest snapshots. The scan for other caches runs on the
 * blocking pool and replies with what it found.
 */
#include "modules/staging/inventory.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config.hpp"
#include "modules/cache/inventory.hpp"
#include "modules/cache/module_roots.hpp"
#include "modules/cache/roots.hpp"
#include "modules/cache/scan.hpp"
#include "modules/cache/status.hpp"
#include "util/binder.hpp"

namespace velmora::staging {

namespace {

// The text elements of "kinds", in order; none when "kinds" is missing, not an array or holds
// no text.
std::optional<std::vector<std::string>> inventory_kinds(const json::Value& payload) {
  const json::Value* kinds = payload.find("kinds");
  const json::Value::Array* list = kinds ? kinds->if_array() : nullptr;
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  for (const json::Value& item : *list) {
    // Elements that are not text are skipped without an error: ["models", 3] asks for models
    // alone, while [3] leaves nothing and counts as missing.
    if (const std::string* kind = item.if_string()) out.push_back(*kind);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

json::OJson models_member(core::ModuleHost& host) {
  cache::ModelInventory inventory = cache::read_model_inventory(host);
  json::OJson member = json::OJson::object();
  member["models"] = json::OJson(std::move(inventory.entries));
  member["digest"] = std::move(inventory.digest);
  member["truncated"] = inventory.truncated;
  return member;
}

json::OJson containers_member() {
  // List and fingerprint come from one call, so the digest in the reply belongs to the list beside
  // it.
  core::ManagedContainers managed = core::snapshot_managed_containers();
  json::OJson containers = json::OJson::array();
  for (core::ManagedContainer& container : managed.containers) {
    json::OJson item = json::OJson::object();
    item["dockerContainerId"] = std::move(container.id);
    item["name"] = std::move(container.name);
    containers.push_back(std::move(item));
  }
  json::OJson member = json::OJson::object();
  member["containers"] = std::move(containers);
  member["digest"] = std::move(managed.fingerprint);
  return member;
}

// Before the first report is published there is no readiness to claim: the readiness record is
// null and the digest empty, as the heartbeat's.
json::OJson cache_member(core::ModuleHost& host) {
  // All members below are read from this one report, so status, readiness and digest belong
  // together even if a newer report is published meanwhile.
  std::optional<cache::CacheReport::Published> report =
      host.service_or_default<cache::CacheReport>()->latest();
  bool critical = false;
  json::OJson member = json::OJson::object();
  if (report) {
    // One critical disk is enough. The flag stays false for an empty list and before the first
    // report.
    for (const cache::DiskStatus& record : report->status) critical = critical || record.critical;
    member["cacheStatus"] = json::to_json(report->status);
    member["cacheReady"] = json::to_json(report->ready);
  } else {
    // An empty list instead of null, so a reader can go through it without a special case.
    member["cacheStatus"] = json::OJson::array();
    member["cacheReady"] = nullptr;
  }
  member["cacheCritical"] = critical;
  member["digest"] = report ? report->digest : std::string();
  return member;
}

}  // namespace

util::Task<core::ModuleResult> refresh_cache_status(json::Value,
                                                    std::shared_ptr<core::ModuleContext> context) {
  // This must come before the roots are loaded and the report is computed, or the status could
  // still rest on remembered origins.
  cache::forget_origin_caches(*context->host);
  auto loading = util::spawn_blocking([context] { return cache::load_cache_roots(*context); });
  cache::CacheRootSet roots = co_await std::move(loading);
  // The roots are lent here and moved only into the inventory step below, their last use.
  auto refreshing = cache::refresh_cache_report(context, roots);
  std::vector<cache::DiskStatus> status = co_await std::move(refreshing);
  auto building = cache::collect_model_inventory(context->host, std::move(roots));
  // The inventory's result is not part of the reply, but the command answers only once that step
  // is over.
  co_await std::move(building);
  co_return json::to_json(status);
}

util::Task<core::ModuleResult> pull_inventory(json::Value payload,
                                              std::shared_ptr<core::ModuleContext> context) {
  std::optional<std::vector<std::string>> kinds = inventory_kinds(payload);
  if (!kinds) {
    co_return std::unexpected(core::ModuleError::bad_payload("kinds must be a non-empty array"));
  }
  core::ModuleHost& host = *context->host;
  json::OJson reply = json::OJson::object();
  // A kind named twice just sets its member again, so ["cache", "cache"] replies with one "cache".
  for (const std::string& kind : *kinds) {
    if (kind == "models") {
      reply["models"] = models_member(host);
    } else if (kind == "containers") {
      reply["containers"] = containers_member();
    } else if (kind == "cache") {
      reply["cache"] = cache_member(host);
    } else {
      // One unknown kind refuses the whole request, and members already built are dropped:
      // ["models", "disk"] replies with an error and no models.
      co_return std::unexpected(
          core::ModuleError::bad_payload(fmt::format("unknown inventory kind: {}", kind)));
    }
  }
  co_return reply;
}

util::Task<core::ModuleResult> scan_model_caches(json::Value,
                                                 std::shared_ptr<core::ModuleContext> context) {
  // Held by shared pointer and captured below, so the candidates live as long as the job on the
  // blocking pool.
  std::shared_ptr<cache::CacheScanCandidates> places =
      context->host->service_or_default<cache::CacheScanCandidates>();
  // Only looks: the default root is not brought back when someone deleted it.
  auto scanning = util::spawn_blocking([context, places] {
    const cache::CacheRootSet roots = cache::load_cache_roots(*context, false);
    return cache::scan_model_caches(roots, cache::cache_scan_candidates(*places));
  });
  std::vector<cache::CacheCandidate> found = co_await std::move(scanning);
  json::OJson reply = json::OJson::object();
  reply["caches"] = json::to_json(found);
  co_return reply;
}

}  // namespace velmora::staging
