// The replacement's side of a hand-over: claiming the prepared record at start-up, while the old
// process still holds the node lock, and taking the node lock over once that process has gone.
//
// Both coordinate with the old process only through the hand-over record and its state lock
// (handover/store.hpp).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "handover.hpp"
#include "handover/store.hpp"
#include "node_lock.hpp"
#include "util/task.hpp"

namespace velmora::update {

// Under the state lock, checks the "prepared" record in `dir` against `env`, the live old
// process and `artifact_sha256` (State "handover authorization does not match the live lock
// holder and replacement"), creates the claim file (mode 0600, never over an existing one: State
// "handover authorization was already claimed"; RecordIo "persist handover claim" for any other
// failure) and records "claimed". Blocks on file I/O and on the state lock.
HandoverResult<void> claim_handover(const std::filesystem::path& dir, const HandoverEnv& env,
                                    std::string_view artifact_sha256);

// The take-over's pace and its way out; tests replace them.
struct TakeOverOptions {
  std::chrono::steady_clock::duration retry_interval = std::chrono::milliseconds(100);
  // Where the hand-over record lives (runtime_dir() by default).
  std::filesystem::path runtime_dir;
  // Ends the process with the status; the production one never returns. When a replacement
  // does return, the task ends right after calling it.
  std::function<void(int)> exit_process;
};

// The runtime directory, 100 ms retries and an immediate process exit.
TakeOverOptions default_take_over_options();

// A replacement's task: retries core::open_node_lock every retry_interval for as long as
// another process holds the lock (without limit), stores the new descriptor in `state`, hands
// the service manager's main-process role to this process (failure only logged) and moves the
// hand-over record to "complete" (success sets core::handover_env_consumed). Any other failure
// to take the lock is logged and ends the process with status 70. Run it with spawn(); it uses
// the blocking pool for the file work.
util::Task<void> take_over_node_lock(std::shared_ptr<core::NodeLockState> state,
                                     std::filesystem::path path);
util::Task<void> take_over_node_lock(std::shared_ptr<core::NodeLockState> state,
                                     std::filesystem::path path, TakeOverOptions options);

}  // namespace velmora::update
