#include "util/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/child.hpp"
#include "util/task.hpp"
#include "util/text.hpp"

namespace velmora::util {
namespace {

constexpr std::string_view kHexInfix = ".tmp-";
constexpr std::size_t kHexSuffixLen = 16;
constexpr std::size_t kUuidLen = 36;
constexpr std::string_view kUuidEnd = ".tmp";

// The target's name as it appears in its temporary names: for the UUID form, the fallback
// instead of a name that is not UTF-8; then shortened so that the whole temporary name fits in
// NAME_MAX.
std::string temp_stem(std::string_view name, const TempNaming& naming) {
  std::string_view stem = name;
  std::size_t overhead = 1 + kHexInfix.size() + kHexSuffixLen;
  if (naming.style == TempNameStyle::kUuid) {
    if (!is_utf8(stem)) stem = naming.fallback_name;
    overhead = 1 + 1 + kUuidLen + kUuidEnd.size();
  }
  const std::size_t keep = overhead < NAME_MAX ? NAME_MAX - overhead : 0;
  return std::string(stem.substr(0, keep));
}

std::string temp_name_for(const std::string& stem, const TempNaming& naming,
                          const std::string& suffix) {
  if (naming.style == TempNameStyle::kUuid) return fmt::format(".{}.{}{}", stem, suffix, kUuidEnd);
  return fmt::format(".{}{}{}", stem, kHexInfix, suffix);
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Exactly what this writer names its temporary files for `stem`, random part included.
bool is_temp_name(std::string_view entry, const std::string& stem, const TempNaming& naming) {
  if (!entry.starts_with('.')) return false;
  entry.remove_prefix(1);
  if (!entry.starts_with(stem)) return false;
  entry.remove_prefix(stem.size());
  if (naming.style == TempNameStyle::kHexSuffix) {
    if (!entry.starts_with(kHexInfix)) return false;
    entry.remove_prefix(kHexInfix.size());
    return entry.size() == kHexSuffixLen && std::ranges::all_of(entry, is_lower_hex);
  }
  if (!entry.starts_with('.') || !entry.ends_with(kUuidEnd)) return false;
  entry.remove_prefix(1);
  entry.remove_suffix(kUuidEnd.size());
  if (entry.size() != kUuidLen || !is_uuid(entry)) return false;
  return std::ranges::none_of(entry, [](char c) { return c >= 'A' && c <= 'F'; });
}

std::string random_suffix(const TempNaming& naming) {
  return naming.style == TempNameStyle::kUuid ? uuid_v4() : random_hex(kHexSuffixLen / 2);
}

WriteError write_error(WriteStep step, std::string context, int err = errno) {
  return WriteError{IoError::from_errno(std::move(context), err), step};
}

// Removes `entry` when it is an abandoned temporary file: a regular file of this user with one
// link that nobody holds a flock on (a live writer keeps one until its rename).
void remove_if_abandoned(int dir_fd, const char* entry) {
  struct stat st {};
  // Checked before opening so that the open can never be a device's or a FIFO's.
  if (::fstatat(dir_fd, entry, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  UniqueFd fd(::openat(dir_fd, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &st) != 0) return;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) return;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  struct stat now {};
  if (::fstatat(dir_fd, entry, &now, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (now.st_dev == st.st_dev && now.st_ino == st.st_ino) ::unlinkat(dir_fd, entry, 0);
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

// A temporary file written in full and waiting for its rename. `lock` keeps the flock that
// marks it as live; it shares the open file description of the descriptor the data went
// through, which is closed before the rename so that late write errors still show.
struct AtomicFileSet::Staged {
  std::string temp_name;
  std::string name;
  std::string shown;  // the target as error texts show it
  UniqueFd lock;
};

AtomicFileSet::AtomicFileSet(std::filesystem::path dir, TempNaming naming)
    : AtomicFileSet(std::move(dir), std::move(naming), {}) {}

AtomicFileSet::AtomicFileSet(std::filesystem::path dir, TempNaming naming, detail::WriteHooks hooks)
    : dir_(dir.empty() ? std::filesystem::path(".") : std::move(dir)),
      naming_(std::move(naming)),
      hooks_(std::move(hooks)) {}

AtomicFileSet::~AtomicFileSet() {
  for (std::size_t i = published_; i < staged_.size(); ++i) {
    // Unlinked while still locked, so no cleaner can take it for abandoned in between.
    ::unlinkat(dir_fd_.get(), staged_[i].temp_name.c_str(), 0);
  }
}

void AtomicFileSet::remove_leftovers(std::string_view name) const {
  const std::string stem = temp_stem(name, naming_);
  // A descriptor of its own: reading the directory must not move dir_fd_'s offset.
  const int list_fd = ::openat(dir_fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* listing = ::fdopendir(list_fd);
  if (listing == nullptr) {
    ::close(list_fd);
    return;
  }
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(listing)) {
    if (is_temp_name(entry->d_name, stem, naming_)) candidates.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const std::string& entry : candidates) remove_if_abandoned(dir_fd_.get(), entry.c_str());
}

std::expected<void, WriteError> AtomicFileSet::stage(std::string_view name,
                                                     std::string_view contents,
                                                     std::optional<mode_t> mode) {
  return stage_as(name, (dir_ / name).string(), contents, mode);
}

std::expected<void, WriteError> AtomicFileSet::stage_as(std::string_view name,
                                                        const std::string& shown,
                                                        std::string_view contents,
                                                        std::optional<mode_t> mode) {
  const std::string create_ctx = fmt::format("create temporary file for {}", shown);
  if (name.empty()) return std::unexpected(write_error(WriteStep::kCreate, create_ctx, EISDIR));
  if (name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return std::unexpected(write_error(WriteStep::kCreate, create_ctx, EINVAL));
  }
  // Every later step is relative to this descriptor, so a concurrent rename of the directory
  // cannot split the temporary files and their targets across two directories.
  if (!dir_fd_) {
    dir_fd_.reset(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd_) return std::unexpected(write_error(WriteStep::kCreate, create_ctx));
  }
  remove_leftovers(name);

  const std::string stem = temp_stem(name, naming_);
  const mode_t create_mode = mode ? (*mode & 07777) : 0666;
  std::string temp_name;
  UniqueFd fd;
  for (int attempt = 0; attempt < detail::kTempFileAttempts && !fd; ++attempt) {
    temp_name = temp_name_for(stem, naming_,
                              hooks_.next_suffix ? hooks_.next_suffix() : random_suffix(naming_));
    // O_EXCL refuses any existing entry, symlinks included; O_NOFOLLOW is belt and braces.
    fd.reset(::openat(dir_fd_.get(), temp_name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode));
    if (!fd) {
      if (errno != EEXIST) return std::unexpected(write_error(WriteStep::kCreate, create_ctx));
      continue;
    }
    // Until the lock is taken a concurrent write of the same target may take the new file for
    // abandoned: then it is given up and another name tried.
    struct stat st {};
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      fd.reset();
      ::unlinkat(dir_fd_.get(), temp_name.c_str(), 0);
    } else if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) {
      fd.reset();
    }
  }
  if (!fd) return std::unexpected(write_error(WriteStep::kCreate, create_ctx, EEXIST));

  Staged staged{temp_name, std::string(name), shown, {}};
  // Removes the temporary file unless it made it into staged_.
  struct Guard {
    int dir_fd;
    const std::string& temp_name;
    bool armed = true;
    ~Guard() {
      if (armed) ::unlinkat(dir_fd, temp_name.c_str(), 0);
    }
  } guard{dir_fd_.get(), staged.temp_name};

  // The umask may have stripped bits from the creation mode; it can only have removed
  // permissions, so the file was never more open than `mode` in between.
  if (mode && ::fchmod(fd.get(), create_mode) != 0) {
    return std::unexpected(write_error(WriteStep::kCreate, create_ctx));
  }
  if (hooks_.after_step) hooks_.after_step(WriteStep::kCreate, name);

  if (auto r = write_all(fd.get(), contents, fmt::format("write {}", shown)); !r) {
    return std::unexpected(WriteError{std::move(r.error()), WriteStep::kWrite});
  }
  if (hooks_.after_step) hooks_.after_step(WriteStep::kWrite, name);

  const std::string sync_ctx = fmt::format("sync {}", shown);
  if (auto r = fsync_fd(fd.get(), sync_ctx); !r) {
    return std::unexpected(WriteError{std::move(r.error()), WriteStep::kSync});
  }
  staged.lock.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!staged.lock) return std::unexpected(write_error(WriteStep::kSync, sync_ctx));
  // Some filesystems (NFS among them) report deferred write errors only at close.
  if (::close(fd.release()) != 0 && errno != EINTR) {
    return std::unexpected(write_error(WriteStep::kSync, sync_ctx));
  }
  if (hooks_.after_step) hooks_.after_step(WriteStep::kSync, name);

  staged_.push_back(std::move(staged));
  guard.armed = false;
  return {};
}

std::expected<void, WriteError> AtomicFileSet::commit(bool sync_directory, bool replace_existing) {
  for (; published_ < staged_.size(); ++published_) {
    Staged& file = staged_[published_];
    const char* temp = file.temp_name.c_str();
    const std::string temp_path = (dir_ / file.temp_name).string();
    if (replace_existing) {
      if (::renameat(dir_fd_.get(), temp, dir_fd_.get(), file.name.c_str()) != 0) {
        const int err = errno;
        return std::unexpected(write_error(
            WriteStep::kPublish, fmt::format("rename {} to {}", temp_path, file.shown), err));
      }
    } else {
      if (::linkat(dir_fd_.get(), temp, dir_fd_.get(), file.name.c_str(), 0) != 0) {
        const int err = errno;
        return std::unexpected(write_error(
            WriteStep::kPublish, fmt::format("link {} to {}", temp_path, file.shown), err));
      }
      ::unlinkat(dir_fd_.get(), temp, 0);
    }
    file.lock.reset();
    if (hooks_.after_step) hooks_.after_step(WriteStep::kPublish, file.name);
  }
  if (sync_directory) {
    if (auto r = fsync_fd(dir_fd_.get(), fmt::format("sync directory {}", dir_.string())); !r) {
      return std::unexpected(WriteError{std::move(r.error()), WriteStep::kSyncDirectory});
    }
    if (hooks_.after_step) hooks_.after_step(WriteStep::kSyncDirectory, {});
  }
  return {};
}

std::expected<void, WriteError> write_file_atomic(const std::filesystem::path& target,
                                                  std::string_view contents,
                                                  WriteFileOptions opts) {
  return detail::write_file_atomic(target, contents, std::move(opts), {});
}

namespace detail {

std::expected<void, WriteError> write_file_atomic(
    const std::filesystem::path& target, std::string_view contents, WriteFileOptions opts,
    const std::function<std::string()>& next_suffix,
    const std::function<void(WriteStep, std::string_view)>& after_step) {
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  AtomicFileSet set(dir, std::move(opts.temp_naming), WriteHooks{next_suffix, after_step});
  if (auto staged = set.stage_as(target.filename().string(), target.string(), contents, opts.mode);
      !staged) {
    return staged;
  }
  return set.commit(opts.sync_directory, opts.replace_existing);
}

}  // namespace detail

std::expected<void, IoError> sync_directory(const std::filesystem::path& dir) {
  const std::string ctx = fmt::format("sync directory {}", dir.string());
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::from_errno(ctx));
  return fsync_fd(fd.get(), ctx);
}

std::expected<void, IoError> lock_exclusive_bounded(int fd, std::chrono::nanoseconds limit,
                                                    const std::string& ctx) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kPoll = std::chrono::milliseconds(20);
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(IoError::from_errno(ctx));
    if (blocking_job_stop_requested() || children_end_requested()) {
      return std::unexpected(IoError::from_errno(fmt::format("{}: the wait was stopped", ctx), ECANCELED));
    }
    if (Clock::now() >= deadline) {
      return std::unexpected(IoError::from_errno(
          fmt::format("{}: still held by another process after {} s", ctx,
                      std::chrono::ceil<std::chrono::seconds>(limit).count()),
          ETIMEDOUT));
    }
    std::this_thread::sleep_for(kPoll);
  }
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                              std::size_t max_bytes) {
  const std::string path_str = path.string();
  // Not blocking on the open: a FIFO planted where a file is expected would otherwise wait for a
  // writer that never comes, and hold whatever waits on this read with it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(IoError::from_errno(fmt::format("open {}", path_str)));

  const std::string read_ctx = fmt::format("read {}", path_str);
  auto too_large = [&] {
    return std::unexpected(IoError::from_errno(
        fmt::format("{}: file is too large (limit {} bytes)", read_ctx, max_bytes), EFBIG));
  };

  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(read_ctx));
  // A device (/dev/zero) or a pipe has no end the worker can count on.
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(read_ctx, EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        IoError::from_errno(fmt::format("{}: not a regular file", read_ctx), EINVAL));
  }
  if (st.st_size > 0) {
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
    // One byte beyond the size lets the first read see end-of-file without a regrow.
    out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  }

  constexpr std::size_t kMinChunk = 4096;
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(std::max(out.capacity(), used + kMinChunk));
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

namespace {

// The short-write and EINTR loop of both forms: at the file position, or from `offset`.
std::expected<void, IoError> write_fully(int fd, std::string_view contents,
                                         std::optional<std::uint64_t> offset,
                                         const std::string& ctx) {
  std::size_t done = 0;
  while (done < contents.size()) {
    const char* from = contents.data() + done;
    const std::size_t left = contents.size() - done;
    const ssize_t n = offset ? ::pwrite(fd, from, left, static_cast<off_t>(*offset + done))
                             : ::write(fd, from, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(ctx));
    }
    if (n == 0) return std::unexpected(IoError::from_errno(ctx, EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::expected<void, IoError> write_all(int fd, std::string_view contents, const std::string& ctx) {
  return write_fully(fd, contents, std::nullopt, ctx);
}

std::expected<void, IoError> pwrite_all(int fd, std::string_view contents, std::uint64_t offset,
                                        const std::string& ctx) {
  return write_fully(fd, contents, offset, ctx);
}

std::expected<void, IoError> create_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(IoError{ec, ""});
  return {};
}

// ---- trees below an opened directory -----------------------------------------------------------

DIR* duplicate_dir_stream(int fd) {
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return nullptr;
  DIR* stream = ::fdopendir(dup);
  if (stream == nullptr) {
    const int err = errno;
    ::close(dup);
    errno = err;
  }
  return stream;
}

namespace {

// Removes everything inside the open directory `dir_fd` (shown as `shown` in errors).
std::expected<void, IoError> clear_directory(int dir_fd, const std::filesystem::path& shown) {
  std::vector<std::pair<std::string, bool>> names;
  {
    DIR* stream = duplicate_dir_stream(dir_fd);
    if (stream == nullptr) {
      return std::unexpected(IoError::from_errno("read directory " + shown.string()));
    }
    errno = 0;
    while (const dirent* d = ::readdir(stream)) {
      const std::string_view name = d->d_name;
      if (name != "." && name != "..") names.emplace_back(std::string(name), d->d_type == DT_DIR);
      errno = 0;
    }
    const int read_err = errno;
    ::closedir(stream);
    if (read_err != 0) {
      return std::unexpected(IoError::from_errno("read directory " + shown.string(), read_err));
    }
  }
  for (const auto& [name, looks_like_dir] : names) {
    const std::filesystem::path entry = shown / name;
    if (!looks_like_dir) {
      if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR) return std::unexpected(IoError::from_errno("remove " + entry.string()));
    }
    if (auto removed = remove_tree_at(dir_fd, name, entry); !removed) return removed;
  }
  return {};
}

}  // namespace

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// None when the kernel has no openat2.
std::optional<std::expected<UniqueFd, std::error_code>> open_with_openat2(
    const std::filesystem::path& path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  if (errno == ENOSYS) return std::nullopt;
  return std::unexpected(last_error());
}

// Each directory is entered from the one before without following a link, so no component can
// be swapped for a link between two steps.
std::expected<UniqueFd, std::error_code> open_by_walk(const std::filesystem::path& path,
                                                      int flags) {
  std::vector<std::string> parts;
  for (const std::filesystem::path& part : path.relative_path()) {
    const std::string& name = part.native();
    if (name.empty()) continue;
    parts.push_back(name);
  }
  if (parts.empty()) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(last_error());
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next(
        ::openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(last_error());
    dir = std::move(next);
  }
  UniqueFd file(::openat(dir.get(), parts.back().c_str(), flags));
  if (!file) return std::unexpected(last_error());
  return file;
}

}  // namespace

std::expected<UniqueFd, std::error_code> open_no_follow(const std::filesystem::path& path,
                                                        int flags, NoFollowLookup lookup) {
  if (!path.is_absolute())
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // The kernel lookup would resolve ".." on its own terms; the walk could not take it back.
  for (const std::filesystem::path& part : path) {
    if (part == "." || part == "..") {
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
  }
  flags |= O_CLOEXEC | O_NOFOLLOW;
  std::optional<std::expected<UniqueFd, std::error_code>> opened;
  if (lookup == NoFollowLookup::kBest) opened = open_with_openat2(path, flags);
  if (!opened) opened = open_by_walk(path, flags);
  return std::move(*opened);
}

std::expected<UniqueFd, IoError> open_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::from_errno("open directory " + dir.string()));
  return fd;
}

namespace {

std::expected<UniqueFd, IoError> walk_below(int root_fd, const std::filesystem::path& relative,
                                            const std::filesystem::path& shown, bool create) {
  if (relative.empty() || relative.is_absolute()) {
    return std::unexpected(
        IoError::from_errno("open directory " + (shown / relative).string(), EINVAL));
  }
  UniqueFd current(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!current) return std::unexpected(IoError::from_errno("open directory " + shown.string()));
  std::filesystem::path at = shown;
  for (const std::filesystem::path& part : relative) {
    const std::string name = part.string();
    if (name.empty()) continue;  // a trailing separator
    at /= part;
    if (name == "." || name == "..") {
      return std::unexpected(IoError::from_errno("open directory " + at.string(), EINVAL));
    }
    if (create && ::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(IoError::from_errno("create " + at.string()));
    }
    // O_NOFOLLOW: a link planted where a directory belongs is refused, never entered.
    UniqueFd next(
        ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      int err = errno;
      // Linux answers ENOTDIR for a link opened with O_DIRECTORY | O_NOFOLLOW; callers tell a
      // planted link from a file in the way.
      struct stat st {};
      if (err == ENOTDIR && ::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        err = ELOOP;
      }
      return std::unexpected(IoError::from_errno("open directory " + at.string(), err));
    }
    current = std::move(next);
  }
  return current;
}

}  // namespace

std::expected<UniqueFd, IoError> create_directories_below(int root_fd,
                                                          const std::filesystem::path& relative,
                                                          const std::filesystem::path& shown) {
  return walk_below(root_fd, relative, shown, true);
}

std::expected<UniqueFd, IoError> open_directory_below(int root_fd,
                                                      const std::filesystem::path& relative,
                                                      const std::filesystem::path& shown) {
  return walk_below(root_fd, relative, shown, false);
}

std::expected<void, IoError> remove_tree_at(int dir_fd, const std::string& name,
                                            const std::filesystem::path& shown) {
  // O_NOFOLLOW: an entry that is (or was swapped for) a link is unlinked, not entered.
  UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) {
    if (errno == ENOENT) return {};
    if (errno != ENOTDIR && errno != ELOOP) {
      return std::unexpected(IoError::from_errno("open directory " + shown.string()));
    }
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    return std::unexpected(IoError::from_errno("remove " + shown.string()));
  }
  if (auto cleared = clear_directory(sub.get(), shown); !cleared) return cleared;
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return std::unexpected(IoError::from_errno("remove directory " + shown.string()));
  }
  return {};
}

std::expected<void, IoError> remove_tree(const std::filesystem::path& path) {
  std::filesystem::path target = path;
  if (!target.has_filename()) target = target.parent_path();
  const std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : ".";
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) {
    if (errno == ENOENT) return {};
    return std::unexpected(IoError::from_errno("open directory " + parent.string()));
  }
  return remove_tree_at(parent_fd.get(), target.filename().string(), path);
}

namespace {

// The next component at or after `at` that names something: empty parts (a trailing separator)
// and "." are skipped, and a root spelled "//" is the root.
std::filesystem::path::iterator next_meaningful(std::filesystem::path::iterator at,
                                                std::filesystem::path::iterator end) {
  while (at != end && (at->empty() || at->native() == ".")) ++at;
  return at;
}

bool is_separators(const std::string& text) {
  return !text.empty() && text.find_first_not_of('/') == std::string::npos;
}

}  // namespace

bool lexically_at_or_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto at = next_meaningful(path.begin(), path.end());
  for (auto part = next_meaningful(root.begin(), root.end()); part != root.end();
       part = next_meaningful(++part, root.end())) {
    if (at == path.end()) return false;
    const bool same = at->native() == part->native() ||
                      (is_separators(at->native()) && is_separators(part->native()));
    if (!same) return false;
    at = next_meaningful(++at, path.end());
  }
  return true;
}

std::expected<struct stat, int> lstat_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return st;
}

std::expected<struct stat, int> stat_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return st;
}

}  // namespace velmora::util
