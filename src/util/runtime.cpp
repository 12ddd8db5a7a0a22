#include "util/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "util/cpus.hpp"
#include "util/task.hpp"

namespace velmora::util {
namespace {

constexpr std::string_view kWorkerThreadsVar = "VLMR_WORKER_THREADS";

// Every live runtime in construction order; current() is the newest.
std::mutex g_runtimes_mu;
std::vector<Runtime*> g_runtimes;

thread_local const Runtime* t_worker_of = nullptr;
thread_local detail::ParkedWaiters* t_parked = nullptr;

}  // namespace

std::size_t available_cpus() { return available_cpus("/proc", "/"); }

std::expected<std::size_t, std::string> parse_worker_threads(
    std::optional<std::string_view> value) {
  if (!value) return available_cpus();
  const std::string_view text = *value;
  const auto invalid = [&] {
    return std::unexpected(
        fmt::format("{} must be a positive integer, got \"{}\"", kWorkerThreadsVar, text));
  };
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return invalid();
  }
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return invalid();
  return n;
}

std::expected<std::size_t, std::string> worker_threads_from_env() {
  const char* raw = std::getenv(kWorkerThreadsVar.data());
  if (raw == nullptr) return parse_worker_threads(std::nullopt);
  return parse_worker_threads(std::string_view(raw));
}

BlockingPool::BlockingPool(std::size_t max_threads,
                           std::chrono::steady_clock::duration idle_timeout)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::post(Job job) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  // Idle threads each take one queued job; anything beyond them needs a thread of its own.
  if (queue_.size() + 1 > idle_ && threads_.size() < max_threads_) {
    try {
      start_thread();
    } catch (...) {
      // A busy thread will get to the job later; with none at all it would wait forever.
      if (threads_.empty()) throw;
    }
  }
  queue_.push_back(std::move(job));
  wake_.notify_one();
  return true;
}

void BlockingPool::start_thread() {
  threads_.emplace_back();
  const Threads::iterator self = std::prev(threads_.end());
  try {
    *self = std::thread([this, self] { thread_loop(self); });
  } catch (...) {
    threads_.erase(self);
    throw;
  }
}

void BlockingPool::thread_loop(Threads::iterator self) {
  pthread_setname_np(pthread_self(), "vlmr-blocking");
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      ++idle_;
      const bool woken =
          wake_.wait_for(lock, idle_timeout_, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!woken) break;
    }
    // shutdown() has taken this thread's handle and joins it.
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    const std::shared_ptr<const std::function<void()>> hook = job_hook_;
    lock.unlock();
    try {
      if (hook) (*hook)();
      job();
    } catch (const std::exception& e) {
      report_panic("blocking", e.what());
    } catch (...) {
      report_panic("blocking", "unknown exception");
    }
    // Whatever the job holds is released here, off the lock.
    job = nullptr;
    lock.lock();
  }
  // Idle too long. A thread cannot join itself: leave the handle for the next one to end (or for
  // shutdown()), and join the one left before.
  std::thread previous = std::exchange(retired_, std::move(*self));
  threads_.erase(self);
  lock.unlock();
  if (previous.joinable()) previous.join();
}

void BlockingPool::shutdown() {
  Threads threads;
  std::thread retired;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    retired = std::move(retired_);
  }
  wake_.notify_all();
  for (auto& thread : threads) thread.join();
  if (retired.joinable()) retired.join();
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(queue_);
  }
}

void BlockingPool::set_job_hook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  job_hook_ = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

// One I/O thread and the io_context only it runs.
class Runtime::Worker {
 public:
  Worker(const Runtime* owner, std::size_t index)
      : keep_running_(io_.get_executor()), thread_([this, owner, index] { loop(owner, index); }) {}

  asio::any_io_executor executor() { return io_.get_executor(); }

  void stop() {
    keep_running_.reset();
    io_.stop();
  }
  void join() { thread_.join(); }
  // Destroys the handlers and operations still pending, without running them.
  void drop_pending() { io_.drop_pending(); }

 private:
  class Context : public asio::io_context {
   public:
    // One thread runs it: posts from that thread skip the lock-and-wake path.
    Context() : asio::io_context(1) {}
    void drop_pending() { shutdown(); }
  };

  void loop(const Runtime* owner, std::size_t index) {
    t_worker_of = owner;
    t_parked = owner->parked_.get();
    const std::string name = fmt::format("vlmr-io-{}", index);
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    // A handler that throws unwinds out of run(); keep the thread serving the rest.
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        report_panic(name, e.what());
      } catch (...) {
        report_panic(name, "unknown exception");
      }
    }
  }

  Context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  std::thread thread_;  // last: it starts running in the constructor
};

Runtime::Runtime(std::size_t worker_threads, std::size_t max_blocking_threads,
                 std::chrono::steady_clock::duration blocking_idle_timeout)
    : blocking_(max_blocking_threads, blocking_idle_timeout),
      parked_(std::make_shared<detail::ParkedWaiters>()) {
  const std::size_t n = std::min<std::size_t>(std::max<std::size_t>(worker_threads, 1), 1 << 16);
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) workers_.push_back(std::make_unique<Worker>(this, i));
  std::lock_guard lock(g_runtimes_mu);
  g_runtimes.push_back(this);
}

Runtime::~Runtime() {
  // Handlers still running on the workers, and jobs on the blocking pool, may spawn until their
  // threads have ended (a session winding down as the process stops): the runtime stays current
  // until then, and what they spawn lands in the stopped contexts and is dropped below.
  for (auto& worker : workers_) worker->stop();
  for (auto& worker : workers_) worker->join();
  blocking_.shutdown();
  {
    std::lock_guard lock(g_runtimes_mu);
    std::erase(g_runtimes, this);
  }
  // Destroying a suspended task can post to, or release a strand of, another worker's context, so
  // every context drops what it holds before any is destroyed. Wake-ups that the dropping causes
  // are set aside and destroyed between rounds (see WakeupsSetAside); a round that destroys some
  // may have posted to contexts already emptied, hence the next round. Tasks parked on a util
  // primitive are in no context: they are reclaimed first, before any context drops anything.
  {
    detail::WakeupsSetAside set_aside;
    bool released = true;
    for (int round = 0; released && round < 16; ++round) {
      const bool reclaimed = parked_->reclaim();
      for (auto& worker : workers_) worker->drop_pending();
      released = set_aside.release() || reclaimed;
    }
    for (auto& worker : workers_) worker->drop_pending();
  }
  workers_.clear();
}

asio::any_io_executor Runtime::executor() {
  const std::size_t turn = next_.fetch_add(1, std::memory_order_relaxed);
  return workers_[turn % workers_.size()]->executor();
}

Runtime* Runtime::current() {
  std::lock_guard lock(g_runtimes_mu);
  return g_runtimes.empty() ? nullptr : g_runtimes.back();
}

bool Runtime::on_worker_thread() const { return t_worker_of == this; }

namespace detail {

std::shared_ptr<ParkedWaiters> parked_waiters_here() {
  return t_parked != nullptr ? t_parked->shared_from_this() : nullptr;
}

}  // namespace detail

void Runtime::refuse_block_on_from_worker() const {
  if (!on_worker_thread()) return;
  std::fputs("fatal: Runtime::block_on called from one of the runtime's own worker threads\n",
             stderr);
  std::abort();
}

}  // namespace velmora::util
