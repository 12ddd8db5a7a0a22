// Shared helpers for tests: temporary directories and running the worker
// executable (or any program) as a child process.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/build_paths.hpp"
#include "util/fs.hpp"
#include "util/runtime.hpp"

namespace velmora::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Variables to set (a nullopt value unsets it) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  // Standard input; none means the child gets a closed standard input.
  std::optional<std::string> stdin_text = std::string();
  int timeout_seconds = 60;
};

// Starts `argv` (argv[0] is the program path) in the background with standard input from
// /dev/null and its output appended to `log_path`; the child is killed when the calling thread
// ends, so a peer never outlives the test process that started it. -1 when it cannot be started.
pid_t spawn_tied_child(const std::vector<std::string>& argv, const std::string& log_path);

// How a peer started by spawn_tied_child came up. A peer script exits with 77 when the peer
// cannot run on this machine (its log says why): the tests skip rather than fail.
enum class PeerStart { kReady, kSkipped, kExited, kTimedOut };

// Polls `ready` until it holds, the child `pid` exits (then `pid` becomes -1) or `limit` passes.
PeerStart wait_for_peer(pid_t& pid, const std::function<bool()>& ready,
                        std::chrono::milliseconds limit = std::chrono::seconds(30));

// SIGTERM, SIGKILL once `limit` has passed, and the child reaped; its wait status.
int stop_tied_child(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs `argv` (argv[0] is the program path) and collects its output.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The worker executable built beside the tests.
std::string worker_exe();

// Runs the worker executable with the given arguments.
ProcessResult run_worker(const std::vector<std::string>& args, const ProcessOptions& options = {});

// Sets an environment variable for one scope (nullopt or a null pointer: unset) and restores
// the old value afterwards.
// A pipe for a test to write what a child would, both ends close-on-exec.
struct TestPipe {
  TestPipe();
  util::UniqueFd read_end;
  util::UniqueFd write_end;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ScopedEnv(const char* name, const char* value)
      : ScopedEnv(name, value ? std::optional<std::string>(value) : std::nullopt) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A separate process that holds an exclusive flock on `path` (as another worker would) until
// told to exit. It makes only raw system calls after fork, so it is safe in a threaded test
// process, and its pipes are close-on-exec so programs the test starts cannot keep it alive.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& path);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Lets the holder exit and reaps it; the kernel drops its lock.
  void exit();

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
};

// A port on 127.0.0.1 that was free a moment ago for `socket_type` (SOCK_STREAM or SOCK_DGRAM),
// for programs that must be told their port before they bind it.
std::uint16_t free_loopback_port(int socket_type);

// A blocking TCP connection to 127.0.0.1:`port`; not valid when it was refused.
util::UniqueFd connect_loopback_tcp(std::uint16_t port);

// Writes beyond `limit` bytes per file fail with EFBIG while it lives (SIGXFSZ ignored meanwhile).
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t limit);
  ~ScopedFileSizeLimit();
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

// Polls `pred` every few milliseconds until it holds (true) or `limit` has passed (false), for
// state another thread or process changes.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

std::string read_text(const std::filesystem::path& path);
// The names in `dir`, sorted.
std::vector<std::string> sorted_entries(const std::filesystem::path& dir);
// `size` bytes from `seed` that do not repeat at any power-of-two stride, so a part written at the
// wrong offset changes the digest.
std::string random_bytes(std::size_t size, std::uint64_t seed);
void write_text(const std::filesystem::path& path, const std::string& text);

// A loopback TCP listener that completes connections but never answers (every request runs
// into its time-out), or with `listening` false a bound port that refuses them.
class SilentTcpListener {
 public:
  explicit SilentTcpListener(bool listening = true);
  ~SilentTcpListener();
  SilentTcpListener(const SilentTcpListener&) = delete;
  SilentTcpListener& operator=(const SilentTcpListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Threads of this process as the kernel sees them (/proc/self/task), so a thread that a pool's
// own bookkeeping has forgotten still counts.
std::size_t os_threads();

// Holds the first blocking job of `rt` that starts once `ready()` holds at its start, until
// release() (or destruction), so a test can act while that job is known to be running. `ready` runs
// on pool threads.
class HeldBlockingJob {
 public:
  HeldBlockingJob(util::Runtime& rt, std::function<bool()> ready);
  ~HeldBlockingJob();
  HeldBlockingJob(const HeldBlockingJob&) = delete;
  HeldBlockingJob& operator=(const HeldBlockingJob&) = delete;

  void wait_started();
  void release();

 private:
  struct State;
  util::Runtime& rt_;
  std::shared_ptr<State> state_;
};

// Move-only value that counts its destructions (a moved-from one does not count), to see where
// and whether a job's captures or results are destroyed.
struct Counted {
  explicit Counted(std::atomic<int>* d) : destroyed(d) {}
  Counted(Counted&& other) noexcept : destroyed(std::exchange(other.destroyed, nullptr)) {}
  ~Counted() {
    if (destroyed) destroyed->fetch_add(1);
  }
  std::atomic<int>* destroyed;
};

}  // namespace velmora::testing

namespace velmora::testing {
// A test double program built from tests/fakes/<name>/ ("fake_<name>").
std::string fake_program(const std::string& name);
// The source tree's root (for fuzz corpora and fixtures).
std::string source_dir();
}  // namespace velmora::testing
