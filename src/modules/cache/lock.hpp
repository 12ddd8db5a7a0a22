// The ownership marker: a file beside a hub repository directory that says the worker put the
// repository there, so the worker may delete or evict it without the operator's consent.
//
// Every call is synchronous and blocks on the file system at most for one small file: callers on
// an event loop that must stay responsive run them on the blocking pool. The marker takes no lock
// of its own; it is written by whoever holds the repository (its hub write registration and
// model target lock), and readers only test for presence, never for content.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::cache {

// What put a repository into the hub, as the marker's "source" records it.
enum class MarkerSource : std::uint8_t {
  kSelectedFolderImport,  // "selected-folder-import": units chosen from a probed folder
  kImport,                // "import": a whole repository imported by the operator
  kSeed,                  // "seed": seeded to the shared origin
  // Stage model, by the kind of source it staged from.
  kExtra,     // "extra"
  kCopy,      // "copy"
  kOrigin,    // "origin"
  kPeer,      // "peer"
  kUpstream,  // "upstream"
};

std::string_view marker_source_text(MarkerSource source);

// `repo_dir` with ".vlmr.lock" appended to its text, so the marker lies beside the directory in
// the same hub. The concatenation is textual: `repo_dir` must not end with a separator.
std::filesystem::path ownership_marker_path(const std::filesystem::path& repo_dir);

// The marker's text: one compact JSON object with the keys "repo", "revision" (null when the
// writer has none), "node_id", "staged_at" (whole seconds of `now` since the Unix epoch, 0 before
// it), "source" and "by" ("gpu-velmora-worker"), in that order. Never fails.
std::string write_cache_lock_file(
    std::string_view repo_id, const std::optional<std::string>& revision, std::string_view node_id,
    MarkerSource source,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Writes the marker of a repository imported from units selected in a probed folder, creating
// the file or truncating it in place. A symbolic link at the marker path is refused rather than
// followed. Failure: "write selected import ownership marker: <system error>".
std::expected<void, std::string> write_selected_import_marker(const std::filesystem::path& repo_dir,
                                                              std::string_view repo_id,
                                                              std::string_view revision,
                                                              std::string_view node_id);

// Whether the marker path exists, symbolic links followed: a dangling link is not a marker. A
// file named ".vlmr.lock" inside the repository directory is not one either.
bool has_ownership_marker(const std::filesystem::path& repo_dir);

// Deletes the marker; any failure (none there, no permission) is ignored, because callers
// remove it while abandoning or deleting the repository and have nothing better to do.
void remove_ownership_marker(const std::filesystem::path& repo_dir);

// A repository found in a hub: its directory name ("models--org--name") and its directory.
struct CachedRepo {
  std::string name;
  std::filesystem::path dir;

  bool operator==(const CachedRepo&) const = default;
};

// The first of `repos`, in the order given, that may be evicted: it carries an ownership marker
// (or `allow_unmanaged` is set), and no name in `in_use` (the models that running workloads
// reference) equals either its repository id ("org/name" from "models--org--name") or its
// directory name. None when no repository qualifies.
std::optional<CachedRepo> first_evictable_repo(std::span<const CachedRepo> repos,
                                               bool allow_unmanaged,
                                               std::span<const std::string> in_use);

}  // namespace velmora::cache
