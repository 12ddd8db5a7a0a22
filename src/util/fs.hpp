// File-descriptor ownership and whole-file reads and crash-safe replacement.
//
// The free functions are safe to call from any thread; two concurrent write_file_atomic calls
// on the same target never corrupt it (each writes its own temporary file), and the last rename
// wins. All of them block on disk I/O: keep them off event-loop threads that must stay
// responsive. Every descriptor they open is close-on-exec and closed before they return.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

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

struct WriteFileOptions {
  // Exact permission bits of the new file, applied from creation on and regardless of umask.
  mode_t mode = 0644;
  // fsync the directory after the rename so the new name itself survives a crash.
  bool sync_directory = true;
};

// Replaces `target` with `contents` so that after a crash the target holds either the complete
// old or the complete new contents. The data go to a fresh temporary file in the same directory
// (".<name>.tmp-<16 hex>", created exclusively, never through a symlink), which is fsynced and
// renamed over the target. A symlink at `target` is replaced, not followed. The new file belongs
// to the calling process's user and group.
//
// On failure before the rename the temporary file is removed and the old target is untouched.
// If only the final directory sync fails, the new contents are in place but may not survive a
// crash. The error context names the step and the path: "create temporary file for /x/y",
// "write /x/y", "sync /x/y", "rename /x/.y.tmp-… to /x/y", "sync directory /x".
std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target,
                                               std::string_view contents,
                                               WriteFileOptions opts = {});

// fsyncs the directory `dir` itself, making completed renames and creations in it durable.
// Error context: "sync directory <dir>".
std::expected<void, IoError> sync_directory(const std::filesystem::path& dir);

// Reads the whole file (symlinks followed). A file holding more than `max_bytes` gives an
// IoError with code EFBIG ("read <path>: file is too large ..."), also for files such as those
// under /proc whose size is only known by reading. Other contexts: "open <path>", "read <path>".
std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                              std::size_t max_bytes = SIZE_MAX);

namespace detail {

// Attempts at a fresh temporary name before write_file_atomic gives up with EEXIST.
inline constexpr int kTempFileAttempts = 8;

// write_file_atomic with the random part of the temporary names drawn from `next_suffix`
// (called once per attempt), so tests can make names collide on purpose.
std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target,
                                               std::string_view contents, WriteFileOptions opts,
                                               const std::function<std::string()>& next_suffix);

}  // namespace detail
}  // namespace velmora::util
