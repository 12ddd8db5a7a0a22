// Read-only views of the shared model origin, a mounted path or an NFSv3 export: whether the node
// can read it, which snapshot of a repository it holds, and which models it holds at all.
//
// Every asynchronous call opens its own NFS handle and closes it before it completes; nothing is
// shared between calls. The asynchronous calls read path origins on the blocking pool, so they
// must run on a runtime; the synchronous ones block on the file system.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "modules/manifest.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::cache {

struct OriginSnapshotFile {
  // Relative to the snapshot directory, components joined with "/".
  std::string path;
  std::uint64_t size = 0;

  bool operator==(const OriginSnapshotFile&) const = default;
};

struct OriginSnapshot {
  std::string revision;
  std::vector<OriginSnapshotFile> files;

  bool operator==(const OriginSnapshot&) const = default;
};

// One model that the shared origin holds, as the inventory reports it.
struct SharedOriginModel {
  std::string hf_repo;
  std::optional<std::string> revision;
  // The private model's metadata in its written form; absent for hub models.
  std::optional<json::OJson> private_metadata;
  std::uint64_t size_bytes = 0;
};

// Success, or why the origin cannot be read.
util::Task<std::expected<void, std::string>> probe_shared_origin(core::SharedOrigin origin);

// None: the origin does not hold the repository (or no main snapshot of it).
util::Task<std::expected<std::optional<OriginSnapshot>, std::string>> list_origin_snapshots(
    core::SharedOrigin origin, std::string repo_id);

// At most `limit` models of the origin's hub, in repository-directory name order; an error fails
// the whole listing (no partial list).
util::Task<std::expected<std::vector<SharedOriginModel>, std::string>> list_origin_models(
    core::SharedOrigin origin, std::size_t limit);

// The models of a mounted-path origin. Blocks on the file system.
std::vector<SharedOriginModel> list_local_origin_models(const std::filesystem::path& origin_path,
                                                        std::size_t limit);

// Appends every file below `directory` (links followed) with its size and its path relative to
// `root` as text: invalid UTF-8 replaced, backslashes turned into "/". Entries whose metadata
// cannot be read are skipped; a directory that is already an ancestor on the walk's path (the
// same device and inode) is skipped too, so links back up the tree end the walk, while a
// directory reached through two different links is listed under both. Fails with the unreadable
// directory and the system's reason, or when `directory` is not below `root`.
std::expected<void, std::string> list_local_snapshot_files(const std::filesystem::path& root,
                                                           const std::filesystem::path& directory,
                                                           std::vector<OriginSnapshotFile>& out);

// Names of the "models--" entries of a hub directory, in directory order; empty when the
// directory cannot be read. Blocks on the file system.
std::vector<std::string> list_hub_repos(const std::filesystem::path& hub_dir);

}  // namespace velmora::cache
