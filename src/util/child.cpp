#include "util/child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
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

// How often a waiting run looks at the stop requests, which have no descriptor to poll.
constexpr std::chrono::milliseconds kStopCheck{50};

std::atomic<bool> g_children_end{false};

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

void request_children_end() { g_children_end.store(true); }

bool children_end_requested() { return g_children_end.load(); }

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
  const auto stopped = [&run] {
    return run.stop.stop_requested() || blocking_job_stop_requested() || children_end_requested();
  };
  if (stopped()) return std::unexpected(ProgramFailure{ProgramFailure::Kind::kAborted, {}});
  ChildSpec spec;
  spec.program = run.program;
  spec.args = run.args;
  spec.env = environment_with(run.extra_env);
  spec.capture_output = true;
  spec.merge_error = run.merge_error;
  spec.empty_input = run.empty_input;
  // A group of its own, so that what the program starts in turn ends with it on a kill.
  spec.own_process_group = true;
  auto started = start_child(spec);
  if (!started)
    return std::unexpected(ProgramFailure{ProgramFailure::Kind::kStart, started.error()});
  const pid_t pid = started->child.pid();
  const auto kill_and_reap = [pid] {
    signal_process_group(pid, SIGKILL);
    ::kill(pid, SIGKILL);
    (void)reap(pid);
  };
  // A descriptor that becomes readable when the child ends, so one poll() waits for output, the
  // end and the limit together.
  UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!exited) {
    const IoError error = IoError::from_errno("watch child process");
    kill_and_reap();
    return std::unexpected(ProgramFailure{ProgramFailure::Kind::kWait, error});
  }
  set_nonblocking(started->stdout_read.get());
  if (started->stderr_read) set_nonblocking(started->stderr_read.get());

  // A limit beyond a year is no limit to the clock; it must not overflow the deadline.
  const auto limit = std::min<std::chrono::nanoseconds>(run.limit, std::chrono::hours(24 * 365));
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  ProgramOutput output;
  bool out_open = true;
  bool err_open = static_cast<bool>(started->stderr_read);
  bool ended = false;
  while (!ended) {
    if (stopped()) {
      kill_and_reap();
      return std::unexpected(ProgramFailure{ProgramFailure::Kind::kAborted, {}});
    }
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    fds[count++] = {exited.get(), POLLIN, 0};
    if (out_open) fds[count++] = {started->stdout_read.get(), POLLIN, 0};
    if (err_open) fds[count++] = {started->stderr_read.get(), POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      kill_and_reap();
      return std::unexpected(ProgramFailure{ProgramFailure::Kind::kTimedOut, {}});
    }
    // The stop requests have no descriptor: look at them this often.
    const int timeout_ms =
        static_cast<int>(std::min<std::int64_t>(left.count(), kStopCheck.count()));
    const int ready = ::poll(fds.data(), count, timeout_ms);
    if (ready < 0 && errno != EINTR) {
      const IoError error = IoError::from_errno("wait for child process");
      kill_and_reap();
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

namespace {

// What exec takes: argv[0] and the arguments, and the whole environment.
struct ExecTexts {
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

ExecTexts exec_texts(const ChildSpec& spec) {
  ExecTexts texts;
  texts.argv.reserve(spec.args.size() + 1);
  texts.argv.push_back(spec.program);
  texts.argv.insert(texts.argv.end(), spec.args.begin(), spec.args.end());
  texts.env = spec.env ? *spec.env : environment_with({});
  return texts;
}

// Runs jobs on one thread that lives as long as the process. A parent-death signal is sent when
// the thread that started the child ends, not the process, and the blocking pool's threads end
// when idle: a child that must die with the worker is started from here.
class ProcessLifetimeThread {
 public:
  static ProcessLifetimeThread& instance() {
    // Never destroyed: a join at exit could wait on a job of a thread that is already gone.
    static auto* thread = new ProcessLifetimeThread();
    return *thread;
  }

  template <class F>
  auto run(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.emplace_back([&task] { task(); });
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  ProcessLifetimeThread() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu_);
          wake_.wait(lock, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
};

// fork and exec, for what posix_spawn cannot set up (the parent-death signal). Between the two
// the child calls only what is safe after a fork in a threaded process.
std::expected<StartedChild, IoError> fork_child(const ChildSpec& spec, UniqueFd out_read,
                                                UniqueFd err_read, UniqueFd out_write,
                                                UniqueFd err_write) {
  ExecTexts texts = exec_texts(spec);
  std::vector<char*> argv = pointers(texts.argv);
  std::vector<char*> envp = pointers(texts.env);
  const std::string fd_path =
      spec.program_fd ? "/proc/self/fd/" + std::to_string(*spec.program_fd) : std::string();
  auto report = make_pipe("start report");
  if (!report) return std::unexpected(report.error());
  const int report_write = report->second.get();
  const int out_fd = out_write ? out_write.get() : -1;
  const int err_fd = spec.merge_error ? out_fd : (err_write ? err_write.get() : -1);
  const int death_signal = *spec.parent_death_signal;
  const bool own_group = spec.own_process_group;
  const bool empty_input = spec.empty_input;
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(IoError::from_errno("start child process"));
  if (pid == 0) {
    const auto fail = [report_write] {
      const int code = errno;
      (void)!::write(report_write, &code, sizeof code);
      ::_exit(127);
    };
    if (own_group && ::setpgid(0, 0) != 0) fail();
    if (::prctl(PR_SET_PDEATHSIG, death_signal) != 0) fail();
    // The worker may have died before the signal was armed.
    if (::getppid() != parent) ::_exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (empty_input) {
      const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0) fail();
    }
    if (out_fd >= 0 && ::dup2(out_fd, STDOUT_FILENO) < 0) fail();
    if (err_fd >= 0 && ::dup2(err_fd, STDERR_FILENO) < 0) fail();
    // Only standard input, output and error reach the program; the report pipe closes at exec.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    if (!fd_path.empty()) {
      ::execve(fd_path.c_str(), argv.data(), envp.data());
    } else {
      ::execvpe(texts.argv.front().c_str(), argv.data(), envp.data());
    }
    fail();
  }
  report->second.reset();
  out_write.reset();
  err_write.reset();
  int code = 0;
  ssize_t got = 0;
  do {
    got = ::read(report->first.get(), &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof code)) {
    (void)reap(pid);
    return std::unexpected(IoError::from_errno("start child process", code));
  }
  return StartedChild{ChildProcess(pid), std::move(out_read), std::move(err_read)};
}

}  // namespace

std::expected<StartedChild, IoError> start_child(const ChildSpec& spec) {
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
  }
  if (spec.parent_death_signal) {
    return ProcessLifetimeThread::instance().run(
        [&spec, &out_read, &err_read, &out_write, &err_write] {
          return fork_child(spec, std::move(out_read), std::move(err_read), std::move(out_write),
                            std::move(err_write));
        });
  }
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

  if (spec.capture_output) {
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

  ExecTexts texts = exec_texts(spec);
  std::vector<char*> argv = pointers(texts.argv);
  std::vector<char*> envp = pointers(texts.env);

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
