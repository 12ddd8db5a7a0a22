/*
 * Lets a benchmark session be started, cancelled and waited for from outside its task, and gives
 * its GPUs back when the task ends. A session first leases its GPU indices, is then entered in the
 * registry, and only that registration sends the signal its task waits for before running the
 * pipeline. Cancellations travel the other way: the registry finds the session by its runs and
 * marks the shared cancel state, which the pipeline watches. When a started task ends, the lease
 * is released, the entry removed and the finished signal set, in that order.
 */
#include "modules/bench/session.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

namespace velmora::bench {

// The id is stored before the wake-up, so a waiter roused by it already finds the run in the set.
// Cancelling the same run again adds nothing but still wakes.
void BenchCancelState::cancel_run(std::int64_t result_id) {
  {
    std::lock_guard lock(mu_);
    cancelled_.insert(result_id);
  }
  wake_.notify_one();
}

void BenchCancelState::cancel_all() {
  all_.store(true);
  wake_.notify_one();
}

bool BenchCancelState::run_recorded(std::int64_t result_id) const {
  std::lock_guard lock(mu_);
  return cancelled_.contains(result_id);
}

bool is_run_cancelled(const BenchCancelState& state, std::int64_t result_id) {
  return state.all_cancelled() || state.run_recorded(result_id);
}

util::Task<void> BenchFinishedSignal::wait() const {
  auto [finished, version] = finished_.snapshot();
  while (!finished) {
    // Value and version come from one snapshot, and changed() gets that version so that it can
    // tell a set() made between the read and the wait.
    auto changing = finished_.changed(version);
    co_await std::move(changing);
    std::tie(finished, version) = finished_.snapshot();
  }
}

BenchGpuLease& BenchGpuLease::operator=(BenchGpuLease&& other) noexcept {
  // Without this test a self-assignment would release the lease's own GPUs. Otherwise the old
  // indices go back before the new ones are taken over.
  if (this != &other) {
    release();
    set_ = std::move(other.set_);
    indices_ = std::move(other.indices_);
  }
  return *this;
}

// Dropping set_ makes a second call do nothing. The destructor calls this again after an explicit
// release, when another session may already hold the same indices, and those must not be erased.
void BenchGpuLease::release() {
  if (set_) set_->release(indices_);
  set_.reset();
  indices_.clear();
}

std::optional<BenchGpuLease> BenchGpuSet::reserve(std::vector<std::int64_t> indices) {
  {
    std::lock_guard lock(mu_);
    // Check and insertion share one lock, so two sessions cannot both win an index. With {0, 1}
    // held, a request for {1, 2} fails and leaves 2 free.
    if (std::ranges::any_of(indices, [this](std::int64_t i) { return held_.contains(i); })) {
      return std::nullopt;
    }
    held_.insert(indices.begin(), indices.end());
  }
  return BenchGpuLease(shared_from_this(), std::move(indices));
}

bool BenchGpuSet::holds(std::int64_t index) const {
  std::lock_guard lock(mu_);
  return held_.contains(index);
}

void BenchGpuSet::release(const std::vector<std::int64_t>& indices) {
  std::lock_guard lock(mu_);
  for (std::int64_t index : indices) held_.erase(index);
}

std::expected<void, std::string> BenchRunRegistry::register_and_start(std::int64_t key,
                                                                      BenchSession session,
                                                                      BenchStartSender& start) {
  std::lock_guard lock(mu_);
  std::set<std::int64_t> running;
  for (const auto& [_, registered] : sessions_) {
    for (const BenchRunIds& run : registered.runs) running.insert(run.result_id);
  }
  for (const BenchRunIds& run : session.runs) {
    if (running.contains(run.result_id)) {
      return std::unexpected(fmt::format("result {} is already running", run.result_id));
    }
  }
  sessions_.insert_or_assign(key, std::move(session));
  // The started task may finish at once, but its remove() then blocks on mu_ until this function
  // returns, so it finds the entry to take out.
  if (!start.send(std::monostate{})) {
    sessions_.erase(key);
    return std::unexpected(fmt::format("result {} task stopped before launch", key));
  }
  return {};
}

bool BenchRunRegistry::cancel_run(BenchRunIds run) {
  std::lock_guard lock(mu_);
  bool matched = false;
  for (auto& [_, session] : sessions_) {
    for (const BenchRunIds& registered : session.runs) {
      // Both ids must match: a request for benchmark 8, result 42 leaves a registered run of
      // benchmark 7, result 42 alone.
      if (registered != run) continue;
      session.cancel->cancel_run(run.result_id);
      matched = true;
    }
  }
  return matched;
}

std::vector<std::pair<std::shared_ptr<BenchCancelState>, std::shared_ptr<BenchFinishedSignal>>>
BenchRunRegistry::sessions_with_benchmark(std::int64_t benchmark_id) const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::shared_ptr<BenchCancelState>, std::shared_ptr<BenchFinishedSignal>>>
      found;
  for (const auto& [_, session] : sessions_) {
    if (std::ranges::any_of(session.runs, [benchmark_id](const BenchRunIds& run) {
          return run.benchmark_id == benchmark_id;
        })) {
      // Shared pointers are handed out so that the caller can cancel and wait without the registry
      // lock, even after the session has left the registry.
      found.emplace_back(session.cancel, session.finished);
    }
  }
  return found;
}

void BenchRunRegistry::remove(std::int64_t key, const BenchFinishedSignal* finished) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  // The signal's address identifies the session. A task whose entry was already taken by
  // take_all(), or whose key now belongs to another session, removes nothing.
  if (it != sessions_.end() && it->second.finished.get() == finished) sessions_.erase(it);
}

std::vector<BenchSession> BenchRunRegistry::take_all() {
  std::lock_guard lock(mu_);
  std::vector<BenchSession> taken;
  taken.reserve(sessions_.size());
  for (auto& [_, session] : sessions_) taken.push_back(std::move(session));
  sessions_.clear();
  return taken;
}

bool BenchRunRegistry::contains(std::int64_t key) const {
  std::lock_guard lock(mu_);
  return sessions_.contains(key);
}

namespace {

// The end of a started session, whichever way its task ends: its GPUs go back and it leaves the
// registry before the finished signal is set, so that whoever sees the signal finds the entry
// gone and the GPUs free (a controller that cancels a session and starts another on the same
// GPUs must not be told they are busy).
class BenchSessionEnd {
 public:
  BenchSessionEnd(BenchGpuLease lease, std::shared_ptr<BenchRunRegistry> registry,
                  std::int64_t key, std::shared_ptr<BenchFinishedSignal> finished)
      : lease_(std::move(lease)),
        registry_(std::move(registry)),
        key_(key),
        finished_(std::move(finished)) {}
  BenchSessionEnd(const BenchSessionEnd&) = delete;
  BenchSessionEnd& operator=(const BenchSessionEnd&) = delete;
  ~BenchSessionEnd() {
    lease_.release();
    registry_->remove(key_, finished_.get());
    finished_->set();
  }

 private:
  BenchGpuLease lease_;
  std::shared_ptr<BenchRunRegistry> registry_;
  std::int64_t key_;
  std::shared_ptr<BenchFinishedSignal> finished_;
};

}  // namespace

util::Task<void> run_bench_session(BenchSessionTask session, BenchPipeline pipeline) {
  auto starting = session.start.recv();
  const std::optional<std::monostate> started = co_await std::move(starting);
  if (!started) co_return;
  // Declared before `measuring`, so it is destroyed after it: the pipeline's task is gone before
  // the GPUs are released, on a return, an exception or the destruction of this frame.
  const BenchSessionEnd end(std::move(session.lease), session.registry, session.key,
                            session.finished);
  // Must be read before the next statement moves the request away.
  std::vector<std::int64_t> gpu_ids = gpu_ids_of(session.request);
  auto measuring =
      pipeline(BenchPipelineInputs{std::move(session.request), session.cancel, session.context,
                                   std::move(gpu_ids), std::move(session.reporter)});
  co_await std::move(measuring);
}

}  // namespace velmora::bench
