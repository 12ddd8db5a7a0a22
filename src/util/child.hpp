// Child processes the worker starts and supervises itself (engine processes, the bench harness):
// started directly (no shell), by path or through an opened executable, optionally as the leader
// of a process group of their own, and reaped only through their ChildProcess handle.
//
// A ChildProcess is not thread-safe: its owner serialises the calls (the process runtime keeps
// it under its table's lock). Dropping a handle whose child was never reaped leaves a zombie
// until the worker exits; owners wait for what they start.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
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
  // Whether its end was collected: from then on its pid may belong to another process.
  bool reaped() const { return status_.has_value(); }
  // The child's end when it has ended (reaping it on the first such call; later calls repeat
  // the status), none while it runs. Never blocks.
  std::expected<std::optional<ExitStatus>, IoError> try_wait();

 private:
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

struct ChildSpec {
  // argv[0]; without program_fd also what runs, looked up on the worker's PATH when it holds
  // no "/".
  std::string program;
  // Executed instead of any path (through its /proc/self/fd link, which the kernel resolves to
  // the opened file), so that whatever is put at the program's path meanwhile never runs. Must be
  // an executable file in binary form: a "#!" script would need the descriptor after exec, and
  // every descriptor is closed by then.
  std::optional<int> program_fd;
  std::vector<std::string> args;
  // NAME=VALUE, the child's whole environment; none: the worker's own.
  std::optional<std::vector<std::string>> env;
  // The child leads a new process group whose id is its pid.
  bool own_process_group = false;
  // Standard output and standard error go to pipes whose read ends the caller gets; otherwise
  // they are the worker's.
  bool capture_output = false;
  // Standard input reads from /dev/null instead of being the worker's.
  bool empty_input = false;
  // With capture_output: standard error goes into the standard output pipe, so the two keep
  // their order (stderr_read is then empty).
  bool merge_error = false;
  // Sent to the child when the worker process ends, however it ends (a killed worker must not
  // leave it behind). The kernel sends it when the thread that started the child ends, so such a
  // child is started from one thread that lives as long as the process.
  std::optional<int> parent_death_signal;
};

struct StartedChild {
  ChildProcess child;
  UniqueFd stdout_read;  // close-on-exec; empty unless captured
  UniqueFd stderr_read;
};

// Starts the child with signal mask and dispositions reset to the defaults; it inherits no
// descriptor but standard input, output and error, as every other one is close-on-exec. Fails with
// the system error of the pipe or of the start: a program that cannot be executed is reported here,
// not by an early exit. Blocks only until the child has replaced itself.
std::expected<StartedChild, IoError> start_child(const ChildSpec& spec);

// Whether the worker may signal process group `pgid`: only a real group of its own, never 0 or
// 1 (kill(-1) reaches every process of the host, kill(0) the worker's own group) nor the
// worker's own group.
bool may_signal_process_group(pid_t pgid);
// kill(-pgid, signal) when may_signal_process_group(pgid); a group that is gone is ignored.
void signal_process_group(pid_t pgid, int signal);

// Waits for the child's end for at most `limit`, looking every `poll`; none when it still runs
// then. A wait error counts as an end without status.
Task<std::optional<ExitStatus>> wait_child(
    ChildProcess& child, std::chrono::nanoseconds limit,
    std::chrono::milliseconds poll = std::chrono::milliseconds(20));

// ---- Running a program to its end ----------------------------------------------------------

// What a ProgramRun may take when its caller names no bound.
inline constexpr std::chrono::nanoseconds kDefaultProgramLimit = std::chrono::seconds(120);

// One run of a program whose outputs are wanted (the `docker` and `cp` calls of the app
// container): started directly, never through a shell, with the worker's own environment plus
// `extra_env`, waited for on the calling thread.
struct ProgramRun {
  std::string program;  // looked up on PATH when it holds no "/"
  std::vector<std::string> args;
  // NAME=VALUE entries that replace or add to the worker's environment for this child only:
  // the way to hand a secret over without putting it on a command line that any local user can
  // read in /proc.
  std::vector<std::string> extra_env;
  // The child's process group is killed (SIGKILL) and the child reaped once this has passed.
  // Nothing the worker starts may run without end: every caller names its own bound where this
  // default does not fit.
  std::chrono::nanoseconds limit = kDefaultProgramLimit;
  // Standard error into `out`, in order with standard output.
  bool merge_error = false;
  // Standard input reads from /dev/null instead of being the worker's.
  bool empty_input = false;
  // Asks for the same kill before the limit. Besides this token the run also watches the stop of
  // the blocking job it runs in (its awaiting task was aborted) and the process-wide request that
  // every child end (the worker is stopping): see request_children_end().
  std::stop_token stop;
};

struct ProgramOutput {
  ExitStatus status;
  // What it wrote, each kept up to a bound (a few MiB; the rest is read and dropped so that the
  // child never blocks on a full pipe).
  std::string out;
  std::string err;

  bool success() const { return status.code == 0; }
};

struct ProgramFailure {
  enum class Kind {
    kStart,     // the program could not be started: `error`
    kTimedOut,  // still ran at the limit; killed and reaped
    kWait,      // waiting for it failed: `error`
    kAborted,   // stopped before its end (its stop token, its job's stop, the worker stopping)
  };
  Kind kind = Kind::kStart;
  IoError error;
};

// Blocks until the program has ended, or was killed with its process group (it always leads a
// group of its own) at its limit or on a stop. Call it from the blocking pool or a thread of its
// own, never from a runtime thread.
std::expected<ProgramOutput, ProgramFailure> run_program(const ProgramRun& run);

// The worker is stopping: every run_program still waiting kills its child's group and returns
// kAborted, and every later one is refused the same way. stop_requested_for_children() reads it
// (children the worker supervises itself watch it too). Never undone in a process.
void request_children_end();
bool children_end_requested();

// The worker's environment (NAME=VALUE entries) with `extra` laid over it, one entry per name.
std::vector<std::string> environment_with(const std::vector<std::string>& extra);

}  // namespace velmora::util
