/*
 * Removes entries from a repository's snapshots/ tree and afterwards the files under blobs/ that
 * only those entries linked to. Each removed link that led to a regular file below blobs/ leaves a
 * candidate, made of its path and its identity. The sweep then walks what remains of snapshots/,
 * collects the identities the surviving links resolve to, and unlinks the candidates not among
 * them, along with folders this empties. Entries must therefore be removed before the sweep, which
 * uses up the candidate list even when it fails. Directories are reached through open descriptors,
 * and paths built from the shown name serve the error messages.
 */
#include "modules/cache/blob_links.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <utility>

#include "modules/cache/dir_scan.hpp"

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;

// Both names are passed to openat() through data(), which needs the terminating zero that these
// whole literals provide.
constexpr std::string_view kSnapshotsDir = "snapshots";
constexpr std::string_view kBlobsDir = "blobs";

// Device and inode together name a file whatever path led to it, so links with different texts
// compare equal when they reach the same blob. An inode number alone is unique only within one
// device.
InodeId identity_of(const struct stat& st) { return InodeId{st.st_dev, st.st_ino}; }

std::string references_failure(std::string_view what, int err) {
  return std::string(what) + ": " + util::errno_message(err);
}

// The names of the open directory `dir_fd`, read through a descriptor of its own so that the
// caller's position does not matter; errno on failure.
std::expected<std::vector<std::string>, int> entry_names(int dir_fd) {
  const util::UniqueFd own(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return std::unexpected(errno);
  std::vector<std::string> names;
  if (!scan_dir(own.get(), [&](const ScannedEntry& entry) { names.emplace_back(entry.name); })) {
    return std::unexpected(errno);
  }
  return names;
}

// Adds to `found` what the links below `dir_fd` lead to. Any entry that cannot be inspected fails
// the whole search, because a partial set would make a blob still in use look unreferenced.
std::expected<void, std::string> search_links(int dir_fd, std::uint32_t depth,
                                              SnapshotLinkTargets& found) {
  // Each level keeps its directory's descriptor open while it descends, so the limit bounds open
  // descriptors as well as recursion.
  if (depth > kMaxSnapshotTreeDepth) {
    return std::unexpected("snapshot tree exceeds the maximum depth of " +
                           std::to_string(kMaxSnapshotTreeDepth));
  }
  auto names = entry_names(dir_fd);
  if (!names) {
    return std::unexpected(references_failure("cannot inspect snapshot references", names.error()));
  }
  for (const std::string& name : *names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(references_failure("cannot inspect snapshot reference", errno));
    }
    if (S_ISLNK(st.st_mode)) {
      struct stat target {};
      // This call follows the link. One that leads nowhere refers to no file, so it adds nothing
      // and is no error.
      if (::fstatat(dir_fd, name.c_str(), &target, 0) != 0) continue;
      if (S_ISDIR(target.st_mode)) {
        // A linked directory is not walked, so the files reachable through it stay unknown. The
        // flag tells the sweep to delete no blob at all.
        found.directory_links = true;
        continue;
      }
      found.files.insert(identity_of(target));
    } else if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if the directory was replaced by a link after the fstatat()
      // above, instead of walking outside the tree.
      const util::UniqueFd sub(
          ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        return std::unexpected(references_failure("cannot inspect snapshot references", errno));
      }
      if (auto below = search_links(sub.get(), depth + 1, found); !below) return below;
    }
  }
  return {};
}

// Drops empty and "." parts, so "a/./b/" gives {a, b}. A ".." is kept for the callers to refuse.
std::vector<std::string> components_of(const fs::path& relative) {
  std::vector<std::string> parts;
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".") continue;
    parts.push_back(part.native());
  }
  return parts;
}

fs::path joined(const std::vector<std::string>& parts, std::size_t count) {
  fs::path path;
  for (std::size_t i = 0; i < count; ++i) path /= parts[i];
  return path;
}

}  // namespace

std::expected<SnapshotLinkTargets, std::string> snapshot_link_targets(int dir_fd,
                                                                      std::uint32_t depth) {
  SnapshotLinkTargets found;
  if (auto searched = search_links(dir_fd, depth, found); !searched) {
    return std::unexpected(std::move(searched.error()));
  }
  return found;
}

// Works from the deepest folder upwards: for a/b/c it tries c, then b, then a, and leaves
// `base_fd`'s own directory in place. Meeting a folder that still has content is success.
std::expected<void, RemovalError> prune_empty_folders_below(int base_fd, const fs::path& relative,
                                                            const fs::path& shown) {
  const std::vector<std::string> parts = components_of(relative);
  const auto fail = [&](std::size_t count, int err) {
    return std::unexpected(
        RemovalError{shown / joined(parts, count), std::error_code(err, std::generic_category())});
  };
  // Refused before anything is removed, since a ".." could lead out of the base directory.
  for (std::size_t count = 1; count <= parts.size(); ++count) {
    if (parts[count - 1] == "..") return fail(count, EINVAL);
  }
  for (std::size_t count = parts.size(); count > 0; --count) {
    const fs::path parent = joined(parts, count - 1);
    util::UniqueFd opened;
    int parent_fd = base_fd;
    if (!parent.empty()) {
      auto below = util::open_directory_below(base_fd, parent, shown);
      if (!below) {
        // Gone with everything below it: its own parent may be empty now.
        if (below.error().is_not_found()) continue;
        return fail(count - 1, below.error().code.value());
      }
      opened = std::move(*below);
      parent_fd = opened.get();
    }
    // The kernel removes a directory only if it is empty, so no separate check can go stale. One
    // that is already gone counts as removed, and its parent is tried next.
    if (::unlinkat(parent_fd, parts[count - 1].c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
      continue;
    }
    // POSIX allows either code for a directory with content. The folders above contain this one,
    // so they cannot be empty either.
    if (errno == ENOTEMPTY || errno == EEXIST) return {};
    return fail(count, errno);
  }
  return {};
}

std::expected<SnapshotEntryRemoval, util::IoError> SnapshotEntryRemoval::open(
    util::UniqueFd repo_fd, fs::path shown, fs::path canonical) {
  SnapshotEntryRemoval removal;
  removal.snapshots_fd_ = util::UniqueFd(::openat(repo_fd.get(), kSnapshotsDir.data(),
                                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!removal.snapshots_fd_) {
    return std::unexpected(
        util::IoError::from_errno("open directory " + (shown / kSnapshotsDir).string()));
  }
  // Without blobs/ (or with a link in its place) there is no blob this removal may touch.
  removal.blobs_fd_ = util::UniqueFd(
      ::openat(repo_fd.get(), kBlobsDir.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Moved only now, because both openat() calls above still needed it.
  removal.repo_fd_ = std::move(repo_fd);
  removal.shown_ = std::move(shown);
  removal.canonical_ = std::move(canonical);
  return removal;
}

std::expected<SnapshotEntryRemoval, util::IoError> SnapshotEntryRemoval::open(
    const fs::path& repo_dir) {
  auto opened = util::open_directory(repo_dir);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Absolute link targets are compared with this resolved path. realpath() allocates the result
  // itself when given a null buffer, hence the free().
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(repo_dir.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) return std::unexpected(util::IoError::from_errno("resolve " + repo_dir.string()));
  return open(std::move(*opened), repo_dir, fs::path(resolved.get()));
}

// Works on the text alone, without touching the disk. In snapshots/abc, the target "../../blobs/x"
// normalises to "blobs/x" and yields "x", while "../blobs/x" stays under snapshots/ and yields
// nothing. An absolute target outside the repository becomes a path starting with "..", which the
// test for blobs/ turns down.
std::optional<fs::path> SnapshotEntryRemoval::blob_of(const fs::path& relative_dir,
                                                      const std::string& target) const {
  fs::path below_repo;
  if (target.starts_with('/')) {
    below_repo = fs::path(target).lexically_normal().lexically_relative(canonical_);
  } else {
    below_repo = (fs::path(kSnapshotsDir) / relative_dir / target).lexically_normal();
  }
  const std::vector<std::string> parts = components_of(below_repo);
  if (parts.size() < 2 || parts.front() != kBlobsDir) return std::nullopt;
  fs::path relative;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] == "..") return std::nullopt;
    relative /= parts[i];
  }
  return relative;
}

std::expected<void, util::IoError> SnapshotEntryRemoval::remove_entry(int dir_fd,
                                                                      const fs::path& relative_dir,
                                                                      const std::string& name) {
  const fs::path entry = shown_ / kSnapshotsDir / relative_dir / name;
  const auto fail = [&](int err) {
    return std::unexpected(util::IoError::from_errno("remove " + entry.string(), err));
  };
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  std::optional<Candidate> candidate;
  // The link has to be read and resolved before it is unlinked, as nothing would tell afterwards
  // which blob it led to. Links that dangle or lead to something other than a regular file are
  // removed without leaving a candidate.
  if (S_ISLNK(st.st_mode)) {
    std::string text(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(dir_fd, name.c_str(), text.data(), text.size());
    struct stat target {};
    if (length > 0 && ::fstatat(dir_fd, name.c_str(), &target, 0) == 0 && S_ISREG(target.st_mode)) {
      // readlinkat() writes no terminating zero, so the returned length is what ends the text.
      text.resize(static_cast<std::size_t>(length));
      if (auto blob = blob_of(relative_dir, text)) {
        candidate = Candidate{std::move(*blob), identity_of(target)};
      }
    }
  }
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return fail(errno);
  // Recorded only once the link is really gone; a failed unlink leaves the blob out of the sweep.
  if (candidate) candidates_.push_back(std::move(*candidate));
  return {};
}

std::expected<void, BlobSweepError> SnapshotEntryRemoval::remove_unreferenced_blobs() {
  // Taken out up front, so a later call does not retry the candidates of a failed sweep.
  std::vector<Candidate> candidates = std::move(candidates_);
  candidates_.clear();
  if (candidates.empty() || !blobs_fd_) return {};
  auto remaining = snapshot_link_targets(snapshots_fd_.get());
  if (!remaining) {
    return std::unexpected(BlobSweepError{.kind = BlobSweepError::Kind::kReferences,
                                          .text = std::move(remaining.error())});
  }
  if (remaining->directory_links) return {};

  const fs::path blobs = shown_ / kBlobsDir;
  std::set<fs::path> done;
  for (const Candidate& candidate : candidates) {
    // Another snapshot still links to the same file, whatever path its link uses.
    if (remaining->files.contains(candidate.identity)) continue;
    // Two removed links to one blob leave two candidates with the same path; the second is skipped
    // here.
    if (!done.insert(candidate.relative).second) continue;
    const fs::path blob = blobs / candidate.relative;
    const auto fail = [&](BlobSweepError::Kind kind, fs::path path, int err) {
      return std::unexpected(BlobSweepError{.kind = kind,
                                            .path = std::move(path),
                                            .code = std::error_code(err, std::generic_category())});
    };
    const fs::path parent = candidate.relative.parent_path();
    util::UniqueFd opened;
    int parent_fd = blobs_fd_.get();
    if (!parent.empty()) {
      auto below = util::open_directory_below(blobs_fd_.get(), parent, blobs);
      // Gone, or a link now where the folder was: not the blob the link led to.
      if (!below) {
        const std::error_code& code = below.error().code;
        if (code == std::errc::no_such_file_or_directory ||
            code == std::errc::too_many_symbolic_link_levels ||
            code == std::errc::not_a_directory) {
          continue;
        }
        return fail(BlobSweepError::Kind::kRemoveBlob, blob, code.value());
      }
      opened = std::move(*below);
      parent_fd = opened.get();
    }
    const std::string name = candidate.relative.filename().native();
    struct stat st {};
    if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail(BlobSweepError::Kind::kRemoveBlob, blob, errno);
    }
    // The path came from the link's text and the identity from following it. If they disagree,
    // because the blob was replaced or a link now stands there, the file is left alone.
    if (!S_ISREG(st.st_mode) || identity_of(st) != candidate.identity) continue;
    if (::unlinkat(parent_fd, name.c_str(), 0) != 0) {
      if (errno == ENOENT) continue;
      return fail(BlobSweepError::Kind::kRemoveBlob, blob, errno);
    }
    // A blob directly in blobs/ has no folder to prune. For one in ab/cd, cd is tried first and
    // then ab, never blobs/ itself.
    if (parent.empty()) continue;
    if (auto pruned = prune_empty_folders_below(blobs_fd_.get(), parent, blobs); !pruned) {
      // The blob is already deleted at this point; the error ends the sweep and leaves the
      // remaining candidates in place.
      return std::unexpected(BlobSweepError{.kind = BlobSweepError::Kind::kRemoveDirectory,
                                            .path = std::move(pruned.error().path),
                                            .code = pruned.error().code});
    }
  }
  return {};
}

}  // namespace velmora::cache
