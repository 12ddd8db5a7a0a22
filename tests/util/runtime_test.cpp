/*
 * Tests the coroutine runtime and its blocking pool: how the worker count is read, how tasks run
 * and hand back results, what destruction does to tasks that are running or suspended, and how
 * pool threads are started, reused, retired and stopped. Tasks report progress through atomics
 * passed by pointer, so the test thread knows when to take the next step. The pool tests hold jobs
 * at a Gate, whose counts and thread ids show how many ran side by side and on which threads.
 * Several tests compare the thread count of the whole process, so a thread started elsewhere in
 * the meantime would upset them.
 */
#include "util/runtime.hpp"

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <memory>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/channel.hpp"
#include "util/task.hpp"

namespace velmora::util {
namespace {

using namespace std::chrono_literals;
using velmora::testing::Counted;
using velmora::testing::eventually;
using velmora::testing::os_threads;

struct ParseCase {
  const char* label;
  // nullopt stands for an unset variable, which is accepted, unlike a variable set to the empty
  // string.
  std::optional<std::string_view> raw;
  std::optional<std::size_t> expected;  // nullopt: must be rejected
};

TEST(ParseWorkerThreads, AcceptsPositiveIntegersAndRejectsTheRest) {
  // Digits alone are accepted, with leading zeros allowed, so "007" is 7 but "000" is still zero
  // and rejected. 18446744073709551616 is 2^64, the first value a 64-bit size_t cannot hold.
  const ParseCase cases[] = {
      {"unset", std::nullopt, available_cpus()},
      {"four", "4", 4},
      {"one", "1", 1},
      {"leading zeros", "007", 7},
      {"zero", "0", std::nullopt},
      {"all zeros", "000", std::nullopt},
      {"empty", "", std::nullopt},
      {"letters", "abc", std::nullopt},
      {"trailing letters", "4x", std::nullopt},
      {"negative", "-1", std::nullopt},
      {"leading blank", " 4", std::nullopt},
      {"trailing blank", "4 ", std::nullopt},
      {"plus sign", "+4", std::nullopt},
      {"decimal point", "4.0", std::nullopt},
      {"one past size_t", "18446744073709551616", std::nullopt},
      {"huge", "99999999999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto got = parse_worker_threads(c.raw);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_NE(got.error().find("VLMR_WORKER_THREADS"), std::string::npos) << got.error();
      EXPECT_NE(got.error().find("positive integer"), std::string::npos) << got.error();
      // The message must quote the rejected text. Reading *c.raw is valid here because the one row
      // without a text expects success and takes the other branch.
      EXPECT_NE(got.error().find("\"" + std::string(*c.raw) + "\""), std::string::npos)
          << got.error();
    }
  }
}

TEST(ParseWorkerThreads, UnsetMeansAtLeastOneCpu) { EXPECT_GE(*parse_worker_threads({}), 1u); }

// Puts an environment variable back as it was when the scope ends, also when a failed ASSERT
// leaves the test early. The name is kept as a pointer, so it must outlive the object; a string
// literal does.
class EnvVar {
 public:
  explicit EnvVar(const char* name) : name_(name) {
    // The text is copied because a later setenv or unsetenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
  }
  ~EnvVar() {
    // An empty old_ means the variable was not set at all, which differs from set but empty, so it
    // is removed again.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(WorkerThreadsFromEnv, ReadsTheVariable) {
  EnvVar guard("VLMR_WORKER_THREADS");
  setenv("VLMR_WORKER_THREADS", "3", 1);
  EXPECT_EQ(worker_threads_from_env(), 3u);
  // Each call must read the environment afresh: the same function gives 3, then an error, then the
  // CPU count as the variable changes.
  setenv("VLMR_WORKER_THREADS", "three", 1);
  ASSERT_FALSE(worker_threads_from_env().has_value());
  EXPECT_NE(worker_threads_from_env().error().find("\"three\""), std::string::npos);
  unsetenv("VLMR_WORKER_THREADS");
  EXPECT_EQ(worker_threads_from_env(), available_cpus());
}

Task<int> answer_on(Runtime* rt, bool* on_worker) {
  *on_worker = rt->on_worker_thread();
  // The sleep suspends the task, so the result comes from a resumed coroutine and not from one
  // that ran straight through. The failing task below sleeps first for the same effect on its
  // exception.
  co_await sleep_for(1ms);
  co_return 42;
}

Task<int> failing() {
  co_await sleep_for(1ms);
  throw std::runtime_error("main failed");
}

Task<void> nothing() { co_return; }

TEST(Runtime, BlockOnRunsOnWorkersAndReturnsOrRethrows) {
  Runtime rt(2, 1);
  bool on_worker = false;
  EXPECT_EQ(rt.block_on(answer_on(&rt, &on_worker)), 42);
  EXPECT_TRUE(on_worker);
  // The thread that calls block_on waits for the result but does not become a worker.
  EXPECT_FALSE(rt.on_worker_thread());
  EXPECT_THROW(rt.block_on(failing()), std::runtime_error);
  rt.block_on(nothing());
}

// Two tasks that must meet at a blocking barrier can only finish if two workers run them.
Task<void> meet(std::barrier<>* barrier) {
  co_await sleep_for(1ms);
  // This blocks the whole thread, not just the task, until the second task arrives on another
  // thread.
  barrier->arrive_and_wait();
}

Task<void> meet_twice(std::barrier<>* barrier) {
  auto a = spawn(meet(barrier), "a");
  auto b = spawn(meet(barrier), "b");
  // While it waits for a join this task is suspended and occupies no worker. Waiting for both also
  // keeps the barrier, which belongs to the test, alive for as long as the tasks use it.
  EXPECT_TRUE((co_await a.join()).has_value());
  EXPECT_TRUE((co_await b.join()).has_value());
}

TEST(Runtime, WorkerThreadsRunTasksInParallel) {
  Runtime rt(3, 1);
  EXPECT_EQ(rt.worker_count(), 3u);
  std::barrier<> barrier(2);
  rt.block_on(meet_twice(&barrier));
}

TEST(Runtime, CurrentIsTheNewestLiveRuntime) {
  // The value is compared with what was there before instead of null, so the test does not care
  // whether another runtime is already live.
  Runtime* const before = Runtime::current();
  {
    Runtime outer(1, 1);
    EXPECT_EQ(Runtime::current(), &outer);
    {
      Runtime inner(1, 1);
      EXPECT_EQ(Runtime::current(), &inner);
    }
    EXPECT_EQ(Runtime::current(), &outer);
  }
  EXPECT_EQ(Runtime::current(), before);
}

// A handler still running when the runtime begins to stop (a session winding down as the process
// exits) may spawn: the runtime is still current for it, and what it spawns is dropped unrun.
TEST(Runtime, AHandlerThatSpawnsWhileTheRuntimeStopsStillFindsIt) {
  // The order is: the handler sets running and spins, the releaser starts, reset() begins the
  // destruction, and 50 ms later go lets the handler look up the current runtime and spawn.
  std::atomic<bool> running{false};
  std::atomic<bool> go{false};
  std::atomic<bool> found_current{false};
  std::thread releaser;
  {
    auto rt = std::make_unique<Runtime>(1, 1);
    // The address is taken now because rt no longer gives it once reset() has begun.
    const Runtime* const expected = rt.get();
    // The lambda captures nothing and takes its state as parameters. Parameters are copied into
    // the coroutine frame, whereas captures would live in the temporary lambda, which is gone
    // before the task has finished.
    spawn(
        rt->executor(),
        [](std::atomic<bool>* running, std::atomic<bool>* go, std::atomic<bool>* found,
           const Runtime* expected) -> Task<void> {
          running->store(true);
          // Holds the worker thread, as a long handler does, until the destruction has begun.
          while (!go->load()) std::this_thread::sleep_for(1ms);
          found->store(Runtime::current() == expected);
          spawn(sleep_for(1h), "late");
          co_return;
        }(&running, &go, &found_current, expected),
        "busy");
    while (!running.load()) std::this_thread::sleep_for(1ms);
    // A separate thread has to set go, because this one is held in reset() until the handler
    // returns. The delay gives the destruction time to begin.
    releaser = std::thread([&go] {
      std::this_thread::sleep_for(50ms);
      go.store(true);
    });
    rt.reset();
  }
  releaser.join();
  EXPECT_TRUE(found_current.load());
}

Task<void> wait_forever(Receiver<int>* rx, std::atomic<bool>* parked) {
  auto next = rx->recv();
  parked->store(true);
  co_await std::move(next);
}

TEST(Runtime, DestructionWithSuspendedTasksReturnsPromptly) {
  const auto start = std::chrono::steady_clock::now();
  {
    Runtime rt(2, 2);
    auto [tx, rx] = channel<int>(1);
    spawn(rt.executor(), sleep_for(1h), "sleeper");
    std::atomic<bool> parked{false};
    spawn(rt.executor(), wait_forever(&rx, &parked), "receiver");
    while (!parked.load()) std::this_thread::sleep_for(1ms);
    // The flag is set just before the task suspends, so a short wait lets it really park before
    // the teardown.
    std::this_thread::sleep_for(5ms);
  }
  // The sleeper has an hour to go, so returning within 5 s shows that destruction drops suspended
  // tasks instead of waiting for them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The parameters live in the coroutine frame. When the frame is destroyed, token raises the test's
// counter and tx closes the channel, which is what wakes the receiver.
Task<void> hold_sender(Sender<int> tx, Counted token, std::atomic<bool>* parked) {
  parked->store(true);
  co_await sleep_for(1h);
}

Task<void> wait_on(Receiver<int> rx, Counted token, std::atomic<bool>* parked) {
  auto next = rx.recv();
  parked->store(true);
  co_await std::move(next);
}

// Each worker runs a context of its own. Destroying the runtime drops the sender's task on one
// worker, which wakes the receiver's task on the other: that wake must land in a context that
// still exists, and both tasks must be released (the sanitizer build checks the former).
TEST(Runtime, DestructionReleasesTasksThatWakeEachOtherAcrossWorkers) {
  std::atomic<int> destroyed{0};
  {
    Runtime rt(2, 1);
    // Two calls in a row must give two different executors, so that the sender and the receiver
    // sit on different workers; the assertion below stops the test if they do not.
    const asio::any_io_executor first = rt.executor();
    const asio::any_io_executor second = rt.executor();
    ASSERT_NE(first, second);
    auto [tx, rx] = channel<int>(1);
    std::atomic<bool> receiving{false};
    std::atomic<bool> sending{false};
    spawn(first, wait_on(std::move(rx), Counted(&destroyed), &receiving), "receiver");
    spawn(second, hold_sender(std::move(tx), Counted(&destroyed), &sending), "sender");
    ASSERT_TRUE(eventually([&] { return receiving.load() && sending.load(); }));
    std::this_thread::sleep_for(5ms);
  }
  // One count for each of the two task frames; a leaked frame would leave this below 2.
  EXPECT_EQ(destroyed.load(), 2);
}

// ---- blocking pool --------------------------------------------------------------------------

// Jobs that hold their pool thread until the test opens the gate (or 5 s pass, so a pool that
// fails to run them side by side fails the test instead of hanging it).
class Gate {
 public:
  // Records the caller under the lock, then waits on the condition variable, which releases the
  // lock so that other jobs can enter. Both the entry and the exit notify, because the test thread
  // waits for either count to change. If the gate is already open the wait ends at once, so jobs
  // that start late pass straight through.
  void hold() {
    std::unique_lock lock(mu_);
    ++inside_;
    peak_ = std::max(peak_, inside_);
    tids_.insert(::gettid());
    // Linux limits a thread name to 16 bytes including the terminating zero.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    names_.insert(name);
    changed_.notify_all();
    changed_.wait_for(lock, 5s, [this] { return open_; });
    --inside_;
    ++done_;
    changed_.notify_all();
  }

  // Whether `n` jobs hold a thread at the same time within 5 s.
  bool wait_inside(std::size_t n) {
    // The count must equal n, so a pool that settles at more than n threads fails here as well as
    // one that stays below.
    return wait_for([&] { return inside_ == n; });
  }
  bool wait_done(std::size_t n) {
    return wait_for([&] { return done_ == n; });
  }

  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Closes the gate again and forgets what it saw, for the next burst.
  void reset() {
    // inside_ is not reset, because jobs still in hold() will lower it themselves. Call this after
    // wait_done(), or a job from the last burst would add to the new done_ count.
    std::lock_guard lock(mu_);
    open_ = false;
    peak_ = done_ = 0;
    tids_.clear();
  }

  std::size_t inside() const { return locked(inside_); }
  std::size_t peak() const { return locked(peak_); }
  std::set<pid_t> tids() const { return locked(tids_); }
  std::set<std::string> names() const { return locked(names_); }

 private:
  // The predicate runs with mu_ held, so it has to read the fields directly; calling inside() or
  // another locking getter from it would lock mu_ twice.
  template <class Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, pred);
  }
  // Takes the field by reference and copies it while the lock is held; the copy is made before the
  // guard is released.
  template <class T>
  T locked(const T& value) const {
    std::lock_guard lock(mu_);
    return value;
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  std::size_t inside_ = 0;
  std::size_t peak_ = 0;
  std::size_t done_ = 0;
  std::set<pid_t> tids_;
  std::set<std::string> names_;
};

TEST(BlockingPool, StartsNoThreadUntilAJobNeedsOne) {
  const std::size_t before = os_threads();
  Runtime rt(1, 4);
  EXPECT_EQ(os_threads(), before + 1);  // the I/O worker alone
  EXPECT_EQ(rt.blocking_pool().thread_count(), 0u);
  EXPECT_EQ(rt.block_on(spawn_blocking(rt, [] { return 7; })), 7);
  EXPECT_EQ(rt.blocking_pool().thread_count(), 1u);
  // One I/O worker and one pool thread, which stays after its job to wait for more.
  EXPECT_EQ(os_threads(), before + 2);
}

TEST(BlockingPool, RunsUpToTheMaximumAtOnceAndQueuesTheRest) {
  Runtime rt(1, 3);
  Gate gate;
  // Three jobs fill the pool and the other two have to queue.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rt.blocking_pool().post([&gate] { gate.hold(); }));
  ASSERT_TRUE(gate.wait_inside(3));
  // Room for a fourth thread to show up if the limit were not kept.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate.inside(), 3u);
  EXPECT_EQ(rt.blocking_pool().thread_count(), 3u);
  gate.open();
  // Once the gate is open the two queued jobs run as well, so five finish although the peak stays
  // at 3.
  ASSERT_TRUE(gate.wait_done(5));
  EXPECT_EQ(gate.peak(), 3u);
  EXPECT_EQ(gate.names(), std::set<std::string>{"vlmr-blocking"});
}

TEST(BlockingPool, IdleThreadsTakeNewJobsAndEachJobBeyondThemGetsAThread) {
  // The limit of 4 is above the 3 threads needed below, and the hour keeps idle threads from
  // ending during the test.
  BlockingPool pool(4, 1h);
  Gate gate;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.post([&gate] { gate.hold(); }));
  ASSERT_TRUE(gate.wait_inside(2));
  gate.open();
  ASSERT_TRUE(gate.wait_done(2));
  const std::set<pid_t> first = gate.tids();
  std::this_thread::sleep_for(100ms);  // both threads back to waiting

  // Three jobs posted back to back while two threads idle: both idle threads and one new
  // thread must run them side by side.
  gate.reset();
  // A pool that merely checked whether some thread was idle could queue all three jobs for the two
  // idle threads. The third would then wait behind the closed gate and wait_inside(3) would time
  // out.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.post([&gate] { gate.hold(); }));
  ASSERT_TRUE(gate.wait_inside(3));
  gate.open();
  ASSERT_TRUE(gate.wait_done(3));
  const std::set<pid_t> second = gate.tids();
  // std::includes needs sorted ranges, which std::set gives. Both earlier thread ids must appear
  // again among the three.
  EXPECT_TRUE(std::includes(second.begin(), second.end(), first.begin(), first.end()));
  EXPECT_EQ(pool.thread_count(), 3u);
}

TEST(BlockingPool, IdleThreadsEndAfterTheTimeoutAndABurstStartsThemAgain) {
  const std::size_t before = os_threads();
  BlockingPool pool(4, 100ms);
  Gate gate;
  // The second round shows that a pool whose threads have all ended can start new ones.
  for (int burst = 0; burst < 2; ++burst) {
    SCOPED_TRACE(burst);
    gate.reset();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.post([&gate] { gate.hold(); }));
    ASSERT_TRUE(gate.wait_inside(3));
    EXPECT_EQ(os_threads(), before + 3);
    gate.open();
    ASSERT_TRUE(gate.wait_done(3));
    // The pool's own count and the system's are checked apart, since a thread may leave the first
    // before it has fully exited.
    EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
    EXPECT_TRUE(eventually([&] { return os_threads() == before; }));
  }
}

TEST(BlockingPool, ShutdownWaitsForRunningJobsAndDropsQueuedOnes) {
  BlockingPool pool(1, 1h);
  Gate gate;
  std::atomic<int> ran{0};
  std::atomic<int> destroyed{0};
  // Each job owns a Counted, so destroyed rises when the job object itself is released, whether or
  // not it ran.
  const auto counted_job = [&] { return [&ran, c = Counted(&destroyed)] { ran.fetch_add(1); }; };
  ASSERT_TRUE(pool.post([&gate] { gate.hold(); }));
  ASSERT_TRUE(gate.wait_inside(1));
  ASSERT_TRUE(pool.post(counted_job()));

  // shutdown() blocks while the gate holds the running job, so it runs on another thread and
  // leaves this one free to open the gate.
  auto stopping = std::async(std::launch::async, [&pool] { pool.shutdown(); });
  EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout);
  gate.open();
  stopping.get();
  EXPECT_EQ(gate.inside(), 0u);
  EXPECT_EQ(ran.load(), 0);
  // The queued job must be destroyed by the time shutdown() returns, not merely left unrun.
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(pool.thread_count(), 0u);

  // After the shutdown a post is refused and its job released, which brings the count to 2.
  EXPECT_FALSE(pool.post(counted_job()));
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(destroyed.load(), 2);
}

TEST(BlockingPool, ShutdownDoesNotWaitForIdleThreadsToTimeOut) {
  BlockingPool pool(2, 1h);
  std::promise<void> done;
  ASSERT_TRUE(pool.post([&done] { done.set_value(); }));
  done.get_future().wait();
  std::this_thread::sleep_for(50ms);  // the thread is back to waiting
  const auto start = std::chrono::steady_clock::now();
  pool.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(BlockingPool, AJobThatThrowsIsAPanicAndTheThreadCarriesOn) {
  std::mutex mu;
  std::vector<std::string> panics;
  // The handler runs on a pool thread and writes to locals of this test, hence the mutex.
  set_panic_handler([&](std::string_view name, std::string_view what) {
    std::lock_guard lock(mu);
    panics.push_back(std::string(name) + ": " + std::string(what));
  });
  {
    BlockingPool pool(1, 1h);
    // With a limit of one thread, the next job can run only if the throw did not use up the pool's
    // single place.
    ASSERT_TRUE(pool.post([] { throw std::runtime_error("job failed"); }));
    std::promise<void> next;
    ASSERT_TRUE(pool.post([&next] { next.set_value(); }));
    EXPECT_EQ(next.get_future().wait_for(5s), std::future_status::ready);
  }
  // The pool has been destroyed by now, so no job can still call the handler. It must be removed
  // before mu and panics go out of scope, because it refers to both.
  set_panic_handler({});
  EXPECT_EQ(panics, std::vector<std::string>{"blocking: job failed"});
}

}  // namespace
}  // namespace velmora::util
