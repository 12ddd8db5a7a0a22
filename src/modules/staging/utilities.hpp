// Small helpers of the staging command handler: where Hugging Face caches may lie on the host,
// and the walks over payload arrays it needs beyond util/json_walk.hpp.
//
// The directory functions block on the file system: call them on the blocking pool. All are
// reentrant.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "util/json.hpp"

namespace velmora::staging {

inline constexpr std::size_t kMaxHomeHubCandidates = 64;

// True when `dir` can be read and holds an entry whose name begins with "models--", the prefix
// of a hub repository folder. Stops at the first such entry; a directory that cannot be read, or
// whose listing fails before a match, gives false.
bool dir_has_hub_repos(const std::filesystem::path& dir);

// For the first 64 entries of `home` (in the order the file system lists them) the entry's path
// joined with ".cache/huggingface"; nothing when `home` cannot be read. The handler also looks at
// "/root/.cache/huggingface", before these.
std::vector<std::filesystem::path> home_hub_candidates(const std::filesystem::path& home = "/home");

// A copy of the next element at or after `cursor` whose member "critical" is the JSON value true
// (not "true", not 1), with `cursor` left just after it; none at the end.
std::optional<json::Value> next_critical_entry(std::span<const json::Value> items,
                                               std::size_t& cursor);

// Whether `paths` holds `path`, compared component by component: repeated and trailing
// separators and "." components after the first do not matter; ".." is kept as written.
bool contains_path(std::span<const std::filesystem::path> paths, const std::filesystem::path& path);

}  // namespace velmora::staging
