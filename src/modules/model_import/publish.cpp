#include "modules/model_import/publish.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "module/host.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/lock.hpp"
#include "modules/cache/measure.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/cache/private_metadata.hpp"
#include "modules/cache/watch.hpp"
#include "modules/model_import/disk_reservation.hpp"
#include "modules/model_import/target_lock.hpp"
#include "modules/staging/peer/progress.hpp"
#include "modules/weights/weights.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::model_import {

namespace fs = std::filesystem;

namespace {

using RepositoryOutcome = std::expected<PublishedRepository, std::string>;

constexpr std::string_view kNotOwnedText =
    "refusing to write into a model cache not owned by GPU Velmora";
constexpr std::string_view kMovingPhase = "moving model repository";

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Whether anything is at `path`, links not followed. An entry that cannot be examined counts as
// present, so that whoever goes on to remove or replace it reports why it cannot.
bool entry_present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

bool entry_absent(const fs::path& path) { return !entry_present(path); }

bool is_real_directory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// 0 or the errno. Never copies: a folder on another file system fails with EXDEV.
int rename_entry(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int sync_folder(const fs::path& dir, const PublicationRename& seams) {
  if (seams.sync_directory) return seams.sync_directory(dir);
  auto synced = util::sync_directory(dir);
  return synced ? 0 : synced.error().code.value();
}

std::expected<void, std::string> remove_moved_identity(const fs::path& staging) {
  if (::unlink(staging_identity_path(staging).c_str()) != 0 && errno != ENOENT) {
    return fail("remove import staging identity: " + util::errno_message());
  }
  return {};
}

// One selected file of the repository, with the plan's facts about its source.
StagedFile staged_file(const SnapshotFile& file) {
  return StagedFile{file.relative_path, file.file_path, file.size, file.device, file.inode};
}

struct Selection {
  // By relative path: a file of several selected units is staged and counted once.
  std::map<std::string, StagedFile> files;
  std::uint64_t size = 0;
};

std::expected<Selection, std::string> select_files(const RepositoryPlan& plan,
                                                   const std::vector<std::string>& selected) {
  Selection selection;
  for (std::size_t unit = 0; unit < plan.units.size(); ++unit) {
    if (std::find(selected.begin(), selected.end(), unit_id(plan.units[unit])) == selected.end()) {
      continue;
    }
    if (unit >= plan.unit_files.size()) {
      return fail("import unit references an absent planned file");
    }
    for (const std::size_t index : plan.unit_files[unit]) {
      if (index >= plan.files.size()) return fail("import unit references an absent planned file");
      const SnapshotFile& file = plan.files[index];
      selection.files.try_emplace(file.relative_path, staged_file(file));
    }
  }
  for (const auto& [path, file] : selection.files) {
    if (file.size > UINT64_MAX - selection.size) return fail("selected import size overflow");
    selection.size += file.size;
  }
  return selection;
}

// What a link or copy import finds at its destination: none when the selection still has to be
// brought there, its size when the destination already holds all of it at this revision.
std::expected<std::optional<std::uint64_t>, std::string> check_selected_destination(
    const fs::path& destination, const std::string& repo_id, const std::string& revision,
    const std::map<std::string, StagedFile>& files, std::uint64_t size) {
  if (entry_absent(destination)) return std::nullopt;
  if (!cache::has_ownership_marker(destination)) return fail(std::string(kNotOwnedText));
  const std::optional<std::string> held = cache::read_main_revision(destination);
  if (held && *held != revision) {
    return fail(fmt::format("{} holds revision {}, expected {}", repo_id, *held, revision));
  }
  bool complete = held.has_value();
  const fs::path snapshot = destination / "snapshots" / revision;
  for (const auto& [path, file] : files) {
    struct stat st {};
    if (::lstat((snapshot / path).c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT) {
        complete = false;
        continue;
      }
      return fail(
          fmt::format("inspect selected destination file {}: {}", path, util::errno_message(err)));
    }
    if (!S_ISREG(st.st_mode)) {
      return fail(fmt::format("{} has a non-regular destination entry at {}", repo_id, path));
    }
    if (static_cast<std::uint64_t>(st.st_size) != file.size) {
      return fail(
          fmt::format("{} has {} bytes at {}, expected {}", repo_id, st.st_size, path, file.size));
    }
  }
  if (!complete) return std::nullopt;
  return size;
}

// An earlier move published the repository but ended before its source was gone.
StepResult remove_source_after_idempotent_move(const fs::path& source,
                                               const ImportOperation& operation) {
  if (operation.cancelled()) return StepEnd::kCancelled;
  if (entry_absent(source)) return StepEnd::kDone;
  if (auto removed = util::remove_tree(source); !removed) {
    return fail("remove source after idempotent move: " + removed.error().to_string());
  }
  return StepEnd::kDone;
}

// What a move of a move import needs; everything but the repository itself stays in the hub.
struct MoveJob {
  fs::path source;
  fs::path staging;
  fs::path destination;
  std::string revision;
  std::uint64_t size = 0;
  ImportMarkerFacts marker;
};

// The repository lives in exactly one of source, staging folder and destination at any moment,
// and each rename is durable before the next step, so a failure or a crash anywhere leaves it in
// one piece: back at its source, in a staging folder marked as holding it (which the next writer
// of the repository publishes), or published.
StepResult move_hub_repository(const MoveJob& job, const ImportOperation& operation,
                               staging::ProgressTracker& tracker,
                               DiskReservationRegistry& reservations,
                               const PublicationRename& seams) {
  staging::restart_progress_phase(tracker, kMovingPhase);
  if (auto cleared = clear_import_staging(job.staging); !cleared) return fail(cleared.error());
  {
    // A move needs no new space, but it does not start on a file system already below the floor
    // that every writer leaves free.
    auto reservation = reserve_disk_space(reservations, job.staging, 0);
    if (!reservation) return fail(describe_disk_reservation_error(reservation.error()));
    staging::emit_byte_progress(tracker, kMovingPhase, staging::ByteCounts{0, job.size},
                                std::nullopt);
    if (operation.cancelled()) return StepEnd::kCancelled;
    util::WriteFileOptions options;
    options.mode = std::nullopt;
    if (auto written = util::write_file_atomic(staging_identity_path(job.staging),
                                               kMovedSourceIdentity, options);
        !written) {
      return fail("write import staging identity: " + written.error().system_message());
    }
    if (auto moved = durable_rename(job.source, job.staging, "move repository", seams); !moved) {
      // Only a rename that never happened leaves the marker without a folder to protect.
      if (entry_absent(job.staging)) (void)remove_moved_identity(job.staging);
      return fail(std::move(moved.error()));
    }
    if (seams.after_source_staged) {
      if (std::optional<std::string> stop = seams.after_source_staged()) return fail(*stop);
    }
    // The probe saw a directory, but its owner may have put a link or a file in its place since:
    // only a real directory may become a repository of the hub.
    if (!is_real_directory(job.staging)) {
      std::string failure =
          fmt::format("move source {} is not a real directory", job.source.string());
      if (auto restored = durable_rename(job.staging, job.source, "restore move source", seams);
          !restored) {
        return fail(failure + "; " + restored.error());
      }
      (void)remove_moved_identity(job.staging);
      return fail(std::move(failure));
    }
    staging::add_progress_bytes(tracker, kMovingPhase, job.size, job.size);
  }
  // The source is consumed: publication is not abandoned for a cancellation now.
  StepResult published = publish_imported_repository(job.staging, job.destination, job.revision,
                                                     job.marker, operation, false, seams);
  if (published) {
    // Published or not, a marker without its folder protects nothing; one left by a failure here
    // is dropped by the next writer.
    (void)remove_moved_identity(job.staging);
    return published;
  }
  if (entry_present(job.staging) && entry_absent(job.source)) {
    if (auto restored = durable_rename(job.staging, job.source,
                                       "restore repository after failed publication", seams);
        !restored) {
      // The staging folder keeps its marker: the next writer of the repository publishes it.
      return fail(fmt::format("{}; {}", published.error(), restored.error()));
    }
  }
  if (entry_absent(job.staging)) (void)remove_moved_identity(job.staging);
  return published;
}

// For a move: the destination's size when an earlier attempt already published the repository
// (its leftover source is then removed), none when the move has to happen.
std::expected<std::optional<std::uint64_t>, std::string> check_move_destination(
    const fs::path& destination, const RepositoryPlan& plan, const ImportOperation& operation) {
  auto present =
      inspect_import_destination(destination, plan.repository.hf_repo, plan.repository.revision,
                                 plan.repository.size_bytes, false);
  if (!present) return fail(std::move(present.error()));
  if (!*present) {
    // A marker left by a publication that never happened would make a foreign repository put
    // there later look like this worker's own.
    cache::remove_ownership_marker(destination);
    return std::nullopt;
  }
  StepResult removed = remove_source_after_idempotent_move(plan.repo_dir, operation);
  if (!removed) return fail(std::move(removed.error()));
  if (*removed == StepEnd::kCancelled) return fail(std::string(kImportCancelledText));
  return present;
}

RepositoryOutcome cancelled_outcome() { return fail(std::string(kImportCancelledText)); }

}  // namespace

std::expected<std::optional<std::uint64_t>, std::string> inspect_import_destination(
    const fs::path& destination, const std::string& repo_id, const std::string& revision,
    std::uint64_t expected_size, bool private_model) {
  if (entry_absent(destination)) return std::nullopt;
  if (!cache::has_ownership_marker(destination)) {
    return fail(fmt::format("{} is not owned by GPU Velmora", repo_id));
  }
  const std::optional<std::string> held = cache::read_main_revision(destination);
  if (!held || !cache::has_main_snapshot(destination)) {
    return fail(fmt::format("{} is present but incomplete", repo_id));
  }
  if (*held != revision) {
    std::string text = fmt::format("{} holds revision {}, expected {}", repo_id, *held, revision);
    if (private_model)
      text += ". Choose a new slug, or delete the existing model and import it again";
    return fail(std::move(text));
  }
  std::uint64_t size = 0;
  if (private_model) {
    const std::optional<cache::PrivateModelMetadata> metadata =
        cache::read_private_metadata(destination, repo_id, revision);
    if (!metadata)
      return fail(fmt::format("{} has absent or incoherent private metadata", repo_id));
    if (!cache::check_verification_marker(destination, destination / "snapshots" / revision,
                                          metadata->manifest)) {
      return fail(fmt::format("{} has no current manifest verification proof", repo_id));
    }
    size = metadata->manifest.total_size;
  } else {
    auto measured = cache::measure_destination_tree(destination, 0);
    if (!measured) return fail(std::move(measured.error()));
    size = *measured;
  }
  if (size != expected_size) {
    return fail(fmt::format("{} has an unexpected volume: {} bytes, expected {}", repo_id, size,
                            expected_size));
  }
  return size;
}

fs::path staging_folder_for(const fs::path& destination, const std::string& revision) {
  return destination.parent_path() /
         ("." + destination.filename().native() + ".vlmr-import-" + revision);
}

StepResult publish_imported_repository(const fs::path& staged, const fs::path& destination,
                                       const std::string& revision, const ImportMarkerFacts& marker,
                                       const ImportOperation& operation, bool check_cancel,
                                       const PublicationRename& rename,
                                       const cache::WeightsManifest* verified) {
  if (check_cancel && operation.cancelled()) return StepEnd::kCancelled;
  if (entry_present(destination)) {
    if (cache::has_main_snapshot(destination)) {
      const std::optional<std::string> held = cache::read_main_revision(destination);
      if (held != revision) {
        return fail(fmt::format("publish conflict: destination already holds revision {}",
                                held.value_or("unknown")));
      }
      if (auto removed = util::remove_tree(staged); !removed) {
        return fail("remove already published staging folder: " + removed.error().to_string());
      }
      return StepEnd::kDone;
    }
    // Only what this worker left behind may be deleted to make room.
    if (!cache::has_ownership_marker(destination)) return fail(std::string(kNotOwnedText));
    if (auto removed = util::remove_tree(destination); !removed) {
      return fail("remove incomplete import destination: " + removed.error().to_string());
    }
  }
  const std::string text = cache::write_cache_lock_file(marker.repo_id, revision, marker.node_id,
                                                        cache::MarkerSource::kImport);
  if (auto written = util::write_file_atomic(cache::ownership_marker_path(destination), text);
      !written) {
    return fail("write import ownership marker: " + written.error().to_string());
  }
  if (verified) {
    // A rename keeps every file's size and time, so the marker of the staged snapshot holds
    // for the published one.
    auto marked = cache::write_verification_marker(destination, *verified,
                                                   staged / "snapshots" / revision, marker.node_id);
    if (!marked) {
      cache::remove_verification_marker(destination);
      cache::remove_ownership_marker(destination);
      return fail(cache::describe_weights_error(marked.error()));
    }
  }
  if (auto renamed =
          durable_rename(staged, destination, "publish imported repository", rename, true);
      !renamed) {
    // A rename that happened but could not be made durable published the repository: its
    // markers belong to it now.
    if (entry_present(staged)) {
      if (verified) cache::remove_verification_marker(destination);
      cache::remove_ownership_marker(destination);
    }
    return fail(std::move(renamed.error()));
  }
  return StepEnd::kDone;
}

std::expected<void, std::string> durable_rename(const fs::path& from, const fs::path& to,
                                                std::string_view what,
                                                const PublicationRename& seams, bool publication) {
  const int err = publication && seams.rename ? seams.rename(from, to) : rename_entry(from, to);
  if (err != 0) return fail(fmt::format("{}: {}", what, util::errno_message(err)));
  fs::path folders[] = {from.parent_path(), to.parent_path()};
  for (std::size_t i = 0; i < std::size(folders); ++i) {
    if (i == 1 && folders[1].lexically_normal() == folders[0].lexically_normal()) break;
    if (const int synced = sync_folder(folders[i], seams); synced != 0) {
      return fail(fmt::format("{}: sync directory {}: {}", what, folders[i].native(),
                              util::errno_message(synced)));
    }
  }
  return {};
}

std::expected<void, std::string> finish_interrupted_move(const InterruptedMove& move,
                                                         const ImportOperation& operation,
                                                         const PublicationRename& seams) {
  if (!staging_identity_is(move.staging, kMovedSourceIdentity)) return {};
  const fs::path moved =
      move.private_model ? move.staging / "snapshots" / move.revision : move.staging;
  const std::string& repo_id = move.marker.repo_id;
  const auto moved_meta = util::lstat_path(moved);
  if (!moved_meta && moved_meta.error() == ENOENT) {
    // The rename never happened or was undone: the source is where it was, and whatever the
    // staging folder holds (the private metadata written before the rename) is no copy of it.
    if (auto removed = remove_stale_import_entry(move.staging); !removed) return removed;
    return remove_moved_identity(move.staging);
  }
  if (!moved_meta) {
    return fail(fmt::format("cannot inspect import staging {}: {}", moved.native(),
                            util::errno_message(moved_meta.error())));
  }
  if (!S_ISDIR(moved_meta->st_mode)) {
    // What the owner put in the source's place was moved before the check that puts it back:
    // it is theirs, and only they know where it belongs.
    return fail(fmt::format(
        "import staging {} holds what a move of {} took from its source, and it is no folder; put "
        "it back by hand",
        moved.native(), repo_id));
  }
  if (cache::has_main_snapshot(move.destination)) {
    return fail(fmt::format(
        "import staging {} holds a moved copy of {} that was never published, and the destination "
        "already holds a repository; move one of them away by hand",
        move.staging.native(), repo_id));
  }
  std::optional<cache::PrivateModelMetadata> metadata;
  if (move.private_model) {
    metadata = cache::read_private_metadata(move.staging, repo_id, move.revision);
    if (!metadata) {
      return fail(fmt::format(
          "import staging {} holds a moved copy of {} without coherent private metadata",
          move.staging.native(), repo_id));
    }
  }
  StepResult published = publish_imported_repository(move.staging, move.destination, move.revision,
                                                     move.marker, operation, false, seams);
  if (!published) return fail(std::move(published.error()));
  (void)remove_moved_identity(move.staging);
  if (metadata) {
    // The stop may have come before the moved files were compared with those hashed: only a
    // fresh hash may vouch for them.
    auto verified = cache::verify_weights_files(move.destination,
                                                move.destination / "snapshots" / move.revision,
                                                metadata->manifest, move.marker.node_id, true, {});
    if (!verified) {
      return fail(fmt::format("verify the recovered private model {}: {}", repo_id,
                              cache::describe_weights_error(verified.error())));
    }
  }
  return {};
}

util::Task<std::expected<PublishedRepository, std::string>> apply_selected_import(
    std::shared_ptr<core::ModuleContext> context, std::shared_ptr<ImportOperation> operation,
    RepositoryPlan plan, std::vector<std::string> selected_unit_ids, ImportMode mode,
    fs::path primary_hub) {
  std::expected<Selection, std::string> selection = select_files(plan, selected_unit_ids);
  if (!selection) co_return fail(std::move(selection.error()));
  const std::string repo_id = plan.repository.hf_repo;
  const std::string revision = plan.repository.revision;
  const fs::path destination = primary_hub / cache::hub_repo_dir_name(repo_id);

  const std::shared_ptr<ModelTargetLock> target = lock_model_target(
      *context->host->service_or_default<ModelTargetLockRegistry>(), ModelTarget{repo_id, false});
  auto locking = target->lock(operation->cancellation());
  const std::optional<ModelTargetGuard> held = co_await std::move(locking);
  if (!held) co_return cancelled_outcome();
  const cache::HubWriteGuard writing =
      context->host->service_or_default<cache::HubWriteRegistry>()->register_hub_write(repo_id);
  if (operation->cancelled()) co_return cancelled_outcome();

  const fs::path staging = staging_folder_for(destination, revision);
  if (!util::is_utf8(staging.filename().native())) {
    co_return fail("model target name is not valid UTF-8");
  }
  const std::shared_ptr<PublicationRename> seams = context->host->service<PublicationRename>();
  const PublicationRename no_seams;
  const PublicationRename& steps = seams ? *seams : no_seams;
  const ImportMarkerFacts marker{repo_id, context->node_id};

  // The blocking jobs below may take this frame's locals by reference: an aborted await still
  // waits for its job to end, so they and the locks above outlive every job.
  auto checking =
      util::spawn_blocking([&]() -> std::expected<std::optional<std::uint64_t>, std::string> {
        // An earlier move of this revision that stopped between its renames comes first: its
        // staging folder may hold the only copy of a repository.
        const InterruptedMove interrupted{staging, destination, revision, marker, false};
        if (auto finished = finish_interrupted_move(interrupted, *operation, steps); !finished) {
          return fail(std::move(finished.error()));
        }
        return mode == ImportMode::kMove
                   ? check_move_destination(destination, plan, *operation)
                   : check_selected_destination(destination, repo_id, revision, selection->files,
                                                selection->size);
      });
  const std::expected<std::optional<std::uint64_t>, std::string> present =
      co_await std::move(checking);
  if (!present) co_return fail(present.error());
  if (*present) co_return PublishedRepository{repo_id, revision, **present, true};
  const std::shared_ptr<staging::ProgressTracker> tracker =
      staging::start_model_progress(*context, operation->request().operation_id, repo_id);
  const std::shared_ptr<DiskReservationRegistry> reservations =
      context->host->service_or_default<DiskReservationRegistry>();

  if (mode == ImportMode::kMove) {
    const MoveJob job{plan.repo_dir, staging, destination, revision, plan.repository.size_bytes,
                      marker};
    auto moving = util::spawn_blocking([&]() -> StepResult {
      try {
        return move_hub_repository(job, *operation, *tracker, *reservations, steps);
      } catch (const std::exception& e) {
        return fail(std::string("model repository move task failed: ") + e.what());
      }
    });
    const StepResult moved = co_await std::move(moving);
    if (!moved) co_return fail(moved.error());
    if (*moved == StepEnd::kCancelled) co_return cancelled_outcome();
    co_return PublishedRepository{repo_id, revision, plan.repository.size_bytes, false};
  }

  std::vector<StagedFile> files;
  std::vector<cache::PlannedFile> planned;
  for (const auto& [path, file] : selection->files) {
    files.push_back(file);
    planned.push_back(cache::PlannedFile{path, file.size});
  }
  auto importing = util::spawn_blocking([&]() -> StepResult {
    try {
      return import_selected_files(files, staging, mode, operation->cancelled_flag(), *tracker,
                                   *reservations);
    } catch (const std::exception& e) {
      return fail(std::string("model repository import task failed: ") + e.what());
    }
  });
  const StepResult staged = co_await std::move(importing);
  if (!staged) co_return fail(staged.error());
  if (*staged == StepEnd::kCancelled) co_return cancelled_outcome();

  // The marker goes first: publication refuses a repository this worker does not own.
  auto marking = util::spawn_blocking([&] {
    return cache::write_selected_import_marker(destination, repo_id, revision, context->node_id);
  });
  if (auto marked = co_await std::move(marking); !marked) co_return fail(marked.error());
  auto publishing = cache::publish_into_cache(destination, revision, staging, std::move(planned));
  if (auto published = co_await std::move(publishing); !published) {
    co_return fail(published.error());
  }
  auto finishing = util::spawn_blocking([&]() -> std::expected<void, std::string> {
    auto marked =
        cache::write_selected_import_marker(destination, repo_id, revision, context->node_id);
    // Only emptied folders and the identity are left; they no longer matter once published.
    (void)clear_import_staging(staging);
    return marked;
  });
  if (auto marked = co_await std::move(finishing); !marked) co_return fail(marked.error());
  co_return PublishedRepository{repo_id, revision, selection->size, false};
}

}  // namespace velmora::model_import
