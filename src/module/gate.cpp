#include "module/gate.hpp"

#include <algorithm>
#include <utility>

#include "util/log.hpp"

namespace velmora::core {

namespace {
constexpr std::string_view kGateLogTarget = "gpu_velmora_worker::module";
// How long a closing gate waits for aborted work to unwind beyond its deadline.
constexpr std::chrono::milliseconds kAbortSettle{1000};
}  // namespace

Gate::Gate(std::string name) : name_(std::move(name)) {}

Gate::~Gate() {
  std::lock_guard lock(mu_);
  for (const Entry& entry : tasks_) entry.task.abort();
}

void Gate::adopt(util::TaskHandle<void> task) {
  if (!task.valid()) return;
  std::lock_guard lock(mu_);
  if (closed_) {
    task.abort();
    return;
  }
  std::erase_if(tasks_, [](const Entry& e) { return e.task.is_finished(); });
  tasks_.push_back(Entry{std::move(task), true});
}

std::optional<util::TaskHandle<void>> Gate::spawn(util::Task<void> work, std::string name) {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  std::erase_if(tasks_, [](const Entry& e) { return e.task.is_finished(); });
  util::TaskHandle<void> task = util::spawn(std::move(work), std::move(name));
  tasks_.push_back(Entry{task, false});
  return task;
}

bool Gate::is_closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t Gate::running() const {
  std::lock_guard lock(mu_);
  std::size_t count = 0;
  for (const Entry& entry : tasks_) count += entry.task.is_finished() ? 0 : 1;
  for (const Entry& entry : draining_) count += entry.task.is_finished() ? 0 : 1;
  return count;
}

util::Task<void> Gate::closing() const {
  auto [closing, version] = closing_.snapshot();
  while (!closing) {
    auto changing = closing_.changed(version);
    closing = co_await std::move(changing);
    version = closing_.version();
  }
}

void Gate::begin_close() {
  std::vector<Entry> tasks;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    tasks = std::exchange(tasks_, {});
    for (Entry& entry : tasks) draining_.push_back(entry);
  }
  closing_.set(true);
  for (const Entry& entry : tasks) {
    if (entry.adopted) entry.task.abort();
  }
}

util::Task<void> Gate::finish_close(std::chrono::steady_clock::time_point deadline) {
  // The tasks stay in draining_ until they have stopped: closing work still runs.
  std::vector<Entry> tasks;
  {
    std::lock_guard lock(mu_);
    tasks = draining_;
  }
  for (const Entry& entry : tasks) {
    if (entry.adopted || entry.task.is_finished()) continue;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left > std::chrono::steady_clock::duration::zero()) {
      auto joining = entry.task.join();
      auto bounded = util::with_timeout(left, std::move(joining));
      co_await std::move(bounded);
    }
    if (!entry.task.is_finished()) {
      log::warn(kGateLogTarget, "module work still running at session end — aborted",
                {{"module", name_}, {"task", entry.task.name()}});
      entry.task.abort();
    }
  }
  // An aborted task unwinds at its current await, but one that awaits a blocking job waits for
  // the job to notice its stop. Every job the worker runs does within moments; one that does not
  // must not hold the session's end (and so the next connection, and SIGTERM) with it.
  const auto give_up = std::max(deadline, std::chrono::steady_clock::now()) + kAbortSettle;
  for (const Entry& entry : tasks) {
    if (entry.task.is_finished()) continue;
    const auto left = give_up - std::chrono::steady_clock::now();
    if (left > std::chrono::steady_clock::duration::zero()) {
      auto joining = entry.task.join();
      auto bounded = util::with_timeout(left, std::move(joining));
      co_await std::move(bounded);
    }
    if (!entry.task.is_finished()) {
      log::warn(kGateLogTarget, "module work did not stop after its abort — left to end on its own",
                {{"module", name_}, {"task", entry.task.name()}});
    }
  }
  {
    std::lock_guard lock(mu_);
    std::erase_if(draining_, [](const Entry& e) { return e.task.is_finished(); });
  }
}

util::Task<void> Gate::close(std::chrono::steady_clock::duration grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  begin_close();
  auto finishing = finish_close(deadline);
  co_await std::move(finishing);
}

void Gate::reopen() {
  {
    std::lock_guard lock(mu_);
    closed_ = false;
  }
  closing_.set(false);
}

}  // namespace velmora::core
