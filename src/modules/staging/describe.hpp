// The description of one cached model snapshot, file by file with sizes and SHA-256 digests, so
// the controller can plan transfers from this node.
//
// The walk, resolution and listing below block on the file system: run them on the blocking
// pool. The command handler does so itself and holds the model's target lock (primary storage)
// from before the first path is resolved until it has answered, so no staging, deletion or
// import of the model changes the files while they are hashed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "module.hpp"
#include "modules/staging/payloads.hpp"
#include "modules/weights/weights.hpp"
#include "util/task.hpp"

namespace velmora::staging {

inline constexpr std::size_t kMaxSnapshotFiles = 100000;
inline constexpr std::uint32_t kMaxSnapshotDepth = 64;
// The largest size a manifest may declare: every JSON reader keeps it exact (2^53 - 1).
inline constexpr std::uint64_t kMaxSnapshotBytes = (std::uint64_t{1} << 53) - 1;

// One file of a snapshot as the walk found it.
struct SnapshotFile {
  // Relative to the snapshot directory, "/"-separated, canonical.
  std::string path;
  // The canonical file it stands for (for a link into the blobs, the blob).
  std::filesystem::path target;
  std::uint64_t size = 0;

  bool operator==(const SnapshotFile&) const = default;
};

// Appends the files below `dir` to `files`. `root` is the canonical snapshot directory the
// relative paths start at, `repo` the canonical repository directory every target must stay in,
// `depth` the level of `dir` below `root` (0 for `root` itself). Directories are walked without
// following links; anything else is resolved and must be a regular file inside `repo`. Entries
// with a path component starting ".vlmr." (the worker's own lock and marker files) are skipped.
// Fails past kMaxSnapshotDepth levels or kMaxSnapshotFiles files, and on the first entry that is
// not acceptable, with the text the command answers.
std::expected<void, std::string> walk_model_snapshot(const std::filesystem::path& root,
                                                     const std::filesystem::path& repo,
                                                     const std::filesystem::path& dir,
                                                     std::uint32_t depth,
                                                     std::vector<SnapshotFile>& files);

// Canonicalises both directories (the snapshot must lie inside the repository) and walks the
// snapshot; the files come back ordered by relative path, bytewise.
std::expected<std::vector<SnapshotFile>, std::string> resolve_model_snapshot(
    const std::filesystem::path& repo_dir, const std::filesystem::path& snapshot_dir);

// Called with a file's target after it was hashed and before it is inspected again: lets a test
// change the file at the one moment the listing must notice.
using SnapshotHashHook = std::function<void(const std::filesystem::path& target)>;

// The snapshot's weights manifest (version 1, files in path order). A verification marker of
// `repo_dir` that vouches for exactly the files the walk finds answers without reading any
// file; otherwise every file is hashed, refused when it changed before or while it was hashed,
// and the marker is written for the result under `node_id` (a failure to write it is logged).
std::expected<cache::WeightsManifest, std::string> list_model_snapshot_files(
    const std::filesystem::path& repo_dir, const std::filesystem::path& snapshot_dir,
    std::string_view node_id, const SnapshotHashHook& after_hash = {});

// "cmd:describe_model_files": the snapshot of the primary cache named by the payload, as the
// JSON of its weights manifest. An upper-case revision names the same snapshot as refs/main's
// lower-case one.
util::Task<core::ModuleResult> describe_model_files(DescribeModelFilesPayload payload,
                                                    std::shared_ptr<core::ModuleContext> context);

}  // namespace velmora::staging
