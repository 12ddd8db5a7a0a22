#include "modules/staging/stage_model.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "modules/cache/copy.hpp"
#include "modules/cache/inventory.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/lock.hpp"
#include "modules/cache/module_roots.hpp"
#include "modules/cache/origin/mod.hpp"
#include "modules/cache/origin/nfs/repo.hpp"
#include "modules/cache/status.hpp"
#include "modules/cache/watch.hpp"
#include "modules/model_import/disk_reservation.hpp"
#include "modules/staging/activity.hpp"
#include "modules/staging/census.hpp"
#include "modules/staging/eviction.hpp"
#include "modules/staging/operation.hpp"
#include "modules/staging/peer/file.hpp"
#include "modules/staging/peer/progress.hpp"
#include "modules/staging/plan_stage.hpp"
#include "modules/staging/stage_errors.hpp"
#include "modules/weights/weights.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace velmora::staging {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStageModelLogTarget = "staging";
constexpr std::string_view kLinkingPhase = "linking from referenced cache";
constexpr std::string_view kLanPhase = "transferring from LAN sources";
constexpr std::string_view kSharedCopyPhase = "copying from shared cache";
constexpr std::string_view kSharedLabel = "shared";

std::unexpected<StageFailure> fail(std::string message,
                                   std::optional<std::uint8_t> kind = std::nullopt) {
  return std::unexpected(StageFailure{std::move(message), kind});
}

// What the file system says about the destination before anything is written.
struct Destination {
  cache::CacheRootSet roots;
  fs::path root;       // the destination root
  fs::path hub;        // its hub directory
  fs::path model_dir;  // the repository's directory in that hub
  // The first referenced cache that holds the repository.
  std::optional<fs::path> referenced;
  // The local copy holds the whole model and only needs its weights check to be reused.
  bool complete = false;
};

// The checks of the destination root, or the refusal's text.
std::expected<Destination, std::string> resolve_destination(
    const core::ModuleContext& context, const model_import::DiskReservationRegistry& reservations,
    const StageModelRequest& request) {
  Destination d;
  d.roots = cache::load_cache_roots(context);
  if (request.target_storage == TargetStorage::kShared) {
    const auto* mounted =
        d.roots.shared_origin ? std::get_if<core::PathOrigin>(&*d.roots.shared_origin) : nullptr;
    if (!mounted) {
      return std::unexpected(
          std::string("Shared downloads require a writable mounted-path origin on this node"));
    }
    d.root = mounted->host_path;
  } else {
    d.root = d.roots.primary.host_path;
  }

  const cache::DirAccess access = cache::probe_dir_listing(d.root);
  if (!access.exists || !access.readable) {
    return std::unexpected(
        fmt::format("Models destination \"{}\" is not readable by the worker.", d.root.string()));
  }
  const std::optional<std::uint64_t> spare = cache::spare_disk_bytes(d.root, reservations);
  if (!spare || *spare == 0) {
    return std::unexpected(
        fmt::format("Models destination \"{}\" has no usable space.", d.root.string()));
  }

  const std::string name = cache::hub_repo_dir_name(request.model.hf_repo);
  d.hub = cache::hub_subdir(d.root);
  d.model_dir = d.hub / name;
  for (const std::string& other : d.roots.referenced_paths) {
    const fs::path candidate = cache::hub_subdir(other) / name;
    std::error_code ec;
    if (fs::exists(candidate, ec)) {
      d.referenced = candidate;
      break;
    }
  }

  std::error_code ec;
  if (!fs::exists(d.model_dir, ec)) return d;
  if (!request.source_plan) {
    // A directory without its main snapshot (what a deleted last group leaves) holds no model.
    d.complete = cache::has_main_snapshot(d.model_dir);
    return d;
  }
  // A plan that fails its own checks never has its revision or paths joined to M: it is simply
  // not complete, and the plan staging refuses it with the check's text.
  if (!check_source_plan(request.model.revision, *request.source_plan)) return d;
  std::vector<cache::PlannedFile> planned;
  planned.reserve(request.source_plan->files.size());
  for (const ModelSourcePlanFile& file : request.source_plan->files) {
    planned.push_back({file.rel_path, file.size_bytes});
  }
  // A publication cut before its refs/main rename left every file in place: only refs/main naming
  // the plan's revision makes the copy reusable, else the plan staging finishes the publication.
  d.complete =
      cache::missing_snapshot_files(d.model_dir, *request.model.revision, planned).empty() &&
      cache::read_main_revision(d.model_dir) == request.model.revision;
  return d;
}

cache::MarkerSource marker_source_of(ModelSourceKind kind) {
  switch (kind) {
    case ModelSourceKind::kOrigin:
      return cache::MarkerSource::kOrigin;
    case ModelSourceKind::kPeer:
      return cache::MarkerSource::kPeer;
    case ModelSourceKind::kUpstream:
      return cache::MarkerSource::kUpstream;
  }
  return cache::MarkerSource::kUpstream;
}

// The kind of the first source of the plan's first file: what the claim made before the
// transfer says; the marker written after it names the kind that delivered most.
cache::MarkerSource planned_marker_source(const ModelSourcePlan& plan) {
  if (plan.files.empty() || plan.files.front().sources.empty()) {
    return cache::MarkerSource::kUpstream;
  }
  return std::visit(
      [](const auto& source) {
        using S = std::decay_t<decltype(source)>;
        if constexpr (std::is_same_v<S, model_source::Peer>) {
          return cache::MarkerSource::kPeer;
        } else if constexpr (std::is_same_v<S, model_source::Upstream>) {
          return cache::MarkerSource::kUpstream;
        } else {
          return cache::MarkerSource::kOrigin;
        }
      },
      plan.files.front().sources.front());
}

std::optional<std::string> operation_id_of(const StageModelRequest& request) {
  if (request.operation_id.empty()) return std::nullopt;
  return request.operation_id;
}

util::Task<std::expected<model_import::DiskReservation, StageFailure>> reserve_on(
    std::shared_ptr<model_import::DiskReservationRegistry> reservations, fs::path hub,
    std::uint64_t bytes) {
  auto reserving = util::spawn_blocking([reservations, hub, bytes] {
    return model_import::reserve_disk_space(*reservations, hub, bytes);
  });
  std::expected<model_import::DiskReservation, model_import::DiskReservationError> reserved =
      co_await std::move(reserving);
  if (!reserved) co_return std::unexpected(disk_reservation_failure(reserved.error()));
  co_return std::move(*reserved);
}

// The referenced cache's repository linked (or copied) into M.
util::Task<std::expected<void, StageFailure>> link_from_referenced(
    const StageModelRequest& request,
    std::shared_ptr<model_import::DiskReservationRegistry> reservations,
    std::shared_ptr<cache::TransferCancelState> transfers, fs::path referenced, fs::path hub,
    fs::path model_dir) {
  const core::ModuleContext& context = *request.context;
  const std::optional<std::string> operation_id = operation_id_of(request);
  emit_stage_activity(context, kStagingModelPhase, kLinkingPhase, request.model.hf_repo, {},
                      operation_id);
  auto measuring =
      util::spawn_blocking([referenced] { return cache::dir_usage_bytes(referenced); });
  const std::uint64_t total = co_await std::move(measuring);
  auto reserving = reserve_on(reservations, hub, total);
  auto reservation = co_await std::move(reserving);
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));

  std::shared_ptr<ProgressTracker> tracker;
  if (operation_id) {
    tracker = new_progress_tracker(context, *operation_id, "model", request.model.hf_repo);
  }
  std::expected<cache::TransferHandle, std::string> admitted =
      cache::check_transfer_cancelled(transfers);
  if (!admitted) co_return std::unexpected(StageFailure{std::move(admitted.error()), {}});
  std::function<void(std::uint64_t)> add_bytes;
  if (tracker) {
    add_bytes = [tracker, total](std::uint64_t bytes) {
      add_progress_bytes(*tracker, kLinkingPhase, bytes, total);
    };
  }
  auto copying = cache::staged_copy_task(
      referenced, model_dir, cache::link_copy_hook(std::move(*admitted), std::move(add_bytes)));
  std::expected<void, cache::CopyError> copied = co_await std::move(copying);
  if (!copied)
    co_return std::unexpected(StageFailure{cache::describe_copy_error(copied.error()), {}});
  co_return std::expected<void, StageFailure>{};
}

// The whole repository copied from the shared origin (a mounted path or an NFS export) into M.
util::Task<std::expected<void, StageFailure>> copy_from_origin(
    const StageModelRequest& request,
    std::shared_ptr<model_import::DiskReservationRegistry> reservations,
    std::shared_ptr<cache::TransferCancelState> transfers, core::SharedOrigin origin,
    std::uint64_t snapshot_bytes, fs::path hub, fs::path model_dir) {
  const core::ModuleContext& context = *request.context;
  const std::optional<std::string> operation_id = operation_id_of(request);
  emit_stage_activity(context, kStagingModelPhase, kSharedCopyPhase, request.model.hf_repo, {},
                      operation_id);
  auto reserving = reserve_on(reservations, hub, snapshot_bytes);
  auto reservation = co_await std::move(reserving);
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));

  auto transfer = std::make_shared<OriginTransferContext>();
  transfer->node_id = context.node_id;
  transfer->name = request.model.hf_repo;
  transfer->fixed_detail = std::string(kSharedCopyPhase);
  transfer->operation_id = operation_id;
  transfer->outbound = context.outbound;
  transfer->total_bytes = snapshot_bytes;
  transfer->total_files = 1;

  std::expected<cache::TransferHandle, std::string> admitted =
      cache::check_transfer_cancelled(transfers);
  if (!admitted) co_return std::unexpected(StageFailure{std::move(admitted.error()), {}});
  // The whole repository reports as one pseudo-file; the sink holds the transfer counted in until
  // the copy's last job has let go of it.
  cache::CopyProgressSink sink = [reporter = SharedProgressReporter{transfer, ""},
                                  handle = std::move(*admitted)](cache::CopyProgress kind,
                                                                 std::uint64_t bytes) {
    reporter(static_cast<TransferProgressKind>(kind), bytes);
  };
  std::shared_ptr<bandwidth::BandwidthLimiter> limiter =
      request.operation ? request.operation->limiter : nullptr;

  if (const auto* mounted = std::get_if<core::PathOrigin>(&origin)) {
    const fs::path source =
        cache::hub_subdir(mounted->host_path) / cache::hub_repo_dir_name(request.model.hf_repo);
    auto copying = cache::copy_repo_into_cache(source, model_dir, std::move(sink), limiter);
    std::expected<void, cache::CopyError> copied = co_await std::move(copying);
    if (!copied) {
      co_return std::unexpected(StageFailure{cache::describe_copy_error(copied.error()), {}});
    }
  } else {
    cache::NfsRepoFetch fetch{
        .settings = std::get<core::NfsOrigin>(origin),
        .repo_id = request.model.hf_repo,
        .model_dir = model_dir,
        .limiter = limiter,
        .cancel = transfers,
        .progress = std::move(sink),
    };
    auto fetching = cache::fetch_nfs_repo(std::move(fetch));
    std::expected<void, std::string> fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(StageFailure{std::move(fetched.error()), {}});
  }
  record_origin_file_progress(*transfer, "", kSharedLabel);
  co_return std::expected<void, StageFailure>{};
}

// The worker's claim on M, written before the first byte lands in a new repository: a crash at
// any later point (files moved, refs/main not yet written, or the final marker not yet
// rewritten) leaves a repository this node owns, which the next staging finishes. An existing
// repository without a marker is not claimed; the writers refuse it. True when this call made
// the marker of a repository that does not exist yet.
util::Task<bool> claim_repository(fs::path model_dir, std::string repo,
                                  std::optional<std::string> revision, std::string node_id,
                                  cache::MarkerSource label) {
  auto claiming = util::spawn_blocking([model_dir, repo, revision, node_id, label] {
    std::error_code ec;
    const bool exists = fs::exists(fs::symlink_status(model_dir, ec));
    if (exists || cache::has_ownership_marker(model_dir)) return false;
    const std::string text = cache::write_cache_lock_file(repo, revision, node_id, label);
    auto written = util::write_file_atomic(cache::ownership_marker_path(model_dir), text);
    if (!written) {
      // The staging goes on; the marker is written again once the copy is verified.
      log::warn(kStageModelLogTarget, "could not write the ownership marker",
                {{"path", cache::ownership_marker_path(model_dir).string()},
                 {"error", written.error().to_string()}});
      return false;
    }
    return true;
  });
  co_return co_await std::move(claiming);
}

// Takes back a claim that no repository followed, so a failed first staging leaves nothing.
util::Task<void> release_claim(bool claimed, fs::path model_dir) {
  if (!claimed) co_return;
  auto releasing = util::spawn_blocking([model_dir] {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(model_dir, ec))) cache::remove_ownership_marker(model_dir);
  });
  co_await std::move(releasing);
}

// The size of the model about to be staged, for the eviction that makes room for it; 0 when the
// primary root has no budget (the free-space floor alone then decides).
util::Task<std::uint64_t> estimate_incoming_bytes(const StageModelRequest& request,
                                                  const Destination& dest,
                                                  std::optional<std::uint64_t> origin_bytes) {
  if (!dest.roots.primary.budget_gb || !(*dest.roots.primary.budget_gb > 0)) co_return 0;
  if (dest.referenced) {
    auto measuring = util::spawn_blocking(
        [referenced = *dest.referenced] { return cache::dir_usage_bytes(referenced); });
    co_return co_await std::move(measuring);
  }
  if (origin_bytes) co_return *origin_bytes;
  if (request.model.manifest) co_return request.model.manifest->total_size;
  if (request.model.downloadable && request.source_plan && !request.source_plan->files.empty()) {
    std::uint64_t total = 0;
    for (const ModelSourcePlanFile& file : request.source_plan->files) {
      total = file.size_bytes > UINT64_MAX - total ? UINT64_MAX : total + file.size_bytes;
    }
    co_return total;
  }
  co_return 0;
}

}  // namespace

util::Task<std::expected<StagedModel, StageFailure>> stage_model(StageModelRequest request) {
  const std::shared_ptr<core::ModuleContext> context = request.context;
  core::ModuleHost& host = *context->host;
  const std::string repo = request.model.hf_repo;
  const std::optional<std::string> operation_id = operation_id_of(request);
  const bool primary = request.target_storage == TargetStorage::kPrimary;

  // Declared first so that the guard below never outlives its registry.
  const std::shared_ptr<cache::HubWriteRegistry> writes =
      host.service_or_default<cache::HubWriteRegistry>();
  const cache::HubWriteGuard writing = writes->register_hub_write(repo);
  const std::shared_ptr<model_import::DiskReservationRegistry> reservations =
      host.service_or_default<model_import::DiskReservationRegistry>();
  // A staging without an operation (a launch recipe's) still counts its transfers somewhere.
  const std::shared_ptr<cache::TransferCancelState> transfers =
      request.operation ? request.operation->transfers
                        : std::make_shared<cache::TransferCancelState>();

  auto resolving = util::spawn_blocking([context, reservations, request] {
    return resolve_destination(*context, *reservations, request);
  });
  std::expected<Destination, std::string> resolved = co_await std::move(resolving);
  if (!resolved) co_return fail(std::move(resolved.error()));
  Destination& dest = *resolved;
  const fs::path model_dir = dest.model_dir;

  if (dest.complete) {
    auto verifying = verify_staged_weights(context, repo, request.model.manifest, model_dir,
                                           operation_id, transfers, false);
    std::expected<void, cache::WeightsVerifyError> verified = co_await std::move(verifying);
    if (verified) {
      auto touching =
          util::spawn_blocking([model_dir] { return touch_last_used(model_dir).has_value(); });
      co_await std::move(touching);
      co_return StagedModel{dest.root.string(), dest.roots.primary.container_path};
    }
    const std::string why = cache::describe_weights_error(verified.error());
    const bool other_source =
        (primary && dest.roots.shared_origin) || dest.referenced || request.source_plan.has_value();
    auto owning =
        util::spawn_blocking([model_dir] { return cache::has_ownership_marker(model_dir); });
    const bool owned = co_await std::move(owning);
    if (!other_source || !owned) {
      co_return fail(fmt::format("Model \"{}\" failed manifest verification: {}", repo, why));
    }
    log::warn(kStageModelLogTarget,
              fmt::format("local copy of \"{}\" failed manifest verification ({}) — re-staging "
                          "from a referenced cache or the shared origin",
                          repo, why));
    auto removing = util::spawn_blocking([model_dir] {
      cache::remove_verification_marker(model_dir);
      return util::remove_tree(model_dir);
    });
    std::expected<void, util::IoError> removed = co_await std::move(removing);
    if (!removed) {
      co_return fail(
          fmt::format("Model \"{}\" failed manifest verification ({}) and its local copy could not "
                      "be removed: {}",
                      repo, why, removed.error().to_string()));
    }
  }

  const fs::path hub = dest.hub;
  auto creating = util::spawn_blocking([hub] { return util::create_directories(hub); });
  std::expected<void, util::IoError> created = co_await std::move(creating);
  if (!created) co_return fail(fmt::format("create primary hub: {}", created.error().to_string()));

  std::optional<std::uint64_t> origin_bytes;  // present when the origin holds the model
  if (primary && dest.roots.shared_origin) {
    auto listing = cache::list_origin_snapshots(*dest.roots.shared_origin, repo);
    std::expected<std::optional<cache::OriginSnapshot>, std::string> listed =
        co_await std::move(listing);
    if (!listed) {
      log::warn(kStageModelLogTarget, "shared origin unavailable — continuing without it",
                {{"repo", repo}, {"error", listed.error()}});
    } else if (*listed) {
      std::uint64_t total = 0;
      for (const cache::OriginSnapshotFile& file : (*listed)->files) total += file.size;
      origin_bytes = total;
    }
  }

  if (primary) {
    auto taking = census_for_staging(context, repo);
    std::optional<cache::WorkloadCensus> census = co_await std::move(taking);
    if (census) {
      auto estimating = estimate_incoming_bytes(request, dest, origin_bytes);
      const std::uint64_t incoming = co_await std::move(estimating);
      auto evicting = evict_before_staging(context, dest.roots.primary, dest.roots.eviction,
                                           incoming, std::move(*census));
      co_await std::move(evicting);
    }
  }

  cache::MarkerSource label = cache::MarkerSource::kCopy;
  bool claimed = false;
  // The plan's fetches leave here the digests they took of the files they wrote.
  std::shared_ptr<cache::TrustedDigests> trusted;
  if (dest.referenced) {
    auto claiming = claim_repository(model_dir, repo, request.model.revision, context->node_id,
                                     cache::MarkerSource::kExtra);
    claimed = co_await std::move(claiming);
    auto linking =
        link_from_referenced(request, reservations, transfers, *dest.referenced, hub, model_dir);
    std::expected<void, StageFailure> linked = co_await std::move(linking);
    if (!linked) {
      auto releasing = release_claim(claimed, model_dir);
      co_await std::move(releasing);
      co_return std::unexpected(std::move(linked.error()));
    }
    label = cache::MarkerSource::kExtra;
  } else if (request.source_plan) {
    emit_stage_activity(*context, kStagingModelPhase, kLanPhase, repo, {}, operation_id);
    PlanStaging staging;
    staging.hub_dir = hub;
    staging.model_dir = model_dir;
    staging.repo_id = repo;
    staging.revision = request.model.revision;
    staging.plan = *request.source_plan;
    staging.hf_token = request.hf_token;
    staging.operation_id = operation_id;
    staging.operation = request.operation;
    if (origin_bytes) staging.origin = dest.roots.shared_origin;
    staging.context = context;
    trusted = std::make_shared<cache::TrustedDigests>();
    staging.trusted = trusted;
    auto claiming = claim_repository(model_dir, repo, request.model.revision, context->node_id,
                                     planned_marker_source(*request.source_plan));
    claimed = co_await std::move(claiming);
    auto staging_files = stage_plan_files(std::move(staging));
    std::expected<ModelSourceKind, StageError> staged = co_await std::move(staging_files);
    if (!staged) {
      auto releasing = release_claim(claimed, model_dir);
      co_await std::move(releasing);
      co_return fail(fmt::format("Model \"{}\" immutable source plan failed: {}", repo,
                                 describe_stage_error(staged.error())),
                     transfer_failure_kind(staged.error()));
    }
    label = marker_source_of(*staged);
  } else {
    const std::string no_plan =
        fmt::format("Model \"{}\" requires an immutable controller source plan", repo);
    if (request.model.downloadable) {
      if (request.direct_download) co_return fail(no_plan);
      if (!origin_bytes) {
        if (primary && dest.roots.shared_origin) {
          co_return fail(fmt::format(
              "Model \"{}\" is absent from the shared origin and no immutable source plan was "
              "supplied",
              repo));
        }
        co_return fail(no_plan);
      }
    } else if (!origin_bytes) {
      co_return fail(fmt::format(
          "Model \"{}\" (source {}) cannot be downloaded by this worker and is absent from the "
          "shared origin cache. Stage it on the controller (Models → Import / Download) so the "
          "shared cache holds it, then relaunch.",
          repo, request.model.source));
    }
    auto claiming = claim_repository(model_dir, repo, request.model.revision, context->node_id,
                                     cache::MarkerSource::kCopy);
    claimed = co_await std::move(claiming);
    auto copying = copy_from_origin(request, reservations, transfers, *dest.roots.shared_origin,
                                    *origin_bytes, hub, model_dir);
    std::expected<void, StageFailure> copied = co_await std::move(copying);
    if (!copied) {
      auto releasing = release_claim(claimed, model_dir);
      co_await std::move(releasing);
      co_return std::unexpected(std::move(copied.error()));
    }
    label = cache::MarkerSource::kCopy;
  }

  auto checking = util::spawn_blocking([model_dir] {
    std::error_code ec;
    return fs::exists(model_dir, ec);
  });
  const bool arrived = co_await std::move(checking);
  if (!arrived) {
    auto releasing = release_claim(claimed, model_dir);
    co_await std::move(releasing);
    co_return fail(
        fmt::format("Model \"{}\" staging failed: incomplete after copy/download.", repo));
  }

  // The new bytes are hashed whatever marker lies beside M: a marker left from an earlier copy
  // must not vouch for files that were just written. A file the transfer hashed as it wrote it is
  // not read again while it is still that same file.
  auto verifying = verify_staged_weights(context, repo, request.model.manifest, model_dir,
                                         operation_id, transfers, true, std::move(trusted));
  std::expected<void, cache::WeightsVerifyError> verified = co_await std::move(verifying);
  if (!verified) {
    auto discarding = util::spawn_blocking([model_dir] {
      cache::remove_verification_marker(model_dir);
      return util::remove_tree(model_dir);
    });
    co_await std::move(discarding);
    auto releasing = release_claim(claimed, model_dir);
    co_await std::move(releasing);
    co_return fail(fmt::format("Model \"{}\" failed manifest verification after staging: {}", repo,
                               cache::describe_weights_error(verified.error())));
  }

  auto marking = util::spawn_blocking([model_dir, repo, node_id = context->node_id,
                                       label]() -> std::optional<util::WriteError> {
    // A missing stamp only makes the model look older to eviction.
    (void)touch_last_used(model_dir);
    const std::string text =
        cache::write_cache_lock_file(repo, cache::read_main_revision(model_dir), node_id, label);
    auto written = util::write_file_atomic(cache::ownership_marker_path(model_dir), text);
    if (!written) return written.error();
    return std::nullopt;
  });
  std::optional<util::WriteError> unmarked = co_await std::move(marking);
  if (unmarked) {
    // The copy is good; only the worker's claim on it is missing, so it stays in service.
    log::warn(kStageModelLogTarget, "could not write the ownership marker",
              {{"path", cache::ownership_marker_path(model_dir).string()},
               {"error", unmarked->to_string()}});
  }

  auto collecting = cache::collect_model_inventory(context->host, dest.roots);
  co_await std::move(collecting);
  co_return StagedModel{dest.root.string(), dest.roots.primary.container_path};
}

}  // namespace velmora::staging
