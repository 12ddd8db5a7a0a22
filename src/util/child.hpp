// Child processes the worker starts and supervises itself (engine processes): started directly
// (no shell), optionally as the leader of a process group of their own, with an environment
// given whole, and reaped only through their ChildProcess handle.
//
// A ChildProcess is not thread-safe: its owner serialises the calls (the process runtime keeps
// it under its table's lock). Dropping a handle whose child was never reaped leaves a zombie
// until the worker exits; owners wait for what they start.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/task.hpp"

namespace velmora::util {

// How a child ended: by exit(code) or by a signal.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  // "exit status: 3", or "signal: 9 (SIGKILL)".
  std::string text() const;
};

class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
    return *this;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The child's end when it has ended (reaping it on the first such call; later calls repeat
  // the status), none while it runs. Never blocks.
  std::expected<std::optional<ExitStatus>, IoError> try_wait();

 private:
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

struct ChildSpec {
  std::string program;  // looked up on the worker's PATH when it holds no "/"
  std::vector<std::string> args;
  std::vector<std::string> env;  // NAME=VALUE, the child's whole environment
  // The child leads a new process group whose id is its pid.
  bool own_process_group = false;
  // Standard output and standard error go to pipes whose read ends the caller gets; otherwise
  // they are the worker's. Standard input is always the worker's.
  bool capture_output = false;
};

struct StartedChild {
  ChildProcess child;
  UniqueFd stdout_read;  // close-on-exec; empty unless captured
  UniqueFd stderr_read;
};

// Starts the child with signal mask and dispositions reset to the defaults. Fails with the
// system error of the pipe or of the start (a program that cannot be executed is reported
// here, not by an early exit).
std::expected<StartedChild, IoError> start_child(const ChildSpec& spec);

// Waits for the child's end for at most `limit`, looking every `poll`; none when it still runs
// then. A wait error counts as an end without status.
Task<std::optional<ExitStatus>> wait_child(
    ChildProcess& child, std::chrono::nanoseconds limit,
    std::chrono::milliseconds poll = std::chrono::milliseconds(20));

}  // namespace velmora::util
