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

// `staging` with ".identity" appended to its text.
std::filesystem::path staging_identity_path(const std::filesystem::path& staging);

// Stages `files` (in relative-path order) under `staging` by "link" or "copy" ("move" is
// refused: "partial move cannot stage selected files"). Copies resume a matching staging folder.
StepResult import_selected_files(const std::vector<StagedFile>& files,
                                 const std::filesystem::path& staging, ImportMode mode,
                                 const std::atomic<bool>& cancelled,
                                 staging::ProgressTracker& tracker,
                                 DiskReservationRegistry& reservations);

// Removes the staging folder and its identity file; nothing there is fine.
std::expected<void, std::string> clear_import_staging(const std::filesystem::path& staging);

// Removes whatever is at `path` without following a link ("inspect stale import entry: {}",
// "remove stale directory: {}", "remove stale file: {}"); nothing there is fine.
std::expected<void, std::string> remove_stale_import_entry(const std::filesystem::path& path);

}  // namespace velmora::model_import
