// Lookups, directory listings and walks on an open NFS origin. Everything runs in the task that
// owns the handle, one request at a time; the recursive walks allocate each level as its own
// coroutine frame, so nesting costs heap, not stack, and the depth and hop limits bound the work
// a hostile or looping tree can cause.
//
// Names: a listing keeps each entry's name bytes as the server sent them (`raw_name`) and a lossy
// UTF-8 text of them (`name`) for display and JSON; every later call on the entry uses the bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "modules/cache/origin/nfs/mod.hpp"
#include "util/task.hpp"

namespace velmora::cache {

struct NfsFound {
  NfsFileHandle handle;
  // Absent when the server sent none.
  std::optional<NfsAttributes> attributes;
};

struct NfsNotFound {
  bool operator==(const NfsNotFound&) const = default;
};

using NfsLookup = std::variant<NfsFound, NfsNotFound>;

// LOOKUP of one name in one directory; the name is sent as it is. NFS3ERR_NOENT is not found;
// another status fails with "nfs origin lookup {name}: {status}".
util::Task<std::expected<NfsLookup, std::string>> nfs_lookup_path(NfsOrigin& origin,
                                                                  const NfsFileHandle& directory,
                                                                  std::string_view name);

// The named directory's handle; none when the name is absent or is not a directory (a reply
// without attributes counts as a directory).
util::Task<std::expected<std::optional<NfsFileHandle>, std::string>> nfs_lookup_dir(
    NfsOrigin& origin, const NfsFileHandle& directory, std::string_view name);

struct NfsDirEntry {
  // The name bytes decoded as UTF-8, invalid sequences replaced by U+FFFD.
  std::string name;
  // The name bytes as the server sent them.
  std::string raw_name;
  std::optional<NfsFileHandle> handle;
  // kRegular and 0 when the server sent no attributes.
  NfsFileType kind = NfsFileType::kRegular;
  std::uint64_t size = 0;
};

inline constexpr std::uint32_t kNfsReaddirDircount = 65536;
inline constexpr std::uint32_t kNfsReaddirMaxcount = 524288;

struct NfsDirPage {
  std::vector<NfsDirEntry> entries;
  std::uint64_t cookie = 0;
  std::string verifier;  // 8 bytes
  bool eof = false;
};

// The whole directory in the server's order, without "." and "..".
util::Task<std::expected<std::vector<NfsDirEntry>, std::string>> nfs_read_dir(
    NfsOrigin& origin, const NfsFileHandle& directory);

// One READDIRPLUS page from (cookie, verifier); the continue-cookie is the last raw entry's.
util::Task<std::expected<NfsDirPage, std::string>> nfs_read_dir_page(NfsOrigin& origin,
                                                                     const NfsFileHandle& directory,
                                                                     std::uint64_t cookie,
                                                                     std::string verifier);

struct NfsSnapshotFile {
  // Components joined with "/", no leading "/".
  std::string path;
  std::uint64_t size = 0;

  bool operator==(const NfsSnapshotFile&) const = default;
};

// Appends every file of a snapshot to `records` (depth-first, listing order); a link is recorded
// under its own path with its target's size. The top-level call has the stack [repository,
// snapshots, revision], an empty prefix and depth 0.
util::Task<std::expected<void, std::string>> walk_nfs_snapshot(
    NfsOrigin& origin, std::vector<NfsFileHandle> stack, std::string prefix,
    std::vector<NfsSnapshotFile>& records, std::uint32_t depth);

// Resolves `components` from `directory` inside the repository whose root is stack[0], following
// links (at most 8 hops) and refusing to leave the repository. None: the path does not exist or
// ends at a directory.
util::Task<std::expected<std::optional<NfsFound>, std::string>> walk_nfs_repository(
    NfsOrigin& origin, std::vector<NfsFileHandle>& stack, NfsFileHandle directory,
    std::vector<std::string> components, std::uint32_t hops);

// READLINK: the link's target bytes as the server sent them (a target can name a file whose name
// is not UTF-8, and only the bytes find it again). A status other than NFS3_OK fails with
// "nfs origin readlink: {status}".
util::Task<std::expected<std::string, std::string>> nfs_readlink(NfsOrigin& origin,
                                                                 const NfsFileHandle& handle);

// Total size of the files under `directory` (links count their own size); levels below 16 count
// as empty. Saturates.
util::Task<std::expected<std::uint64_t, std::string>> nfs_tree_size(NfsOrigin& origin,
                                                                    NfsFileHandle directory,
                                                                    std::uint32_t depth);

}  // namespace velmora::cache
