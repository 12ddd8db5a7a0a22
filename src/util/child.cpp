#include "util/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <array>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

namespace velmora::util {
namespace {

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

// What the child does between clone and exec, prepared whole by the parent: the child shares
// the parent's memory and may not allocate, lock or touch anything the parent's other threads
// use.
struct ExecPlan {
  int program_fd = -1;
  // Without a descriptor: the paths to try in order (the PATH lookup is done by the parent).
  std::vector<std::string> candidates;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  bool own_process_group = false;
  int stdout_fd = -1;  // put at 1 and 2 when set
  int stderr_fd = -1;
  // Set by the child when it could not replace itself; the parent reads it once the child has
  // exec'd or exited (CLONE_VFORK holds the parent until then).
  int error = 0;
};

// The kernel's struct sigaction (not libc's): the child resets dispositions with the raw system
// call, out of reach of any interposed sigaction.
struct KernelSigaction {
  __sighandler_t handler;
  unsigned long flags;
  void* restorer;
  unsigned long mask;
};

constexpr std::size_t kKernelSigsetBytes = sizeof(unsigned long);

[[clang::no_sanitize("address", "undefined")]] long raw(long number, long a = 0, long b = 0,
                                                        long c = 0, long d = 0, long e = 0) {
  return ::syscall(number, a, b, c, d, e);
}

// A descriptor made the child's standard stream `target` without close-on-exec.
[[clang::no_sanitize("address", "undefined")]] bool put_at(int fd, int target) {
  if (fd == target) return raw(SYS_fcntl, fd, F_SETFD, 0) == 0;
  return raw(SYS_dup3, fd, target, 0) >= 0;
}

// Runs in the child, on a stack of its own and in the parent's memory, with every signal
// blocked. Only system calls from here on; sanitizer instrumentation would write its bookkeeping
// into the parent's memory.
[[clang::no_sanitize("address", "undefined")]] int exec_child(void* arg) {
  auto* plan = static_cast<ExecPlan*>(arg);
  // The parent's handlers must not run here (they would act on the parent's memory), and what
  // the parent ignores is none of the program's business: everything back to the default
  // before anything is unblocked.
  KernelSigaction default_action{};
  default_action.handler = SIG_DFL;
  for (int sig = 1; sig < _NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    raw(SYS_rt_sigaction, sig, reinterpret_cast<long>(&default_action), 0, kKernelSigsetBytes);
  }
  if (plan->own_process_group && raw(SYS_setpgid, 0, 0) != 0) {
    plan->error = errno;
    raw(SYS_exit_group, 127);
  }
  if (plan->stdout_fd >= 0 &&
      (!put_at(plan->stdout_fd, STDOUT_FILENO) || !put_at(plan->stderr_fd, STDERR_FILENO))) {
    plan->error = errno;
    raw(SYS_exit_group, 127);
  }
  // Every descriptor is opened close-on-exec; this holds for those a library opened without.
  // Older kernels lack the call, which changes nothing for descriptors opened as they should be.
  raw(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC);
  const unsigned long none = 0;
  raw(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, kKernelSigsetBytes);
  if (plan->program_fd >= 0) {
    raw(SYS_execveat, plan->program_fd, reinterpret_cast<long>(""),
        reinterpret_cast<long>(plan->argv), reinterpret_cast<long>(plan->envp), AT_EMPTY_PATH);
    plan->error = errno;
    raw(SYS_exit_group, 127);
  }
  // execvp's rules: a directory where the program is missing or not reachable is passed over;
  // one where it is there but may not run is remembered; any other failure ends the search.
  int error = ENOENT;
  bool denied = false;
  for (const std::string& candidate : plan->candidates) {
    raw(SYS_execve, reinterpret_cast<long>(candidate.c_str()), reinterpret_cast<long>(plan->argv),
        reinterpret_cast<long>(plan->envp));
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ENODEV && error != ESTALE &&
               error != ETIMEDOUT) {
      plan->error = error;
      raw(SYS_exit_group, 127);
    }
  }
  plan->error = denied ? EACCES : error;
  raw(SYS_exit_group, 127);
  return 127;
}

// The paths posix_spawnp would try for `program`: itself when it holds a "/", else each entry of
// the worker's PATH ("/bin:/usr/bin" when unset; an empty entry is the working directory).
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  if (program.empty()) return {};
  const char* path_env = ::getenv("PATH");
  const std::string_view path = path_env != nullptr ? path_env : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    const std::string_view dir = path.substr(start, end - start);
    out.push_back(dir.empty() ? program : fmt::format("{}/{}", dir, program));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The child's stack: exec_child needs little, the kernel's argument copy runs on the kernel's.
constexpr std::size_t kChildStackBytes = 64 * 1024;

// Clones the calling process the way posix_spawn does (shared memory, the parent held until
// the child has exec'd or exited) and runs `plan` in the child. The pid, or the errno of the
// clone or of the child's failure (the failed child already reaped).
std::expected<pid_t, int> clone_and_exec(ExecPlan& plan) {
  void* stack = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return std::unexpected(errno);
  // Blocked from before the clone until exec_child has reset the dispositions, so that no
  // handler of the worker runs in the child.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::clone(exec_child, static_cast<char*>(stack) + kChildStackBytes,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kChildStackBytes);
  if (pid < 0) return std::unexpected(clone_error);
  if (plan.error != 0) {
    (void)reap(pid);
    return std::unexpected(plan.error);
  }
  return pid;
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

bool may_signal_process_group(pid_t pgid) { return pgid > 1 && pgid != ::getpgrp(); }

void signal_process_group(pid_t pgid, int signal) {
  if (!may_signal_process_group(pgid)) return;
  ::kill(-pgid, signal);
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

  std::vector<std::string> argv_texts;
  argv_texts.reserve(spec.args.size() + 1);
  argv_texts.push_back(spec.program);
  argv_texts.insert(argv_texts.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_texts = spec.env ? *spec.env : environment_with({});
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  ExecPlan plan;
  plan.program_fd = spec.program_fd.value_or(-1);
  if (!spec.program_fd) plan.candidates = exec_candidates(spec.program);
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.own_process_group = spec.own_process_group;
  if (spec.capture_output) {
    plan.stdout_fd = out_write.get();
    plan.stderr_fd = spec.merge_error ? out_write.get() : err_write.get();
  }
  std::expected<pid_t, int> pid = clone_and_exec(plan);
  if (!pid) return std::unexpected(IoError::from_errno("start child process", pid.error()));
  return StartedChild{ChildProcess(*pid), std::move(out_read), std::move(err_read)};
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
