/*
 * Retires old proxy containers, each on a detached thread that polls until the container stops,
 * kills it after a timeout and then removes it. The thread and its watchers share a DrainJob with
 * two flags under one mutex: watchers set the stop flag, and the thread's end sets the finished
 * flag. The condition variable wakes blocked threads, while a separate watched value wakes
 * coroutines. With a gate, a watching task is registered before the thread starts, and its end
 * asks the drain to stop.
 */
#include "modules/proxycontainer/drain.hpp"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "modules/proxycontainer/proxy.hpp"
#include "util/log.hpp"

namespace velmora::docker {
namespace {

constexpr std::string_view kDrainLogTarget = "gpu_velmora_worker::modules::proxycontainer";

// Tells the drain to stop when the task watching it goes, whichever way it goes: the gate aborts
// the task only once its grace has passed.
struct StopDrainOnExit {
  std::shared_ptr<DrainJob> job;
  ~StopDrainOnExit() { job->request_stop(); }
};

util::Task<void> watch_drain(std::shared_ptr<DrainJob> job) {
  // Built before the first await, so that it is already in place if the task is aborted while
  // waiting.
  StopDrainOnExit stop{job};
  auto ending = job->ended();
  co_await std::move(ending);
}

}  // namespace

void DrainJob::request_stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

bool DrainJob::stop_requested() const {
  std::lock_guard lock(mu_);
  return stop_;
}

bool DrainJob::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

void DrainJob::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return finished_; });
}

util::Task<void> DrainJob::ended() const {
  auto [ended, version] = ended_.snapshot();
  while (!ended) {
    auto changing = ended_.changed(version);
    ended = co_await std::move(changing);
    version = ended_.version();
  }
}

// True means the whole period passed; false means a stop was requested, which ends the pause
// early.
bool DrainJob::pause(std::chrono::milliseconds period) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, period, [this] { return stop_; });
}

void DrainJob::finish() {
  {
    std::lock_guard lock(mu_);
    // Set before `ended_`, so a task woken from ended() already sees finished() as true.
    finished_ = true;
  }
  cv_.notify_all();
  ended_.set(true);
}

void drain_old_proxy(const DockerCli& docker, const std::string& name,
                     std::chrono::milliseconds timeout, std::chrono::milliseconds poll,
                     DrainJob& job) {
  const auto began = std::chrono::steady_clock::now();
  bool timed_out = false;
  while (!job.stop_requested()) {
    const auto seen = read_proxy_spec_label(docker, name);
    if (!seen) return;
    if (seen->state != "running") {
      docker.remove(name);
      return;
    }
    // Checked once per pass: with a 10 s timeout and a 3 s poll, the kill comes at about 12 s. It
    // is repeated on later passes while the container still runs, but the warning is logged once.
    // Removal is left to a later pass that sees the container stopped.
    if (std::chrono::steady_clock::now() - began > timeout) {
      if (!timed_out) {
        log::warn(kDrainLogTarget, kProxyDrainTimedOut, {{"container", name}});
        timed_out = true;
      }
      (void)docker.call({"kill", name});
    }
    // A stop request leaves the container as it is, neither killed nor removed.
    if (!job.pause(poll)) return;
  }
}

ProxyDrains::ProxyDrains(core::Gate* gate) : state_(std::make_shared<State>()) {
  state_->gate = gate;
}

void ProxyDrains::start(const DockerCli& docker, std::string name,
                        std::chrono::milliseconds timeout, std::chrono::milliseconds poll) const {
  auto job = std::make_shared<DrainJob>(name);
  if (state_->gate != nullptr) {
    // If the gate refuses the task, no thread is started and the job is never listed.
    if (!state_->gate->spawn(watch_drain(job), "proxy drain " + name)) return;
  }
  {
    std::lock_guard lock(state_->mu);
    std::erase_if(state_->jobs, [](const auto& j) { return j->finished(); });
    // Listed before the thread starts, so stop_all() and wait_all() cannot miss a running drain.
    state_->jobs.push_back(job);
  }
  try {
    // The thread is detached and may outlive the caller, so it captures everything by value.
    std::thread([docker, name = std::move(name), timeout, poll, job] {
      try {
        drain_old_proxy(docker, name, timeout, poll, *job);
      } catch (...) {
        util::report_panic("proxy drain", util::describe_exception(std::current_exception()));
      }
      // Reached after an exception too; otherwise wait_all() would block forever.
      job->finish();
    }).detach();
  } catch (const std::system_error& e) {
    // The name comes from the job because the local one was moved into the closure.
    log::warn(kDrainLogTarget, "cannot start the proxy drain thread",
              {{"container", job->name()}, {"error", e.what()}});
    job->finish();
  }
}

// Returns a copy, so callers can wait on jobs without holding the list's lock.
std::vector<std::shared_ptr<DrainJob>> ProxyDrains::jobs() const {
  std::lock_guard lock(state_->mu);
  return state_->jobs;
}

void ProxyDrains::stop_all() const {
  for (const auto& job : jobs()) job->request_stop();
}

// Does not ask for a stop; unless stop_all() ran first, it lasts until the drains end by
// themselves.
void ProxyDrains::wait_all() const {
  for (const auto& job : jobs()) job->wait();
}

}  // namespace velmora::docker
