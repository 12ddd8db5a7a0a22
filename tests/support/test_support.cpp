/*
 * Starts, feeds and stops the child processes tests rely on, and puts process state such as
 * environment variables, limits and job hooks under scoped control. run_process blocks until its
 * child ends and gathers the output, while spawn_tied_child returns at once and leaves its pid to
 * wait_for_peer and stop_tied_child, either of which may reap it. The scoped types change
 * something in the constructor and undo it in the destructor, so their lifetimes should nest. Time
 * limits are measured on the steady clock, so setting the wall clock does not stretch or cut them.
 */
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace velmora::testing {

TestPipe::TestPipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  read_end = util::UniqueFd(fds[0]);
  write_end = util::UniqueFd(fds[1]);
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so afterwards tmpl holds
  // the real directory name.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vlmr-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The predicate runs before the clock is looked at, so one that already holds succeeds even with
  // a limit of zero.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::size_t os_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Shared by the holder and the hook through a shared_ptr, so a job still inside the hook keeps the
// promises alive after the holder is gone.
struct HeldBlockingJob::State {
  std::function<bool()> ready;
  std::atomic<bool> taken{false};
  std::promise<void> started;
  std::promise<void> released;
  // Must be declared after `released`, from which it is initialised.
  std::shared_future<void> release = released.get_future().share();
  std::once_flag release_once;
};

HeldBlockingJob::HeldBlockingJob(util::Runtime& rt, std::function<bool()> ready)
    : rt_(rt), state_(std::make_shared<State>()) {
  state_->ready = std::move(ready);
  rt_.blocking_pool().set_job_hook([state = state_] {
    // The load spares later jobs the call to ready(). The exchange comes last, so a job for which
    // ready() is false does not use up the one hold, and of several threads racing here one gets
    // through. That matters because a second set_value on `started` would throw.
    if (state->taken.load() || !state->ready() || state->taken.exchange(true)) return;
    state->started.set_value();
    state->release.wait();
  });
}

HeldBlockingJob::~HeldBlockingJob() {
  // Release comes first so that a job parked in the hook can go on before the hook is replaced.
  release();
  rt_.blocking_pool().set_job_hook({});
}

// A promise gives out its future once, so call this at most once per holder; a second call throws.
void HeldBlockingJob::wait_started() { state_->started.get_future().wait(); }

void HeldBlockingJob::release() {
  // The destructor calls release() again after an explicit one; call_once keeps the promise from
  // being set twice.
  std::call_once(state_->release_once, [this] { state_->released.set_value(); });
}

std::string worker_exe() { return VLMR_WORKER_EXE; }

PeerStart wait_for_peer(pid_t& pid, const std::function<bool()>& ready,
                        std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Exit is checked before ready(), so a child that has died is not reported as ready. Once
    // reaped, its pid may be reused by the system, hence the -1. On a time-out the child is still
    // running and the caller has to stop it.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return WIFEXITED(status) && WEXITSTATUS(status) == 77 ? PeerStart::kSkipped
                                                            : PeerStart::kExited;
    }
    if (ready()) return PeerStart::kReady;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return PeerStart::kTimedOut;
}

// `pid` must be a child not yet reaped. The -1 that wait_for_peer leaves behind must not be passed
// on, since kill(-1) signals every process the caller may signal.
int stop_tied_child(pid_t pid, std::chrono::milliseconds limit) {
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

pid_t spawn_tied_child(const std::vector<std::string>& args, const std::string& log_path) {
  // execv wants mutable strings. The copies and the pointer array are built before fork, because
  // allocating in the child of a threaded process could block on a heap lock another thread held.
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = -1;
  if (log_fd >= 0 && null_fd >= 0) {
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died before prctl took effect, the death signal would never come; a changed
      // parent pid reveals that.
      if (::getppid() != parent) ::_exit(1);
      ::dup2(null_fd, 0);
      ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  if (log_fd >= 0) ::close(log_fd);
  if (null_fd >= 0) ::close(null_fd);
  return pid;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  // A map lets the overrides below replace or erase inherited variables by name, leaving one entry
  // for each.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // Pointers are taken only once env_strings is complete, as growing the vector could move the
  // strings.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    if (options.stdin_text) {
      ::dup2(in_pipe[0], 0);
    } else {
      ::close(0);
    }
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (options.stdin_text) {
    const std::string& text = *options.stdin_text;
    std::size_t off = 0;
    while (off < text.size()) {
      // write may accept only part of the text: if 4 of 10 bytes go through, the next call starts
      // at byte 4.
      ssize_t n = ::write(in_pipe[1], text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  }
  ::close(in_pipe[1]);

  ProcessResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  char buf[65536];
  while (open_fds > 0) {
    // Recomputed on each round, so the time-out covers the whole collection of output and does not
    // restart whenever some arrives.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up still leads to a read, since buffered output may remain; the pipe is closed only
      // when read returns no data. poll ignores negative descriptors, so -1 retires an entry.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by SIGKILL at the time-out gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ProcessResult run_worker(const std::vector<std::string>& args, const ProcessOptions& options) {
  std::vector<std::string> argv{worker_exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, options);
}

std::vector<std::string> sorted_entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  // Directory iteration has no defined order, so sorting makes results comparable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Port 0 in the zeroed address lets the kernel choose, and getsockname reads the choice back. With
// `listening`, the kernel completes handshakes from the backlog without any accept; without it,
// the bound port refuses connections.
SilentTcpListener::SilentTcpListener(bool listening) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      (listening && ::listen(fd_, 64) != 0) ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ADD_FAILURE() << "cannot listen";
  }
  port_ = ntohs(address.sin_port);
}

SilentTcpListener::~SilentTcpListener() { ::close(fd_); }

}  // namespace velmora::testing

namespace velmora::testing {
std::string fake_program(const std::string& name) {
  return std::string(VLMR_FAKES_DIR) + "/fake_" + name;
}
std::string source_dir() { return VLMR_SOURCE_DIR; }
namespace {

// Whether `port` (0: one the kernel picks) can be bound on loopback now; the port bound.
std::uint16_t bind_loopback_port(int socket_type, std::uint16_t port) {
  // The probe socket closes on return, which frees the port for the program it is meant for.
  const util::UniqueFd fd(::socket(AF_INET, socket_type | SOCK_CLOEXEC, 0));
  if (!fd) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  return ok ? ntohs(addr.sin_port) : 0;
}

}  // namespace

std::uint16_t free_loopback_port(int socket_type) {
  // The port is handed to a program that binds it later. A port the kernel picks comes from the
  // ephemeral range, where every outgoing connection of every test running beside this one takes
  // its local port, and one of them could take this port first. Ports just below that range are
  // only ever taken this way.
  constexpr std::uint16_t kFirst = 20000;
  constexpr std::uint16_t kLast = 32767;
  // Mixing pid and clock into the seed makes test processes running side by side try different
  // ports.
  thread_local std::minstd_rand pick(static_cast<std::uint32_t>(
      ::getpid() ^ std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<std::uint32_t> in_range(kFirst, kLast);
  for (int attempt = 0; attempt < 64; ++attempt) {
    const auto port = static_cast<std::uint16_t>(in_range(pick));
    // A port in use yields 0, which is never in the range, so the loop draws another. After 64
    // misses the kernel picks one instead.
    if (bind_loopback_port(socket_type, port) == port) return port;
  }
  return bind_loopback_port(socket_type, 0);
}

util::UniqueFd connect_loopback_tcp(std::uint16_t port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return util::UniqueFd();
  }
  return fd;
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // The old value is copied because setenv may invalidate getenv's pointer. The name is kept only
  // as a pointer, so it must outlive this object.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

LockHolder::LockHolder(const std::filesystem::path& path) {
  int ready[2];
  int release[2];
  EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(release, O_CLOEXEC), 0);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
    char byte = 'x';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
    // Blocks until the parent's write end closes, whether through exit() or the parent's death.
    // The child closed its own copy of that end, or it would never see end of file.
    while (::read(release[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  release_fd_ = release[1];
  char byte = 0;
  // The byte arrives only after flock succeeded, so the lock is held when the constructor returns.
  // If the child fails, its pipe end closes and the read returns 0 instead of hanging.
  EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "lock holder did not start";
  ::close(ready[0]);
}

LockHolder::~LockHolder() { exit(); }

void LockHolder::exit() {
  // Closing the pipe is what tells the child to leave, so it must precede waitpid. Resetting both
  // fields makes a second call do nothing.
  if (release_fd_ >= 0) ::close(release_fd_);
  release_fd_ = -1;
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

ScopedFileSizeLimit::ScopedFileSizeLimit(rlim_t limit) {
  ::getrlimit(RLIMIT_FSIZE, &old_);
  // The signal is ignored before the limit drops, so no write in between can kill the process.
  // Only the soft limit changes, which lets the destructor raise it again without privilege.
  old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
  rlimit lim = old_;
  lim.rlim_cur = limit;
  ::setrlimit(RLIMIT_FSIZE, &lim);
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &old_);
  ::signal(SIGXFSZ, old_handler_);
}

std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::uint64_t x = seed;
  // Each round makes 8 bytes from the stepped state; the last copy is cut to fit, so 20 bytes are
  // written as 8, 8 and 4. The same seed and size give the same bytes.
  for (std::size_t i = 0; i < size; i += 8) {
    x += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    std::memcpy(out.data() + i, &z, std::min<std::size_t>(8, size - i));
  }
  return out;
}

}  // namespace velmora::testing
