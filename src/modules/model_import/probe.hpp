// The analysis of a host folder the operator wants to import models from: what it holds (a hub
// cache, one hub repository, or raw weight files), where it stands among the node's caches, its
// repositories and importable units with sizes and stable ids, and which import modes can be
// used. The probe command answers with it; the deletion and the import run it again and refuse
// to act when the folder no longer matches what the operator approved.
//
// Read-only and deterministic: listings are sorted, repositories ordered by id, unit ids made of
// names only, sizes sums of file sizes, so an unchanged folder gives an equal answer every time.
// Every walk is bounded (16 nested levels, 512 repositories, 2048 units, sizes below 2^53), no
// link is followed out of the selected folder and no file content is read. The first failure
// ends the analysis with its text; nothing partial comes back. Any thread; blocks on the file
// system (run it on the blocking pool); any number may run at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "modules/cache/roots.hpp"
#include "modules/manifest.hpp"
#include "modules/model_import/plan.hpp"
#include "modules/model_import/probe_types.hpp"
#include "util/json.hpp"

namespace velmora::model_import {

struct SourceAnalysis {
  ProbeModelFolderResponse response;
  // One per repository, in the order of response.repositories. The import works from these;
  // the controller never sees them.
  std::vector<RepositoryPlan> plans;
};

// Where the node's caches are, as the analysis resolves them afresh on every call.
struct ImportCacheConfig {
  // None when the node manifest could not be loaded.
  std::optional<core::Manifest> manifest;
  // The worker state beside it names the local models folder.
  std::filesystem::path manifest_path;
  cache::CacheEnvironment environment;
};

// Reads the node manifest at `manifest_path` now (none when it cannot be loaded). Blocks on the
// disk.
ImportCacheConfig load_import_cache_config(std::filesystem::path manifest_path,
                                           cache::CacheEnvironment environment);

// The folders the analysis places a source against, none of them created.
struct ImportCacheRoots {
  std::filesystem::path primary;  // the primary cache folder (its "hub" is the managed hub)
  // Read-only roots other than the primary folder, then the shared origin's folder when the
  // origin is a local path: a source inside one is "referenced".
  std::vector<std::filesystem::path> referenced;
};

ImportCacheRoots resolve_import_cache_roots(const ImportCacheConfig& config);

// Where the canonical `source` stands: "referenced" inside a referenced root (resolved first),
// "managed" inside the canonical `primary` folder, "external" anywhere else the browse policy
// lets the operator select; elsewhere it is not authorized: "source folder is outside the fixed
// browse scope and cache roots". Judges the path as written; `source` need not exist.
std::expected<SourceOwnership, std::string> classify_source_ownership(
    const std::filesystem::path& source, const std::filesystem::path& primary,
    const ImportCacheRoots& roots);

std::expected<SourceAnalysis, std::string> analyse_import_source(std::string_view path,
                                                                 const ImportCacheConfig& config,
                                                                 const ImportCancelCheck& cancel);

// The probe's answer as JSON, keys in the order the controller reads them.
json::OJson probe_response_json(const ProbeModelFolderResponse& response);

// --- the steps, for the deletion and the import that repeat parts of the analysis ------------

struct SourceWalkTotals {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;  // saturates
  bool same_filesystem = true;
  bool absolute_symlink = false;
};

struct SourceWalk {
  std::filesystem::path root;             // paths are checked relative to it
  std::filesystem::path selected_folder;  // no link may resolve outside it
  dev_t primary_device = 0;
  // Whether the size of a link's target counts (raw folders) or not (a hub repository, whose
  // links point at blobs the walk counts already).
  bool count_link_targets = false;
};

// Adds the regular files under `dir` (at `depth` below the walk's root) and the links to
// regular files into `totals`. Directories may nest 16 levels below the root.
std::expected<void, std::string> walk_import_source(const SourceWalk& walk,
                                                    const std::filesystem::path& dir,
                                                    std::uint32_t depth, SourceWalkTotals& totals,
                                                    const ImportCancelCheck& cancel);
// The same through a reader the caller keeps, to plan the same tree without reading it again.
std::expected<void, std::string> walk_import_source(const SourceWalk& walk,
                                                    const std::filesystem::path& dir,
                                                    std::uint32_t depth, SourceWalkTotals& totals,
                                                    const ImportCancelCheck& cancel,
                                                    SourceReader& reader);

// Whether `folder` is a directory holding an entry whose name begins with "models--"; false when
// it does not exist or is no directory. A link to a directory in its place fails.
std::expected<bool, std::string> scan_hub_cache(const std::filesystem::path& folder,
                                                const ImportCancelCheck& cancel);

struct HubRepositoryDir {
  std::string repo_id;
  std::string revision;
  std::filesystem::path path;

  friend bool operator==(const HubRepositoryDir&, const HubRepositoryDir&) = default;
};

std::expected<HubRepositoryDir, std::string> parse_hub_repository_dir(
    const std::filesystem::path& dir);

// Whether the probe counts the "models--" entry `entry` of a hub folder as a repository: one
// with a complete main snapshot, or a link (which fails the probe). Anything else there, such as
// an unfinished download, is passed over and never offered; the checks that compare a folder
// with its probe before a move or a deletion pass over the same entries and leave them alone.
// An entry that cannot be examined counts, so that whoever relies on the answer refuses.
bool probe_counts_hub_entry(const std::filesystem::path& entry);

// The name a raw folder is imported under: the last segment of `text` (after trimming white
// space and trailing separators), lower-cased, with "a-z", "0-9", "_" and single dots kept and
// every run of other characters made one "-", trimmed of "-", "." and "_", at most 64 bytes;
// "model" when nothing is left. "/data/Models/My Llama__v2..Q4" gives "my-llama__v2.q4".
std::string private_model_slug(std::string_view text);

}  // namespace velmora::model_import
