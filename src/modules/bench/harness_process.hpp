// The harness process of one run: started from its verified copy with the run's job file, its
// standard error collected into a bounded tail, killed with its whole process group when the run
// is cancelled or the engine ends, and its files removed once it has exited.
//
// Threads: the pipeline task that starts a harness owns its HarnessProcess and makes every call
// on it; the standard-error collector is a task of its own that owns its pipe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/bench/harness.hpp"
#include "util/child.hpp"
#include "util/fs.hpp"
#include "util/task.hpp"

namespace velmora::bench {

// Both output streams of the harness are read this much at a time.
inline constexpr std::size_t kHarnessReadBytes = 8192;
// Once the collected standard error grows beyond the first, only the last bytes of the second
// size are kept.
inline constexpr std::size_t kHarnessErrorTailBytes = 16384;
inline constexpr std::size_t kHarnessErrorKeptBytes = 8192;
// What a failed run's message quotes of that text.
inline constexpr std::size_t kHarnessLogTailBytes = 4096;

// A running harness, the leader of a process group of its own (group id = its pid). Move-only.
// Dropped before wait() has returned, it kills the group and leaves the reaping to a task of the
// current runtime (a zombie when no runtime is alive).
class HarnessProcess {
 public:
  HarnessProcess(util::ChildProcess child, util::UniqueFd stdout_read, util::UniqueFd stderr_read);
  HarnessProcess(HarnessProcess&& other) noexcept;
  HarnessProcess& operator=(HarnessProcess&&) = delete;
  HarnessProcess(const HarnessProcess&) = delete;
  HarnessProcess& operator=(const HarnessProcess&) = delete;
  ~HarnessProcess();

  pid_t pid() const { return child_ ? child_->pid() : -1; }

  // The read ends of its standard output and standard error (close-on-exec), for the output
  // follower and read_harness_output to take over.
  util::UniqueFd stdout_read;
  util::UniqueFd stderr_read;

  // Waits for its exit and collects it (a failed wait gives an ExitStatus without code or
  // signal). Aborting the waiting task leaves the harness running, still owned by this handle.
  util::Task<util::ExitStatus> wait();

 private:
  friend void kill_harness_group(HarnessProcess& harness);

  std::optional<util::ChildProcess> child_;  // none once moved from
  bool waited_ = false;
};

// Starts the staged copy through its descriptor as `{staged.path} {leading_args...} --job
// {job_path}`, with the worker's environment, working directory and standard input, standard
// output and standard error on pipes, as the leader of a group of its own that gets SIGKILL when
// the worker process dies. The pipeline passes no leading arguments; the benchmark
// program passes those of a harness run through an interpreter. On failure removes the staged
// copy and the job file (remove_run_files) and fails with "cannot spawn bench: {system error}".
std::expected<HarnessProcess, std::string> spawn_harness(
    const StagedHarness& staged, const std::filesystem::path& job_path,
    const std::vector<std::string>& leading_args = {});

// SIGKILL to the harness's process group, so that whatever it started dies with it. Nothing once
// its exit was collected: its pid may then belong to another process.
void kill_harness_group(HarnessProcess& harness);

// Collects the harness's standard error, line by line, until the pipe ends or fails: each line
// (a "\r" before its "\n" dropped) and a "\n" are appended, and whenever the text grows beyond
// kHarnessErrorTailBytes only its last kHarnessErrorKeptBytes are kept, cut forward to a
// character boundary. Run it as a task of its own; it ends with the text.
util::Task<std::string> read_harness_output(util::UniqueFd stderr_pipe);

// The last kHarnessLogTailBytes of `text` at most, from a character boundary.
std::string log_tail(std::string_view text);

// The failure text of a harness that exited otherwise than with status 0: "bench harness
// failed\n--- bench stderr ---\n" and the log_tail of its collected standard error.
std::string harness_failed_error(std::string_view stderr_tail);

// Deletes the staged copy and then the job file; failures are ignored. Blocks on the file
// system (two unlinks).
void remove_run_files(const std::filesystem::path& staged_path,
                      const std::filesystem::path& job_path);

// Removes what runs of an earlier worker process left when it was killed mid-run: job files in
// `state_dir` and staged copies in `stage_dirs` whose names carry a time before this process
// started (runs of this process, which write only later, are never touched). Only regular files
// go; failures are ignored. Blocks on the file system.
void remove_leftover_run_files(const std::filesystem::path& state_dir,
                               const std::vector<std::filesystem::path>& stage_dirs);

}  // namespace velmora::bench
