// The gate of one module: the one place that knows which of the module's tasks are still
// running, so that the end of a session (and a hand-over) can stop them in a bounded time and
// nothing a module started outlives the session that started it.
//
// Two kinds of work enter a gate. Background tasks a session started (a module's start tasks,
// command tasks) are adopted and aborted at once when the gate closes: they never end by
// themselves and their results are not wanted any more. Long-running work (a download, a log
// stream, a benchmark) is spawned through the gate: when it closes, the work is told through
// closing() and given a grace period to finish cleanly; what still runs after it is aborted and
// logged.
//
// All members are callable from any thread; close() and closing() are awaited on the runtime.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::core {

class Gate {
 public:
  explicit Gate(std::string name);
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  const std::string& name() const { return name_; }

  // Takes a running task into the gate. A closed gate aborts it at once.
  void adopt(util::TaskHandle<void> task);

  // Starts `work` on the runtime as a task of this gate; none (and `work` is dropped unrun) when
  // the gate is closed.
  std::optional<util::TaskHandle<void>> spawn(util::Task<void> work, std::string name);

  bool is_closed() const;
  // Tasks of the gate that have not finished yet, those a closing gate still waits for included.
  std::size_t running() const;

  // Completes once the gate has begun to close (at once if it is closed). Long-running work races
  // its own progress against it to stop early and cleanly.
  util::Task<void> closing() const;

  // Closes the gate: refuses new work, aborts adopted tasks, waits up to `grace` for spawned work,
  // then aborts what still runs (WARN "module work still running at session end — aborted",
  // fields `module`, `task`) and waits for every task to have stopped, but no longer than a
  // moment past the grace: a task that has not unwound by then is logged and left to end on its
  // own (running() still counts it).
  util::Task<void> close(std::chrono::steady_clock::duration grace);

  // close() in two steps, so a host can begin closing every gate before it waits for any:
  // begin_close() refuses new work, aborts adopted tasks and wakes closing(); finish_close()
  // waits until `deadline` and aborts the rest.
  void begin_close();
  util::Task<void> finish_close(std::chrono::steady_clock::time_point deadline);

  // Opens a closed gate for the next session.
  void reopen();

 private:
  struct Entry {
    util::TaskHandle<void> task;
    bool adopted = false;
  };

  std::string name_;
  mutable std::mutex mu_;
  bool closed_ = false;       // guarded by mu_
  std::vector<Entry> tasks_;  // guarded by mu_
  // Taken by begin_close, awaited by finish_close and kept until they have stopped; guarded by mu_.
  std::vector<Entry> draining_;
  util::Watch<bool> closing_{false};
};

}  // namespace velmora::core
