// The process runtime: one io_context driven by a fixed set of worker threads, plus a separate
// pool for blocking calls (file system, fork/exec, GPU library probes) so they never stall I/O.
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <future>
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
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace velmora::util {

namespace asio = boost::asio;

// Number of CPUs this process may run on (its affinity mask), at least 1.
std::size_t available_cpus();

// Worker-thread count from the raw value of VLMR_WORKER_THREADS: unset means available_cpus();
// a set value must be a positive decimal integer of plain digits. The error text names the
// variable and quotes the rejected value.
std::expected<std::size_t, std::string> parse_worker_threads(std::optional<std::string_view> value);

// parse_worker_threads() applied to the environment.
std::expected<std::size_t, std::string> worker_threads_from_env();

namespace detail {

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

// Owns the io_context, its worker threads and the blocking pool. Construct it on the main
// thread before anything asynchronous starts; destroy it after every socket, timer, channel and
// other object bound to its executor is gone (asio objects must not outlive their context).
// The destructor stops the context, joins the workers and then the blocking pool: a blocking
// job already running is waited for, queued ones are dropped. Tasks still suspended at that point
// are never resumed.
class Runtime {
 public:
  // worker_threads and blocking_threads are clamped to at least 1.
  explicit Runtime(std::size_t worker_threads, std::size_t blocking_threads = 64);
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  // The raw io_context executor. Handlers posted here may run concurrently on any worker; use
  // spawn() (one strand per task) for coroutines that await cancellable operations.
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }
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
    asio::co_spawn(asio::make_strand(io_), detail::fulfil(std::move(main), std::move(done)),
                   asio::detached);
    return result.get();
  }

  // The most recently constructed runtime that is still alive, or nullptr. Process-wide.
  static Runtime* current();

 private:
  void worker_loop(std::size_t index);
  void refuse_block_on_from_worker() const;

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

}  // namespace velmora::util
