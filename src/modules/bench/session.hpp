// What one accepted "cmd:run_benchmark" becomes: a session task that waits for its start signal,
// runs the benchmark pipeline once and then leaves the module's registry; and the shared state
// through which the module reaches it (cancellation, the end of the session, the GPUs it holds,
// where its events go).
//
// The task is node-owned work (the host's node gate): the end of the controller session that
// started it cancels it and sends its events elsewhere, but never cuts it short, so that it keeps
// its GPUs until its engine is gone.
//
// Lock order: a BenchRunRegistry's lock before a session's cancelled-set lock; the BenchGpuSet
// lock is never held together with either. No lock here is held across an await.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "module.hpp"
#include "modules/bench/events.hpp"
#include "modules/bench/payloads.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::bench {

// How a session learns that runs were cancelled, shared by the module (which cancels) and the
// session task (which watches). Cancellations are never undone. All members are callable from
// any thread; woken() from a task on the runtime.
class BenchCancelState {
 public:
  // Records `result_id` as cancelled and wakes the session's waiter.
  void cancel_run(std::int64_t result_id);
  // Cancels every run of the session and wakes its waiter.
  void cancel_all();

  bool all_cancelled() const { return all_.load(); }
  bool run_recorded(std::int64_t result_id) const;

  // Completes at the next cancellation, or at once when one came while nobody waited (one stored
  // wake-up). One waiter at a time: the session task, while it waits for something else.
  util::Task<void> woken() { return wake_.notified(); }

 private:
  util::Notify wake_;
  mutable std::mutex mu_;
  std::set<std::int64_t> cancelled_;  // guarded by mu_
  std::atomic<bool> all_{false};
};

// Whether the run `result_id` of the session counts as cancelled: every run does once the whole
// session was cancelled.
bool is_run_cancelled(const BenchCancelState& state, std::int64_t result_id);

// Set once when the session task has left the registry; anyone may wait for it.
class BenchFinishedSignal {
 public:
  void set() { finished_.set(true); }
  bool is_set() const { return finished_.get(); }
  // Completes once set() has been called (at once if it already was).
  util::Task<void> wait() const;

 private:
  util::Watch<bool> finished_{false};
};

class BenchGpuSet;

// The GPU indices one session reserved; they go back to the set when the lease is destroyed,
// which the session task does only once its engine is gone. Move-only.
class BenchGpuLease {
 public:
  BenchGpuLease() = default;
  BenchGpuLease(std::shared_ptr<BenchGpuSet> set, std::vector<std::int64_t> indices)
      : set_(std::move(set)), indices_(std::move(indices)) {}
  BenchGpuLease(BenchGpuLease&& other) noexcept
      : set_(std::move(other.set_)), indices_(std::move(other.indices_)) {}
  BenchGpuLease& operator=(BenchGpuLease&& other) noexcept;
  ~BenchGpuLease() { release(); }

  const std::vector<std::int64_t>& indices() const { return indices_; }
  void release();

 private:
  std::shared_ptr<BenchGpuSet> set_;
  std::vector<std::int64_t> indices_;
};

// The GPU indices held by benchmark sessions of the whole process (a service of the module
// host), so that two benchmarks never share a GPU. Callable from any thread.
class BenchGpuSet : public std::enable_shared_from_this<BenchGpuSet> {
 public:
  // Reserves every one of `indices`, or none when any of them is held already. An empty list
  // reserves nothing and always succeeds.
  std::optional<BenchGpuLease> reserve(std::vector<std::int64_t> indices);
  bool holds(std::int64_t index) const;

 private:
  friend class BenchGpuLease;
  void release(const std::vector<std::int64_t>& indices);

  mutable std::mutex mu_;
  std::set<std::int64_t> held_;  // guarded by mu_
};

struct BenchRunIds {
  std::int64_t benchmark_id = 0;
  std::int64_t result_id = 0;
  friend bool operator==(const BenchRunIds&, const BenchRunIds&) = default;
};

// A registered session: its runs in request order and what the module needs to reach its task.
struct BenchSession {
  std::vector<BenchRunIds> runs;
  std::shared_ptr<BenchCancelState> cancel;
  std::shared_ptr<BenchFinishedSignal> finished;
  util::TaskHandle<void> task;
  std::shared_ptr<BenchReporter> reporter;
};

using BenchStartSender = util::OneShotSender<std::monostate>;
using BenchStartReceiver = util::OneShotReceiver<std::monostate>;

// The running sessions of one module object, by session key (the resultId of a session's first
// run). Callable from any thread.
class BenchRunRegistry {
 public:
  // Registers `session` under `key` and sends its start signal, both under the lock, so that the
  // session task cannot leave the registry before it has entered it. Fails with
  // "result <id> is already running" for the first of the session's resultIds that a registered
  // session holds (nothing registered), and with "result <key> task stopped before launch" when
  // the task is gone already (the entry is taken out again).
  std::expected<void, std::string> register_and_start(std::int64_t key, BenchSession session,
                                                      BenchStartSender& start);
  // Records the cancellation of every registered run equal to `run` and wakes its session; true
  // when at least one matched.
  bool cancel_run(BenchRunIds run);
  // The cancel states and finished signals of the sessions holding a run of `benchmark_id`, in
  // key order.
  std::vector<std::pair<std::shared_ptr<BenchCancelState>, std::shared_ptr<BenchFinishedSignal>>>
  sessions_with_benchmark(std::int64_t benchmark_id) const;
  // Takes out the entry under `key` when it is the one whose finished signal is `finished`.
  void remove(std::int64_t key, const BenchFinishedSignal* finished);
  // Takes every session out, in key order.
  std::vector<BenchSession> take_all();
  bool contains(std::int64_t key) const;

 private:
  mutable std::mutex mu_;
  std::map<std::int64_t, BenchSession> sessions_;  // guarded by mu_
};

// What the pipeline of one session is given.
struct BenchPipelineInputs {
  RunBenchmarkPayload request;
  std::shared_ptr<BenchCancelState> cancel;
  std::shared_ptr<core::ModuleContext> context;
  std::vector<std::int64_t> gpu_ids;
  // Where the events go; none: one of the context's own.
  std::shared_ptr<BenchReporter> reporter;
};

// Measures a session's runs and reports them; it never fails as a whole and watches the cancel
// state at each of its waits.
using BenchPipeline = std::function<util::Task<void>(BenchPipelineInputs)>;

// Everything a session task owns; all of it goes when the task ends.
struct BenchSessionTask {
  RunBenchmarkPayload request;
  BenchGpuLease lease;
  std::shared_ptr<BenchCancelState> cancel;
  std::shared_ptr<BenchFinishedSignal> finished;
  BenchStartReceiver start;
  std::shared_ptr<core::ModuleContext> context;
  std::shared_ptr<BenchRunRegistry> registry;
  std::int64_t key = 0;
  std::shared_ptr<BenchReporter> reporter;
};

// The session task. Waits for the start signal; when its sender goes away unsent it ends at once
// without touching the registry. Otherwise runs `pipeline` once, then takes its own entry out of
// the registry and sets its finished signal (also when the pipeline throws or the task is
// aborted), its GPUs released just before. An unstarted task's lease goes with its frame.
util::Task<void> run_bench_session(BenchSessionTask session, BenchPipeline pipeline);

}  // namespace velmora::bench
