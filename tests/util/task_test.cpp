/*
 * Drives the task layer on real runtimes with worker threads: spawn and join, abort at different
 * kinds of wait, panics, blocking jobs, time-outs and races. Small coroutines play the tasks and
 * report through flags, promises or structs owned by the test body, so a test has to see its task
 * end, or its flag set, before those locals go out of scope. Results come back through a join with
 * a time limit or straight from block_on. Tests that watch for panics build the log before the
 * runtime, so the handler it installs outlives the worker threads that may call it.
 */
#include "util/task.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/channel.hpp"
#include "util/runtime.hpp"
#include "util/sync.hpp"

namespace velmora::util {
namespace {

using namespace std::chrono_literals;
using velmora::testing::Counted;
using velmora::testing::eventually;

// Records panics instead of printing them; restores the default handler afterwards.
class PanicLog {
 public:
  // The handler captures this, so the log must stay where it is while installed. Panics arrive on
  // whichever thread the task ran on, hence the lock, and the views are copied into strings
  // because they need not outlive the call.
  PanicLog() {
    set_panic_handler([this](std::string_view name, std::string_view what) {
      std::lock_guard lock(mu_);
      entries_.emplace_back(std::string(name), std::string(what));
    });
  }
  // This puts back the default handler, not the one that was there before, so two logs must not be
  // alive at once: the first to go would silence the other.
  ~PanicLog() { set_panic_handler({}); }

  // Returns a copy taken under the lock, so a test can examine it while a task may still be adding
  // entries.
  std::vector<std::pair<std::string, std::string>> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Joins with a generous bound so a task that ignores abort fails the test instead of hanging.
template <class T>
std::expected<T, JoinError> join_within(Runtime& rt, const TaskHandle<T>& handle) {
  // Two results are nested here: the outer one says whether the join beat the five seconds, the
  // inner one is what the task produced. A time-out becomes a panicked JoinError, so a test
  // expecting a cancelled task fails on its own check as well.
  auto joined = rt.block_on(with_timeout(5s, handle.join()));
  if (!joined) {
    ADD_FAILURE() << "task " << handle.name() << " did not finish";
    return std::unexpected(JoinError::panicked("join timed out"));
  }
  return std::move(*joined);
}

// Placed as a local in a coroutine, it shows that the frame was unwound. Build it in place: a copy
// would set the flag too when it died, ahead of the real unwinding.
struct Sentinel {
  std::atomic<bool>* destroyed;
  ~Sentinel() { destroyed->store(true); }
};

// ---- spawn and join -----------------------------------------------------------------------

Task<int> add_later(int a, int b) {
  // The sleep makes the task suspend at least once, so its result is produced on a later
  // resumption and not in the first run.
  co_await sleep_for(1ms);
  co_return a + b;
}

Task<void> set_later(std::atomic<bool>* flag) {
  co_await sleep_for(1ms);
  flag->store(true);
}

// The first spawn names its executor and the task; the second gives neither and is called from the
// test thread while rt is alive. The flag is read after the join, which makes the store visible
// and keeps the flag alive for it.
TEST(Spawn, JoinDeliversValueAndVoid) {
  Runtime rt(2, 1);
  auto sum = spawn(rt.executor(), add_later(2, 3), "sum");
  std::atomic<bool> flag{false};
  auto setter = spawn(set_later(&flag));
  EXPECT_EQ(join_within(rt, sum), 5);
  EXPECT_TRUE(join_within(rt, setter).has_value());
  EXPECT_TRUE(flag.load());
  EXPECT_TRUE(sum.is_finished());
  EXPECT_EQ(sum.name(), "sum");
}

Task<int> wait_then(Notify* go, int value) {
  co_await go->notified();
  co_return value;
}

// Joining one after the other costs nothing, as the tasks run independently of this loop. Each
// result is dereferenced unchecked, so every joined task must end with a value.
Task<std::vector<int>> join_all(std::vector<TaskHandle<int>> joiners) {
  std::vector<int> out;
  for (auto& j : joiners) out.push_back(*(co_await j.join()));
  co_return out;
}

// The handle is taken by value so that the coroutine frame holds its own copy while it waits.
Task<int> join_value(TaskHandle<int> target) { co_return *(co_await target.join()); }

TEST(Spawn, SeveralJoinersAllSeeTheResult) {
  Runtime rt(2, 1);
  Notify go;
  auto target = spawn(rt.executor(), wait_then(&go, 7));
  std::vector<TaskHandle<int>> joiners;
  for (int i = 0; i < 3; ++i) joiners.push_back(spawn(rt.executor(), join_value(target)));
  // Gives the three joiners time to be waiting before the result exists. The join at the end of
  // the test covers the other order, a join made after the task has finished.
  std::this_thread::sleep_for(5ms);
  go.notify_one();
  EXPECT_EQ(rt.block_on(join_all(joiners)), (std::vector<int>{7, 7, 7}));
  EXPECT_EQ(join_within(rt, target), 7);
}

Task<std::unique_ptr<int>> make_boxed() { co_return std::make_unique<int>(9); }

// The first join moves the pointer out, so a second finds nothing to give and reports a panic
// instead of handing over a null pointer. An int result can be joined again, as AfterFinishIsANoOp
// shows.
TEST(Spawn, MoveOnlyResultGoesToTheFirstJoin) {
  Runtime rt(1, 1);
  auto handle = spawn(rt.executor(), make_boxed());
  auto first = join_within(rt, handle);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(**first, 9);
  auto second = join_within(rt, handle);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is_panic());
}

TEST(Spawn, DroppedHandleDetaches) {
  Runtime rt(2, 1);
  std::atomic<bool> flag{false};
  // The returned handle dies at the end of this statement. With nothing left to join, the test
  // polls the flag, which also keeps it alive until the task has written to it.
  spawn(rt.executor(), set_later(&flag));
  EXPECT_TRUE(eventually([&] { return flag.load(); }));
}

TEST(Spawn, EmptyHandleIsFinishedAndJoinsAsCancelled) {
  Runtime rt(1, 1);
  TaskHandle<int> empty;
  EXPECT_FALSE(empty.valid());
  EXPECT_TRUE(empty.is_finished());
  empty.abort();
  auto joined = rt.block_on(empty.join());
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_cancelled());
}

// ---- abort ----------------------------------------------------------------------------------

// Everything a task can be suspended on, already arranged so that each wait blocks forever.
struct Blockers {
  // Runs after the members are built: it takes the mutex and fills the single slot of the full
  // channel, so a later lock() or send(1) has to wait.
  Blockers() {
    held = mutex.try_lock();
    (void)full_tx.try_send(0);
  }
  std::pair<Sender<int>, Receiver<int>> empty = channel<int>(1);
  std::pair<Sender<int>, Receiver<int>> full = channel<int>(1);
  // A reference into full, so this struct must not be copied: the copy would still send through
  // the first one's channel.
  Sender<int>& full_tx = full.first;
  Notify notify;
  std::pair<OneShotSender<int>, OneShotReceiver<int>> shot = oneshot<int>();
  AsyncMutex mutex;
  // Declared after the mutex so that it is destroyed first and unlocks a mutex that still exists.
  std::optional<AsyncMutex::Guard> held;
  Watch<int> watch{0};
  // Assigned by the test once a runtime exists. It must be set before on_join runs, since joining
  // an empty handle ends at once as cancelled.
  TaskHandle<void> never_ends;
};

Task<void> on_timer(Blockers*) { co_await sleep_for(1h); }
Task<void> on_recv(Blockers* b) { co_await b->empty.second.recv(); }
Task<void> on_send(Blockers* b) { co_await b->full_tx.send(1); }
Task<void> on_notify(Blockers* b) { co_await b->notify.notified(); }
Task<void> on_oneshot(Blockers* b) { co_await b->shot.second.recv(); }
Task<void> on_mutex(Blockers* b) { co_await b->mutex.lock(); }
Task<void> on_watch(Blockers* b) { co_await b->watch.changed(0); }
Task<void> on_join(Blockers* b) { co_await b->never_ends.join(); }
// Both durations are far beyond the test's limit, so the task ends in time only if the abort
// reaches the sleep nested inside with_timeout.
Task<void> on_timeout(Blockers*) { co_await with_timeout(1h, sleep_for(2h)); }
// Both branches block, so the abort has to stop two waits for the race to end.
Task<void> on_race(Blockers* b) { co_await race(sleep_for(1h), b->notify.notified()); }

struct SuspendCase {
  // Serves as the task name and as the test name suffix, so it has to be unique and made of
  // letters, digits and underscores, which is what GoogleTest accepts.
  const char* name;
  Task<void> (*wait)(Blockers*);
};

Task<void> guarded_wait(Blockers* b, Task<void> (*wait)(Blockers*), std::atomic<bool>* entered,
                        std::atomic<bool>* destroyed) {
  // Built before entered is set, so once the test sees entered, a destructor is certainly pending.
  // An abort leaves through the exception thrown by the wait and skips the failure line below.
  Sentinel sentinel{destroyed};
  entered->store(true);
  co_await wait(b);
  ADD_FAILURE() << "the wait returned instead of being cancelled";
}

class AbortWhileSuspended : public ::testing::TestWithParam<SuspendCase> {};

TEST_P(AbortWhileSuspended, EndsPromptlyAsCancelledAndUnwinds) {
  PanicLog panics;
  Runtime rt(2, 1);
  Blockers blockers;
  blockers.never_ends = spawn(rt.executor(), sleep_for(1h), "never ends");
  std::atomic<bool> entered{false};
  std::atomic<bool> destroyed{false};
  auto handle = spawn(rt.executor(), guarded_wait(&blockers, GetParam().wait, &entered, &destroyed),
                      GetParam().name);
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  // The task sets entered just before it starts to wait, so this pause lets it get as far as being
  // suspended.
  std::this_thread::sleep_for(2ms);
  handle.abort();
  auto joined = join_within(rt, handle);
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_cancelled()) << joined.error().to_string();
  // Read without polling: the frame must be gone by the time the join reports the task as ended.
  EXPECT_TRUE(destroyed.load());
  EXPECT_TRUE(handle.is_finished());
  EXPECT_TRUE(panics.entries().empty());
  blockers.never_ends.abort();
}

INSTANTIATE_TEST_SUITE_P(
    Waits, AbortWhileSuspended,
    ::testing::Values(SuspendCase{"timer", on_timer}, SuspendCase{"channel_recv", on_recv},
                      SuspendCase{"channel_send", on_send}, SuspendCase{"notify", on_notify},
                      SuspendCase{"oneshot", on_oneshot}, SuspendCase{"mutex", on_mutex},
                      SuspendCase{"watch", on_watch}, SuspendCase{"join", on_join},
                      SuspendCase{"with_timeout", on_timeout}, SuspendCase{"race", on_race}),
    [](const auto& info) { return std::string(info.param.name); });

Task<void> count_runs(std::atomic<int>* runs) {
  runs->fetch_add(1);
  co_return;
}

TEST(Abort, BeforeTheTaskStartsItNeverRuns) {
  Runtime rt(1, 1);
  std::atomic<int> runs{0};
  // Hold the only worker so the task cannot start before abort() lands.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The handler holds its own copy of the shared future and blocks the worker thread until release
  // is set.
  asio::post(rt.executor(), [released] { released.wait(); });
  auto handle = spawn(rt.executor(), count_runs(&runs));
  handle.abort();
  // Must come after abort(), or the task could start first, and before the join, since the task
  // needs this worker in order to end.
  release.set_value();
  auto joined = join_within(rt, handle);
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_cancelled());
  EXPECT_EQ(runs.load(), 0);
}

// The value from before the aborts must survive them: the second join still gives 2, not a
// cancelled error.
TEST(Abort, AfterFinishIsANoOp) {
  Runtime rt(1, 1);
  auto handle = spawn(rt.executor(), add_later(1, 1));
  EXPECT_EQ(join_within(rt, handle), 2);
  handle.abort();
  handle.abort();
  EXPECT_EQ(join_within(rt, handle), 2);
}

TEST(Abort, FromManyForeignThreadsAtOnce) {
  PanicLog panics;
  Runtime rt(2, 1);
  auto handle = spawn(rt.executor(), sleep_for(1h), "sleeper");
  std::vector<std::thread> threads;
  // Each thread copies the handle, so the aborts run at the same time through separate handles to
  // one task. The threads are joined first, so all four calls have returned before the result is
  // examined.
  for (int i = 0; i < 4; ++i) threads.emplace_back([handle] { handle.abort(); });
  for (auto& t : threads) t.join();
  auto joined = join_within(rt, handle);
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_cancelled());
  EXPECT_TRUE(panics.entries().empty());
}

// The first sleep ends with the abort's exception, which is dropped here. The second must then
// fail as well; if the abort counted for one wait, it would last an hour and the join would give
// up after five seconds.
Task<void> swallow_abort_then_wait() {
  try {
    co_await sleep_for(1h);
  } catch (const boost::system::system_error&) {
  }
  co_await sleep_for(1h);
}

TEST(Abort, StaysInEffectWhenTheTaskCatchesIt) {
  Runtime rt(1, 1);
  auto handle = spawn(rt.executor(), swallow_abort_then_wait());
  std::this_thread::sleep_for(5ms);
  handle.abort();
  auto joined = join_within(rt, handle);
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_cancelled());
}

Task<int> abort_child_and_join(TaskHandle<void> child) {
  child.abort();
  auto joined = co_await child.join();
  // Here 1 stands for any join error, cancelled or panicked alike.
  co_return joined.has_value() ? 0 : 1;
}

TEST(Abort, OneTaskAbortsAndJoinsAnother) {
  Runtime rt(2, 1);
  auto child = spawn(rt.executor(), sleep_for(1h));
  EXPECT_EQ(rt.block_on(abort_child_and_join(child)), 1);
}

// ---- panics ---------------------------------------------------------------------------------

Task<void> explode() {
  co_await sleep_for(1ms);
  throw std::runtime_error("boom");
}

Task<int> tick(Notify* go) {
  co_await go->notified();
  co_return 1;
}

// Takes a while to stop once aborted, the way a session tears down what it started.
Task<int> slow_to_stop(std::atomic<bool>* stopped) {
  bool aborted = false;
  try {
    co_await sleep_for(1h);
  } catch (const boost::system::system_error&) {
    aborted = true;
  }
  // The teardown sits outside the handler because co_await is not allowed inside a catch block;
  // the flag carries the fact across.
  if (aborted) {
    // Without this reset the abort would still be in effect and the next sleep would throw at
    // once, before stopped is set.
    co_await asio::this_coro::reset_cancellation_state();
    co_await sleep_for(50ms);
    stopped->store(true);
    // Ends the task as aborted; falling through would return 0 as if nothing had happened.
    detail::throw_operation_aborted();
  }
  co_return 0;
}

TEST(RunScoped, BehavesLikeAnInlineAwaitAndACancelledCallerWaitsForTheTask) {
  PanicLog panics;
  Runtime rt(2, 1);
  EXPECT_EQ(rt.block_on(run_scoped(add_later(2, 3), "adder")), 5);
  // The original exception type comes through, not a JoinError, as it would from awaiting the
  // coroutine directly.
  EXPECT_THROW(rt.block_on(run_scoped(explode(), "exploder")), std::runtime_error);

  std::atomic<bool> stopped{false};
  // The sleep wins after about 5 ms and the race aborts the other side, whose teardown takes
  // another 50 ms. The race may return only after that, at roughly 55 ms.
  auto r = rt.block_on(race(run_scoped(slow_to_stop(&stopped), "slow"), sleep_for(5ms)));
  EXPECT_EQ(r.index(), 1u);
  // The task had finished its own teardown before the cancelled caller went on.
  EXPECT_TRUE(stopped.load());
}

TEST(Panic, ReachesTheHandlerAndEndsOnlyThatTask) {
  PanicLog panics;
  Runtime rt(2, 1);
  Notify go;
  auto survivor = spawn(rt.executor(), tick(&go), "survivor");
  auto exploder = spawn(rt.executor(), explode(), "exploder");
  auto joined = join_within(rt, exploder);
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_panic());
  EXPECT_EQ(joined.error().what, "boom");
  EXPECT_NE(joined.error().to_string().find("boom"), std::string::npos);
  // Taken right after the join with no polling, so the handler must have run before the joiner was
  // woken.
  const auto entries = panics.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "exploder");
  EXPECT_EQ(entries[0].second, "boom");
  // Still waiting on go, so it has to be unfinished here; the notify below then lets it complete
  // normally.
  EXPECT_FALSE(survivor.is_finished());
  go.notify_one();
  EXPECT_EQ(join_within(rt, survivor), 1);
}

TEST(Panic, DefaultHandlerWritesOneLineToStderr) {
  set_panic_handler({});
  ::testing::internal::CaptureStderr();
  report_panic("fetcher", "disk on fire");
  // An empty name is printed as <unnamed>.
  report_panic("", "x");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "panic in task \"fetcher\": disk on fire\npanic in task \"<unnamed>\": x\n");
}

Task<void> throw_int() {
  co_await sleep_for(1ms);
  throw 42;
}

// Throws the same error an abort would cause, though nobody called abort() on this task.
Task<void> throw_aborted_unasked() {
  co_await sleep_for(1ms);
  throw boost::system::system_error(asio::error::operation_aborted);
}

// What makes a task cancelled is that an abort was requested, not the error it threw. Both tasks
// here count as panics, and each adds one entry to the log, giving two.
TEST(Panic, NonStandardExceptionsAndUnrequestedAbortsArePanics) {
  PanicLog panics;
  Runtime rt(1, 1);
  auto odd = join_within(rt, spawn(rt.executor(), throw_int(), "odd"));
  ASSERT_FALSE(odd.has_value());
  EXPECT_TRUE(odd.error().is_panic());
  auto aborted = join_within(rt, spawn(rt.executor(), throw_aborted_unasked(), "aborted"));
  ASSERT_FALSE(aborted.has_value());
  EXPECT_TRUE(aborted.error().is_panic());
  EXPECT_EQ(panics.entries().size(), 2u);
}

// ---- spawn_blocking -------------------------------------------------------------------------

Task<int> blocking_value(Runtime* rt, bool* fn_on_worker, bool* resumed_on_strand) {
  const int value = co_await spawn_blocking([rt, fn_on_worker] {
    *fn_on_worker = rt->on_worker_thread();
    return 6 * 7;
  });
  const auto executor = co_await asio::this_coro::executor;
  // target() gives null when the executor is of some other type, and the flag then stays false.
  const auto* strand = executor.target<asio::strand<asio::any_io_executor>>();
  *resumed_on_strand = strand != nullptr && strand->running_in_this_thread();
  co_return value;
}

Task<bool> blocking_void(Runtime* rt) {
  bool ran = false;
  co_await spawn_blocking(*rt, [&ran] { ran = true; });
  co_return ran;
}

Task<std::string> blocking_throw() {
  try {
    // The explicit int return type is needed because the body only throws and would otherwise be
    // deduced as void. The exception crosses from the pool thread to the awaiting coroutine.
    co_await spawn_blocking([]() -> int { throw std::invalid_argument("bad input"); });
  } catch (const std::invalid_argument& e) {
    co_return e.what();
  }
  co_return "no exception";
}

TEST(SpawnBlocking, ReturnsValuesRethrowsAndRunsOffTheWorkers) {
  Runtime rt(2, 2);
  // Both flags start at the opposite of the expected value, so a job that failed to write them
  // would fail the test.
  bool fn_on_worker = true;
  bool resumed_on_strand = false;
  auto handle = spawn(rt.executor(), blocking_value(&rt, &fn_on_worker, &resumed_on_strand));
  EXPECT_EQ(join_within(rt, handle), 42);
  EXPECT_FALSE(fn_on_worker);
  EXPECT_TRUE(resumed_on_strand);
  EXPECT_TRUE(rt.block_on(blocking_void(&rt)));
  EXPECT_EQ(rt.block_on(blocking_throw()), "bad input");
}

// What a job's closure owns (a lock, a reservation) must be given back by the time its caller
// resumes: the caller may take it again at once.
struct SlowToRelease {
  std::shared_ptr<std::atomic<bool>> released;
  explicit SlowToRelease(std::shared_ptr<std::atomic<bool>> flag) : released(std::move(flag)) {}
  // Moving empties the source pointer, so the destructors of moved-from copies return at once and
  // just the last owner sleeps and sets the flag. Declaring it also removes copying, which makes
  // the job's closure move-only.
  SlowToRelease(SlowToRelease&& other) noexcept = default;
  ~SlowToRelease() {
    if (!released) return;
    // Long enough for a caller resumed before this ran to look first.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    released->store(true);
  }
};

Task<bool> released_when_resumed() {
  auto released = std::make_shared<std::atomic<bool>>(false);
  co_await spawn_blocking([held = SlowToRelease(released)] { (void)held; });
  // Read at once on resuming. If the closure were destroyed after the caller was woken, its 30 ms
  // sleep would still be running and this would give false.
  co_return released->load();
}

TEST(SpawnBlocking, WhatTheJobOwnsIsReleasedBeforeItsCallerResumes) {
  Runtime rt(2, 2);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rt.block_on(released_when_resumed()));
}

// Steps the test and the job through a fixed order: started, abort, stop_seen, release. A promise
// can be set once, so each run needs a fresh object.
struct BlockedJob {
  std::promise<void> started;
  std::promise<void> stop_seen;
  std::promise<void> release;
  std::atomic<int> results_destroyed{0};
  std::atomic<bool> finished{false};
  std::atomic<bool> saw_stop{false};
  std::atomic<bool> still_cancelled{false};
  std::string read_local;
  bool throw_at_end = false;
};

Task<void> await_blocked(BlockedJob* job) {
  // The job reads this by reference: it must outlive the job however the task ends.
  const std::string local = "still in the frame";
  bool aborted = false;
  try {
    co_await spawn_blocking([job, &local](std::stop_token stop) {
      // Registered before started is set, so the test's abort cannot come too early for it. It
      // runs on the thread that requests the stop, as the job itself is blocked on release.
      std::stop_callback tell(stop, [job] { job->stop_seen.set_value(); });
      job->started.set_value();
      job->release.get_future().wait();
      job->saw_stop.store(stop.stop_requested() && blocking_job_stop_requested());
      job->read_local = local;
      job->finished.store(true);
      // The caller has been aborted by now and gets operation_aborted all the same; this error
      // goes to the panic handler instead.
      if (job->throw_at_end) throw std::runtime_error("late failure");
      return Counted(&job->results_destroyed);
    });
  } catch (const boost::system::system_error& e) {
    aborted = e.code() == asio::error::operation_aborted;
  }
  EXPECT_TRUE(aborted) << "resumed after abort";
  // Callers above decide between "aborted" and "failed" by this state: it must still say so.
  job->still_cancelled.store(detail::cancelled(co_await asio::this_coro::cancellation_state));
  // The catch above consumed the abort, so it is raised again to end the task as cancelled.
  detail::throw_operation_aborted();
}

TEST(SpawnBlocking, AnAbortedCallerAsksItsJobToStopAndUnwindsOnlyOnceTheJobHasEnded) {
  for (const bool throw_at_end : {false, true}) {
    SCOPED_TRACE(throw_at_end ? "job throws" : "job returns");
    PanicLog panics;
    Runtime rt(2, 2);
    BlockedJob job;
    job.throw_at_end = throw_at_end;
    auto handle = spawn(rt.executor(), await_blocked(&job), "waiter");
    job.started.get_future().wait();
    handle.abort();
    job.stop_seen.get_future().wait();
    // The job has been told to stop but is still held on release, so its caller must still be
    // waiting. This is what keeps the local it reads by reference alive.
    EXPECT_FALSE(handle.is_finished());
    job.release.set_value();
    auto joined = join_within(rt, handle);
    ASSERT_FALSE(joined.has_value());
    EXPECT_TRUE(joined.error().is_cancelled());
    EXPECT_TRUE(job.finished.load());
    EXPECT_TRUE(job.saw_stop.load());
    EXPECT_TRUE(job.still_cancelled.load());
    EXPECT_EQ(job.read_local, "still in the frame");
    if (throw_at_end) {
      ASSERT_TRUE(eventually([&] { return panics.entries().size() == 1; }));
      // The entry carries the name of the blocking job, not of the task that awaited it.
      EXPECT_EQ(panics.entries()[0].first, "blocking");
      EXPECT_EQ(panics.entries()[0].second, "late failure");
    } else {
      // The pool thread lets go of the job's state (and the unclaimed result in it) after it
      // woke the caller, so the result may go a moment after the caller unwound; once, never
      // leaked.
      ASSERT_TRUE(eventually([&] { return job.results_destroyed.load() >= 1; }));
      EXPECT_EQ(job.results_destroyed.load(), 1);
      EXPECT_TRUE(panics.entries().empty());
    }
  }
}

// Shared ownership lets the job go on using this after its caller's frame has gone.
struct DetachedJob {
  std::promise<void> started;
  std::shared_future<void> release;
  std::atomic<bool> finished{false};
};

Task<void> await_detached(std::shared_ptr<DetachedJob> job) {
  co_await spawn_blocking_detachable(
      [](const std::shared_ptr<DetachedJob>& owned) {
        owned->started.set_value();
        owned->release.wait();
        owned->finished.store(true);
        return 1;
      },
      job);
  ADD_FAILURE() << "resumed after abort";
}

TEST(SpawnBlocking, ADetachableJobLeavesItsAbortedCallerGoAndRunsOnItsOwn) {
  PanicLog panics;
  Runtime rt(2, 2);
  auto job = std::make_shared<DetachedJob>();
  std::promise<void> release;
  job->release = release.get_future().share();
  auto handle = spawn(rt.executor(), await_detached(job), "waiter");
  job->started.get_future().wait();
  handle.abort();
  auto joined = join_within(rt, handle);
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_cancelled());
  // The join has returned while the job is still blocked on release, which shows that the caller
  // did not wait for it.
  EXPECT_FALSE(job->finished.load());
  release.set_value();
  EXPECT_TRUE(eventually([&] { return job->finished.load(); }));
  EXPECT_TRUE(panics.entries().empty());
}

// Reports the outcome as text: a refused job shows up as operation_aborted, although nobody
// aborted this task.
Task<std::string> blocking_refused(std::atomic<bool>* ran) {
  try {
    co_await spawn_blocking([ran] { ran->store(true); });
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) co_return "aborted";
    co_return e.what();
  }
  co_return "ran";
}

TEST(SpawnBlocking, RefusedOnceThePoolIsShutDown) {
  Runtime rt(1, 2);
  rt.blocking_pool().shutdown();
  std::atomic<bool> ran{false};
  EXPECT_EQ(rt.block_on(blocking_refused(&ran)), "aborted");
  EXPECT_FALSE(ran.load());
}

// ---- time-outs and races --------------------------------------------------------------------

Task<int> slow_value(std::chrono::milliseconds delay, int value, std::atomic<bool>* destroyed) {
  // The flag is set on either way out, by returning or by being cancelled, so it says something
  // about cancellation only when the delay is too long to have passed.
  Sentinel sentinel{destroyed};
  co_await sleep_for(delay);
  co_return value;
}

Task<bool> timeout_unwinds_inner() {
  std::atomic<bool> destroyed{false};
  auto r = co_await with_timeout(5ms, slow_value(1h, 1, &destroyed));
  // The flag is a local of this frame and is read as soon as with_timeout returns, so the inner
  // task must be fully unwound by then.
  co_return !r.has_value() && destroyed.load();
}

Task<void> throw_soon() {
  co_await sleep_for(1ms);
  throw std::logic_error("inner");
}

TEST(WithTimeout, ValueOrTimeOut) {
  Runtime rt(2, 1);
  std::atomic<bool> destroyed{false};
  EXPECT_EQ(rt.block_on(with_timeout(5s, slow_value(1ms, 3, &destroyed))), 3);
  EXPECT_TRUE(rt.block_on(timeout_unwinds_inner()));
  EXPECT_TRUE(rt.block_on(with_timeout(5s, sleep_for(1ms))));
  EXPECT_FALSE(rt.block_on(with_timeout(5ms, sleep_for(1h))));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(rt.block_on(with_timeout(1h, throw_soon())), std::logic_error);
  // The exception must end the wait by itself; if it were held back until the timer fired, this
  // would take an hour.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Race, FirstToFinishWinsAndTheOtherIsCancelled) {
  Runtime rt(2, 1);
  std::atomic<bool> loser_gone{false};
  std::atomic<bool> unused{false};
  auto r = rt.block_on(race(slow_value(1ms, 1, &unused), slow_value(1h, 2, &loser_gone)));
  EXPECT_EQ(r.index(), 0u);
  EXPECT_EQ(std::get<0>(r), 1);
  EXPECT_TRUE(loser_gone.load());
  auto v = rt.block_on(race(sleep_for(1h), add_later(2, 2)));
  ASSERT_EQ(v.index(), 1u);
  EXPECT_EQ(std::get<1>(v), 4);
  // Neither side yields a value, so the index alone tells which one finished first.
  auto w = rt.block_on(race(sleep_for(1ms), sleep_for(1h)));
  EXPECT_EQ(w.index(), 0u);
}

TEST(SleepFor, SleepsAtLeastTheDuration) {
  Runtime rt(1, 1);
  // The steady clock cannot be set back, and it is read before the sleep is created, so overhead
  // can only lengthen the measured time. Just the lower bound is checked.
  const auto start = std::chrono::steady_clock::now();
  rt.block_on(sleep_for(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
}  // namespace velmora::util
