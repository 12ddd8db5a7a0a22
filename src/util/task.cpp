/*
 * Backs the task layer with process-wide panic reporting, the bookkeeping that parks and wakes
 * coroutines, and small helpers for strands, blocking jobs and timeouts. A parked coroutine's
 * waiter can sit in two lists at once: the queue of the object it waits on, guarded by that
 * object's mutex, and its runtime's list, guarded by a mutex of its own. A wake-up unlinks it from
 * the queue first, then claims it from the runtime's list while completing it. The queue owner's
 * mutex is thus taken before the runtime list's, and the reverse order could deadlock.
 */
#include "util/task.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>

namespace velmora::util {
namespace {

std::mutex g_panic_mu;
std::shared_ptr<const PanicHandler> g_panic_handler;  // null: default

}  // namespace

void default_panic_handler(std::string_view task_name, std::string_view what) {
  const std::string line =
      fmt::format("panic in task \"{}\": {}\n", task_name.empty() ? "<unnamed>" : task_name, what);
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

void set_panic_handler(PanicHandler handler) {
  auto replacement = handler ? std::make_shared<const PanicHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(g_panic_mu);
  g_panic_handler = std::move(replacement);
}

void report_panic(std::string_view task_name, std::string_view what) {
  // Holding a reference of its own lets the handler run without the lock: it may call
  // set_panic_handler() itself, and a concurrent replacement cannot destroy it mid-call.
  std::shared_ptr<const PanicHandler> handler;
  {
    std::lock_guard lock(g_panic_mu);
    handler = g_panic_handler;
  }
  try {
    if (handler) {
      (*handler)(task_name, what);
    } else {
      default_panic_handler(task_name, what);
    }
  } catch (...) {
  }
}

std::string describe_exception(const std::exception_ptr& error) {
  if (!error) return "no exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string JoinError::to_string() const {
  if (kind == Kind::kCancelled) return "task was cancelled";
  return fmt::format("task panicked: {}", what);
}

namespace detail {

Waiter::~Waiter() {
  if (!parked_) return;
  std::lock_guard lock(parked_->mu_);
  if (enlisted_) parked_->waiters_.erase(parked_pos_);
}

// On both early returns parked_ stays null, which claim() reads as nothing to leave, so such a
// waiter still completes normally.
void Waiter::enlist() {
  std::shared_ptr<ParkedWaiters> parked = parked_waiters_here();
  if (!parked) return;
  std::lock_guard lock(parked->mu_);
  if (parked->closed_) return;
  parked_pos_ = parked->waiters_.insert(parked->waiters_.end(), this);
  enlisted_ = true;
  parked_ = std::move(parked);
}

bool Waiter::claim() {
  if (!parked_) return true;
  std::lock_guard lock(parked_->mu_);
  // Reclaim has already moved the handler out, so completing now would use an empty one.
  if (!enlisted_) return false;
  parked_->waiters_.erase(parked_pos_);
  enlisted_ = false;
  return true;
}

bool ParkedWaiters::reclaim() {
  std::vector<std::move_only_function<void()>> handlers;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock that enlist() checks, so a waiter either is in the list below or
    // never joins it.
    closed_ = true;
    for (Waiter* waiter : waiters_) {
      waiter->enlisted_ = false;
      handlers.push_back(waiter->take_handler());
    }
    waiters_.clear();
  }
  // Destroyed without the lock: a task's destructors may wake, or destroy, other waiters.
  const bool any = !handlers.empty();
  handlers.clear();
  return any;
}

void WaitQueue::push(std::shared_ptr<Waiter> waiter) {
  Waiter& w = *waiter;
  // The list iterator stays valid while other waiters come and go, so remove() can unlink this one
  // without a search.
  w.pos_ = waiters_.insert(waiters_.end(), std::move(waiter));
  w.queued_ = true;
}

bool WaitQueue::remove(Waiter& waiter) {
  if (!waiter.queued_) return false;
  waiter.queued_ = false;
  waiters_.erase(waiter.pos_);
  return true;
}

bool WaitQueue::wake_one(std::uint32_t value) {
  if (waiters_.empty()) return false;
  std::shared_ptr<Waiter> w = std::move(waiters_.front());
  waiters_.pop_front();
  // Cleared before completing, so a cancellation that arrives later gets false from remove() and
  // does not complete the waiter again.
  w->queued_ = false;
  w->complete({}, value);
  return true;
}

void WaitQueue::wake_all(std::uint32_t value) {
  // Ends because completions never run inline and the caller holds the owner's mutex: a woken task
  // cannot queue itself again during the loop.
  while (wake_one(value)) {
  }
}

void WaitQueue::abort_all() {
  while (!waiters_.empty()) {
    std::shared_ptr<Waiter> w = std::move(waiters_.front());
    waiters_.pop_front();
    w->queued_ = false;
    w->complete(asio::error::operation_aborted, 0);
  }
}

namespace {

thread_local bool t_setting_aside = false;
thread_local std::vector<std::move_only_function<void()>> t_set_aside;

}  // namespace

bool setting_wakeups_aside() { return t_setting_aside; }

void set_wakeup_aside(std::move_only_function<void()> handler) {
  t_set_aside.push_back(std::move(handler));
}

WakeupsSetAside::WakeupsSetAside() { t_setting_aside = true; }

// The flag stays set until a pass finds nothing. If destroying one handler sets another aside,
// release() returns true twice, then false.
WakeupsSetAside::~WakeupsSetAside() {
  while (release()) {
  }
  t_setting_aside = false;
}

bool WakeupsSetAside::release() {
  if (t_set_aside.empty()) return false;
  // Destroying one may set others aside; they wait for the next call.
  std::vector<std::move_only_function<void()>> released;
  released.swap(t_set_aside);
  released.clear();
  return true;
}

namespace {
thread_local const std::stop_token* t_job_stop = nullptr;
}  // namespace

// Keeps only a pointer, so the token must outlive the scope; the previous one is restored on exit,
// which lets scopes nest.
BlockingJobScope::BlockingJobScope(const std::stop_token& stop) : previous_(t_job_stop) {
  t_job_stop = &stop;
}

BlockingJobScope::~BlockingJobScope() { t_job_stop = previous_; }

void throw_operation_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

asio::any_io_executor new_task_strand(const asio::any_io_executor& executor) {
  asio::any_io_executor inner = executor;
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    inner = strand->get_inner_executor();
  }
  return asio::make_strand(inner);
}

Runtime& current_runtime() {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) {
    std::fputs("fatal: spawn without an executor needs a live velmora::util::Runtime\n", stderr);
    std::abort();
  }
  return *runtime;
}

asio::any_io_executor current_runtime_executor() { return current_runtime().executor(); }

}  // namespace detail

bool blocking_job_stop_requested() {
  return detail::t_job_stop != nullptr && detail::t_job_stop->stop_requested();
}

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<bool> with_timeout(std::chrono::steady_clock::duration timeout, Task<void> task) {
  // The task is the first arm, so index 0 means it finished before the timer; an exception from it
  // passes through to the caller.
  auto outcome = co_await race(std::move(task), sleep_for(timeout));
  co_return outcome.index() == 0;
}

}  // namespace velmora::util
