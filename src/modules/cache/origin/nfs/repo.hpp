// The whole tree of one repository directory on an NFS origin, as a whole-repository fetch
// needs it: files with their handles (so they are read without another lookup), directories, and
// symbolic links with their targets. Runs on the caller's open handle, in its task, and closes
// nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "modules/cache/copy.hpp"
#include "modules/cache/origin/nfs/mod.hpp"
#include "modules/cache/origin/nfs/stripe.hpp"
#include "modules/manifest.hpp"
#include "util/task.hpp"

namespace velmora::bandwidth {
class BandwidthLimiter;
}  // namespace velmora::bandwidth

namespace velmora::cache {

// Paths are relative to the walked directory, components joined with "/"; each list is in walk
// order (depth-first, the server's order within a directory).
struct RepoTreeFile {
  std::string path;
  NfsFileHandle handle;
  std::uint64_t size = 0;

  bool operator==(const RepoTreeFile&) const = default;
};

struct RepoTreeLink {
  std::string path;
  // The target bytes as UTF-8, invalid sequences replaced.
  std::string target;

  bool operator==(const RepoTreeLink&) const = default;
};

struct RepoTree {
  std::vector<RepoTreeFile> files;
  std::vector<std::string> directories;
  std::vector<RepoTreeLink> links;
};

inline constexpr std::uint32_t kMaxRepoTreeDepth = 16;

// Appends everything below `directory` to `out`; `depth` is the level of `directory` (0 for the
// repository itself), and a directory below level 16 fails "nfs origin: repo tree too deep".
// Links are recorded, never followed; entries of other types are skipped. A name the server
// sends is checked before it becomes part of a path: empty, ".", "..", holding "/" or NUL, or
// equal (once decoded) to another name of its directory fails "nfs origin: unsafe entry name
// {name}", control bytes spelled as \xNN. A failing call ends the walk with its text; what was
// appended so far stays in `out`.
util::Task<std::expected<void, std::string>> walk_nfs_repo_tree(NfsOrigin& origin,
                                                                NfsFileHandle directory,
                                                                std::string prefix,
                                                                std::uint32_t depth, RepoTree& out);

// ---- whole-repository fetch ----------------------------------------------------------------

inline constexpr std::uint32_t kRepoFetchAttempts = 3;
inline constexpr std::size_t kRepoFetchParallelFiles = 3;

struct NfsRepoFetch {
  core::NfsOrigin settings;
  std::string repo_id;
  // The local repository directory M; the copy is staged in "<M>.staging-tmp" beside it.
  std::filesystem::path model_dir;
  std::shared_ptr<bandwidth::BandwidthLimiter> limiter;
  // The stage operation's; a cancelled state ends the fetch without another attempt.
  std::shared_ptr<TransferCancelState> cancel;
  // Byte accounting of the whole repository as one transfer (resume point on the first attempt,
  // received, taken back, reset).
  CopyProgressSink progress;
  NfsLimits limits;
  std::chrono::steady_clock::duration retry_pause = std::chrono::milliseconds(500);
  StripedReadTuning stripe;
};

// Copies the repository directory of `repo_id` on the NFS origin into `model_dir`: up to three
// attempts, each continuing the part files of the staging directory as long as its identity file
// names the origin's current revision; links are re-created last and the staging directory
// replaces `model_dir` by one rename. Names and link targets from the server are checked first:
// nothing is created outside the staging directory, and nothing is written through a link. A
// link whose target, followed through the walked tree's own links (8 hops at most), is absolute
// or climbs above the repository fails the attempt before anything is written ("nfs origin:
// absolute symlink target refused", "nfs origin: symlink escapes the repository", "nfs origin:
// symlink chain too deep", "nfs origin: symlink target holds a NUL byte").
//
// At most three files move at once, all on the calling task's strand, so `progress` is never
// called concurrently. The resume point is reported once, by the first attempt that reaches the
// staging directory; every byte staged after it is reported received exactly once, those a failed
// attempt's aborted transfers still wrote included (by the attempt that finds them). Cancellation
// is looked at before each attempt and each file, between the chunks of a sequential read and every
// 50 ms of a striped one; it ends the fetch at once with its text and leaves the staging directory
// for the next fetch. Fails with "nfs origin: whole-repo fetch failed after 3 attempts: {}" (the
// last attempt's text), the cancellation's text, or "rename staged dir failed: {}".
util::Task<std::expected<void, std::string>> fetch_nfs_repo(NfsRepoFetch fetch);

}  // namespace velmora::cache
