/*
 * Publishes one locally complete repository to the shared origin once a chain of checks has
 * passed. The entry point settles the id, the origin's presence and writability, what the origin
 * already holds and the state of the local copy, and gathers the results in a plan. publish
 * completes that plan with a limiter and a marker text, hands it to the path or the NFS variant,
 * and lists the origin again before it reports success. The hub write registration spans the whole
 * run from before the roots are loaded, and the shown activity is cleared after a returned failure
 * as after success.
 */
#include "modules/cache/origin/seed_model.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "modules/bandwidth/bandwidth.hpp"
#include "modules/cache/copy.hpp"
#include "modules/cache/inventory.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/lock.hpp"
#include "modules/cache/module_roots.hpp"
#include "modules/cache/origin/mod.hpp"
#include "modules/cache/origin/nfs/mod.hpp"
#include "modules/cache/origin/nfs/publish.hpp"
#include "modules/cache/origin/seed_error.hpp"
#include "modules/cache/status.hpp"
#include "modules/cache/watch.hpp"
#include "modules/manifest.hpp"
#include "modules/model_import/disk_reservation.hpp"
#include "modules/staging/activity.hpp"
#include "modules/staging/payloads.hpp"
#include "modules/traffic/traffic.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::cache {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPublishingLabel = "publishing to shared cache";
constexpr std::uint64_t kMiB = 1048576;

// For failures that are only a text. Those that arrive as a SeedError go through
// seed_error_failure instead, so that their failure kind is kept.
std::unexpected<core::ModuleError> seed_model_fail(std::string text) {
  return std::unexpected(core::ModuleError::failed(std::move(text)));
}

// The copy is paced at the rate the node lends to its peers, so seeding competes no harder for
// the disk and network than peer serving does.
std::uint64_t seed_rate(const fs::path& manifest_path) {
  // A manifest that cannot be loaded does not stop the seeding, it only slows it to 1 MiB.
  std::expected<core::Manifest, std::string> manifest = core::load_node_manifest(manifest_path);
  if (!manifest) return kMiB;
  // The floor of 1 keeps a configured rate of 0 from giving the limiter a rate of 0. A setting of
  // 50 gives 50 * 1048576 = 52428800, and a setting of 0 gives 1048576.
  return std::max<std::uint64_t>(manifest->peer_serve.aggregate_mibps, 1) * kMiB;
}

// Filled in two stages: the entry point sets everything but marker and limiter, and publish adds
// those two before it moves the plan into one of the two variants.
struct SeedPlan {
  std::string repo;
  core::SharedOrigin origin;
  std::string origin_text;
  fs::path local;  // the repository directory in the primary hub
  std::optional<std::string> revision;
  std::string marker;
  std::shared_ptr<bandwidth::BandwidthLimiter> limiter;
};

// The steps build on each other: the hub directory must exist before space is reserved for it, the
// reservation must be held before the copy starts, and the marker goes into the directory the copy
// has made. Each failure returns at once, so no later step runs on a half-done earlier one.
util::Task<std::expected<void, core::ModuleError>> publish_to_path(
    std::shared_ptr<core::ModuleContext> context, SeedPlan plan, core::PathOrigin origin) {
  const fs::path hub = hub_subdir(origin.host_path);
  auto creating = util::spawn_blocking([hub] { return util::create_directories(hub); });
  std::expected<void, util::IoError> created = co_await std::move(creating);
  if (!created) {
    co_return seed_model_fail(
        fmt::format("create shared origin hub: {}", created.error().system_message()));
  }

  // Held in this frame and declared before the reservation, so the registry is released after it.
  const std::shared_ptr<model_import::DiskReservationRegistry> reservations =
      context->host->service_or_default<model_import::DiskReservationRegistry>();
  // Walks the whole local tree to find the size to reserve, which is why it runs on the blocking
  // pool.
  auto reserving = util::spawn_blocking([reservations, hub, local = plan.local] {
    return model_import::reserve_disk_space(*reservations, hub, dir_usage_bytes(local));
  });
  // Stays a local until the function returns, so the space remains reserved during the copy and
  // the writing of the marker.
  std::expected<model_import::DiskReservation, model_import::DiskReservationError> reservation =
      co_await std::move(reserving);
  if (!reservation) {
    co_return seed_model_fail(model_import::describe_disk_reservation_error(reservation.error()));
  }

  const fs::path dest = hub / hub_repo_dir_name(plan.repo);
  auto copying = copy_repo_into_cache(plan.local, dest, {}, plan.limiter);
  std::expected<void, CopyError> copied = co_await std::move(copying);
  if (!copied) {
    co_return std::unexpected(
        seed_error_failure(SeedError::copy_failed(std::move(copied.error()))));
  }

  // Written only after a successful copy, so a copy that failed does not get a marker from here.
  auto marking = util::spawn_blocking([dest, marker = plan.marker] {
    return util::write_file_atomic(ownership_marker_path(dest), marker);
  });
  std::expected<void, util::WriteError> marked = co_await std::move(marking);
  if (!marked) {
    co_return seed_model_fail(
        fmt::format("write ownership marker: {}", marked.error().system_message()));
  }
  co_return std::expected<void, core::ModuleError>{};
}

// Takes the size already measured by publish, since the free space is compared here directly
// instead of through a disk reservation.
util::Task<std::expected<void, core::ModuleError>> publish_to_nfs(SeedPlan plan,
                                                                  core::NfsOrigin origin,
                                                                  std::uint64_t needed) {
  auto asking = nfs_origin_fs_stat(origin);
  const std::optional<NfsFsStat> figures = co_await std::move(asking);
  // An origin that gives no figures is not refused, and the publication simply goes ahead. With
  // figures, an exact fit passes: 100 bytes free for 100 needed goes on, 99 is refused.
  if (figures && figures->available_bytes < needed) {
    co_return seed_model_fail(
        fmt::format("The shared origin \"{}\" has {} bytes free but \"{}\" needs {}.",
                    plan.origin_text, figures->available_bytes, plan.repo, needed));
  }
  NfsRepoPublish publish;
  // The settings can be moved away here because the free space query above was their last other
  // use.
  publish.settings = std::move(origin);
  publish.local = plan.local;
  publish.repo_dir_name = hub_repo_dir_name(plan.repo);
  publish.marker = plan.marker;
  publish.limiter = plan.limiter;
  auto publishing = publish_nfs_repo(std::move(publish));
  std::expected<void, SeedError> published = co_await std::move(publishing);
  // The conversion keeps the kind code, so the controller can tell a failure of the origin from
  // one of this node's files.
  if (!published) co_return std::unexpected(seed_error_failure(published.error()));
  co_return std::expected<void, core::ModuleError>{};
}

// From the copy to the check that the origin now holds the repository.
util::Task<std::expected<void, core::ModuleError>> publish(
    std::shared_ptr<core::ModuleContext> context, SeedPlan plan) {
  plan.limiter = bandwidth::new_bandwidth_limiter(traffic::init_traffic_state(*context->host),
                                                  seed_rate(context->manifest_path));
  // Used by the NFS variant alone. The path variant measures the tree itself when it reserves the
  // space.
  auto measuring = util::spawn_blocking([local = plan.local] { return dir_usage_bytes(local); });
  const std::uint64_t needed = co_await std::move(measuring);
  // Built once here so that both variants write the same text for the same repository, revision
  // and node.
  plan.marker =
      write_cache_lock_file(plan.repo, plan.revision, context->node_id, MarkerSource::kSeed);

  // Copied out because the plan is moved into the variant below, while both values are needed
  // again for the listing. The path pointer taken next also points into this copy and not into the
  // moved plan.
  const core::SharedOrigin origin = plan.origin;
  const std::string repo = plan.repo;
  std::expected<void, core::ModuleError> published;
  if (const auto* path = std::get_if<core::PathOrigin>(&origin)) {
    auto publishing = publish_to_path(context, std::move(plan), *path);
    published = co_await std::move(publishing);
  } else {
    auto publishing = publish_to_nfs(std::move(plan), std::get<core::NfsOrigin>(origin), needed);
    published = co_await std::move(publishing);
  }
  if (!published) co_return published;

  // A variant that returns without error is not enough for success: the origin itself must now
  // list the repository. A listing that fails and a listing that finds nothing are reported with
  // different texts.
  auto listing = list_origin_snapshots(origin, repo);
  std::expected<std::optional<OriginSnapshot>, std::string> held = co_await std::move(listing);
  if (!held) co_return seed_model_fail(std::move(held.error()));
  if (!*held) {
    co_return seed_model_fail(
        fmt::format("Publishing \"{}\" left an incomplete copy in the shared origin.", repo));
  }
  co_return std::expected<void, core::ModuleError>{};
}

}  // namespace

// The origin's holding is looked up before the local copy, so a repository already there is
// answered with "seeded": false even on a node that does not hold it. The manifest verification
// comes after the other checks.
util::Task<core::ModuleResult> seed_model_to_origin(json::Value payload,
                                                    std::shared_ptr<core::ModuleContext> context) {
  std::expected<SeedModelPayload, core::ModuleError> bound =
      core::bind_payload<SeedModelPayload>(payload);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  // An id of white space alone becomes empty here and is refused as missing.
  const std::string repo(util::trim_unicode(bound->hf_repo));
  if (repo.empty()) co_return seed_model_fail("hfRepo is required");
  if (auto clean = staging::check_writable_repo_id(repo, "hfRepo"); !clean) {
    co_return seed_model_fail(std::move(clean.error()));
  }

  core::ModuleHost& host = *context->host;
  // Declared first so that the guard never outlives its registry.
  const std::shared_ptr<HubWriteRegistry> writes = host.service_or_default<HubWriteRegistry>();
  // Lives in the coroutine frame, so the registration lasts across every co_await below and ends
  // on each return path.
  const HubWriteGuard writing = writes->register_hub_write(repo);

  auto loading = util::spawn_blocking([context] { return load_cache_roots(*context); });
  const CacheRootSet roots = co_await std::move(loading);
  if (!roots.shared_origin) {
    co_return seed_model_fail(fmt::format(
        "This node has no shared cache origin distinct from its own cache, so \"{}\" has nowhere "
        "to be published. Configure a shared model cache (Settings → Cache folders) first.",
        repo));
  }
  const core::SharedOrigin origin = *roots.shared_origin;
  // Called for both kinds of origin. The text appears in the error messages and as originPath in
  // the reply.
  const std::string origin_text = nfs_origin_url(origin);

  bool writable = false;
  // A mounted path is probed with blocking file calls and so goes to the pool, while the NFS probe
  // is a task that can be awaited directly.
  if (const auto* path = std::get_if<core::PathOrigin>(&origin)) {
    auto probing =
        util::spawn_blocking([dir = fs::path(path->host_path)] { return probe_writable(dir); });
    writable = co_await std::move(probing);
  } else {
    auto probing = nfs_origin_writable(std::get<core::NfsOrigin>(origin));
    writable = co_await std::move(probing);
  }
  if (!writable) {
    co_return seed_model_fail(
        fmt::format("The shared cache origin \"{}\" is not writable by this node.", origin_text));
  }

  auto listing = list_origin_snapshots(origin, repo);
  std::expected<std::optional<OriginSnapshot>, std::string> held = co_await std::move(listing);
  // A listing that failed must not count as "not present", or the publication would start without
  // knowing what the origin holds.
  if (!held) co_return seed_model_fail(std::move(held.error()));
  if (*held) {
    json::OJson reply = json::OJson::object();
    reply["seeded"] = false;
    reply["reason"] = "already present in the shared origin";
    reply["hfRepo"] = repo;
    co_return reply;
  }

  const fs::path local = hub_subdir(roots.primary.host_path) / hub_repo_dir_name(repo);
  // The outer optional tells whether there is a main snapshot at all, the inner one whether its
  // revision could be read. An empty outer value ends the request, but a complete copy with an
  // empty inner value goes on.
  auto reading = util::spawn_blocking([local]() -> std::optional<std::optional<std::string>> {
    if (!has_main_snapshot(local)) return std::nullopt;
    return read_main_revision(local);
  });
  const std::optional<std::optional<std::string>> complete = co_await std::move(reading);
  if (!complete) {
    co_return seed_model_fail(
        fmt::format("This node does not hold a complete copy of \"{}\".", repo));
  }
  const std::optional<std::string> revision = *complete;

  if (bound->manifest) {
    auto verifying = staging::verify_staged_weights(context, repo, std::move(bound->manifest),
                                                    local, std::nullopt, nullptr, true);
    std::expected<void, WeightsVerifyError> verified = co_await std::move(verifying);
    if (!verified) {
      co_return seed_model_fail(fmt::format(
          "Refusing to publish \"{}\": the local copy failed manifest verification ({}).", repo,
          describe_weights_error(verified.error())));
    }
  } else if (bound->revision && bound->revision != revision) {
    // Two optionals are compared, so a local copy without a known revision differs from every
    // requested one: a request for "abc" is then refused with "holds revision none".
    co_return seed_model_fail(
        fmt::format("Refusing to publish \"{}\": this node holds revision {} but {} "
                    "was requested.",
                    repo, revision.value_or("none"), *bound->revision));
  }

  // Shown only once all checks have passed, so a refused request does not flash up as a
  // publication.
  staging::emit_stage_activity(*context, staging::kStagingModelPhase, kPublishingLabel, repo, {});
  SeedPlan plan;
  plan.repo = repo;
  plan.origin = origin;
  plan.origin_text = origin_text;
  plan.local = local;
  plan.revision = revision;
  auto publishing = publish(context, std::move(plan));
  std::expected<void, core::ModuleError> published = co_await std::move(publishing);
  // Comes before the result is tested so that a failed publication does not leave its activity on
  // display.
  staging::emit_activity_cleared(*context);
  if (!published) co_return std::unexpected(std::move(published.error()));

  // The next inventory and readiness report look at the origin afresh.
  host.service_or_default<OriginListingCache>()->forget();
  host.service_or_default<ReadinessProbeCache>()->forget();
  // Must follow the two calls above, or it could work from the listing made before the
  // publication. Its result is dropped, but the reply waits until it has finished.
  auto collecting = collect_model_inventory(context->host, roots);
  co_await std::move(collecting);

  json::OJson reply = json::OJson::object();
  reply["seeded"] = true;
  reply["hfRepo"] = repo;
  // The key is present even when the local revision is unknown, with null as its value.
  reply["revision"] = revision ? json::OJson(*revision) : json::OJson(nullptr);
  reply["originPath"] = origin_text;
  co_return reply;
}

}  // namespace velmora::cache
