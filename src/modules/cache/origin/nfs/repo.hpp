// The whole tree of one repository directory on an NFS origin, as a whole-repository fetch
// needs it: files with their handles (so they are read without another lookup), directories, and
// symbolic links with their targets. Runs on the caller's open handle, in its task, and closes
// nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "modules/cache/origin/nfs/mod.hpp"
#include "util/task.hpp"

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
// Links are recorded, never followed; entries of other types are skipped. A failing call ends
// the walk with its text; what was appended so far stays in `out`.
util::Task<std::expected<void, std::string>> walk_nfs_repo_tree(NfsOrigin& origin,
                                                                NfsFileHandle directory,
                                                                std::string prefix,
                                                                std::uint32_t depth, RepoTree& out);

}  // namespace velmora::cache
