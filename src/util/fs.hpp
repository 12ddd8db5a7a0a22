// File-descriptor ownership and whole-file reads and crash-safe replacement.
//
// The free functions are safe to call from any thread; two concurrent write_file_atomic calls
// on the same target never corrupt it (each writes its own temporary file), and the last rename
// wins. All of them block on disk I/O: keep them off event-loop threads that must stay
// responsive. Every descriptor they open is close-on-exec and closed before they return.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace velmora::util {

// Sole owner of one file descriptor; closes it on destruction. Move-only. Not synchronised:
// one instance must not be used from two threads at once.
class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd` (-1 for none).
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership without closing; returns the descriptor (or -1).
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the owned descriptor (errors from close are ignored) and takes `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// How the temporary file beside a target is named. Both forms belong to this writer alone: a
// later write of the same target removes abandoned files that match its form exactly.
enum class TempNameStyle : std::uint8_t {
  // ".<name>.tmp-<16 lower-case hex digits>".
  kHexSuffix,
  // ".<name>.<lower-case UUID>.tmp", the identity store's form.
  kUuid,
};

struct TempNaming {
  TempNameStyle style = TempNameStyle::kHexSuffix;
  // kUuid only: stands in for a target name that is not UTF-8.
  std::string fallback_name = "file";
};

// The steps of one crash-safe write, in order. A WriteError names the step that failed; the
// test hook (detail::WriteHooks) is told of each step once it is complete.
enum class WriteStep : std::uint8_t {
  kCreate,         // create the temporary file, empty, with its final mode
  kWrite,          // write the contents into it
  kSync,           // fsync and close it
  kPublish,        // rename it over (or link it to) the target
  kSyncDirectory,  // fsync the directory
};

// An IoError that also says which step of the write failed.
struct WriteError : IoError {
  WriteStep step = WriteStep::kCreate;
};

struct WriteFileOptions {
  // Exact permission bits of the new file, applied from creation on and regardless of umask;
  // none gives what open(2) gives, 0666 less the process umask (for files meant to be public).
  std::optional<mode_t> mode = 0644;
  // fsync the directory after the rename so the new name itself survives a crash.
  bool sync_directory = true;
  TempNaming temp_naming = {};
  // False publishes with a hard link, which never replaces an existing target: EEXIST instead.
  bool replace_existing = true;
};

// The folder and its missing parents (std::filesystem::create_directories), its failure as an
// IoError without context. Blocks on the file system.
std::expected<void, IoError> create_directories(const std::filesystem::path& dir);

// Replaces `target` with `contents` so that after a crash the target holds either the complete
// old or the complete new contents. The data go to a fresh temporary file in the same directory
// (named as `opts.temp_naming` says, created exclusively, never through a symlink), which is
// fsynced and renamed over the target. A symlink at `target` is replaced, not followed. The new
// file belongs to the calling process's user and group. A name too long for NAME_MAX is
// shortened in the temporary name only.
//
// A writer killed between its steps leaves its temporary file behind; before creating its own,
// every write removes such leftovers of the same target: regular files of this user with one
// link whose name matches the temporary form exactly and that no live writer holds. A writer
// marks its temporary file as live with flock(2) until it is renamed, so the check is only as
// good as flock on that filesystem (on NFS it does not see writers of the same process).
//
// On failure before the rename the temporary file is removed and the old target is untouched.
// If only the final directory sync fails, the new contents are in place but may not survive a
// crash. The error names the step and its context names the path: "create temporary file for
// /x/y", "write /x/y", "sync /x/y", "rename /x/.y.tmp-… to /x/y" ("link …" when not replacing),
// "sync directory /x".
std::expected<void, WriteError> write_file_atomic(const std::filesystem::path& target,
                                                  std::string_view contents,
                                                  WriteFileOptions opts = {});

namespace detail {

// Test seams of the writers; either may be empty.
struct WriteHooks {
  // The random part of a temporary name, called once per attempt.
  std::function<std::string()> next_suffix;
  // Called after each completed step, with the target's file name.
  std::function<void(WriteStep, std::string_view name)> after_step;
};

// Attempts at a fresh temporary name before a write gives up with EEXIST.
inline constexpr int kTempFileAttempts = 8;

// write_file_atomic with its steps observed or its temporary names chosen by the test.
std::expected<void, WriteError> write_file_atomic(
    const std::filesystem::path& target, std::string_view contents, WriteFileOptions opts,
    const std::function<std::string()>& next_suffix,
    const std::function<void(WriteStep, std::string_view)>& after_step = {});

}  // namespace detail

// Several files of one directory replaced together: each is written in full under its
// temporary name (as write_file_atomic does, leftovers included) before the first rename, so a
// failure up to commit() leaves every target as it was. commit() then renames them in staging
// order and syncs the directory once; a crash or failure during the renames leaves the files
// renamed so far in place. Temporary files not yet renamed are removed on destruction.
//
// One thread at a time; blocks on disk I/O. Holds a descriptor per staged file until commit()
// or destruction.
class AtomicFileSet {
 public:
  explicit AtomicFileSet(std::filesystem::path dir, TempNaming naming = {});
  AtomicFileSet(std::filesystem::path dir, TempNaming naming, detail::WriteHooks hooks);
  AtomicFileSet(const AtomicFileSet&) = delete;
  AtomicFileSet& operator=(const AtomicFileSet&) = delete;
  ~AtomicFileSet();

  // Writes `contents` for the file `name` of the directory (a plain name, no '/'); `mode` as in
  // WriteFileOptions. Errors as write_file_atomic's, for "<dir>/<name>".
  std::expected<void, WriteError> stage(std::string_view name, std::string_view contents,
                                        std::optional<mode_t> mode);

  // Publishes every staged file in staging order (hard links instead of renames when not
  // `replace_existing`), then syncs the directory when `sync_directory`. Stops at the first
  // failure.
  std::expected<void, WriteError> commit(bool sync_directory = true, bool replace_existing = true);

 private:
  struct Staged;
  friend std::expected<void, WriteError> detail::write_file_atomic(
      const std::filesystem::path&, std::string_view, WriteFileOptions,
      const std::function<std::string()>&, const std::function<void(WriteStep, std::string_view)>&);

  std::expected<void, WriteError> stage_as(std::string_view name, const std::string& shown,
                                           std::string_view contents, std::optional<mode_t> mode);
  void remove_leftovers(std::string_view name) const;

  std::filesystem::path dir_;
  TempNaming naming_;
  detail::WriteHooks hooks_;
  UniqueFd dir_fd_;
  std::vector<Staged> staged_;
  std::size_t published_ = 0;
};

// fsyncs the directory `dir` itself, making completed renames and creations in it durable.
// Error context: "sync directory <dir>".
std::expected<void, IoError> sync_directory(const std::filesystem::path& dir);

// Writes all of `contents` to `fd`, at its file position or, for pwrite_all, at `offset` (the
// position untouched), retrying short writes and EINTR. Error context: `ctx`.
std::expected<void, IoError> write_all(int fd, std::string_view contents, const std::string& ctx);
std::expected<void, IoError> pwrite_all(int fd, std::string_view contents, std::uint64_t offset,
                                        const std::string& ctx);

// Reads the whole file (symlinks followed). Only a regular file is read: anything else (a FIFO,
// a device, a directory) gives an IoError with code EINVAL ("read <path>: not a regular file"),
// found without blocking on it. A file holding more than `max_bytes` gives an IoError with code
// EFBIG ("read <path>: file is too large ..."), also for files such as those under /proc whose
// size is only known by reading. Other contexts: "open <path>", "read <path>".
std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                              std::size_t max_bytes = SIZE_MAX);

// Takes an exclusive flock on `fd`, waiting at most `limit` for another holder to let go and
// giving up early when the blocking job it runs in is stopped or the worker stops its children.
// Errors: ETIMEDOUT ("<ctx>: still held by another process after N s"), ECANCELED ("<ctx>: the
// wait was stopped"), or the flock error with `ctx`. Call it from the blocking pool.
std::expected<void, IoError> lock_exclusive_bounded(int fd, std::chrono::nanoseconds limit,
                                                    const std::string& ctx);

// ---- metadata
// ------------------------------------------------------------------------------------

// The path's own metadata (a final link not followed), or errno.
std::expected<struct stat, int> lstat_path(const std::filesystem::path& path);
// The metadata of what the path leads to (links followed), or errno.
std::expected<struct stat, int> stat_path(const std::filesystem::path& path);

// ---- opening without links ---------------------------------------------------------------------

// How open_no_follow resolves a path: the kernel's link-refusing lookup (openat2 with
// RESOLVE_NO_SYMLINKS) where the kernel has it, else the walk; or always the walk, component by
// component with O_NOFOLLOW (tests reach the fallback this way).
enum class NoFollowLookup : std::uint8_t { kBest, kWalk };

// Opens the absolute `path` with `flags` (O_CLOEXEC and O_NOFOLLOW are added) without following
// a symbolic link in any of its components, so a link swapped into the path after it was checked
// cannot redirect the open: a link on the way fails with the system's error (ELOOP, or ENOTDIR
// for a directory component on the walk), a relative path or one with "." or ".." components
// with EINVAL. Pass O_NONBLOCK when a FIFO could be in the file's place. Blocks on the file
// system.
std::expected<UniqueFd, std::error_code> open_no_follow(
    const std::filesystem::path& path, int flags, NoFollowLookup lookup = NoFollowLookup::kBest);

// ---- trees below an opened directory -----------------------------------------------------------

// A directory stream over a close-on-exec duplicate of `fd`, so `fd` stays usable and open after
// closedir; null with errno set on failure.
DIR* duplicate_dir_stream(int fd);

// Opens the directory `dir` (links in its path followed: it is the root the caller trusts).
// Error context: "open directory <dir>".
std::expected<UniqueFd, IoError> open_directory(const std::filesystem::path& dir);

// Opens the directory `relative` below the open directory `root_fd`, creating each missing
// component (mode 0777 before the umask) and never following a link: a component that is a link
// fails with ELOOP, one that is no directory with ENOTDIR, and nothing outside `root_fd` is
// touched. `relative` must be a relative path without "." or ".." components (EINVAL). The
// caller sets modes through the returned descriptor (fchmod), never through a path. Blocks.
// Error contexts name `shown` joined with the component: "create <path>", "open directory
// <path>".
std::expected<UniqueFd, IoError> create_directories_below(int root_fd,
                                                          const std::filesystem::path& relative,
                                                          const std::filesystem::path& shown);

// create_directories_below without creating anything: a missing component fails with ENOENT.
std::expected<UniqueFd, IoError> open_directory_below(int root_fd,
                                                      const std::filesystem::path& relative,
                                                      const std::filesystem::path& shown);

// Removes the entry `name` of the open directory `dir_fd` with everything below it, through
// directory descriptors: links are unlinked, never followed, wherever they are in the tree. A
// missing entry is success. `shown` is the entry's path in errors. Blocks; the error names the
// entry that could not be removed.
std::expected<void, IoError> remove_tree_at(int dir_fd, const std::string& name,
                                            const std::filesystem::path& shown);

// remove_tree_at for a path: its parent is opened by path, the entry itself never followed.
std::expected<void, IoError> remove_tree(const std::filesystem::path& path);

// Whether `path` is `root` or lies below it, compared component by component as written ("/a/b"
// is under "/a/" but "/ab" is not under "/a"); repeated separators, a trailing separator and "."
// components count for nothing. Touches no file: canonicalise both first when links may lead
// elsewhere.
bool lexically_at_or_under(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace velmora::util
