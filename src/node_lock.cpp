/*
 * Takes an exclusive, non-waiting flock on one file per node, writes the process id into it, and
 * can later tell whether this process is the holder. Opening goes in a fixed order: parent
 * directory, open, lock, inode checks, pid record. The descriptor moves into the shared
 * NodeLockState only after every step has passed, so an early return closes it and drops the lock.
 * The ownership query uses none of that state: it opens the path afresh and combines the recorded
 * pid with a refused flock.
 */
#include "node_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "util/error.hpp"
#include "util/text.hpp"

namespace velmora::core {

namespace {

constexpr mode_t kLockMode = 0644;

std::string os_error_text(int err) {
  return util::IoError{std::error_code(err, std::generic_category()), {}}.system_message();
}

WorkerError unavailable(const std::filesystem::path& path, std::string cause) {
  return WorkerError::node_lock_unavailable(path.string(), std::move(cause));
}

WorkerError unavailable_errno(const std::filesystem::path& path, int err) {
  return unavailable(path, os_error_text(err));
}

bool permission_denied(int err) { return err == EACCES || err == EPERM; }

// The file's type, links and owner are checked before anything changes it, so a file that is
// refused is left exactly as it was.
std::expected<void, WorkerError> check_and_repair(const std::filesystem::path& path, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(unavailable_errno(path, errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(unavailable(path, "lock inode is not a regular file"));
  }
  // Zero links means the file was unlinked after the open, so others opening the path would lock a
  // different inode; with two or more, truncating it would also empty a file known by another
  // name.
  if (st.st_nlink != 1) {
    return std::unexpected(unavailable(path, "lock inode must have exactly one filesystem link"));
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return std::unexpected(
        unavailable(path, "lock inode must be owned by root or the current user"));
  }
  // The mask keeps the setuid, setgid and sticky bits in the comparison. A file created under
  // umask 077 arrives here as 0600 and is repaired below.
  if ((st.st_mode & 07777) == kLockMode) return {};
  if (::fchmod(fd, kLockMode) != 0) return std::unexpected(unavailable_errno(path, errno));
  if (::fstat(fd, &st) != 0) return std::unexpected(unavailable_errno(path, errno));
  if ((st.st_mode & 07777) != kLockMode) {
    return std::unexpected(unavailable(path, "lock inode mode must be 0644"));
  }
  return {};
}

// 0 on success, else the errno of the failed step.
int write_pid_record(int fd) {
  // The duplicate shares the open file description, so closing it on return leaves the flock with
  // `fd`.
  util::UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!dup) return errno;
  if (::ftruncate(dup.get(), 0) != 0) return errno;
  if (::lseek(dup.get(), 0, SEEK_SET) < 0) return errno;
  const std::string text = fmt::format("{}\n", ::getpid());
  std::size_t done = 0;
  // A short write continues where it stopped: for "4321\n" with 2 bytes taken, the next call
  // offers "21\n".
  while (done < text.size()) {
    const ssize_t n = ::write(dup.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  while (::fsync(dup.get()) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

std::filesystem::path node_lock_path() { return "/run/lock/gpu-velmora-worker.lock"; }

// The state exists but its descriptor is invalid, so held() answers false until one is stored in
// the same shared state.
NodeLock NodeLock::pending(std::filesystem::path path) {
  return NodeLock(std::move(path), std::make_shared<NodeLockState>());
}

bool NodeLock::held() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->fd.valid();
}

std::expected<NodeLock, WorkerError> open_node_lock(const std::filesystem::path& path) {
  if (path.empty() || path == path.root_path()) {
    return std::unexpected(unavailable(path, "node lock path has no parent directory"));
  }
  // A bare file name has an empty parent and needs no directory.
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(unavailable(path, util::IoError{ec, {}}.system_message()));
  }

  bool read_only = false;
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockMode));
  // flock needs no write access, so a read-only descriptor can still hold the lock. This open does
  // not create the file; it must already exist.
  if (!fd && permission_denied(errno)) {
    fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    read_only = true;
  }
  if (!fd) return std::unexpected(unavailable_errno(path, errno));

  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(WorkerError::node_lock_held(path.string()));
    return std::unexpected(unavailable_errno(path, errno));
  }

  // Runs after the lock is taken, so only the holder changes the mode or the content.
  if (auto checked = check_and_repair(path, fd.get()); !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  // A holder without write access keeps the lock; only the pid record is skipped.
  if (!read_only) {
    if (const int err = write_pid_record(fd.get()); err != 0 && !permission_denied(err)) {
      return std::unexpected(unavailable_errno(path, err));
    }
  }

  auto state = std::make_shared<NodeLockState>();
  state->fd = std::move(fd);
  return NodeLock(path, std::move(state));
}

bool owns_node_lock(const std::filesystem::path& lock_path) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
  util::UniqueFd fd(::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  const uid_t euid = ::geteuid();
  if (euid != 0 && st.st_uid != euid) return false;

  std::string content;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > 4096) return false;
  }
  const std::string_view text = util::trim(content);
  std::uint32_t pid = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole trimmed text must be one number: "4321\n" passes for pid 4321, "4321 x" does not.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty() ||
      pid != static_cast<std::uint32_t>(::getpid())) {
    return false;
  }

  // Our own lock lives on another open file description, so this attempt conflicts with it.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    (void)::flock(fd.get(), LOCK_UN);
    // The lock was free, so the recorded pid is only a leftover.
    return false;
  }
  return errno == EWOULDBLOCK;
}

}  // namespace velmora::core
