#include "util/child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

namespace velmora::util {
namespace {

// posix_spawn's attributes and file actions, released however the start ends.
class SpawnSetup {
 public:
  SpawnSetup() {
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool ok() const { return attr_ok_ && actions_ok_; }
  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

std::expected<std::pair<UniqueFd, UniqueFd>, IoError> make_pipe(std::string_view which) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(IoError::from_errno(fmt::format("create {} pipe", which)));
  }
  return std::pair<UniqueFd, UniqueFd>(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Outputs beyond this are read and dropped: a runaway child must not grow the worker.
constexpr std::size_t kMaxCapturedBytes = 4 * 1024 * 1024;

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Reads what `fd` holds now into `into` (up to the bound). False once the pipe reached its end
// or failed.
bool drain_pipe(int fd, std::string& into) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      const std::size_t room = kMaxCapturedBytes - std::min(into.size(), kMaxCapturedBytes);
      into.append(buffer, std::min(static_cast<std::size_t>(n), room));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Reaps a child that was just killed or has ended; blocks until it is gone.
std::expected<ExitStatus, IoError> reap(pid_t pid) {
  int raw = 0;
  pid_t waited = 0;
  do {
    waited = ::waitpid(pid, &raw, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return std::unexpected(IoError::from_errno("wait for child process"));
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

}  // namespace

std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool replaced = false;
    for (const std::string& over : extra) replaced = replaced || name_of(over) == name_of(text);
    if (!replaced) env.emplace_back(text);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::expected<ProgramOutput, ProgramFailure> run_program(const ProgramRun& run) {
  using Clock = std::chrono::steady_clock;
  ChildSpec spec;
  spec.program = run.program;
  spec.args = run.args;
  spec.env = environment_with(run.extra_env);
  spec.capture_output = true;
  spec.merge_error = run.merge_error;
  spec.empty_input = run.empty_input;
  auto started = start_child(spec);
  if (!started)
    return std::unexpected(ProgramFailure{ProgramFailure::Kind::kStart, started.error()});
  const pid_t pid = started->child.pid();
  // A descriptor that becomes readable when the child ends, so one poll() waits for output, the
  // end and the limit together.
  UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!exited) {
    const IoError error = IoError::from_errno("watch child process");
    ::kill(pid, SIGKILL);
    (void)reap(pid);
    return std::unexpected(ProgramFailure{ProgramFailure::Kind::kWait, error});
  }
  set_nonblocking(started->stdout_read.get());
  if (started->stderr_read) set_nonblocking(started->stderr_read.get());

  const std::optional<Clock::time_point> deadline =
      run.limit
          ? std::optional(Clock::now() + std::chrono::duration_cast<Clock::duration>(*run.limit))
          : std::nullopt;
  ProgramOutput output;
  bool out_open = true;
  bool err_open = static_cast<bool>(started->stderr_read);
  bool ended = false;
  while (!ended) {
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    fds[count++] = {exited.get(), POLLIN, 0};
    if (out_open) fds[count++] = {started->stdout_read.get(), POLLIN, 0};
    if (err_open) fds[count++] = {started->stderr_read.get(), POLLIN, 0};
    int timeout_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        (void)reap(pid);
        return std::unexpected(ProgramFailure{ProgramFailure::Kind::kTimedOut, {}});
      }
      timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    const int ready = ::poll(fds.data(), count, timeout_ms);
    if (ready < 0 && errno != EINTR) {
      const IoError error = IoError::from_errno("wait for child process");
      ::kill(pid, SIGKILL);
      (void)reap(pid);
      return std::unexpected(ProgramFailure{ProgramFailure::Kind::kWait, error});
    }
    if (ready <= 0) continue;
    ended = (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (out_open) out_open = drain_pipe(started->stdout_read.get(), output.out);
    if (err_open) err_open = drain_pipe(started->stderr_read.get(), output.err);
  }
  // Everything the child wrote is in the pipes by now; a descendant that kept them open is not
  // waited for.
  if (out_open) drain_pipe(started->stdout_read.get(), output.out);
  if (err_open) drain_pipe(started->stderr_read.get(), output.err);
  auto status = reap(pid);
  if (!status) return std::unexpected(ProgramFailure{ProgramFailure::Kind::kWait, status.error()});
  output.status = *status;
  return output;
}

std::string ExitStatus::text() const {
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) {
    const char* abbrev = ::sigabbrev_np(*signal);
    if (abbrev != nullptr) return fmt::format("signal: {} (SIG{})", *signal, abbrev);
    return fmt::format("signal: {}", *signal);
  }
  return "exit status: unknown";
}

std::expected<std::optional<ExitStatus>, IoError> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(IoError::from_errno("wait for child process", ECHILD));
  int raw = 0;
  pid_t waited = 0;
  do {
    waited = ::waitpid(pid_, &raw, WNOHANG);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return std::unexpected(IoError::from_errno("wait for child process"));
  if (waited == 0) return std::optional<ExitStatus>();
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  status_ = status;
  return status_;
}

bool may_signal_process_group(pid_t pgid) { return pgid > 1 && pgid != ::getpgrp(); }

void signal_process_group(pid_t pgid, int signal) {
  if (may_signal_process_group(pgid)) (void)::kill(-pgid, signal);
}

std::expected<StartedChild, IoError> start_child(const ChildSpec& spec) {
  SpawnSetup setup;
  if (!setup.ok()) return std::unexpected(IoError::from_errno("prepare child process", ENOMEM));

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(setup.attr(), 0);
  }
  // The worker's own blocked and ignored signals (SIGPIPE among them) are no business of an
  // engine's.
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(setup.attr(), &none);
  sigset_t all;
  sigfillset(&all);
  ::posix_spawnattr_setsigdefault(setup.attr(), &all);
  ::posix_spawnattr_setflags(setup.attr(), flags);

  UniqueFd out_read;
  UniqueFd err_read;
  UniqueFd out_write;
  UniqueFd err_write;
  if (spec.capture_output) {
    auto out = make_pipe("standard output");
    if (!out) return std::unexpected(out.error());
    out_read = std::move(out->first);
    out_write = std::move(out->second);
    if (!spec.merge_error) {
      auto err = make_pipe("standard error");
      if (!err) return std::unexpected(err.error());
      err_read = std::move(err->first);
      err_write = std::move(err->second);
    }
    // dup2 clears close-on-exec on the copies, so only these ends reach the child.
    ::posix_spawn_file_actions_adddup2(setup.actions(), out_write.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(
        setup.actions(), spec.merge_error ? out_write.get() : err_write.get(), STDERR_FILENO);
  }

  if (spec.empty_input) {
    ::posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }

  // Every descriptor of ours is close-on-exec; one a library opened otherwise is closed in the
  // child, so that the child gets exactly standard input, output and error.
  if (DIR* open_fds = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(open_fds)) {
      int fd = -1;
      const std::string_view name(entry->d_name);
      if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc() ||
          fd <= STDERR_FILENO || fd == ::dirfd(open_fds)) {
        continue;
      }
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
        ::posix_spawn_file_actions_addclose(setup.actions(), fd);
      }
    }
    ::closedir(open_fds);
  }

  std::vector<std::string> argv_texts;
  argv_texts.reserve(spec.args.size() + 1);
  argv_texts.push_back(spec.program);
  argv_texts.insert(argv_texts.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_texts = spec.env ? *spec.env : environment_with({});
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  pid_t pid = -1;
  int started = 0;
  if (spec.program_fd) {
    // The kernel resolves this link to the opened file itself before the descriptor closes at
    // exec, so no other file can take its place.
    const std::string path = "/proc/self/fd/" + std::to_string(*spec.program_fd);
    started =
        ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
  } else {
    started = ::posix_spawnp(&pid, spec.program.c_str(), setup.actions(), setup.attr(), argv.data(),
                             envp.data());
  }
  if (started != 0) return std::unexpected(IoError::from_errno("start child process", started));
  return StartedChild{ChildProcess(pid), std::move(out_read), std::move(err_read)};
}

Task<std::optional<ExitStatus>> wait_child(ChildProcess& child, std::chrono::nanoseconds limit,
                                           std::chrono::milliseconds poll) {
  using Clock = std::chrono::steady_clock;
  // A limit beyond a year is no limit; it must not overflow the deadline.
  const bool bounded = limit < std::chrono::hours(24 * 365);
  const Clock::time_point deadline =
      bounded ? Clock::now() + std::chrono::duration_cast<Clock::duration>(limit)
              : Clock::time_point::max();
  for (;;) {
    std::expected<std::optional<ExitStatus>, IoError> polled = child.try_wait();
    if (!polled) co_return ExitStatus{};
    if (*polled) co_return **polled;
    if (Clock::now() >= deadline) co_return std::nullopt;
    auto sleeping = sleep_for(poll);
    co_await std::move(sleeping);
  }
}

}  // namespace velmora::util
