/*
 * Runs a model folder import as a coroutine that hands blocking file work to a thread pool and
 * gathers one outcome per repository. run_model_import_command wraps run_import_engine, which
 * prepares the hub and then picks one of three paths: verify what an earlier move consumed, resume
 * a hub move against its preflight, or import a freshly analysed source. A repository's own
 * failure becomes an entry of the JSON result, while cancellation and setup errors end the
 * operation as an ImportError. The shared ImportOperation carries the request and cancel flag
 * throughout, and receives its outcome before it leaves the registry.
 */
#include "modules/model_import/engine.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "module/host.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/lock.hpp"
#include "modules/cache/module_roots.hpp"
#include "modules/cache/watch.hpp"
#include "modules/host/policy.hpp"
#include "modules/manifest.hpp"
#include "modules/model_import/private_import.hpp"
#include "modules/model_import/probe.hpp"
#include "modules/model_import/source_fs.hpp"
#include "modules/model_import/target_lock.hpp"
#include "modules/staging/models_events.hpp"
#include "modules/staging/peer/progress.hpp"
#include "modules/weights/weights.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace velmora::model_import {
namespace {

namespace fs = std::filesystem;

using EngineResult = std::expected<json::OJson, ImportError>;

ImportError import_error(std::string message) { return ImportError{std::move(message), {}}; }

// Uses the same text that the string-typed outcomes carry for a cancellation, so both error forms
// read alike to the controller.
ImportError cancelled_error() { return import_error(std::string(kImportCancelledText)); }

// A job of the blocking pool whose failure to run at all is the given step's failure.
template <class F>
auto guarded(std::string step, F fn) {
  // The step name and the callable move into the closure, so the job owns them by the time a pool
  // thread runs it. The explicit return type makes both exits yield the callable's own
  // std::expected, which means F has to return an expected whose error can be built from a string.
  return [step = std::move(step), fn = std::move(fn)]() -> std::invoke_result_t<F&> {
    try {
      return fn();
    } catch (const std::exception& e) {
      // A job for the step "inspect import destination" that throws with the text "no memory"
      // yields "inspect import destination: no memory". Errors the callable returns itself pass
      // through without this prefix.
      return std::unexpected(fmt::format("{}: {}", step, e.what()));
    }
  };
}

// Ids repeated in the request collapse into one entry, and an id that belongs to no unit has no
// effect, because callers look up known unit ids in this set and not the other way round.
std::set<std::string, std::less<>> selected_set(const ImportModelFolderPayload& request) {
  return {request.selected_unit_ids.begin(), request.selected_unit_ids.end()};
}

// Keeps the order of the repository's unit list, not that of the request: units [a, b, c] with {c,
// a} selected give [a, c]. Callers treat an empty result as "this repository was not selected".
std::vector<std::string> selected_ids_of(const ProbeRepository& repository,
                                         const std::set<std::string, std::less<>>& selected) {
  std::vector<std::string> ids;
  for (const std::string& id : repository.unit_ids) {
    if (selected.contains(id)) ids.push_back(id);
  }
  return ids;
}

// What the engine reads of the node once: its manifest and where the caches are.
struct EngineSetup {
  ImportCacheConfig config;
  fs::path primary_hub;  // canonical, created
};

// Runs as a blocking job, since it reads the configuration and touches the disk. The configuration
// comes first because the cache roots are resolved from its manifest and environment.
std::expected<EngineSetup, std::string> prepare_engine(const core::ModuleContext& context) {
  EngineSetup setup;
  setup.config =
      load_import_cache_config(context.manifest_path, cache::cache_environment(*context.host));
  const cache::CacheRootSet roots = cache::resolve_cache_roots(
      setup.config.manifest, cache::local_models_path(context.manifest_path), true,
      setup.config.environment);
  // The hub is created before it is resolved, so a node that has no hub yet can still get a
  // canonical path for it.
  const fs::path hub = cache::hub_subdir(roots.primary.host_path);
  if (auto created = util::create_directories(hub); !created) {
    return std::unexpected("cannot create primary model hub: " + created.error().system_message());
  }
  auto resolved = real_path(hub);
  if (!resolved) {
    return std::unexpected("cannot resolve primary cache folder: " +
                           util::system_message(resolved.error()));
  }
  setup.primary_hub = std::move(*resolved);
  return setup;
}

// Waits for the repository's target in the primary storage, raced against the operation's
// cancellation; none when the cancellation won.
util::Task<std::optional<ModelTargetGuard>> wait_for_target(
    std::shared_ptr<core::ModuleContext> context, std::shared_ptr<ImportOperation> operation,
    std::string repo_id) {
  const std::shared_ptr<ModelTargetLockRegistry> locks =
      context->host->service_or_default<ModelTargetLockRegistry>();
  // The target is made from the repository id and the same fixed flag for each caller here, so two
  // imports of one repository ask for the same lock.
  std::shared_ptr<ModelTargetLock> lock = lock_model_target(*locks, ModelTarget{repo_id, false});
  auto cancelled = operation->cancellation();
  auto locking = lock->lock(std::move(cancelled));
  co_return co_await std::move(locking);
}

// A repository an earlier move consumed: what its destination holds now decides. A private
// one is judged by its metadata and verification proof, a hub one by its measured tree.
util::Task<std::expected<PublishedRepository, std::string>> verify_consumed_repository(
    std::shared_ptr<core::ModuleContext> context, std::shared_ptr<ImportOperation> operation,
    ProbeRepository repository, fs::path primary_hub, std::string_view absent_text,
    bool private_model = false) {
  auto waiting = wait_for_target(context, operation, repository.hf_repo);
  // The guard stays in the coroutine frame until this function returns, so finishing the
  // interrupted move and inspecting its result both happen while the target is held.
  std::optional<ModelTargetGuard> guard = co_await std::move(waiting);
  if (!guard) co_return std::unexpected(std::string(kImportCancelledText));
  const fs::path destination = primary_hub / cache::hub_repo_dir_name(repository.hf_repo);
  // The staging path is derived from the destination and the revision. For a private model the
  // revision is the root hash, which gives the same path that import_private_repository computed
  // for its staging folder.
  const InterruptedMove interrupted{
      staging_folder_for(destination, repository.revision), destination, repository.revision,
      ImportMarkerFacts{repository.hf_repo, context->node_id}, private_model};
  // The job runs on another thread, so it takes copies and shared pointers instead of references
  // into this coroutine. The rename service is optional: without one, a default PublicationRename
  // is used.
  auto inspect = [destination, repository, private_model, interrupted, operation,
                  seams = context->host->service<PublicationRename>()]()
      -> std::expected<std::optional<std::uint64_t>, std::string> {
    // The move may have stopped between its renames: its staging folder then holds the
    // repository, and publishing it finishes what the earlier attempt began.
    if (auto finished =
            finish_interrupted_move(interrupted, *operation, seams ? *seams : PublicationRename{});
        !finished) {
      return std::unexpected(std::move(finished.error()));
    }
    // Has to follow the finishing step: inspected earlier, a repository that still sits in its
    // staging folder would look absent.
    return inspect_import_destination(destination, repository.hf_repo, repository.revision,
                                      repository.size_bytes, private_model);
  };
  auto inspecting = util::spawn_blocking(guarded("inspect import destination", std::move(inspect)));
  auto present = co_await std::move(inspecting);
  // Two kinds of "no" are kept apart here: an error means the inspection itself failed, while an
  // empty optional means it worked and found nothing at the destination. The second gets the
  // caller's own wording.
  if (!present) co_return std::unexpected(std::move(present.error()));
  if (!*present) co_return std::unexpected(std::string(absent_text));
  // The size is the one the inspection returned, and the closing true marks the repository as
  // already present, since this call did not import it.
  co_return PublishedRepository{repository.hf_repo, repository.revision, **present, true};
}

// One repository of the result, published or failed.
struct RepositoryOutcomes {
  std::vector<PublishedRepository> published;
  std::vector<FailedRepository> failed;

  // The id is passed separately because a failed outcome holds nothing but its reason text.
  void add(const std::string& hf_repo,
           const std::expected<PublishedRepository, std::string>& outcome) {
    if (outcome) {
      published.push_back(*outcome);
    } else {
      failed.push_back({hf_repo, outcome.error()});
    }
  }
};

// A repository whose work the operator cancelled ends the whole import as cancelled: the
// controller asked to stop, not for a result; what was finished before stays in the hub.
bool was_cancelled(const ImportOperation& operation,
                   const std::expected<PublishedRepository, std::string>& outcome) {
  // All three conditions matter. A repository that finished just as the flag was set still counts
  // as published, and one that failed for another reason, such as a full disk, keeps that reason
  // even if a cancellation arrived meanwhile.
  return !outcome && operation.cancelled() && outcome.error() == kImportCancelledText;
}

// What is left of a hub source that a move already began to consume: per expected repository
// with selected units, its fresh plan, or none when it was consumed.
using ResidualRepositories = std::vector<std::optional<RepositoryPlan>>;

// Checks in order that the source is still the preflight folder, that it lies where imports are
// allowed, that no unknown repository has appeared, and that what remains is unchanged. The result
// has one slot per expected repository with selected units, in the order of the expected list;
// resume_partial_move relies on that order to pair them up again.
std::expected<ResidualRepositories, std::string> reconcile_move_source(
    const ImportModelFolderPayload& request, const ImportCacheConfig& config,
    const ImportCancelCheck& cancel) {
  const ProbeModelFolderResponse& expected = request.expected;
  auto source = real_path(request.path);
  if (!source) {
    return std::unexpected("cannot resolve move source: " + util::system_message(source.error()));
  }
  // Comparing resolved paths catches a link in the request path that has been pointed at another
  // folder since the preflight.
  if (source->native() != expected.canonical_path) {
    return std::unexpected(std::string("move source no longer resolves to its preflight path"));
  }
  const ImportCacheRoots roots = resolve_import_cache_roots(config);
  auto primary = real_path(roots.primary);
  if (!primary) {
    return std::unexpected("cannot resolve primary cache folder: " +
                           util::system_message(primary.error()));
  }
  // A source inside a cache root needs no approval from the browse policy. The primary root has to
  // resolve, but a referenced root that does not is passed over, as it cannot contain the source.
  bool in_cache_root = util::lexically_at_or_under(*source, *primary);
  for (const fs::path& root : roots.referenced) {
    auto resolved = real_path(root);
    in_cache_root = in_cache_root || (resolved && util::lexically_at_or_under(*source, *resolved));
  }
  if (!in_cache_root && browse_scope_policy(*source).verdict != BrowseVerdict::kSelectable) {
    return std::unexpected(
        std::string("move source is outside the fixed browse scope and cache roots"));
  }
  // The device number of the primary cache goes into both the walk and the plan below, so it is
  // read once before the loops.
  struct stat primary_meta {};
  if (::stat(primary->c_str(), &primary_meta) != 0) {
    return std::unexpected("cannot inspect primary cache: " + util::errno_message());
  }

  // Every repository left where the expected repositories were must be one of them.
  std::set<fs::path> hub_folders;
  std::set<std::string> expected_dirs;
  for (const ProbeRepository& repository : expected.repositories) {
    const fs::path repo_dir = repository_source_dir(*source, repository);
    if (!repo_dir.has_parent_path())
      return std::unexpected(std::string("repository source has no parent"));
    if (repo_dir.filename().empty())
      return std::unexpected(std::string("repository source has no name"));
    // When the source itself is the repository, its parent is not scanned: the neighbours of the
    // selected folder are not part of the move and must not make it fail.
    if (repo_dir != *source) hub_folders.insert(repo_dir.parent_path());
    // Full paths are stored, not bare names, so a folder of the same name under a different hub
    // folder still counts as unexpected.
    expected_dirs.insert(repo_dir.native());
  }
  for (const fs::path& hub : hub_folders) {
    auto names = sorted_entry_names(hub);
    if (!names) {
      return std::unexpected("cannot inspect residual move source: " +
                             util::system_message(names.error().code));
    }
    for (const std::string& name : *names) {
      // Checked per entry, so that a cancellation does not have to wait for a large hub folder to
      // be gone through.
      if (auto stop = cancel.check(); !stop) return std::unexpected(std::move(stop.error()));
      if (!name.starts_with(cache::kRepoDirPrefix)) continue;
      // An unfinished download the probe passed over is no repository of the source: the move
      // leaves it where it is.
      if (!expected_dirs.contains((hub / name).native()) && probe_counts_hub_entry(hub / name)) {
        return std::unexpected(
            fmt::format("move source contains unexpected repository {}", (hub / name).native()));
      }
    }
  }

  const std::set<std::string, std::less<>> selected = selected_set(request);
  ResidualRepositories residual;
  for (const ProbeRepository& repository : expected.repositories) {
    const fs::path repo_dir = repository_source_dir(*source, repository);
    // Unselected repositories are examined too, because they have to be still in place after a
    // partial move.
    const bool wanted = !selected_ids_of(repository, selected).empty();
    struct stat meta {};
    // lstat looks at the entry itself, so a link put in the repository's place fails the directory
    // check below instead of being followed. Only ENOENT may count as consumed: taking a
    // permission error for absence would send a repository that is still here down the
    // verification path.
    if (::lstat(repo_dir.c_str(), &meta) != 0) {
      if (errno != ENOENT) {
        return std::unexpected(fmt::format("cannot inspect residual repository {}: {}",
                                           repository.hf_repo, util::errno_message()));
      }
      // The import loops skip repositories without selected units, so this move cannot have taken
      // it away. Its absence means that something else changed the source.
      if (!wanted) {
        return std::unexpected(
            fmt::format("unselected repository {} is absent from the residual move source",
                        repository.hf_repo));
      }
      // The empty slot keeps the later entries aligned with the selected repositories and tells
      // resume_partial_move to verify the destination instead of importing.
      residual.emplace_back(std::nullopt);
      continue;
    }
    if (!S_ISDIR(meta.st_mode)) {
      return std::unexpected(
          fmt::format("residual repository {} is not a real directory", repository.hf_repo));
    }
    auto canonical = real_path(repo_dir);
    if (!canonical) {
      return std::unexpected(fmt::format("cannot resolve residual repository {}: {}",
                                         repository.hf_repo,
                                         util::system_message(canonical.error())));
    }
    // lstat judged just the last path component. A link higher up in the path could still lead out
    // of the source, which shows only once the path is resolved.
    if (!util::lexically_at_or_under(*canonical, *source)) {
      return std::unexpected(
          fmt::format("residual repository {} escaped the selected source", repository.hf_repo));
    }
    // An unselected repository is checked for presence and place only. It gets no walk, no plan
    // and no slot in the result.
    if (!wanted) continue;

    SourceReader reader;
    SourceWalkTotals totals;
    const SourceWalk walk{.root = *canonical,
                          .selected_folder = *source,
                          .primary_device = primary_meta.st_dev,
                          .count_link_targets = false};
    // The walk has to come before the plan, which takes the byte total and the absolute-link
    // finding from totals and uses the same reader.
    if (auto walked = walk_import_source(walk, *canonical, 0, totals, cancel, reader); !walked) {
      return std::unexpected(std::move(walked.error()));
    }
    auto plan =
        build_import_plan(ImportPlanInputs{.repo_id = repository.hf_repo,
                                           .revision = repository.revision,
                                           .repo_dir = *canonical,
                                           .selected_folder = *source,
                                           .primary_device = primary_meta.st_dev,
                                           .ownership = expected.source_ownership,
                                           .size_bytes = totals.bytes,
                                           .source_absolute_symlink = totals.absolute_symlink,
                                           .reader = &reader},
                          cancel);
    if (!plan) return std::unexpected(std::move(plan.error()));
    // The fresh plan must match the preflight both for the repository record and for each of its
    // units, paired by unit id. A unit the preflight did not know ends the search at end() and
    // counts as a change; the && then keeps that iterator from being dereferenced. Expected units
    // of other repositories are not looked at here.
    bool same = plan->repository == repository;
    for (const ProbeImportUnit& unit : plan->units) {
      const auto it = std::ranges::find_if(expected.units, [&](const ProbeImportUnit& known) {
        return unit_id(known) == unit_id(unit);
      });
      same = same && it != expected.units.end() && *it == unit;
    }
    if (!same) {
      return std::unexpected(
          fmt::format("repository {} changed since the move preflight", repository.hf_repo));
    }
    residual.emplace_back(std::move(*plan));
  }
  return residual;
}

util::Task<EngineResult> finish_with_result(std::shared_ptr<core::ModuleContext> context,
                                            std::string operation_id, RepositoryOutcomes outcomes) {
  // The result is built before the event is awaited. The event is sent whatever the outcomes are,
  // even when each repository failed.
  json::OJson result = build_import_result(operation_id, outcomes.published, outcomes.failed);
  auto emitting = staging::emit_models_event(context, "imported");
  co_await std::move(emitting);
  co_return result;
}

// Imports the repositories of a fresh analysis that hold selected units.
util::Task<EngineResult> import_repositories(std::shared_ptr<core::ModuleContext> context,
                                             std::shared_ptr<ImportOperation> operation,
                                             std::vector<RepositoryPlan> plans,
                                             fs::path primary_hub) {
  // A reference into the operation stays valid across suspensions because the coroutine frame
  // holds its own shared pointer to the operation. The same holds for the other coroutines here
  // that keep such a reference.
  const ImportModelFolderPayload& request = operation->request();
  const std::set<std::string, std::less<>> selected = selected_set(request);
  RepositoryOutcomes outcomes;
  // Repositories are imported one after another, and the failure of one does not stop the next.
  // Only a cancellation leaves the loop early.
  for (RepositoryPlan& plan : plans) {
    std::vector<std::string> ids = selected_ids_of(plan.repository, selected);
    if (ids.empty()) continue;
    if (operation->cancelled()) co_return std::unexpected(cancelled_error());
    // Copied before the plan is moved into the import, since the id is needed afterwards to record
    // the outcome.
    const std::string hf_repo = plan.repository.hf_repo;
    auto applying = apply_selected_import(context, operation, std::move(plan), std::move(ids),
                                          request.mode, primary_hub);
    auto outcome = co_await std::move(applying);
    if (was_cancelled(*operation, outcome)) co_return std::unexpected(cancelled_error());
    outcomes.add(hf_repo, outcome);
  }
  auto finishing = finish_with_result(context, request.operation_id, std::move(outcomes));
  co_return co_await std::move(finishing);
}

// A raw folder an earlier move consumed: only the content proof the controller kept can tell
// whether the private model in the hub is that folder.
util::Task<EngineResult> retry_consumed_private_move(std::shared_ptr<core::ModuleContext> context,
                                                     std::shared_ptr<ImportOperation> operation,
                                                     fs::path primary_hub) {
  const ImportModelFolderPayload& request = operation->request();
  // The slug is the only way back to the repository id, and so to the destination folder, now that
  // the source is gone.
  if (!request.slug) co_return std::unexpected(import_error("raw move retry has no slug"));
  const std::string repo_id = std::string(kPrivateRepoPrefix) + *request.slug;
  RepositoryOutcomes outcomes;
  // Without the proof, the content at the destination cannot be tied to the folder that was moved.
  // This is recorded as a failed repository, not as an import error, so the controller still
  // receives a regular result with the status "failed".
  if (!request.expected_root_sha256) {
    outcomes.failed.push_back(
        {repo_id,
         "source was consumed but the expected rootSha256 proof was not persisted; verify the "
         "destination manually before retrying"});
  } else {
    if (operation->cancelled()) co_return std::unexpected(cancelled_error());
    // Only the three fields that verify_consumed_repository reads are filled in. The persisted
    // root hash takes the place of the revision, as it does when a private model is first
    // imported.
    ProbeRepository repository;
    repository.hf_repo = repo_id;
    repository.revision = *request.expected_root_sha256;
    repository.size_bytes = request.expected.total_bytes;
    auto verifying =
        verify_consumed_repository(context, operation, std::move(repository), primary_hub,
                                   "destination is absent after the source was consumed", true);
    auto outcome = co_await std::move(verifying);
    if (was_cancelled(*operation, outcome)) co_return std::unexpected(cancelled_error());
    outcomes.add(repo_id, outcome);
  }
  auto tracker = staging::start_model_progress(*context, request.operation_id, request.path);
  staging::report_progress_phase(*tracker, "verified previously moved repositories");
  auto finishing = finish_with_result(context, request.operation_id, std::move(outcomes));
  co_return co_await std::move(finishing);
}

// The content proof of the hashed folder goes to the controller before anything is written, so
// that a move interrupted after the rename can still be verified on retry.
void send_private_proof(const staging::ProgressTracker& tracker, const std::string& root) {
  staging::ActivityRecord record;
  record.kind = tracker.kind;
  record.name = tracker.name;
  record.detail = std::string(kPrivateProofReadyDetail);
  // This is the value a later request brings back as expected_root_sha256, which
  // retry_consumed_private_move needs once the source is gone.
  record.root_sha256 = root;
  record.updated_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  staging::send_activity_progress(tracker.outbound, tracker.node_id, tracker.operation_id,
                                  std::move(record));
}

// What the destination decides for a hashed private model: already there (a move then removes
// its source), or the import itself.
util::Task<std::expected<PublishedRepository, std::string>> place_private_model(
    std::shared_ptr<core::ModuleContext> context, std::shared_ptr<ImportOperation> operation,
    std::shared_ptr<staging::ProgressTracker> tracker, std::shared_ptr<const PrivateModelHash> hash,
    PrivateImportJob job) {
  // The caller must already hold the target lock for this repository: nothing is locked here,
  // although the destination is inspected first and written later on the strength of that answer.
  const std::string repo_id = job.marker.repo_id;
  auto inspect = [job, hash, repo_id, operation,
                  seams = context->host->service<PublicationRename>()]()
      -> std::expected<std::optional<std::uint64_t>, std::string> {
    // An earlier attempt may have stopped between its renames. That is settled first, so the
    // inspection below sees the finished model and the import is not done a second time.
    const InterruptedMove interrupted{job.staging, job.destination, hash->root_sha256, job.marker,
                                      true};
    if (auto finished =
            finish_interrupted_move(interrupted, *operation, seams ? *seams : PublicationRename{});
        !finished) {
      return std::unexpected(std::move(finished.error()));
    }
    return inspect_import_destination(job.destination, repo_id, hash->root_sha256, hash->total_size,
                                      true);
  };
  auto inspecting = util::spawn_blocking(guarded("inspect import destination", std::move(inspect)));
  auto present = co_await std::move(inspecting);
  if (!present) co_return std::unexpected(std::move(present.error()));
  if (*present) {
    // The source is removed only after the inspection has found the model at the destination. If
    // the removal fails, the repository is reported as failed even though the model is there; in
    // the other modes the source is left alone.
    if (job.mode == ImportMode::kMove) {
      auto remove = [source = job.source]() -> std::expected<void, std::string> {
        if (auto removed = util::remove_tree(source); !removed) {
          return std::unexpected("remove source after idempotent move: " +
                                 removed.error().to_string());
        }
        return {};
      };
      auto removing =
          util::spawn_blocking(guarded("remove source after idempotent move", std::move(remove)));
      if (auto removed = co_await std::move(removing); !removed) {
        co_return std::unexpected(std::move(removed.error()));
      }
    }
    co_return PublishedRepository{repo_id, hash->root_sha256, **present, true};
  }

  // Both services are fetched here and captured as shared pointers, so they stay alive for as long
  // as the job runs on its pool thread.
  const std::shared_ptr<DiskReservationRegistry> reservations =
      context->host->service_or_default<DiskReservationRegistry>();
  const std::shared_ptr<PublicationRename> rename = context->host->service<PublicationRename>();
  auto run = [job, hash, operation, tracker, reservations, rename]() -> StepResult {
    // Markers that no publication followed would vouch for whatever is put there next.
    cache::remove_ownership_marker(job.destination);
    cache::remove_verification_marker(job.destination);
    return import_private_model(job, *hash, *operation, *tracker, *reservations,
                                rename ? *rename : PublicationRename{});
  };
  auto importing =
      util::spawn_blocking(guarded("private model import task failed", std::move(run)));
  const StepResult imported = co_await std::move(importing);
  if (!imported) co_return std::unexpected(imported.error());
  // The import reports a cancellation as an ordinary end and not as an error. It is turned into
  // the cancellation text here because was_cancelled recognises it by that text.
  if (*imported == StepEnd::kCancelled)
    co_return std::unexpected(std::string(kImportCancelledText));
  // A fresh import reports the size found while hashing, and the closing false makes the result
  // say "published" instead of "already_present".
  co_return PublishedRepository{repo_id, hash->root_sha256, hash->total_size, false};
}

// A raw-weights folder imported as the private model "vlmr/<slug>".
util::Task<EngineResult> import_private_repository(std::shared_ptr<core::ModuleContext> context,
                                                   std::shared_ptr<ImportOperation> operation,
                                                   fs::path source, fs::path primary_hub) {
  const ImportModelFolderPayload& request = operation->request();
  if (!request.slug) co_return std::unexpected(import_error("raw model import has no slug"));
  const std::string slug = *request.slug;
  const std::string repo_id = std::string(kPrivateRepoPrefix) + slug;
  const fs::path destination = primary_hub / cache::hub_repo_dir_name(repo_id);

  // The lock is taken before hashing and kept to the end of the coroutine, so no other import
  // holding this target can change the destination between the hash, the inspection and the
  // publication.
  auto waiting = wait_for_target(context, operation, repo_id);
  std::optional<ModelTargetGuard> guard = co_await std::move(waiting);
  if (!guard) co_return std::unexpected(cancelled_error());
  // Announces the write for as long as the import runs. Locals are destroyed in reverse order, so
  // this registration ends before the target lock is released.
  const cache::HubWriteGuard writing =
      context->host->service_or_default<cache::HubWriteRegistry>()->register_hub_write(repo_id);
  const std::shared_ptr<staging::ProgressTracker> tracker =
      staging::start_model_progress(*context, request.operation_id, repo_id);

  auto hash_job = [source, slug, operation, tracker]() {
    return hash_private_model(source, slug, operation->cancelled_flag(), *tracker);
  };
  auto hashing =
      util::spawn_blocking(guarded("private model hash task failed", std::move(hash_job)));
  auto hashed = co_await std::move(hashing);
  if (!hashed) co_return std::unexpected(import_error(std::move(hashed.error())));
  // Shared and const because the inspection job, the import job and this coroutine all read the
  // same hash, partly on other threads.
  auto hash = std::make_shared<const PrivateModelHash>(std::move(*hashed));
  send_private_proof(*tracker, hash->root_sha256);
  // A request that carries a proof from an earlier attempt must still describe the same content. A
  // different root means the folder has changed, and the import stops before the destination is
  // touched; a request without a proof skips the check.
  if (request.expected_root_sha256 && *request.expected_root_sha256 != hash->root_sha256) {
    co_return std::unexpected(
        import_error(fmt::format("private model content root is {}, expected persisted proof {}",
                                 hash->root_sha256, *request.expected_root_sha256)));
  }

  // The staging folder is derived from the root hash, so a retry that knows the hash can find what
  // an interrupted attempt left there.
  PrivateImportJob job{.mode = request.mode,
                       .source = source,
                       .staging = staging_folder_for(destination, hash->root_sha256),
                       .destination = destination,
                       .marker = ImportMarkerFacts{repo_id, context->node_id}};
  auto placing = place_private_model(context, operation, tracker, hash, std::move(job));
  auto outcome = co_await std::move(placing);
  if (was_cancelled(*operation, outcome)) co_return std::unexpected(cancelled_error());
  RepositoryOutcomes outcomes;
  // A failure while placing the model ends up in the result as a failed repository, whereas the
  // earlier failures in hashing or in the proof check ended the import with an error.
  outcomes.add(repo_id, outcome);
  auto finishing = finish_with_result(context, request.operation_id, std::move(outcomes));
  co_return co_await std::move(finishing);
}

// Reached when a move finds its source path gone. Nothing is copied from a source here: each
// repository stands or falls by what its destination holds.
util::Task<EngineResult> retry_consumed_move(std::shared_ptr<core::ModuleContext> context,
                                             std::shared_ptr<ImportOperation> operation,
                                             fs::path primary_hub) {
  const ImportModelFolderPayload& request = operation->request();
  if (request.expected.kind == ModelFolderKind::kRawWeights) {
    auto retrying = retry_consumed_private_move(context, operation, std::move(primary_hub));
    co_return co_await std::move(retrying);
  }
  const std::set<std::string, std::less<>> selected = selected_set(request);
  // This pass covers the whole list before anything is verified. With repositories A and B and
  // only units of A selected, B should have kept the source folder in existence, so a missing
  // source cannot be explained by this move and the request is refused.
  for (const ProbeRepository& repository : request.expected.repositories) {
    if (selected_ids_of(repository, selected).empty()) {
      co_return std::unexpected(
          import_error("move source is absent while an unselected repository must remain present"));
    }
  }
  RepositoryOutcomes outcomes;
  for (const ProbeRepository& repository : request.expected.repositories) {
    if (operation->cancelled()) co_return std::unexpected(cancelled_error());
    auto verifying =
        verify_consumed_repository(context, operation, repository, primary_hub,
                                   "destination is absent after the source was consumed");
    auto outcome = co_await std::move(verifying);
    if (was_cancelled(*operation, outcome)) co_return std::unexpected(cancelled_error());
    outcomes.add(repository.hf_repo, outcome);
  }
  auto tracker = staging::start_model_progress(*context, request.operation_id, request.path);
  staging::report_progress_phase(*tracker, "verified previously moved repositories");
  auto finishing = finish_with_result(context, request.operation_id, std::move(outcomes));
  co_return co_await std::move(finishing);
}

// Each hub move whose source still exists comes through here, the first attempt included. In that
// case no repository has been consumed yet, and the reconciliation yields a plan for each selected
// one.
util::Task<EngineResult> resume_partial_move(std::shared_ptr<core::ModuleContext> context,
                                             std::shared_ptr<ImportOperation> operation,
                                             EngineSetup setup) {
  const ImportModelFolderPayload& request = operation->request();
  auto tracker = staging::start_model_progress(*context, request.operation_id, request.path);
  staging::report_progress_phase(*tracker, "reconciling residual move source");
  // The request is captured by value, and the operation by shared pointer, because the cancel
  // check points at a flag inside the operation that has to outlive the job.
  auto reconcile = [request, config = setup.config, operation] {
    return reconcile_move_source(request, config, ImportCancelCheck(&operation->cancelled_flag()));
  };
  auto reconciling =
      util::spawn_blocking(guarded("model move reconciliation task failed", std::move(reconcile)));
  auto residual = co_await std::move(reconciling);
  if (!residual) co_return std::unexpected(import_error(std::move(residual.error())));

  const std::set<std::string, std::less<>> selected = selected_set(request);
  RepositoryOutcomes outcomes;
  // Index into the reconciled slots, which exist for selected repositories only. With A, B and C
  // expected, A and C selected and A consumed, the slots are [none, plan of C]: A reads slot 0, B
  // is skipped without advancing, and C reads slot 1.
  std::size_t next = 0;
  for (const ProbeRepository& repository : request.expected.repositories) {
    std::vector<std::string> ids = selected_ids_of(repository, selected);
    if (ids.empty()) continue;
    std::optional<RepositoryPlan>& left = (*residual)[next++];
    if (operation->cancelled()) co_return std::unexpected(cancelled_error());
    // Starts out as a default value, not an error; both branches below overwrite it before it is
    // read.
    std::expected<PublishedRepository, std::string> outcome;
    if (left) {
      auto applying = apply_selected_import(context, operation, std::move(*left), std::move(ids),
                                            request.mode, setup.primary_hub);
      outcome = co_await std::move(applying);
    } else {
      auto verifying =
          verify_consumed_repository(context, operation, repository, setup.primary_hub,
                                     "destination is absent after the repository was consumed");
      outcome = co_await std::move(verifying);
    }
    if (was_cancelled(*operation, outcome)) co_return std::unexpected(cancelled_error());
    outcomes.add(repository.hf_repo, outcome);
  }
  auto finishing = finish_with_result(context, request.operation_id, std::move(outcomes));
  co_return co_await std::move(finishing);
}

// stat follows links, so a link whose target is gone counts as absent.
bool source_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

json::OJson build_import_result(const std::string& operation_id,
                                const std::vector<PublishedRepository>& published,
                                const std::vector<FailedRepository>& failed) {
  std::string status = "completed";
  // Two published and none failed give "completed", one of each gives "partial", and none
  // published with one failed gives "failed". Two empty lists also give "completed", since only a
  // failure changes the status.
  if (!failed.empty()) status = published.empty() ? "failed" : "partial";
  json::OJson published_json = json::OJson::array();
  // One line per repository, published ones first, joined with "; " into the summary. For example:
  // "a/b@r1 — already present; c/d — failed: disk full".
  std::vector<std::string> lines;
  for (const PublishedRepository& repository : published) {
    json::OJson entry = json::OJson::object();
    entry["hfRepo"] = repository.hf_repo;
    entry["revision"] = repository.revision;
    entry["sizeBytes"] = repository.size_bytes;
    entry["outcome"] = repository.already_present ? "already_present" : "published";
    published_json.push_back(std::move(entry));
    lines.push_back(fmt::format("{}@{} — {}", repository.hf_repo, repository.revision,
                                repository.already_present ? "already present" : "published"));
  }
  json::OJson failed_json = json::OJson::array();
  for (const FailedRepository& repository : failed) {
    json::OJson entry = json::OJson::object();
    entry["hfRepo"] = repository.hf_repo;
    entry["reason"] = repository.reason;
    failed_json.push_back(std::move(entry));
    lines.push_back(fmt::format("{} — failed: {}", repository.hf_repo, repository.reason));
  }
  json::OJson result = json::OJson::object();
  result["operationId"] = operation_id;
  result["status"] = status;
  result["published"] = std::move(published_json);
  result["failed"] = std::move(failed_json);
  result["summary"] = fmt::format("{}", fmt::join(lines, "; "));
  return result;
}

util::Task<EngineResult> run_import_engine(std::shared_ptr<core::ModuleContext> context,
                                           std::shared_ptr<ImportOperation> operation) {
  // Checked before the preparation, so an operation cancelled while it was waiting to start does
  // not create the hub folder.
  if (operation->cancelled()) co_return std::unexpected(cancelled_error());
  const ImportModelFolderPayload& request = operation->request();

  auto preparing = util::spawn_blocking(
      guarded("cannot create primary model hub", [context] { return prepare_engine(*context); }));
  auto setup = co_await std::move(preparing);
  if (!setup) co_return std::unexpected(import_error(std::move(setup.error())));

  // Goes to the pool without guarded, which needs a callable that returns an expected, while this
  // one returns a plain bool.
  auto checking = util::spawn_blocking([path = request.path] { return source_exists(path); });
  const bool present = co_await std::move(checking);
  const bool hub_kind = request.expected.kind != ModelFolderKind::kRawWeights;
  if (!present) {
    // Only a move takes its source away, so only for a move can a missing source mean that an
    // earlier attempt got that far.
    if (request.mode != ImportMode::kMove) {
      co_return std::unexpected(import_error("model import source no longer exists"));
    }
    auto retrying = retry_consumed_move(context, operation, setup->primary_hub);
    co_return co_await std::move(retrying);
  }
  // Hub moves branch off before the full analysis: once part of the source has been consumed,
  // comparing it as a whole with the preflight below would fail, whereas the reconciliation
  // accepts consumed repositories. A raw folder is a single model and takes the normal path.
  if (request.mode == ImportMode::kMove && hub_kind) {
    auto resuming = resume_partial_move(context, operation, std::move(*setup));
    co_return co_await std::move(resuming);
  }

  auto tracker = staging::start_model_progress(*context, request.operation_id, request.path);
  staging::report_progress_phase(*tracker, "analysing import source");
  auto analyse = [path = request.path, config = setup->config, operation] {
    return analyse_import_source(path, config, ImportCancelCheck(&operation->cancelled_flag()));
  };
  auto analysing =
      util::spawn_blocking(guarded("model import preflight task failed", std::move(analyse)));
  auto analysis = co_await std::move(analysing);
  if (!analysis) co_return std::unexpected(import_error(std::move(analysis.error())));
  // The whole fresh response is compared, not just the selected units, because the unit ids and
  // modes in the request refer to that preflight.
  if (!(analysis->response == request.expected)) {
    co_return std::unexpected(
        import_error("model import source changed since the preflight; probe the folder again"));
  }
  const std::set<std::string, std::less<>> selected = selected_set(request);
  // All selected units are checked before any repository is imported, so an unavailable mode
  // cannot leave the import half done. The first one found ends it, with the unit's own reason
  // when it has one.
  for (const ProbeImportUnit& unit : analysis->response.units) {
    if (!selected.contains(unit_id(unit))) continue;
    const ModeAvailability& availability = unit_modes(unit).of(request.mode);
    if (availability.available) continue;
    co_return std::unexpected(
        import_error(availability.reason ? *availability.reason
                                         : fmt::format("selected import mode {} is unavailable",
                                                       import_mode_name(request.mode))));
  }
  if (!hub_kind) {
    // Takes the resolved path from the analysis, not the one in the request, which may pass
    // through a link.
    auto importing = import_private_repository(
        context, operation, fs::path(analysis->response.canonical_path), setup->primary_hub);
    co_return co_await std::move(importing);
  }
  auto importing =
      import_repositories(context, operation, std::move(analysis->plans), setup->primary_hub);
  co_return co_await std::move(importing);
}

util::Task<void> run_model_import_command(std::shared_ptr<core::ModuleContext> context,
                                          std::shared_ptr<ImportOperation> operation,
                                          std::shared_ptr<ImportOperationRegistry> registry) {
  auto running = run_import_engine(context, operation);
  // Only a placeholder, because the variable must hold something before the try block. It is
  // replaced when the engine returns normally and is not read when it throws.
  EngineResult result = std::unexpected(cancelled_error());
  std::exception_ptr aborted;
  try {
    result = co_await std::move(running);
  } catch (...) {
    // The exception is kept and rethrown only after the operation has been finished and removed;
    // letting it go straight through would leave waiters without an outcome and the operation in
    // the registry.
    aborted = std::current_exception();
  }
  if (aborted) {
    // Stopped from outside (the session's end): the waiters still get an outcome.
    operation->finish(std::unexpected(std::make_shared<const ImportError>(cancelled_error())));
    registry->remove(*operation);
    std::rethrow_exception(aborted);
  }
  staging::report_import_activity(*context, operation->request().operation_id);
  if (result) {
    operation->finish(std::move(*result));
  } else {
    // The error is wrapped in a shared pointer to const, so everyone waiting on the operation can
    // hold the same error object.
    operation->finish(
        std::unexpected(std::make_shared<const ImportError>(std::move(result.error()))));
  }
  // Comes after finish, as on the aborted path, so the operation leaves the registry only once its
  // outcome is set.
  registry->remove(*operation);
}

}  // namespace velmora::model_import
