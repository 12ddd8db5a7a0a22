#include "util/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "util/text.hpp"

namespace velmora::util {
namespace {

// ".<name>.tmp-<suffix>" must itself fit in NAME_MAX, so very long target names are shortened
// in the temporary name only.
std::string temp_name_for(const std::string& name, const std::string& suffix) {
  constexpr std::string_view kInfix = ".tmp-";
  const std::size_t overhead = 1 + kInfix.size() + suffix.size();
  const std::size_t keep = overhead < NAME_MAX ? NAME_MAX - overhead : 0;
  return fmt::format(".{}{}{}", name.substr(0, keep), kInfix, suffix);
}

// Removes the temporary file unless the rename already consumed it.
class TempFileGuard {
 public:
  TempFileGuard(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (armed_) ::unlinkat(dir_fd_, name_.c_str(), 0);
  }
  void disarm() { armed_ = false; }

 private:
  int dir_fd_;
  std::string name_;
  bool armed_ = true;
};

std::expected<void, IoError> write_all(int fd, std::string_view contents, const std::string& ctx) {
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(ctx));
    }
    if (n == 0) return std::unexpected(IoError::from_errno(ctx, EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, IoError> fsync_fd(int fd, const std::string& ctx) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(ctx));
  }
  return {};
}

}  // namespace

void UniqueFd::reset(int fd) {
  // Linux releases the descriptor even when close fails, so retrying on EINTR could close a
  // descriptor another thread has just been given.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target,
                                               std::string_view contents, WriteFileOptions opts) {
  return detail::write_file_atomic(target, contents, opts, [] { return random_hex(8); });
}

namespace detail {

std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target,
                                               std::string_view contents, WriteFileOptions opts,
                                               const std::function<std::string()>& next_suffix) {
  const std::string target_str = target.string();
  const std::string create_ctx = fmt::format("create temporary file for {}", target_str);
  const std::string name = target.filename().string();
  if (name.empty()) return std::unexpected(IoError::from_errno(create_ctx, EISDIR));
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";

  // Every later step is relative to this descriptor, so a concurrent rename of the directory
  // cannot split the temporary file and the target across two directories.
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return std::unexpected(IoError::from_errno(create_ctx));

  const mode_t mode = opts.mode & 07777;
  std::string temp_name;
  UniqueFd fd;
  for (int attempt = 0; attempt < kTempFileAttempts && !fd; ++attempt) {
    temp_name = temp_name_for(name, next_suffix());
    // O_EXCL refuses any existing entry, symlinks included; O_NOFOLLOW is belt and braces.
    fd.reset(::openat(dir_fd.get(), temp_name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd && errno != EEXIST) return std::unexpected(IoError::from_errno(create_ctx));
  }
  if (!fd) return std::unexpected(IoError::from_errno(create_ctx, EEXIST));
  TempFileGuard guard(dir_fd.get(), temp_name);

  // The umask may have stripped bits from the creation mode; it can only have removed
  // permissions, so the file was never more open than `mode` in between.
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(IoError::from_errno(create_ctx));

  if (auto r = write_all(fd.get(), contents, fmt::format("write {}", target_str)); !r) {
    return r;
  }
  const std::string sync_ctx = fmt::format("sync {}", target_str);
  if (auto r = fsync_fd(fd.get(), sync_ctx); !r) return r;
  // Some filesystems (NFS among them) report deferred write errors only at close.
  if (::close(fd.release()) != 0 && errno != EINTR) {
    return std::unexpected(IoError::from_errno(sync_ctx));
  }

  if (::renameat(dir_fd.get(), temp_name.c_str(), dir_fd.get(), name.c_str()) != 0) {
    return std::unexpected(IoError::from_errno(
        fmt::format("rename {} to {}", (dir / temp_name).string(), target_str)));
  }
  guard.disarm();

  if (opts.sync_directory) {
    if (auto r = fsync_fd(dir_fd.get(), fmt::format("sync directory {}", dir.string())); !r) {
      return r;
    }
  }
  return {};
}

}  // namespace detail

std::expected<void, IoError> sync_directory(const std::filesystem::path& dir) {
  const std::string ctx = fmt::format("sync directory {}", dir.string());
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::from_errno(ctx));
  return fsync_fd(fd.get(), ctx);
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                              std::size_t max_bytes) {
  const std::string path_str = path.string();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::from_errno(fmt::format("open {}", path_str)));

  const std::string read_ctx = fmt::format("read {}", path_str);
  auto too_large = [&] {
    return std::unexpected(IoError::from_errno(
        fmt::format("{}: file is too large (limit {} bytes)", read_ctx, max_bytes), EFBIG));
  };

  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
    // One byte beyond the size lets the first read see end-of-file without a regrow.
    out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  }

  constexpr std::size_t kMinChunk = 4096;
  std::size_t used = 0;
  for (;;) {
    if (out.size() - used < kMinChunk) {
      out.resize(std::max(out.capacity(), used + kMinChunk));
    }
    // Never ask for more than one byte past the limit: that byte is enough to detect overflow.
    const std::size_t room = out.size() - used;
    const std::size_t allowed = max_bytes - used;
    const std::size_t want = allowed < room ? allowed + 1 : room;
    const ssize_t n = ::read(fd.get(), out.data() + used, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(read_ctx));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > max_bytes) return too_large();
  }
  out.resize(used);
  return out;
}

}  // namespace velmora::util
