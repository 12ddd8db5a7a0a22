#include "node_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "config.hpp"
#include "handover.hpp"
#include "handover/store.hpp"
#include "handover/systemd.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace velmora::core {

namespace {

constexpr std::string_view kLogTarget = "gpu_velmora_worker::node_lock";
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
  if (st.st_nlink != 1) {
    return std::unexpected(unavailable(path, "lock inode must have exactly one filesystem link"));
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return std::unexpected(
        unavailable(path, "lock inode must be owned by root or the current user"));
  }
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
  util::UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!dup) return errno;
  if (::ftruncate(dup.get(), 0) != 0) return errno;
  if (::lseek(dup.get(), 0, SEEK_SET) < 0) return errno;
  const std::string text = fmt::format("{}\n", ::getpid());
  std::size_t done = 0;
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
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(unavailable(path, util::IoError{ec, {}}.system_message()));
  }

  bool read_only = false;
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockMode));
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

TakeOverOptions default_take_over_options() {
  TakeOverOptions options;
  options.runtime_dir = update::runtime_dir();
  options.exit_process = [](int status) {
    std::fflush(nullptr);
    std::_Exit(status);
  };
  return options;
}

util::Task<void> take_over_node_lock(std::shared_ptr<NodeLockState> state,
                                     std::filesystem::path path) {
  return take_over_node_lock(std::move(state), std::move(path), default_take_over_options());
}

util::Task<void> take_over_node_lock(std::shared_ptr<NodeLockState> state,
                                     std::filesystem::path path, TakeOverOptions options) {
  for (;;) {
    // Jobs are named locals: GCC 12 destroys a capturing temporary in a co_await expression twice.
    auto open_job = [path] { return open_node_lock(path); };
    auto opened = co_await util::spawn_blocking(std::move(open_job));
    if (opened) {
      util::UniqueFd fd;
      {
        std::lock_guard lock(opened->state()->mutex);
        fd = std::move(opened->state()->fd);
      }
      std::lock_guard lock(state->mutex);
      state->fd = std::move(fd);
      break;
    }
    if (opened.error().kind() != WorkerError::Kind::NodeLockHeld) {
      log::error(kLogTarget,
                 "replacement could not acquire the node lock after old generation exit",
                 {{"error", opened.error().to_string()}});
      options.exit_process(70);
      co_return;
    }
    co_await util::sleep_for(options.retry_interval);
  }

  const auto pid = static_cast<std::uint32_t>(::getpid());
  auto transfer_job = [pid] { return update::transfer_systemd_main_pid(pid); };
  auto transferred = co_await util::spawn_blocking(std::move(transfer_job));
  if (!transferred) {
    log::error(kLogTarget,
               "replacement acquired the node lock but could not refresh systemd MainPID",
               {{"error", transferred.error().to_string()}});
  }

  auto complete_job = [dir = options.runtime_dir] {
    return update::advance_handover_as_replacement(update::HandoverState::Complete, dir);
  };
  auto completed = co_await util::spawn_blocking(std::move(complete_job));
  if (!completed) {
    log::error(kLogTarget,
               "replacement owns the node lock but could not complete its handover record",
               {{"error", completed.error().to_string()}});
    co_return;
  }
  handover_env_consumed().store(true, std::memory_order_release);
  update::notify_handover_change();
}

}  // namespace velmora::core
