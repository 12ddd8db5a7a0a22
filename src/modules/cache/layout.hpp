// Path rules of the hub layout inside a cache root: the hub directory, repository directory
// names and their inverse, the refs/ and snapshots/ of a repository, GGUF shard names, the
// check every relative path from outside passes before it is joined, and the two directory-size
// walks.
//
// Nothing here creates anything. The layout operations report absence (no revision, false, no
// size) rather than errors, and the size walks skip what they cannot read; only
// check_canonical_relative_path has an error text. Every function may run on any thread; the
// ones that touch the disk block on it (call them from the blocking pool).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::cache {

inline constexpr std::string_view kHubDirName = "hub";
inline constexpr std::string_view kRepoDirPrefix = "models--";

// `root`/hub.
std::filesystem::path hub_subdir(const std::filesystem::path& root);

// "models--" followed by the id with every "/" replaced by "--" ("org/name" gives
// "models--org--name"). The id is not checked here.
std::string hub_repo_dir_name(std::string_view repo_id);

// The inverse: every "--" after the prefix becomes "/"; none without the exact prefix or with
// nothing after it.
std::optional<std::string> repo_id_from_hub_dir(std::string_view name);

// Exactly 40 or 64 ASCII hexadecimal digits of either case: a commit id a snapshot may be named
// by.
bool is_exact_revision(std::string_view text);

// The revision that refs/ of the repository names: the ref "main", else the first ref in byte
// order (names beginning with "." are temporary files, not refs); its trimmed text when that is 40
// or 64 hexadecimal digits, otherwise none.
std::optional<std::string> read_main_revision(const std::filesystem::path& repo_dir);

// The repository exists, has a revision and snapshots/ holds a directory of that name.
bool has_main_snapshot(const std::filesystem::path& repo_dir);

// Size of snapshots/<revision>/<relative> (links followed); none when it cannot be read.
std::optional<std::uint64_t> snapshot_file_size(const std::filesystem::path& repo_dir,
                                                std::string_view revision,
                                                std::string_view relative);

struct PlannedFile {
  std::string path;  // relative to the snapshot, already checked canonical
  std::uint64_t size = 0;

  friend bool operator==(const PlannedFile&, const PlannedFile&) = default;
};

// The planned files, in plan order, that the snapshot does not hold with exactly their size.
std::vector<PlannedFile> missing_snapshot_files(const std::filesystem::path& repo_dir,
                                                std::string_view revision,
                                                std::span<const PlannedFile> planned);

// The file name of the whole model a GGUF shard belongs to: "Llama-00002-of-00004.GGUF" gives
// "llama.gguf"; a name without a shard suffix, or not ending in ".gguf" in any case, comes back
// as it is.
std::string split_gguf_shard_name(std::string_view name);

// Accepts a non-empty path without a leading "/", a backslash or a NUL whose components are
// neither empty, "." nor "..". Otherwise "invalid {what}: expected a canonical relative path".
std::expected<void, std::string> check_canonical_relative_path(std::string_view path,
                                                               std::string_view what);

// bytes / 2^30, rounded half away from zero to two decimals: how every cache size in gigabytes
// is reported.
double gigabytes(std::uint64_t bytes);

// Bytes of the regular files in `dir` and its subdirectories down to six levels below it,
// without following symbolic links. `depth` is the level of `dir` (callers start at 0).
std::uint64_t dir_tree_bytes(const std::filesystem::path& dir, std::uint32_t depth = 0);

// Bytes under `dir` following symbolic links, without a depth limit. A directory reached a
// second time (same device and inode, by a link or a cycle of links) is not walked again, so
// the walk ends on any tree. Sums saturate.
std::uint64_t dir_usage_bytes(const std::filesystem::path& dir);

}  // namespace velmora::cache
