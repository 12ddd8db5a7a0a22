// Tasks: coroutines spawned onto the runtime with a handle that can abort or join them, the
// panic boundary around them, blocking-pool offload, and the race/time-out helpers.
//
// Cancellation model. Every spawned task runs on its own strand; abort() emits a terminal
// cancellation on that strand. The operation the task is suspended in (timer, socket, channel,
// Notify, ...) completes with operation_aborted, which unwinds the coroutine like any exception,
// so its locals are destroyed; every later co_await in that task throws operation_aborted too.
// The waits in this file and in sync.hpp/channel.hpp rely on that strand: await them only from
// coroutines started by spawn() or Runtime::block_on() (or their children).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "util/runtime.hpp"

namespace velmora::util {

template <class T = void>
using Task = asio::awaitable<T>;

// ---- panics -------------------------------------------------------------------------------

// Receives every exception that escapes a spawned task or an abandoned blocking job. Called on
// the thread where the exception was caught; must not throw (anything it throws is swallowed).
using PanicHandler = std::function<void(std::string_view task_name, std::string_view what)>;

// Replaces the process-wide panic handler; an empty function restores the default, which writes
// one line to stderr. Thread-safe.
void set_panic_handler(PanicHandler handler);

// The default handler: one line, "panic in task \"<name>\": <what>", written to stderr in a
// single write so concurrent panics do not interleave.
void default_panic_handler(std::string_view task_name, std::string_view what);

// Hands a caught exception to the panic handler. Thread-safe.
void report_panic(std::string_view task_name, std::string_view what);

// The message of the exception held by `error` ("unknown exception" for non-std types).
std::string describe_exception(const std::exception_ptr& error);

// ---- parking (shared by every awaitable primitive in util) -----------------------------------

namespace detail {

class Waiter;

// The waiters parked by the tasks of one runtime. The object a task waits on may outlive the
// runtime (a shared state released after it, say), and a wake-up given then would post to a
// context that is gone. So the runtime, as it is torn down, reclaims every waiter still parked:
// their tasks are destroyed while its contexts still exist (they are never resumed, like every
// other task suspended at that point), and a later wake-up finds nothing to resume.
class ParkedWaiters : public std::enable_shared_from_this<ParkedWaiters> {
 public:
  // Destroys the tasks of the waiters parked now and refuses later ones; whether there were any.
  bool reclaim();

 private:
  friend class Waiter;
  std::mutex mu_;
  std::list<Waiter*> waiters_;  // guarded by mu_
  bool closed_ = false;         // guarded by mu_
};

// The waiters of the runtime whose worker thread calls it; null elsewhere.
std::shared_ptr<ParkedWaiters> parked_waiters_here();

// One coroutine parked in a WaitQueue. Exactly one party unlinks it (a waker or its own
// cancellation handler) and that party completes it, once, unless its runtime reclaimed it first.
class Waiter {
 public:
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  virtual ~Waiter();
  // Posts the completion to the waiting coroutine's executor; never runs it inline, so it may be
  // called with the owner's mutex held and from any thread.
  virtual void complete(boost::system::error_code ec, std::uint32_t value) = 0;

 protected:
  Waiter() = default;
  // Joins the calling worker's runtime's waiters; call once the handler is in place.
  void enlist();
  // Leaves them before completing: false when the runtime reclaimed the handler already.
  bool claim();
  // The handler, moved out to be destroyed by a reclaim.
  virtual std::move_only_function<void()> take_handler() = 0;

 private:
  friend class WaitQueue;
  friend class ParkedWaiters;
  std::list<std::shared_ptr<Waiter>>::iterator pos_;
  bool queued_ = false;
  std::shared_ptr<ParkedWaiters> parked_;
  std::list<Waiter*>::iterator parked_pos_;  // guarded by parked_->mu_
  bool enlisted_ = false;                    // guarded by parked_->mu_
};

// Parked coroutines in arrival order. Not synchronised: every call must hold the mutex of the
// object that owns the queue (the one passed to park()).
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  bool empty() const { return waiters_.empty(); }
  void push(std::shared_ptr<Waiter> waiter);
  // Unlinks `waiter` if it is still queued; false when a waker got to it first.
  bool remove(Waiter& waiter);
  // Completes the oldest waiter with success and `value`; false when nobody waits.
  bool wake_one(std::uint32_t value = 0);
  void wake_all(std::uint32_t value = 0);
  // Completes every waiter with operation_aborted (used when the owner goes away).
  void abort_all();

 private:
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// While a runtime tears its contexts down, a strand destroys a handler posted to it on the spot,
// and a waker holds its owner's mutex: destroying the woken task there could run destructors that
// take that same mutex. On the thread doing the teardown, wake-ups are therefore set aside here,
// and the runtime destroys them once it holds no lock.
bool setting_wakeups_aside();
void set_wakeup_aside(std::move_only_function<void()> handler);

// Sets wake-ups aside on this thread while it lives. release() destroys those set aside so far
// and says whether there were any; the destructor releases until none is left.
class WakeupsSetAside {
 public:
  WakeupsSetAside();
  ~WakeupsSetAside();
  WakeupsSetAside(const WakeupsSetAside&) = delete;
  WakeupsSetAside& operator=(const WakeupsSetAside&) = delete;
  bool release();
};

template <class Handler>
class HandlerWaiter final : public Waiter {
 public:
  explicit HandlerWaiter(Handler handler) : handler_(std::move(handler)) { enlist(); }

  void complete(boost::system::error_code ec, std::uint32_t value) override {
    if (!claim()) return;
    if (setting_wakeups_aside()) {
      set_wakeup_aside([handler = std::move(handler_)] {});
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler_);
    auto executor = asio::get_associated_executor(handler_);
    // The slot is cleared on the coroutine's executor because that is the only place its
    // cancellation handler can run; clearing it here could race with an emit in progress.
    // Never inline: the waker may hold the owner's mutex.
    asio::prefer(executor, asio::execution::blocking.never)
        .execute([handler = std::move(handler_), slot, ec, value]() mutable {
          if (slot.is_connected()) slot.clear();
          std::move(handler)(ec, value);
        });
  }

 protected:
  std::move_only_function<void()> take_handler() override {
    return [handler = std::move(handler_)] {};
  }

 private:
  Handler handler_;
};

struct ParkCancellation {
  std::weak_ptr<void> owner;
  std::mutex* mu;
  WaitQueue* queue;
  std::weak_ptr<Waiter> waiter;

  void operator()(asio::cancellation_type_t) const {
    auto keep_owner = owner.lock();
    auto w = waiter.lock();
    if (!keep_owner || !w) return;
    std::lock_guard lock(*mu);
    if (queue->remove(*w)) w->complete(asio::error::operation_aborted, 0);
  }
};

// Parks the calling coroutine on `queue` and returns the value its waker passed. `ready` runs
// under `mu` first and returns a value to complete with right away, or nullopt to park; checking
// and parking under one lock is what makes a concurrent wake impossible to miss. `owner` keeps
// `mu` and `queue` alive (it is the shared state that contains them). A cancelled park throws
// system_error(operation_aborted); a park that was woken completes normally even if the
// cancellation arrived just after the wake, so callers that consume something on wake must
// check this_coro::cancellation_state themselves and hand it on. `ready` may only borrow: GCC 12
// destroys a closure passed as a temporary within a co_await expression twice, so a closure that
// owned a shared_ptr would release it once too often and free what the queue still holds.
// An uncancellable park (`cancellable` false) ignores the caller's cancellation and ends only when
// woken or when the owner goes away.
template <class Ready>
Task<std::uint32_t> park(std::shared_ptr<void> owner, std::mutex& mu, WaitQueue& queue, Ready ready,
                         bool cancellable = true) {
  static_assert(std::is_trivially_destructible_v<Ready>,
                "park(): `ready` must not own anything; capture raw pointers");
  auto initiation = [owner = std::move(owner), mu = &mu, queue = &queue, ready = std::move(ready),
                     cancellable](auto handler) mutable {
    using Handler = std::decay_t<decltype(handler)>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<HandlerWaiter<Handler>>(std::move(handler));
    std::lock_guard lock(*mu);
    if (std::optional<std::uint32_t> now = ready()) {
      waiter->complete({}, *now);
      return;
    }
    if (cancellable && slot.is_connected()) {
      slot.template emplace<ParkCancellation>(std::weak_ptr<void>(owner), mu, queue,
                                              std::weak_ptr<Waiter>(waiter));
    }
    queue->push(std::move(waiter));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>,
                              void(boost::system::error_code, std::uint32_t)>(std::move(initiation),
                                                                              asio::use_awaitable);
}

[[noreturn]] void throw_operation_aborted();

// Whether the calling coroutine's cancellation has been requested. Read it through
// `co_await asio::this_coro::cancellation_state`, which (unlike awaiting a Task) never throws.
inline bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

asio::any_io_executor current_runtime_executor();
Runtime& current_runtime();

}  // namespace detail

// ---- tasks ------------------------------------------------------------------------------------

// Why join() did not produce the task's value.
struct JoinError {
  enum class Kind { kCancelled, kPanicked };

  Kind kind = Kind::kCancelled;
  std::string what;  // the exception message when kind == kPanicked

  static JoinError cancelled() { return JoinError{Kind::kCancelled, {}}; }
  static JoinError panicked(std::string what) {
    return JoinError{Kind::kPanicked, std::move(what)};
  }
  bool is_cancelled() const { return kind == Kind::kCancelled; }
  bool is_panic() const { return kind == Kind::kPanicked; }
  std::string to_string() const;
};

namespace detail {

template <class T>
struct TaskState {
  TaskState(std::string task_name, asio::any_io_executor strand)
      : name(std::move(task_name)), executor(std::move(strand)) {}

  const std::string name;
  const asio::any_io_executor executor;  // the task's own strand
  asio::cancellation_signal signal;      // emitted only on `executor`
  std::atomic<bool> abort_requested{false};
  std::atomic<bool> finished{false};

  std::mutex mu;
  std::optional<std::expected<T, JoinError>> result;  // guarded by mu
  bool result_taken = false;                          // guarded by mu; move-only T only
  WaitQueue joiners;                                  // guarded by mu

  void finish(std::expected<T, JoinError> outcome) {
    std::lock_guard lock(mu);
    result.emplace(std::move(outcome));
    finished.store(true);
    joiners.wake_all();
  }
};

// The strand a new task runs on. A task spawned from inside another task would otherwise nest
// its strand inside the parent's and never run in parallel with it.
asio::any_io_executor new_task_strand(const asio::any_io_executor& executor);

template <class T>
Task<void> run_task(Task<T> task, std::shared_ptr<TaskState<T>> state) {
  std::optional<std::expected<T, JoinError>> outcome;
  if (state->abort_requested.load()) {
    outcome.emplace(std::unexpected(JoinError::cancelled()));
  } else {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        outcome.emplace();
      } else {
        outcome.emplace(co_await std::move(task));
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted && state->abort_requested.load()) {
        outcome.emplace(std::unexpected(JoinError::cancelled()));
      } else {
        report_panic(state->name, e.what());
        outcome.emplace(std::unexpected(JoinError::panicked(e.what())));
      }
    } catch (const std::exception& e) {
      report_panic(state->name, e.what());
      outcome.emplace(std::unexpected(JoinError::panicked(e.what())));
    } catch (...) {
      report_panic(state->name, "unknown exception");
      outcome.emplace(std::unexpected(JoinError::panicked("unknown exception")));
    }
  }
  state->finish(std::move(*outcome));
}

template <class T>
Task<std::expected<T, JoinError>> join_task(std::shared_ptr<TaskState<T>> state) {
  co_await park(state, state->mu, state->joiners,
                [s = state.get()]() -> std::optional<std::uint32_t> {
                  if (s->result) return 0;
                  return std::nullopt;
                });
  if (cancelled(co_await asio::this_coro::cancellation_state)) throw_operation_aborted();
  std::lock_guard lock(state->mu);
  if constexpr (std::is_void_v<T> || std::is_copy_constructible_v<T>) {
    co_return *state->result;
  } else {
    if (state->result_taken) {
      co_return std::unexpected(JoinError::panicked("join result already taken"));
    }
    state->result_taken = true;
    co_return std::move(*state->result);
  }
}

}  // namespace detail

// Handle to a spawned task. Copies share the task. Dropping every handle detaches the task: it
// keeps running and its result is discarded. All members are callable from any thread.
template <class T = void>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }
  const std::string& name() const {
    static const std::string kNone;
    return state_ ? state_->name : kNone;
  }

  // Cancels the task at its current (or next) await; join() then reports Cancelled. Idempotent;
  // no effect once the task has finished. A task aborted before it first ran never runs.
  void abort() const {
    if (!state_ || state_->finished.load() || state_->abort_requested.exchange(true)) return;
    asio::post(state_->executor, [state = state_] {
      if (!state->finished.load()) state->signal.emit(asio::cancellation_type::terminal);
    });
  }

  // True once the task's result (value, cancellation or panic) is recorded. An empty handle
  // counts as finished.
  bool is_finished() const { return !state_ || state_->finished.load(); }

  // Waits for the task to end. Any number of coroutines may join the same task. For a copyable
  // (or void) T each gets the result; for a move-only T the first join to return takes the
  // value and later ones get Panicked("join result already taken"). Cancelling the joiner does
  // not affect the task. Joining an empty handle gives Cancelled.
  Task<std::expected<T, JoinError>> join() const {
    if (!state_) return empty_join();
    return detail::join_task(state_);
  }

 private:
  static Task<std::expected<T, JoinError>> empty_join() {
    co_return std::unexpected(JoinError::cancelled());
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on a fresh strand over `executor`. Callable from any thread. The name appears in
// panic reports.
template <class T>
TaskHandle<T> spawn(const asio::any_io_executor& executor, Task<T> task, std::string name = {});

// Starts `task` on `strand` itself instead of a fresh strand: for a task that shares objects bound
// to that strand (a Beast stream) with the caller and must not hop to reach them. `strand` must
// serialise its handlers. Callable from any thread.
template <class T>
TaskHandle<T> spawn_on(const asio::any_io_executor& strand, Task<T> task, std::string name = {}) {
  auto state = std::make_shared<detail::TaskState<T>>(std::move(name), strand);
  // The completion handler keeps the state (and with it the cancellation signal that co_spawn's
  // frame still points into) alive until the coroutine has fully unwound; the final release is
  // posted because the handler runs while that frame is still on the stack.
  auto on_done = [state](std::exception_ptr error) {
    if (error) report_panic(state->name, describe_exception(error));
    asio::post(state->executor, [keep = state] {});
  };
  asio::co_spawn(state->executor, detail::run_task(std::move(task), state),
                 asio::bind_cancellation_slot(state->signal.slot(), std::move(on_done)));
  return TaskHandle<T>(std::move(state));
}

template <class T>
TaskHandle<T> spawn(const asio::any_io_executor& executor, Task<T> task, std::string name) {
  return spawn_on(detail::new_task_strand(executor), std::move(task), std::move(name));
}

// spawn() on Runtime::current(). Aborts the process when no runtime is alive.
template <class T>
TaskHandle<T> spawn(Task<T> task, std::string name = {}) {
  return spawn(detail::current_runtime_executor(), std::move(task), std::move(name));
}

// Runs `task` as a task of its own on a fresh strand and waits for it, as if it were awaited
// inline: its value comes back, its exception is rethrown, and when the caller is cancelled the
// task is aborted and waited for before the cancellation travels on, so nothing it owns outlives
// the caller's wait.
template <class T>
Task<T> run_scoped(Task<T> task, std::string name) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  TaskHandle<T> handle = spawn(executor, std::move(task), std::move(name));
  std::optional<std::expected<T, JoinError>> joined;
  bool caller_cancelled = false;
  try {
    auto joining = handle.join();
    joined.emplace(co_await std::move(joining));
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    caller_cancelled = true;
  }
  if (caller_cancelled) {
    handle.abort();
    co_await asio::this_coro::reset_cancellation_state();
    auto waiting = handle.join();
    co_await std::move(waiting);
    detail::throw_operation_aborted();
  }
  if (!joined->has_value()) {
    if (joined->error().is_panic()) throw std::runtime_error(joined->error().what);
    detail::throw_operation_aborted();
  }
  if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    co_return std::move(**joined);
  }
}

// ---- blocking work ------------------------------------------------------------------------

// Whether the blocking job running on this thread has been asked to stop (its awaiting task was
// aborted). False outside a job. Long loops inside a job (hashing, copying) check it between
// pieces so that an abort does not wait for the whole file.
bool blocking_job_stop_requested();

namespace detail {

// Makes `stop` the token blocking_job_stop_requested() reads on this thread while it lives.
class BlockingJobScope {
 public:
  explicit BlockingJobScope(const std::stop_token& stop);
  ~BlockingJobScope();
  BlockingJobScope(const BlockingJobScope&) = delete;
  BlockingJobScope& operator=(const BlockingJobScope&) = delete;

 private:
  const std::stop_token* previous_;
};

template <class R>
struct BlockingJob {
  std::mutex mu;
  WaitQueue waiters;         // guarded by mu
  bool done = false;         // guarded by mu
  bool abandoned = false;    // guarded by mu
  std::exception_ptr error;  // written before done
  std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>> value;
  std::stop_source stop;

  // Destroys fn before the job counts as done: what fn owns (a lock, a reservation, a file)
  // must be released by the time the awaiting task resumes, not some time after.
  template <class F>
  void run(std::optional<F>& fn) {
    std::exception_ptr caught;
    {
      const std::stop_token token = stop.get_token();
      BlockingJobScope scope(token);
      try {
        if constexpr (std::is_void_v<R>) {
          invoke(*fn, token);
        } else {
          value.emplace(invoke(*fn, token));
        }
      } catch (...) {
        caught = std::current_exception();
      }
      try {
        fn.reset();
      } catch (...) {
        if (!caught) caught = std::current_exception();
      }
    }
    bool orphaned_panic;
    {
      std::lock_guard lock(mu);
      error = caught;
      done = true;
      orphaned_panic = abandoned && caught;
      waiters.wake_all();
    }
    if (orphaned_panic) report_panic("blocking", describe_exception(caught));
  }

  // Called when the awaiting coroutine goes away without taking the result.
  void abandon() {
    std::exception_ptr orphaned;
    {
      std::lock_guard lock(mu);
      abandoned = true;
      if (done) orphaned = error;
    }
    if (orphaned) report_panic("blocking", describe_exception(orphaned));
  }

 private:
  template <class F>
  static decltype(auto) invoke(F& fn, const std::stop_token& token) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      return fn(token);
    } else {
      return fn();
    }
  }
};

template <class R>
class JobClaim {
 public:
  explicit JobClaim(std::shared_ptr<BlockingJob<R>> job) : job_(std::move(job)) {}
  JobClaim(const JobClaim&) = delete;
  JobClaim& operator=(const JobClaim&) = delete;
  ~JobClaim() {
    if (job_) job_->abandon();
  }
  void consumed() { job_.reset(); }

 private:
  std::shared_ptr<BlockingJob<R>> job_;
};

template <class R>
Task<std::uint32_t> park_until_done(const std::shared_ptr<BlockingJob<R>>& job, bool cancellable) {
  return park(
      job, job->mu, job->waiters,
      [j = job.get()]() -> std::optional<std::uint32_t> {
        if (j->done) return 0;
        return std::nullopt;
      },
      cancellable);
}

// How an aborted await treats a job that is still running.
enum class OnAbort {
  kWaitForJob,  // stop is requested, and the caller unwinds only once the job has ended
  kLeaveJob,    // stop is requested and the caller unwinds at once; the job owns all it uses
};

template <class R, class F>
Task<R> run_blocking(BlockingPool& pool, F fn, OnAbort on_abort) {
  auto job = std::make_shared<BlockingJob<R>>();
  JobClaim<R> claim(job);
  if (!pool.post([job, fn = std::optional<F>(std::move(fn))]() mutable { job->run(fn); })) {
    throw_operation_aborted();
  }
  bool aborted = false;
  try {
    auto parking = park_until_done(job, true);
    co_await std::move(parking);
    aborted = cancelled(co_await asio::this_coro::cancellation_state);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    aborted = true;
  }
  if (aborted) {
    job->stop.request_stop();
    if (on_abort == OnAbort::kWaitForJob) {
      // The job may read this frame's locals and work under the locks this frame holds: both
      // must outlive it. The cancellation stays recorded, so the frames above still see that
      // they were aborted once this one unwinds.
      const bool throwing = co_await asio::this_coro::throw_if_cancelled();
      co_await asio::this_coro::throw_if_cancelled(false);
      auto waiting = park_until_done(job, false);
      co_await std::move(waiting);
      co_await asio::this_coro::throw_if_cancelled(throwing);
    }
    throw_operation_aborted();
  }
  claim.consumed();
  if (job->error) std::rethrow_exception(job->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*job->value);
}

template <class F, bool = std::is_invocable_v<F&, std::stop_token>>
struct BlockingResultOf {
  using type = std::invoke_result_t<F&, std::stop_token>;
};
template <class F>
struct BlockingResultOf<F, false> {
  using type = std::invoke_result_t<F&>;
};
template <class F>
using BlockingResult = typename BlockingResultOf<F>::type;

template <class T>
inline constexpr bool kIsReferenceWrapper = false;
template <class T>
inline constexpr bool kIsReferenceWrapper<std::reference_wrapper<T>> = true;

// What may be handed to a job that is left running when its caller goes: values the job owns.
// A pointer, a reference wrapper or a view would let it reach into a frame that is gone.
template <class T>
inline constexpr bool kOwnedJobArgument =
    !std::is_pointer_v<T> && !std::is_member_pointer_v<T> && !std::is_reference_v<T> &&
    !std::is_same_v<T, std::string_view> && !kIsReferenceWrapper<T>;

}  // namespace detail

// Runs fn() on the runtime's blocking pool and resumes the caller on its own executor with the
// result; an exception from fn is rethrown here. fn may take a std::stop_token, and any job can
// ask blocking_job_stop_requested(): both report that the awaiting task was aborted.
//
// The awaiting task does not unwind while fn runs: an abort requests the stop, waits for fn to
// return, and only then throws operation_aborted. So fn may capture the caller's locals by
// reference, and the locks the caller holds cover all of fn's work, whatever aborts the caller.
// fn is moved to the pool thread. Once the pool is shutting down fn is not run and this throws
// system_error(operation_aborted); when no pool thread exists and none can be started it throws
// that std::system_error.
template <class F>
requires(std::is_invocable_v<std::decay_t<F>&> ||
         std::is_invocable_v<std::decay_t<F>&, std::stop_token>) auto spawn_blocking(Runtime& runtime,
                                                                                   F&& fn)
    -> Task<detail::BlockingResult<std::decay_t<F>>> {
  using R = detail::BlockingResult<std::decay_t<F>>;
  static_assert(!std::is_reference_v<R>, "spawn_blocking cannot return a reference");
  return detail::run_blocking<R>(runtime.blocking_pool(), std::decay_t<F>(std::forward<F>(fn)),
                                 detail::OnAbort::kWaitForJob);
}

// spawn_blocking() on Runtime::current(). Aborts the process when no runtime is alive.
template <class F>
requires(std::is_invocable_v<std::decay_t<F>&> ||
         std::is_invocable_v<std::decay_t<F>&, std::stop_token>) auto spawn_blocking(F&& fn)
    -> Task<detail::BlockingResult<std::decay_t<F>>> {
  return spawn_blocking(detail::current_runtime(), std::forward<F>(fn));
}

// For a job that cannot be stopped and must not hold its caller up (a name lookup raced against a
// deadline): an abort unwinds the caller at once and leaves fn(args...) running to its end. So
// that nothing it uses can be freed under it, fn captures nothing and the arguments are values it
// owns (no pointers, reference wrappers or views); the rest is as spawn_blocking.
template <class F, class... Args>
requires std::is_invocable_v<const std::decay_t<F>&, std::decay_t<Args>&...>
auto spawn_blocking_detachable(F&& fn, Args&&... args)
    -> Task<std::invoke_result_t<const std::decay_t<F>&, std::decay_t<Args>&...>> {
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<const Fn&, std::decay_t<Args>&...>;
  static_assert(std::is_empty_v<Fn> || std::is_function_v<std::remove_pointer_t<Fn>>,
                "spawn_blocking_detachable: the function must capture nothing");
  static_assert((detail::kOwnedJobArgument<std::decay_t<Args>> && ...),
                "spawn_blocking_detachable: arguments must be values the job owns");
  static_assert(!std::is_reference_v<R>, "spawn_blocking_detachable cannot return a reference");
  auto job = [fn = Fn(std::forward<F>(fn)),
              bound = std::tuple<std::decay_t<Args>...>(std::forward<Args>(args)...)]() mutable {
    return std::apply([&fn](auto&... a) { return fn(a...); }, bound);
  };
  return detail::run_blocking<R>(detail::current_runtime().blocking_pool(), std::move(job),
                                 detail::OnAbort::kLeaveJob);
}

// ---- time and races -----------------------------------------------------------------------

Task<void> sleep_for(std::chrono::steady_clock::duration duration);

namespace detail {

template <class T>
using RaceArm = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
Task<std::optional<RaceArm<T>>> race_arm(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(task);
  }
}

}  // namespace detail

// Runs both on the caller's strand; the first to finish wins and the other is cancelled and
// awaited before this returns. If the winner threw, its exception is rethrown. A void arm
// yields std::monostate.
template <class A, class B>
Task<std::variant<detail::RaceArm<A>, detail::RaceArm<B>>> race(Task<A> a, Task<B> b) {
  using Result = std::variant<detail::RaceArm<A>, detail::RaceArm<B>>;
  auto executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, detail::race_arm(std::move(a)), asio::deferred),
      asio::co_spawn(executor, detail::race_arm(std::move(b)), asio::deferred));
  auto done = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (std::get<0>(done)[0] == 0) {
    if (std::get<1>(done)) std::rethrow_exception(std::get<1>(done));
    co_return Result(std::in_place_index<0>, std::move(*std::get<2>(done)));
  }
  if (std::get<3>(done)) std::rethrow_exception(std::get<3>(done));
  co_return Result(std::in_place_index<1>, std::move(*std::get<4>(done)));
}

// The task's value, or nullopt when `timeout` passed first (the task is then cancelled and has
// unwound by the time this returns).
template <class T>
requires(!std::is_void_v<T>) Task<std::optional<T>> with_timeout(
    std::chrono::steady_clock::duration timeout, Task<T> task) {
  auto outcome = co_await race(std::move(task), sleep_for(timeout));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

// The void form: true when the task completed, false on time-out.
Task<bool> with_timeout(std::chrono::steady_clock::duration timeout, Task<void> task);

}  // namespace velmora::util
