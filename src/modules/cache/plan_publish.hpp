// Publication: files staged elsewhere move into a repository's snapshot of one revision, and
// then refs/main switches to that revision. refs/main changes last, by one rename, once every
// moved file and every directory on the way is on stable storage, so after a crash refs/main
// names either the old revision or a complete new snapshot.
//
// Only the worker's own repositories are written: an existing repository without an ownership
// marker is refused before anything is inspected. Every check runs before the first write, and
// a file already in place with its planned size is taken as published, so a publication that
// failed part-way can simply be repeated. (The marker of a selected-folder import is written by
// write_selected_import_marker, lock.hpp.)
//
// The caller holds the repository's model target lock and its hub write registration, and
// removes what is left of its staging directory afterwards.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "modules/cache/layout.hpp"
#include "util/task.hpp"

namespace velmora::cache {

// The temporary name of the next refs/main, inside refs/.
inline constexpr std::string_view kNextMainRefName = ".main.vlmr-publish";

// One staged file to move: its relative path (for messages) and both ends.
struct PlannedMove {
  std::string path;
  std::filesystem::path source;
  std::filesystem::path dest;

  bool operator==(const PlannedMove&) const = default;
};

// Publishes the planned files (relative path and size, in order) of `source_dir` into
// `repo_dir`/snapshots/`revision` and points refs/main at `revision`. Every inspection (none
// follows a link) runs on the blocking pool and is awaited in turn, then the moves go to
// publish_main_ref. Errors, all before any write: "refusing to write into a model cache not owned
// by GPU Velmora"; a path that is not canonical ("invalid published model file path: …"); "publish
// source <path> is not an exact regular file" (a link, another type or another size); "publish
// conflict: destination file <path> is <n> bytes, expected <m>" or "… is not a regular file"; a
// destination directory on the way that is a link or a file; "inspect …" failures. Then "create
// destination snapshot: …", "create snapshot subdirectory: …", publish_main_ref's texts, "publish
// task failed: …" and "background task failed" when a blocking job itself fails.
util::Task<std::expected<void, std::string>> publish_into_cache(std::filesystem::path repo_dir,
                                                                std::string revision,
                                                                std::filesystem::path source_dir,
                                                                std::vector<PlannedFile> planned);

// Flushes every source, renames each to its destination, flushes every directory on the way (the
// hub included), then writes `revision` to refs/.main.vlmr-publish, flushes it, renames it to
// refs/main and flushes refs/. Blocks. A failure leaves the files moved so far in place and
// refs/main as it was; its text names the step and the file ("flush staged file a: …", "publish
// staged file a: …", "create refs directory: …", "flush directory /x: …", "write next refs/main:
// …", "flush next refs/main: …", "publish refs/main: …", "flush refs directory: …").
std::expected<void, std::string> publish_main_ref(const std::filesystem::path& repo_dir,
                                                  std::string_view revision,
                                                  std::span<const PlannedMove> moves);

}  // namespace velmora::cache
