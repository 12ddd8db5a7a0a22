// Draining old proxy generations. A generation moved aside has been sent SIGTERM; its drain job
// waits on an OS thread of its own for it to end, removes it, and kills it once the drain timeout
// has passed. A drain outlives the apply that started it.
//
// Who may call what:
// - ProxyDrains (a handle; copies share the same jobs): every member from any thread. start()
//   blocks only to start a thread; wait_all() blocks until the jobs have ended, so never call it
//   from a runtime thread.
// - DrainJob: request_stop(), stop_requested(), finished() and wait() from any thread (wait()
//   blocks: not from a runtime thread); ended() is awaited by a task on the runtime; the drain
//   thread alone calls pause() and finish().
//
// Who stops a drain: in the daemon, each job has a watching task in the module host's node gate
// (a drain is the node's work and outlives the session whose apply started it); when the worker
// stops or hands the node over, the gate closes, the job keeps the gate's grace to finish, then
// the task is aborted and on its way out tells the thread to stop. The `apply` subcommand watches
// nothing and exits with its drains still running. Tests stop and wait for theirs. A stopped
// drain leaves its generation to the next apply's sweep. Every docker call of a drain is bounded
// by the DockerCli's limits, so a wedged engine holds a drain thread a minute at most per call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "module/gate.hpp"
#include "modules/appcontainer/docker_cli.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::docker {

inline constexpr std::string_view kProxyDrainTimedOut =
    "proxy drain timed out; killing the old generation";

// The drain's clock, scaled down by tests.
struct DrainTimes {
  std::chrono::milliseconds poll{1'000};
  // How long one second of "proxy.drainTimeoutSecs" lasts.
  std::chrono::milliseconds second{1'000};
};

// One drain: the stop request and the end, shared by its thread, its watching task and the
// ProxyDrains that started it.
class DrainJob {
 public:
  explicit DrainJob(std::string name) : name_(std::move(name)) {}
  DrainJob(const DrainJob&) = delete;
  DrainJob& operator=(const DrainJob&) = delete;

  // The generation's draining name.
  const std::string& name() const { return name_; }

  void request_stop();
  bool stop_requested() const;
  bool finished() const;
  // Blocks until the drain has ended.
  void wait() const;
  // Completes once the drain has ended.
  util::Task<void> ended() const;

  // Sleeps `period` unless a stop is requested first; false when one is.
  bool pause(std::chrono::milliseconds period);
  void finish();

 private:
  std::string name_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stop_ = false;      // guarded by mu_
  bool finished_ = false;  // guarded by mu_
  util::Watch<bool> ended_{false};
};

// The drain itself, blocking until the generation `name` is gone (or the job is told to stop):
// every poll, a generation that no longer exists ends it, one that stopped is removed ("rm -f"),
// and one still running once `timeout` has passed since the start is killed (logged once,
// kProxyDrainTimedOut) and removed at a later pass.
void drain_old_proxy(const DockerCli& docker, const std::string& name,
                     std::chrono::milliseconds timeout, std::chrono::milliseconds poll,
                     DrainJob& job);

// Starts drain jobs and keeps a handle on those that have not ended.
class ProxyDrains {
 public:
  // `gate`: the host's node gate, which must outlive every drain started here; null when nothing
  // watches the drains (the `apply` subcommand, tests).
  explicit ProxyDrains(core::Gate* gate = nullptr);

  // Starts drain_old_proxy for `name` on a detached thread of its own, watched through the gate.
  // A closed gate (the worker is stopping) starts nothing: the generation is left to the next
  // sweep. A thread that cannot be started is logged and leaves it the same way.
  void start(const DockerCli& docker, std::string name, std::chrono::milliseconds timeout,
             std::chrono::milliseconds poll) const;

  // The jobs started so far; each start forgets those that had ended by then.
  std::vector<std::shared_ptr<DrainJob>> jobs() const;
  // Tells every job to stop at its next pass.
  void stop_all() const;
  // Blocks until every job started so far has ended.
  void wait_all() const;

 private:
  struct State {
    core::Gate* gate = nullptr;
    mutable std::mutex mu;
    std::vector<std::shared_ptr<DrainJob>> jobs;  // guarded by mu
  };
  std::shared_ptr<State> state_;
};

}  // namespace velmora::docker
