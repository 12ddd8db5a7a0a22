// A raw-weights folder (model files without a hub layout) imported as a private model
// "vlmr/<slug>": a content proof over its files (the weights manifest's root hash) becomes the
// only revision of a hub repository built beside the destination and published by one rename,
// with ".vlmr-private.json" (manifest and a few architecture numbers read from "config.json"),
// refs/main, snapshots/<root>/ and both markers beside the repository directory.
//
// The walk refuses whatever an import cannot reproduce safely: names that are not UTF-8 or not
// canonical, entries reserved for the worker (".vlmr." components), links that leave the folder
// or do not end at a regular file, sockets, devices and FIFOs, and trees deeper than 16 levels.
// Every source file is hashed with its status looked at before and after, so a file rewritten
// during the hash is refused; copies and links open the hashed file again without following any
// link and require the same device, inode and size, and a copy is checked against its hash.
//
// Everything here blocks on the file system: run it on the blocking pool, under the repository's
// model target lock and hub write registration. Cancellation is read between walked entries,
// between chunks while hashing and copying, and before the rename.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "modules/cache/private_metadata.hpp"
#include "modules/model_import/disk_reservation.hpp"
#include "modules/model_import/operation.hpp"
#include "modules/model_import/publish.hpp"
#include "modules/model_import/source_fs.hpp"
#include "modules/model_import/staging_files.hpp"
#include "modules/staging/peer/progress.hpp"
#include "util/json.hpp"

namespace velmora::model_import {

inline constexpr std::string_view kPrivateRepoPrefix = "vlmr/";
// The largest integer a JSON peer reads exactly.
inline constexpr std::uint64_t kMaxPrivateModelBytes = (std::uint64_t{1} << 53) - 1;
// A larger "config.json" is not read: its facts stay unknown.
inline constexpr std::uint64_t kMaxPrivateConfigBytes = std::uint64_t{4} << 20;
inline constexpr std::string_view kPrivateProofReadyDetail = "private model content proof ready";
inline constexpr std::string_view kPrivateAbsoluteSymlinkText =
    "raw model contains an absolute symlink and cannot be moved safely; choose Link or Copy";

// One file of the private model.
struct PrivateFileEntry {
  std::string relative_path;  // "/"-separated, canonical
  // The file itself, or the regular file a link resolves to; canonical (no link on the way).
  std::filesystem::path source_path;
  std::uint64_t size = 0;
  // Of source_path: at walk time, then as the hash found it before reading.
  struct stat status {};
  // 64 lower-case hex digits once hashed.
  std::string sha256;
};

struct PrivateTree {
  std::vector<PrivateFileEntry> files;  // in walk order
  // A link whose text begins with "/": the folder cannot be renamed into the hub safely.
  bool absolute_symlink = false;
};

// Adds the files below `folder` (`depth` levels below the canonical `root`) to `tree`, entries in
// name order. Done, cancelled (checked before each entry) or the first refusal.
StepResult walk_private_tree(const std::filesystem::path& root, const std::filesystem::path& folder,
                             std::uint32_t depth, const std::atomic<bool>& cancelled,
                             PrivateTree& tree, SourceReader& reader);

// The facts "config.json" gives, from its text: all unknown when it does not parse as JSON.
cache::PrivateModelArchitecture parse_private_architecture(std::string_view config_text);

// The first alias, in `nested` then in `top`, whose value is an integer or a text of a decimal
// integer from 1 to 2147483647. Either object may be null or no object.
std::optional<std::uint64_t> read_config_number(const json::OJson& nested, const json::OJson& top,
                                                std::span<const std::string_view> aliases);

struct PrivateModelHash {
  std::vector<PrivateFileEntry> files;  // by relative path (bytes), hashed
  std::uint64_t total_size = 0;
  std::string root_sha256;
  bool absolute_symlink = false;
  cache::PrivateModelMetadata metadata;
};

struct PrivateHashHooks {
  // After each chunk of a file is digested (tests rewrite the file there). Files are hashed on
  // up to four threads at once: it may be called from several of them.
  std::function<void(const PrivateFileEntry& file, std::uint64_t hashed_so_far)> after_chunk;
};

// Walks and hashes the folder `source` (up to four files at once, on threads of its own that it
// joins before it returns), reads its "config.json" and builds the metadata of "vlmr/<slug>".
// Progress goes to `tracker` under "hashing private model files". A cancellation, or an abort of
// the blocking job it runs in, fails with kImportCancelledText.
std::expected<PrivateModelHash, std::string> hash_private_model(const std::filesystem::path& source,
                                                                std::string_view slug,
                                                                const std::atomic<bool>& cancelled,
                                                                staging::ProgressTracker& tracker,
                                                                const PrivateHashHooks& hooks = {});

// `repo_dir`/snapshots/`revision`.
std::filesystem::path snapshot_dir(const std::filesystem::path& repo_dir,
                                   std::string_view revision);

// Makes `repo_dir` (created with its parents), its "refs" and "snapshots" real directories, then
// writes ".vlmr-private.json" (two-space indentation) and refs/main (the manifest's root), each
// replaced whole.
std::expected<void, std::string> write_private_metadata(
    const std::filesystem::path& repo_dir, const cache::PrivateModelMetadata& metadata);

// Brings `files` into the snapshot folder by hard link (`mode` kLink) or by a resumable copy
// verified against each file's hash (kCopy; up to four files at once, on threads of its own that
// it joins before it returns), every source opened without following links and required to be
// the file that was hashed. Bytes go to the account's tracker; copies are counted into its
// reservation.
StepResult materialise_private_files(std::span<const PrivateFileEntry> files,
                                     const std::filesystem::path& snapshot, ImportMode mode,
                                     const CopyAccount& account);

// What one private import writes and where.
struct PrivateImportJob {
  ImportMode mode = ImportMode::kCopy;
  std::filesystem::path source;       // the canonical raw folder (renamed by "move")
  std::filesystem::path staging;      // staging_folder_for(destination, root)
  std::filesystem::path destination;  // the repository's folder in the primary hub
  ImportMarkerFacts marker;
};

// Builds the repository in the staging folder by `job.mode` and publishes it. A failed "move"
// puts the folder back where it was and removes the staging folder; a failed "copy" or "link"
// leaves the staging folder for the next attempt. Publication is not abandoned for a
// cancellation once "move" has consumed the source.
StepResult import_private_model(const PrivateImportJob& job, const PrivateModelHash& hash,
                                const ImportOperation& operation, staging::ProgressTracker& tracker,
                                DiskReservationRegistry& reservations,
                                const PublicationRename& rename = {});

}  // namespace velmora::model_import
