// A blob goes with its last link. In the hub layout a snapshot's files are links into the
// repository's blobs/ folder, and several links (of one snapshot or of several) may share one
// blob; removing a snapshot file must neither leave its content behind in blobs/ nor take content
// another link still leads to. Every deletion of snapshot files goes through here.
//
// Everything works through descriptors of opened directories: folders below the repository are
// entered with O_NOFOLLOW, entries are inspected with fstatat and readlinkat and removed with
// unlinkat, and a blob is removed only while the file in its place is still the one the removed
// link resolved to (same device and inode). A link or folder swapped in meanwhile can neither
// redirect a removal out of the repository nor take the wrong file: at worst a blob stays.
//
// All of it blocks on the file system (run it on the blocking pool); any thread.
#pragma once

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "util/error.hpp"
#include "util/fs.hpp"

namespace velmora::cache {

// Folders below a repository's snapshots/ folder (snapshots/<revision> is level 1) that a search
// for links enters.
inline constexpr std::uint32_t kMaxSnapshotTreeDepth = 16;

struct InodeId {
  dev_t device = 0;
  ino_t inode = 0;

  friend auto operator<=>(const InodeId&, const InodeId&) = default;
};

// What the links of a snapshot tree resolve to.
struct SnapshotLinkTargets {
  std::set<InodeId> files;
  // Some link resolves to a directory, whose own links were not looked at: any blob may still be
  // reached through it.
  bool directory_links = false;
};

// The links in the tree below the open directory `dir_fd`, which lies `depth` folders below the
// snapshots folder. Folders are entered without following links; links are resolved but never
// entered, and one that does not resolve is passed over. Fails with "snapshot tree exceeds the
// maximum depth of 16" past that depth, "cannot inspect snapshot references: <system error>"
// when a folder cannot be opened or read and "cannot inspect snapshot reference: <system error>"
// when one of its entries cannot be inspected.
std::expected<SnapshotLinkTargets, std::string> snapshot_link_targets(int dir_fd,
                                                                      std::uint32_t depth = 0);

// A removal that failed: what could not be removed (its path as the caller's `shown` names it)
// and the system's error.
struct RemovalError {
  std::filesystem::path path;
  std::error_code code;
};

// Removes the empty folder `relative` below the open directory `base_fd` and then each of its
// parents that is left empty, up to but not including `base_fd` itself, never following a link.
// A folder that is not empty ends the work; one already gone counts as removed. `shown` is
// `base_fd`'s path, for errors.
std::expected<void, RemovalError> prune_empty_folders_below(int base_fd,
                                                            const std::filesystem::path& relative,
                                                            const std::filesystem::path& shown);

// Why sweeping the blobs of removed links failed.
struct BlobSweepError {
  enum class Kind : std::uint8_t {
    kReferences,       // the search of snapshots/ for remaining links failed: `text`
    kRemoveBlob,       // a blob could not be removed: `path`, `code`
    kRemoveDirectory,  // a folder of blobs/ left empty could not be removed: `path`, `code`
  };
  Kind kind = Kind::kReferences;
  std::string text;
  std::filesystem::path path;
  std::error_code code;
};

// A repository folder opened for removing snapshot entries, and then the blobs no remaining link
// leads to. Move-only; one thread at a time. Holds three descriptors.
class SnapshotEntryRemoval {
 public:
  // `repo_fd` is the opened repository folder, `shown` its path as errors name it and
  // `canonical` its canonical path, against which a link with an absolute target is judged.
  // Fails when snapshots/ cannot be opened ("open directory <path>"; a link there is refused);
  // a repository without blobs/ simply has no blobs to remove.
  static std::expected<SnapshotEntryRemoval, util::IoError> open(util::UniqueFd repo_fd,
                                                                 std::filesystem::path shown,
                                                                 std::filesystem::path canonical);
  // The same for the repository folder at `repo_dir`, links in that path followed (it is the
  // root the caller trusts).
  static std::expected<SnapshotEntryRemoval, util::IoError> open(
      const std::filesystem::path& repo_dir);

  int repo_fd() const { return repo_fd_.get(); }
  int snapshots_fd() const { return snapshots_fd_.get(); }
  const std::filesystem::path& shown() const { return shown_; }

  // Removes the entry `name` of the open directory `dir_fd`, which is `relative_dir` below
  // snapshots/ ("" for snapshots/ itself), never following it; a directory is refused (EISDIR).
  // When the entry was a link resolving to a regular file of blobs/, that blob becomes a
  // candidate for remove_unreferenced_blobs. An absent entry fails with ENOENT. The error's
  // context is "remove <path>".
  std::expected<void, util::IoError> remove_entry(int dir_fd,
                                                  const std::filesystem::path& relative_dir,
                                                  const std::string& name);

  // Removes every candidate blob that no link left below snapshots/ resolves to, then the folders
  // of blobs/ this leaves empty. Nothing is removed when the search for links fails, nor when a
  // remaining link resolves to a directory (it could hide references). A blob already gone, or
  // replaced by another file, is left alone. The candidates are forgotten either way.
  std::expected<void, BlobSweepError> remove_unreferenced_blobs();

 private:
  struct Candidate {
    std::filesystem::path relative;  // below blobs/
    InodeId identity;
  };

  SnapshotEntryRemoval() = default;

  // The path below blobs/ that the link text `target` of an entry of `relative_dir` names, if it
  // names one.
  std::optional<std::filesystem::path> blob_of(const std::filesystem::path& relative_dir,
                                               const std::string& target) const;

  util::UniqueFd repo_fd_;
  util::UniqueFd snapshots_fd_;
  util::UniqueFd blobs_fd_;
  std::filesystem::path shown_;
  std::filesystem::path canonical_;
  std::vector<Candidate> candidates_;
};

}  // namespace velmora::cache
