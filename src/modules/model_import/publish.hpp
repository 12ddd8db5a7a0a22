// One hub repository of an import brought into the primary hub: found already there, moved there
// whole (mode "move"), or its selected files staged by link or copy and published into the
// repository's snapshot. A moved repository is published by one rename of a staging folder, and
// a failed publication puts it back where it came from.
//
// apply_selected_import runs on the runtime and does its file work in one blocking task; the
// other functions block (run them on the blocking pool). One repository at a time per import; two
// writers of one repository are kept apart by its model target lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module.hpp"
#include "modules/model_import/operation.hpp"
#include "modules/model_import/plan.hpp"
#include "modules/model_import/probe_types.hpp"
#include "modules/model_import/staging_files.hpp"
#include "modules/weights/weights.hpp"
#include "util/task.hpp"

namespace velmora::model_import {

struct PublishedRepository {
  std::string hf_repo;
  std::string revision;
  std::uint64_t size_bytes = 0;
  bool already_present = false;

  friend bool operator==(const PublishedRepository&, const PublishedRepository&) = default;
};

// Imports the selected units of `plan` into `primary_hub` (canonical, existing) by `mode`. The
// failure text goes into the import's "failed" list; a cancellation fails with
// kImportCancelledText.
util::Task<std::expected<PublishedRepository, std::string>> apply_selected_import(
    std::shared_ptr<core::ModuleContext> context, std::shared_ptr<ImportOperation> operation,
    RepositoryPlan plan, std::vector<std::string> selected_unit_ids, ImportMode mode,
    std::filesystem::path primary_hub);

// What a destination holds: none when it does not exist, else the size of the complete
// repository it holds; a failure text (naming the repository) when it holds anything else. Not
// private: the tree is measured. Private: its private metadata and verification proof decide.
std::expected<std::optional<std::uint64_t>, std::string> inspect_import_destination(
    const std::filesystem::path& destination, const std::string& repo_id,
    const std::string& revision, std::uint64_t expected_size, bool private_model);

// "." + the destination's name + ".vlmr-import-" + revision, beside the destination.
std::filesystem::path staging_folder_for(const std::filesystem::path& destination,
                                         const std::string& revision);

// What the ownership marker of a published repository records about it and this node.
struct ImportMarkerFacts {
  std::string repo_id;
  std::string node_id;
};

// The file-system steps of moves and publications, a host service only so that a test can make
// them fail, or stop, at exactly one step; none provided (or an empty member) is the real step.
struct PublicationRename {
  // The rename that puts a staged repository in place: 0 on success, else the errno.
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  // The fsync of a folder whose entries a rename changed: 0 on success, else the errno.
  std::function<int(const std::filesystem::path& dir)> sync_directory;
  // Called once a move has durably renamed its source into the staging folder, before anything
  // else: a text stops the move right there with nothing undone, as a crash there would.
  std::function<std::optional<std::string>()> after_source_staged;
};

// Renames `from` to `to` (never a copy: another file system fails with EXDEV), then fsyncs the
// folders holding both ends, so that after a power loss the entry is found where the rename put
// it and nowhere else. Failures: "`what`: {}" when the rename failed (nothing moved), "`what`:
// sync directory {}: {}" when it happened but could not be made durable. `publication` routes the
// rename through `seams.rename`.
std::expected<void, std::string> durable_rename(const std::filesystem::path& from,
                                                const std::filesystem::path& to,
                                                std::string_view what,
                                                const PublicationRename& seams,
                                                bool publication = false);

// A move that an earlier attempt may have left between its two renames (the worker stopped, or
// the machine lost power): its staging folder, marked by kMovedSourceIdentity, then holds the
// only copy of the source.
struct InterruptedMove {
  std::filesystem::path staging;      // staging_folder_for(destination, revision)
  std::filesystem::path destination;  // the repository's folder in the primary hub
  std::string revision;
  ImportMarkerFacts marker;
  // The staged folder is a private model whose snapshot is the moved folder: it is published
  // only with its own metadata, and its verification marker only after every file was hashed.
  bool private_model = false;
};

// Finishes such a move by publishing the staged folder (never deleting it); a marker whose
// rename never happened is dropped. Done when nothing was pending. A staged copy that cannot be
// published (a destination already there, an entry that is no folder) stays where it is and the
// failure says so. Blocks; the caller holds the
// repository's model target lock and its hub write registration.
std::expected<void, std::string> finish_interrupted_move(const InterruptedMove& move,
                                                         const ImportOperation& operation,
                                                         const PublicationRename& seams = {});

// Puts the repository folder `staged` in place at `destination` (a sibling in the same hub) with
// one rename, its ownership marker written beside the destination just before. With `verified`
// (the manifest the staged snapshot was hashed against), its verification marker is written
// beside the destination from the files of the staged snapshot after the ownership marker; a
// failure to write it or to rename removes both markers again. A destination
// that already holds `revision` completely counts as published (the staged folder is deleted); an
// incomplete one of this worker is replaced; anything else is refused. Cancelled only when
// `check_cancel` and the operation is cancelled before anything is touched. Blocks; the caller
// holds the repository's model target lock and its hub write registration.
StepResult publish_imported_repository(const std::filesystem::path& staged,
                                       const std::filesystem::path& destination,
                                       const std::string& revision, const ImportMarkerFacts& marker,
                                       const ImportOperation& operation, bool check_cancel,
                                       const PublicationRename& rename = {},
                                       const cache::WeightsManifest* verified = nullptr);

}  // namespace velmora::model_import
