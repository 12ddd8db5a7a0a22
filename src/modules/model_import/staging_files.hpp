// Selected files of one repository assembled in a staging folder beside their destination, by
// hard link or by copy, before publication takes them into the cache. A copy that ends early
// (cancelled, out of room, worker restarted) keeps its staging folder, recognised by its identity
// file, and the next attempt copies only what is missing.
//
// Every source is opened at its recorded canonical path without following any link and must
// still be the file the probe saw (device, inode, size): a folder's owner cannot swap an entry for
// a link to another file between the probe and the import. Nothing here follows a link inside a
// staging folder either.
//
// Everything here blocks on the file system: run it on the blocking pool. One task per staging
// folder at a time (the model target lock of its repository).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/model_import/disk_reservation.hpp"
#include "modules/model_import/probe_types.hpp"
#include "modules/staging/peer/progress.hpp"
#include "util/fs.hpp"
#include "util/sha256.hpp"

namespace velmora::model_import {

// One planned file of a selection.
struct StagedFile {
  std::string relative_path;          // inside the snapshot, canonical
  std::filesystem::path source_path;  // canonical, as the probe resolved it
  std::uint64_t size = 0;
  dev_t device = 0;  // what the probe saw at source_path
  ino_t inode = 0;

  friend bool operator==(const StagedFile&, const StagedFile&) = default;
};

enum class StepEnd { kDone, kCancelled };
// Done, cancelled (the import ends with the cancellation text) or a failure text.
using StepResult = std::expected<StepEnd, std::string>;

inline constexpr std::string_view kSelectedFilesIdentity = "selected-files-v1";
// The identity a move writes, durably, before it renames its source into the staging folder:
// from then on that folder may hold the only copy of the source, so nothing may clear it, and the
// next writer of the repository publishes it instead (finish_interrupted_move).
inline constexpr std::string_view kMovedSourceIdentity = "moved-source-v1";

// `staging` with ".identity" appended to its text.
std::filesystem::path staging_identity_path(const std::filesystem::path& staging);

// Stages `files` (in relative-path order) under `staging` by "link" or "copy" ("move" is
// refused: "partial move cannot stage selected files"). Copies resume a matching staging folder.
StepResult import_selected_files(const std::vector<StagedFile>& files,
                                 const std::filesystem::path& staging, ImportMode mode,
                                 const std::atomic<bool>& cancelled,
                                 staging::ProgressTracker& tracker,
                                 DiskReservationRegistry& reservations);

// Whether the identity file of `staging` holds exactly `identity`.
bool staging_identity_is(const std::filesystem::path& staging, std::string_view identity);

// Whether `staging` is there while its identity says a move renamed its source into it.
bool holds_moved_source(const std::filesystem::path& staging);

// Removes the staging folder and its identity file; nothing there is fine. A folder that holds
// a moved source is refused ("import staging {} holds a moved source that was never published")
// and left as it is.
std::expected<void, std::string> clear_import_staging(const std::filesystem::path& staging);

// Removes whatever is at `path` without following a link ("inspect stale import entry: {}",
// "remove stale directory: {}", "remove stale file: {}"); nothing there is fine.
std::expected<void, std::string> remove_stale_import_entry(const std::filesystem::path& path);

// Keeps `staging` when it is a directory whose identity file holds exactly `identity`, else
// clears it (refused for a moved source, as clear_import_staging says); then creates it with its
// parents ("create import staging: {}") and writes the identity ("write import staging
// identity: {}").
std::expected<void, std::string> prepare_import_staging(const std::filesystem::path& staging,
                                                        std::string_view identity);

// Makes `path` a real directory: a missing one is created ("create safe import directory: {}"),
// anything else that is no directory (a link to one included) is removed first ("inspect import
// directory: {}" when it cannot be looked at).
std::expected<void, std::string> ensure_safe_directory(const std::filesystem::path& path);

// Makes `root` and every parent directory of `relative_file` below it real directories, one
// component at a time; a component of `relative_file` (its file name included) that is not a
// plain name fails with "private import path is no longer canonical" before anything is made.
std::expected<void, std::string> create_safe_import_directory(const std::filesystem::path& root,
                                                              const std::string& relative_file);

// The size of the regular file at `root`/`relative` (links followed) when it resolves inside
// `root`; none otherwise.
std::optional<std::uint64_t> existing_staged_size(const std::filesystem::path& root,
                                                  const std::string& relative);

// Opens `source.source_path` for reading without following any link and requires the regular
// file the probe saw (device, inode, size); anything else fails with "copy source {} changed
// since the probe; probe the folder again", a failed open with "open copy source {}: {}".
std::expected<util::UniqueFd, std::string> open_probed_source(const StagedFile& source);

// Hard-links `destination` (nothing there) to the file open_probed_source opens, never to
// whatever the source path names after the check: "hardlink {} without fallback: {}" when the
// link cannot be made, with no copy in its place.
std::expected<void, std::string> link_probed_source(const StagedFile& source,
                                                    const std::filesystem::path& destination);

// Where a copy counts its bytes and what may stop it. Everything referred to outlives the copy.
struct CopyAccount {
  const std::atomic<bool>& cancelled;
  staging::ProgressTracker& tracker;
  std::string_view label;
  std::uint64_t progress_total = 0;
  // The bytes the copy writes were reserved here; each chunk is checked against its headroom.
  DiskReservation& reservation;
};

// Counts `bytes` into the tracker, then kCancelled when the flag is set, else kDone.
StepEnd progress_and_check_cancel(const CopyAccount& account, std::uint64_t bytes);

// Copies the probed source into `destination`, resuming a regular file there that is no larger
// than the source's planned size (anything else there is removed first). Chunks of at most 1 MiB,
// each after a cancellation and headroom check, counted into the reservation and the tracker. A
// source that no longer matches the probe, before or after the copy, fails with the "changed
// since the probe" text; one that ends early with "copy source {} ended before its planned size".
// With `expected_sha256` (lower-case hex) the whole destination is hashed, resumed bytes
// included, and a mismatch deletes it: "copied file {} does not match its planned sha256". An
// early end keeps the partial destination for the next attempt.
StepResult copy_file_resumable(const StagedFile& source, const std::filesystem::path& destination,
                               const CopyAccount& account,
                               const std::optional<std::string>& expected_sha256 = std::nullopt);

// Without `expected`, nothing to do. Otherwise finishes `hash` and, when it differs, deletes
// `destination` and fails with "copied file {} does not match its planned sha256".
std::expected<void, std::string> verify_copied_sha256(const std::filesystem::path& destination,
                                                      const std::optional<std::string>& expected,
                                                      util::Sha256Stream& hash);

}  // namespace velmora::model_import
