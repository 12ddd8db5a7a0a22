// The process runtime: a fixed set of I/O threads, each running an io_context of its own, plus a
// separate pool for blocking calls (file system, fork/exec, GPU library probes) so they never
// stall I/O.
//
// Why a context per thread rather than one shared by all: on a shared context every completion
// that finds another handler queued wakes an idle thread to take it, so a chain of dependent steps
// (a read, the message it carries, the reply, the write) hops across threads at each step and
// spends its time in futex wake-ups. On its own context a chain stays on one thread; independent
// work spreads over the threads because each new task that names no executor goes to the next
// context in turn.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

namespace velmora::util {

namespace asio = boost::asio;

// CPUs this process can put to work, at least 1: see util/cpus.hpp.
std::size_t available_cpus();

// Worker-thread count from the raw value of VLMR_WORKER_THREADS: unset means available_cpus();
// a set value must be a positive decimal integer of plain digits. The error text names the
// variable and quotes the rejected value.
std::expected<std::size_t, std::string> parse_worker_threads(std::optional<std::string_view> value);

// parse_worker_threads() applied to the environment.
std::expected<std::size_t, std::string> worker_threads_from_env();

namespace detail {

class ParkedWaiters;

template <class T>
asio::awaitable<void> fulfil(asio::awaitable<T> main, std::promise<T> done) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(main);
      done.set_value();
    } else {
      done.set_value(co_await std::move(main));
    }
  } catch (...) {
    done.set_exception(std::current_exception());
  }
}

}  // namespace detail

// Threads for blocking calls, started only when a job finds no idle thread and ended after they
// sat idle for a while, so a quiet process keeps none. Jobs run in the order they were posted;
// a job posted while `max_threads` are busy waits for one of them. Pool threads are named
// "vlmr-blocking" and inherit the signal mask of the thread whose post() started them. All
// members are callable from any thread; shutdown() (and so the destructor) must not be called
// from a pool thread.
class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  static constexpr std::size_t kDefaultMaxThreads = 512;
  static constexpr std::chrono::steady_clock::duration kDefaultIdleTimeout =
      std::chrono::seconds(10);

  // max_threads is clamped to at least 1.
  BlockingPool(std::size_t max_threads, std::chrono::steady_clock::duration idle_timeout);
  ~BlockingPool();  // shutdown()

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`. False once shutdown() has begun: the job is then destroyed without running.
  // Throws std::system_error when no pool thread exists and none can be started; the job is not
  // queued then. An exception escaping a job goes to the panic handler as "blocking".
  bool post(Job job);

  // Refuses new jobs, waits for the running ones, joins every thread and destroys the queued
  // jobs unrun. Idempotent.
  void shutdown();

  // Threads alive now (running a job or idle).
  std::size_t thread_count() const;

  // Runs on the pool thread before every job from now on (empty: none): a test holds a job at
  // its start with it, to act while the job is known to be running.
  void set_job_hook(std::function<void()> hook);
  std::size_t max_threads() const { return max_threads_; }

 private:
  using Threads = std::list<std::thread>;

  void start_thread();  // mu_ held
  void thread_loop(Threads::iterator self);

  const std::size_t max_threads_;
  const std::chrono::steady_clock::duration idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> queue_;  // guarded by mu_
  std::shared_ptr<const std::function<void()>> job_hook_;  // guarded by mu_
  Threads threads_;        // guarded by mu_; every live thread
  // The last thread that ended for idleness, not yet joined; the next one to end joins it.
  std::thread retired_;    // guarded by mu_
  std::size_t idle_ = 0;   // guarded by mu_; threads waiting for a job
  bool stopping_ = false;  // guarded by mu_
};

// Owns the I/O threads, their io_contexts and the blocking pool. Construct it on the main thread
// before anything asynchronous starts; destroy it after every socket, timer, channel and other
// object bound to one of its executors is gone (asio objects must not outlive their context).
// The destructor stops every context, joins the workers and then shuts the blocking pool down: a
// blocking job already running is waited for, queued ones are dropped. Tasks still suspended at
// that point are destroyed, never resumed, including those waiting on a util primitive that
// outlives the runtime (a later wake-up of theirs does nothing).
class Runtime {
 public:
  // worker_threads is clamped to at least 1; the blocking pool grows to at most
  // max_blocking_threads (at least 1) and its threads end after blocking_idle_timeout idle.
  explicit Runtime(std::size_t worker_threads,
                   std::size_t max_blocking_threads = BlockingPool::kDefaultMaxThreads,
                   std::chrono::steady_clock::duration blocking_idle_timeout =
                       BlockingPool::kDefaultIdleTimeout);
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The executor of one worker's io_context, each call the next worker in turn. Handlers posted
  // to one executor run one after the other on that worker's thread; use spawn() (one strand per
  // task) for coroutines, which keeps a task correct wherever its objects live.
  asio::any_io_executor executor();
  BlockingPool& blocking_pool() { return blocking_; }
  std::size_t worker_count() const { return workers_.size(); }

  // True on this runtime's worker threads (not on its blocking pool).
  bool on_worker_thread() const;

  // Runs `main` on its own strand and blocks until it finishes, returning its value or
  // rethrowing its exception. Must not be called from a worker thread of this runtime (it would
  // deadlock once every worker blocks); doing so aborts the process.
  template <class T>
  T block_on(asio::awaitable<T> main) {
    refuse_block_on_from_worker();
    std::promise<T> done;
    std::future<T> result = done.get_future();
    asio::co_spawn(asio::make_strand(executor()), detail::fulfil(std::move(main), std::move(done)),
                   asio::detached);
    return result.get();
  }

  // The most recently constructed runtime that is still alive, or nullptr. Process-wide. A runtime
  // being destroyed stays current until its worker and blocking threads have ended.
  static Runtime* current();

 private:
  class Worker;

  void refuse_block_on_from_worker() const;

  BlockingPool blocking_;
  std::shared_ptr<detail::ParkedWaiters> parked_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace velmora::util
