/*
 * Tests the synchronisation primitives for coroutines on a live runtime: a one-value channel, a
 * notifier, a versioned value, and a mutex, a reader-writer lock and a semaphore whose guards
 * release when destroyed. Small coroutines take the primitive by pointer; the test thread spawns
 * them, gives them time to queue, then signals, aborts or releases and checks who got through. A
 * wait that should stay blocked typically gets kStillBlocked, and one that should succeed gets up
 * to 5 s. The race tests repeat 200 times with a changing delay, so the cancellation meets the
 * hand-over at different points.
 */
#include "util/sync.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::util {
namespace {

using namespace std::chrono_literals;
using velmora::testing::eventually;

// A wait that should stay blocked is given this long before the test calls it blocked.
constexpr auto kStillBlocked = 20ms;

// ---- OneShot ------------------------------------------------------------------------------

TEST(OneShot, DeliversTheValueSentFromAnotherThread) {
  Runtime rt(1, 1);
  auto [tx, rx] = oneshot<std::string>();
  std::thread sender([tx = std::move(tx)]() mutable {
    // The delay gives recv() time to suspend, so the value has to wake a waiting task and not just
    // be found on arrival.
    std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(tx.send("hello"));
  });
  EXPECT_EQ(rt.block_on(rx.recv()), "hello");
  sender.join();
  // The value has been taken, so a second recv() must report the end instead of waiting for ever.
  EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
}

TEST(OneShot, SenderDroppedWithoutSendingGivesNullopt) {
  Runtime rt(1, 1);
  auto [tx, rx] = oneshot<int>();
  std::thread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(2ms);
    // Moving the sender into a local destroys it on this thread, while the receiver is probably
    // already waiting.
    auto gone = std::move(tx);
  });
  EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
  dropper.join();
}

TEST(OneShot, SendFailsOnceTheReceiverIsGoneOrAfterTheFirstSend) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  EXPECT_TRUE(tx.send(1));
  // The first value has not been read yet, but the channel takes one value in its life, so a
  // second send is refused.
  EXPECT_FALSE(tx.send(2));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto [tx2, rx2] = oneshot<int>();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(3));
}

Task<std::optional<int>> recv_with_timeout(OneShotReceiver<int>* rx,
                                           std::chrono::milliseconds limit) {
  // The result has two layers. An empty outer one means the time ran out and becomes -1; an empty
  // inner one means the sender went away and is passed on as nullopt.
  auto got = co_await with_timeout(limit, rx->recv());
  co_return got ? *got : std::optional<int>(-1);
}

TEST(OneShot, CancelledRecvLeavesTheValueForTheNextOne) {
  Runtime rt(1, 1);
  auto [tx, rx] = oneshot<int>();
  // This recv() is cancelled by its time limit. Had it stayed registered as the waiter, the 5 sent
  // next could go to it and the second recv() would get nothing.
  EXPECT_EQ(rt.block_on(recv_with_timeout(&rx, 2ms)), -1);
  EXPECT_TRUE(tx.send(5));
  EXPECT_EQ(rt.block_on(recv_with_timeout(&rx, 5000ms)), 5);
}

// ---- Notify -------------------------------------------------------------------------------

Task<bool> notified_within(Notify* n, std::chrono::milliseconds limit) {
  // True when a notification came in time, which also uses it up; false when the wait was
  // cancelled at the limit.
  co_return co_await with_timeout(limit, n->notified());
}

Task<void> wait_and_count(Notify* n, std::atomic<int>* woken) {
  co_await n->notified();
  // Reached only when the wait ends normally, so an aborted waiter is not counted.
  woken->fetch_add(1);
}

TEST(Notify, PermitSemantics) {
  Runtime rt(2, 1);
  struct Case {
    const char* label;
    void (*before)(Notify&);
    // Two waits in a row show how many permits were stored. After two notify_one() calls the first
    // wait returns and the second times out, so just one permit was kept.
    bool first_wait_returns;
    bool second_wait_returns;
  };
  const Case cases[] = {
      {"nothing stored", [](Notify&) {}, false, false},
      {"notify_one stores one permit", [](Notify& n) { n.notify_one(); }, true, false},
      {"permits do not accumulate",
       [](Notify& n) {
         n.notify_one();
         n.notify_one();
       },
       true, false},
      {"notify_waiters stores nothing", [](Notify& n) { n.notify_waiters(); }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Notify n;
    c.before(n);
    EXPECT_EQ(rt.block_on(notified_within(&n, kStillBlocked)), c.first_wait_returns);
    EXPECT_EQ(rt.block_on(notified_within(&n, kStillBlocked)), c.second_wait_returns);
  }
}

TEST(Notify, NotifyOneWakesOneWaiterAndNotifyWaitersWakesAll) {
  Runtime rt(2, 1);
  Notify n;
  std::atomic<int> woken{0};
  std::vector<TaskHandle<void>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(spawn(rt.executor(), wait_and_count(&n, &woken)));
  // The tasks must be waiting by now. Otherwise notify_one() would store a permit, and
  // notify_waiters(), which stores nothing, would miss them.
  std::this_thread::sleep_for(kStillBlocked);
  std::thread([&n] { n.notify_one(); }).join();
  ASSERT_TRUE(eventually([&] { return woken.load() == 1; }));
  // Gives a second waiter, wrongly woken, time to show up in the count.
  std::this_thread::sleep_for(kStillBlocked);
  EXPECT_EQ(woken.load(), 1);
  n.notify_waiters();
  ASSERT_TRUE(eventually([&] { return woken.load() == 3; }));
  // The wake-ups were consumed; nothing is left for a later waiter.
  EXPECT_FALSE(rt.block_on(notified_within(&n, kStillBlocked)));
}

TEST(Notify, AbortedWaiterDoesNotSwallowANotification) {
  Runtime rt(1, 1);
  Notify n;
  std::atomic<int> woken{0};
  auto first = spawn(rt.executor(), wait_and_count(&n, &woken));
  // The pause lets the first task queue before the second is spawned, so the one aborted below is
  // at the head of the queue.
  std::this_thread::sleep_for(5ms);
  auto second = spawn(rt.executor(), wait_and_count(&n, &woken));
  std::this_thread::sleep_for(5ms);
  first.abort();
  // The abort has to be complete before the notification. If the dead waiter were still queued,
  // notify_one() would be spent on it and the second task would never finish.
  ASSERT_TRUE(eventually([&] { return first.is_finished(); }));
  n.notify_one();
  ASSERT_TRUE(eventually([&] { return second.is_finished(); }));
  EXPECT_EQ(woken.load(), 1);
}

// notify_one racing with the waiter's own cancellation must leave exactly one wake-up: either
// the waiter got it, or it was handed on (and a fresh wait consumes it).
TEST(Notify, NotifyRacingCancellationIsNeverLost) {
  Runtime rt(2, 1);
  for (int i = 0; i < 200; ++i) {
    Notify n;
    std::atomic<int> woken{0};
    auto waiter = spawn(rt.executor(), wait_and_count(&n, &woken));
    // The delay steps through 0, 50 and so on up to 300 microseconds, so the abort may come before
    // the waiter has queued, as it queues, or well after.
    std::this_thread::sleep_for(std::chrono::microseconds(i % 7 * 50));
    std::thread notifier([&n] { n.notify_one(); });
    waiter.abort();
    notifier.join();
    // woken is final only once the task has ended, so it must not be read earlier.
    ASSERT_TRUE(eventually([&] { return waiter.is_finished(); }));
    // If the waiter was woken, nothing should be left and 1 ms is enough to look. If not, the
    // permit must still be there, so the wait is generous. The sum is 1 either way: 0 would be a
    // lost notification, 2 a doubled one.
    const bool leftover = rt.block_on(notified_within(&n, woken.load() == 1 ? 1ms : 5000ms));
    EXPECT_EQ(woken.load() + (leftover ? 1 : 0), 1) << "iteration " << i;
  }
}

// ---- Watch --------------------------------------------------------------------------------

Task<int> changed_within(Watch<int>* w, std::uint64_t seen, std::chrono::milliseconds limit) {
  auto got = co_await with_timeout(limit, w->changed(seen));
  // -1 marks a timeout; the tests set no negative values, so it cannot be mistaken for one.
  co_return got ? *got : -1;
}

TEST(Watch, VersionsAndChanges) {
  Runtime rt(2, 1);
  Watch<int> w(10);
  EXPECT_EQ(w.get(), 10);
  EXPECT_EQ(w.version(), 0u);
  // Version 0 has already been seen and nothing was set since, so the wait has to time out.
  EXPECT_EQ(rt.block_on(changed_within(&w, 0, kStillBlocked)), -1);
  w.set(11);
  EXPECT_EQ(w.version(), 1u);
  // The version is now 1 and the caller saw 0, so changed() returns the value without needing
  // another set().
  EXPECT_EQ(rt.block_on(changed_within(&w, 0, 5000ms)), 11);
  w.set(12);
  w.set(13);
  // The three calls to set() bring the version to 3, and the snapshot gives the value and its
  // version together.
  EXPECT_EQ(w.snapshot(), std::make_pair(13, std::uint64_t{3}));
  // Intermediate values coalesce: a waiter that saw version 1 gets the latest.
  EXPECT_EQ(rt.block_on(changed_within(&w, 1, 5000ms)), 13);
  EXPECT_EQ(rt.block_on(changed_within(&w, 3, kStillBlocked)), -1);
}

Task<int> wait_change(Watch<int>* w, std::uint64_t seen) { co_return co_await w->changed(seen); }

TEST(Watch, SetFromAnotherThreadWakesEveryWaiter) {
  Runtime rt(2, 1);
  Watch<int> w(0);
  std::vector<TaskHandle<int>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(spawn(rt.executor(), wait_change(&w, 0)));
  // A task that has not started waiting by now still gets 5, because it passes version 0 and the
  // version is then 1. The pause just makes it likely that the waiters are woken.
  std::this_thread::sleep_for(5ms);
  std::thread([&w] { w.set(5); }).join();
  for (auto& h : waiters) {
    auto got = rt.block_on(with_timeout(5s, h.join()));
    ASSERT_TRUE(got.has_value());
    // One layer comes from the time limit and one from the join, so two dereferences reach the
    // value.
    EXPECT_EQ(**got, 5);
  }
}

// held lives in the coroutine frame, so the test can tell from its weak pointer when the frame is
// destroyed.
Task<void> wait_holding(Watch<int>* w, std::shared_ptr<int> held, std::atomic<bool>* waiting) {
  waiting->store(true);
  auto changing = w->changed(0);
  co_await std::move(changing);
}

// The watch outlives the runtime, as a shared state released after it does: the task left
// waiting on it is destroyed with the runtime, and a later set() or the watch's end wakes nothing.
TEST(Watch, AWaiterLeftWhenTheRuntimeEndsGoesWithItAndIsNeverWoken) {
  auto w = std::make_unique<Watch<int>>(0);
  auto held = std::make_shared<int>(0);
  // Once held is moved into the task, the frame is the sole owner, and this pointer expires
  // exactly when the frame is gone.
  const std::weak_ptr<int> frame = held;
  std::atomic<bool> waiting{false};
  {
    Runtime rt(2, 1);
    spawn(rt.executor(), wait_holding(w.get(), std::move(held), &waiting));
    // The flag and the park happen in one run of the task, which the teardown lets finish.
    ASSERT_TRUE(eventually([&] { return waiting.load(); }, 5s));
  }
  EXPECT_TRUE(frame.expired());
  // The waiter's frame no longer exists, so neither this set() nor the destruction of the watch
  // may try to resume it.
  w->set(1);
  w.reset();
}

// ---- AsyncMutex ---------------------------------------------------------------------------

Task<void> increment_under_lock(AsyncMutex* m, int* counter, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await m->lock();
    // The read and the write are split by a suspension on purpose. Without the lock held across
    // it, two tasks could read the same value and one increment would be lost.
    const int seen = *counter;
    co_await sleep_for(0ms);
    *counter = seen + 1;
  }
}

TEST(AsyncMutex, ExcludesAcrossAwaitsOnManyThreads) {
  Runtime rt(4, 1);
  AsyncMutex m;
  int counter = 0;
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 8; ++i)
    tasks.push_back(spawn(rt.executor(), increment_under_lock(&m, &counter, 50)));
  for (auto& t : tasks) ASSERT_TRUE(rt.block_on(with_timeout(5s, t.join())).has_value());
  // 8 tasks with 50 rounds each make 400.
  EXPECT_EQ(counter, 400);
}

Task<void> lock_and_record(AsyncMutex* m, std::vector<int>* order, std::mutex* order_mu, int id) {
  auto guard = co_await m->lock();
  // The record has a lock of its own, so its consistency does not rest on the mutex being tested.
  std::lock_guard lock(*order_mu);
  order->push_back(id);
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrderSkippingAbortedOnes) {
  // One worker runs the spawned tasks in spawn order, so they queue in that order.
  Runtime rt(1, 1);
  AsyncMutex m;
  // The test thread holds the lock first, so that the five tasks all have to queue.
  auto held = m.try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(m.try_lock().has_value());
  std::vector<int> order;
  std::mutex order_mu;
  std::vector<TaskHandle<void>> waiters;
  for (int id = 0; id < 5; ++id) {
    waiters.push_back(spawn(rt.executor(), lock_and_record(&m, &order, &order_mu, id)));
  }
  std::this_thread::sleep_for(kStillBlocked);
  waiters[2].abort();
  // The aborted task must be gone before the unlock, so that the hand-over really meets a queue
  // with a gap.
  ASSERT_TRUE(eventually([&] { return waiters[2].is_finished(); }));
  // This wakes task 0 alone; after that each task passes the lock on when its guard ends, which
  // gives 0, 1, 3, 4.
  held->unlock();
  EXPECT_FALSE(held->owns_lock());
  // The result of each join is ignored because task 2 was aborted and does not end like the
  // others.
  for (auto& w : waiters) rt.block_on(with_timeout(5s, w.join()));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4}));
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, GuardMovesAndMayOutliveTheMutex) {
  std::optional<AsyncMutex::Guard> outer;
  {
    AsyncMutex m;
    auto g = m.try_lock();
    ASSERT_TRUE(g);
    AsyncMutex::Guard moved = std::move(*g);
    // After a move the old guard owns nothing, so its end must not release the lock that the new
    // guard holds.
    EXPECT_FALSE(g->owns_lock());
    EXPECT_TRUE(moved.owns_lock());
    EXPECT_FALSE(m.try_lock());
    outer.emplace(std::move(moved));
  }
  // The guard releases after the mutex has been destroyed, so what it touches must not live in the
  // AsyncMutex object alone.
  outer.reset();
}

// A lock handed to a waiter that is cancelled at that moment must pass on, never stay held.
Task<void> lock_briefly(AsyncMutex* m) {
  auto guard = co_await m->lock();
  // Keeps the lock over a suspension, so the abort can also hit a task that already has it.
  co_await sleep_for(0ms);
}

TEST(AsyncMutex, CancellationRacingTheHandOffNeverLeaksTheLock) {
  Runtime rt(3, 1);
  AsyncMutex m;
  for (int i = 0; i < 200; ++i) {
    auto held = m.try_lock();
    ASSERT_TRUE(held) << "iteration " << i;
    auto waiter = spawn(rt.executor(), lock_briefly(&m));
    std::this_thread::sleep_for(std::chrono::microseconds(i % 5 * 40));
    // Between the start of this thread and its join, held belongs to it, so the test thread must
    // not touch it.
    std::thread releaser([&held] { held.reset(); });
    waiter.abort();
    releaser.join();
    ASSERT_TRUE(rt.block_on(with_timeout(5s, waiter.join())).has_value());
    // The guard from a successful try_lock() is a temporary and is released at once, so the next
    // round starts with a free lock. It may take a few tries if the release is still on its way.
    ASSERT_TRUE(eventually([&] { return m.try_lock().has_value(); })) << "iteration " << i;
  }
}

// ---- AsyncRwLock --------------------------------------------------------------------------

// The guard when the lock is granted within `limit`; otherwise the request is cancelled.
template <class Guard>
std::optional<Guard> granted_within(Runtime& rt, Task<Guard> acquiring,
                                    std::chrono::milliseconds limit = kStillBlocked) {
  // The time limit cancels the request when it expires, so a refused request leaves the queue.
  // Checks that expect a refusal use the short default; those that expect a grant pass 5000 ms.
  return rt.block_on(with_timeout(limit, std::move(acquiring)));
}

TEST(AsyncRwLock, ReadersShareAndAWriterExcludes) {
  Runtime rt(2, 1);
  AsyncRwLock lock;
  auto first = granted_within(rt, lock.read(), 5000ms);
  auto second = granted_within(rt, lock.read(), 5000ms);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(granted_within(rt, lock.write()));
  // The writer that gave up holds nobody back.
  EXPECT_TRUE(granted_within(rt, lock.read(), 5000ms));
  first.reset();
  // One of the two readers is still there, and that is enough to keep a writer out.
  EXPECT_FALSE(granted_within(rt, lock.write()));
  second.reset();

  auto writer = granted_within(rt, lock.write(), 5000ms);
  ASSERT_TRUE(writer);
  EXPECT_FALSE(granted_within(rt, lock.read()));
  EXPECT_FALSE(granted_within(rt, lock.write()));
  writer->unlock();
  // The writer object still exists but no longer holds the lock, which is why the next writer is
  // let in.
  EXPECT_FALSE(writer->owns_lock());
  EXPECT_TRUE(granted_within(rt, lock.write(), 5000ms));
}

Task<void> read_or_write_under_lock(AsyncRwLock* lock, int* counter, bool* broken, bool write) {
  for (int i = 0; i < 30; ++i) {
    if (write) {
      auto guard = co_await lock->write();
      const int seen = *counter;
      co_await sleep_for(0ms);
      *counter = seen + 1;
    } else {
      auto guard = co_await lock->read();
      const int seen = *counter;
      co_await sleep_for(0ms);
      // A reader must see the same number before and after its suspension; a change means that a
      // writer got in beside it.
      if (*counter != seen) *broken = true;
    }
  }
}

TEST(AsyncRwLock, ExcludesWritersAcrossAwaitsOnManyThreads) {
  Runtime rt(4, 1);
  AsyncRwLock lock;
  int counter = 0;
  bool broken = false;
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(
        spawn(rt.executor(), read_or_write_under_lock(&lock, &counter, &broken, i % 2 == 0)));
  }
  for (auto& t : tasks) ASSERT_TRUE(rt.block_on(with_timeout(5s, t.join())).has_value());
  // Four writers with 30 rounds each make 120. The counter is a plain int that relies on the lock,
  // and it is read after the tasks have been joined.
  EXPECT_EQ(counter, 120);
  EXPECT_FALSE(broken);
}

// A log that tasks on several threads can write to; get() returns a copy, so a check works on a
// state that no longer changes.
struct Journal {
  std::mutex mu;
  std::vector<std::string> entries;

  void add(std::string entry) {
    std::lock_guard lock(mu);
    entries.push_back(std::move(entry));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return entries;
  }
  std::ptrdiff_t at(const std::string& entry) {
    auto all = get();
    // For an entry that is not there this gives the number of entries, which is larger than any
    // real position. A comparison therefore means something only after the size has been checked.
    return std::find(all.begin(), all.end(), entry) - all.begin();
  }
};

// Takes the lock, notes "<name>+", holds it across a short sleep, notes "<name>-".
Task<void> hold_and_note(AsyncRwLock* lock, Journal* journal, std::string name, bool write) {
  if (write) {
    auto guard = co_await lock->write();
    journal->add(name + "+");
    co_await sleep_for(5ms);
    journal->add(name + "-");
  } else {
    auto guard = co_await lock->read();
    journal->add(name + "+");
    co_await sleep_for(5ms);
    journal->add(name + "-");
  }
}

TEST(AsyncRwLock, ServesRequestsInArrivalOrderLettingQueuedReadersInTogether) {
  // One worker runs the spawned tasks in spawn order, so they queue in that order.
  Runtime rt(1, 1);
  AsyncRwLock lock;
  // The test holds a read share, so w1 has to wait and the requests after it line up behind it.
  auto held = granted_within(rt, lock.read(), 5000ms);
  ASSERT_TRUE(held);
  Journal journal;
  std::vector<TaskHandle<void>> tasks;
  for (const auto& [name, write] :
       {std::pair{"w1", true}, std::pair{"r2", false}, std::pair{"r3", false},
        std::pair{"w4", true}, std::pair{"r5", false}}) {
    tasks.push_back(spawn(rt.executor(), hold_and_note(&lock, &journal, name, write)));
  }
  // The writer waits for the reader; the readers after it wait for the writer.
  std::this_thread::sleep_for(kStillBlocked);
  // r2 and r3 could share with the current reader, but they asked after w1. Letting them pass
  // would allow a stream of readers to hold up a writer for ever.
  EXPECT_TRUE(journal.get().empty());

  held.reset();
  for (auto& t : tasks) ASSERT_TRUE(rt.block_on(with_timeout(5s, t.join())).has_value());
  const auto entries = journal.get();
  // Five tasks with two notes each; this also makes the position checks below valid.
  ASSERT_EQ(entries.size(), 10U);
  // r2+ and r3+ come before either reader's end, so the two held the lock together. Which of them
  // ends first is not fixed, so their end notes are checked by position instead.
  EXPECT_EQ((std::vector<std::string>(entries.begin(), entries.begin() + 4)),
            (std::vector<std::string>{"w1+", "w1-", "r2+", "r3+"}));
  EXPECT_GT(journal.at("w4+"), journal.at("r2-"));
  EXPECT_GT(journal.at("w4+"), journal.at("r3-"));
  // Nothing may come between the two notes of a writer.
  EXPECT_EQ(journal.at("w4-"), journal.at("w4+") + 1);
  EXPECT_GT(journal.at("r5+"), journal.at("w4-"));
}

TEST(AsyncRwLock, CancellingAQueuedWriterLetsTheReadersBehindItIn) {
  Runtime rt(1, 1);
  AsyncRwLock lock;
  auto held = granted_within(rt, lock.read(), 5000ms);
  ASSERT_TRUE(held);
  Journal journal;
  auto writer = spawn(rt.executor(), hold_and_note(&lock, &journal, "w", true));
  auto reader = spawn(rt.executor(), hold_and_note(&lock, &journal, "r", false));
  std::this_thread::sleep_for(kStillBlocked);
  // The lock has just a reader in it, so the queued writer is all that holds this one back.
  EXPECT_FALSE(reader.is_finished());

  writer.abort();
  // The first read share is still held here. The new reader has to get in next to it as soon as
  // the writer ahead is cancelled, not when the lock becomes free.
  ASSERT_TRUE(rt.block_on(with_timeout(5s, reader.join())).has_value());
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"r+", "r-"}));
  held.reset();
  EXPECT_TRUE(granted_within(rt, lock.write(), 5000ms));
}

TEST(AsyncRwLock, GuardsMoveAndMayOutliveTheLock) {
  Runtime rt(1, 1);
  std::optional<AsyncRwLock::ReadGuard> reading;
  std::optional<AsyncRwLock::WriteGuard> writing;
  {
    AsyncRwLock lock;
    auto read = granted_within(rt, lock.read(), 5000ms);
    ASSERT_TRUE(read);
    AsyncRwLock::ReadGuard moved = std::move(*read);
    EXPECT_FALSE(read->owns_lock());
    EXPECT_TRUE(moved.owns_lock());
    reading.emplace(std::move(moved));
    // The share moved along with the guard and still keeps writers out.
    EXPECT_FALSE(granted_within(rt, lock.write()));
    reading.reset();

    auto write = granted_within(rt, lock.write(), 5000ms);
    ASSERT_TRUE(write);
    writing.emplace(std::move(*write));
    EXPECT_FALSE(write->owns_lock());
    EXPECT_FALSE(granted_within(rt, lock.read()));
  }
  // The write guard is released after the lock object has been destroyed, as with the mutex above.
  writing.reset();
}

// A share or the lock handed to a request that is cancelled at that moment must pass on.
Task<void> take_briefly(AsyncRwLock* lock, bool write) {
  if (write) {
    auto guard = co_await lock->write();
    co_await sleep_for(0ms);
  } else {
    auto guard = co_await lock->read();
    co_await sleep_for(0ms);
  }
}

TEST(AsyncRwLock, CancellationRacingTheHandOffNeverLeaksTheLock) {
  Runtime rt(3, 1);
  AsyncRwLock lock;
  for (int i = 0; i < 200; ++i) {
    // This also checks the round before: had the lock or a share been left behind, the write would
    // not be granted within the limit.
    auto held = granted_within(rt, lock.write(), 5000ms);
    ASSERT_TRUE(held) << "iteration " << i;
    // Even rounds hand the lock to a writer, odd ones to a reader, so both ways of passing it on
    // are raced.
    auto waiter = spawn(rt.executor(), take_briefly(&lock, i % 2 == 0));
    std::this_thread::sleep_for(std::chrono::microseconds(i % 5 * 40));
    std::thread releaser([&held] { held.reset(); });
    waiter.abort();
    releaser.join();
    ASSERT_TRUE(rt.block_on(with_timeout(5s, waiter.join())).has_value());
  }
  // The last round has no successor to check it, so this does.
  EXPECT_TRUE(granted_within(rt, lock.write(), 5000ms));
}

// ---- AsyncSemaphore -----------------------------------------------------------------------

Task<void> acquire_and_record(AsyncSemaphore* sem, std::vector<int>* order, std::mutex* order_mu,
                              int id) {
  // The permit goes back when the coroutine ends, which lets the next waiter in.
  auto permit = co_await sem->acquire();
  std::lock_guard lock(*order_mu);
  order->push_back(id);
}

TEST(AsyncSemaphore, WaitersGetReleasedPermitsInArrivalOrderSkippingAbortedOnes) {
  Runtime rt(1, 1);
  AsyncSemaphore sem(2);
  auto first = sem.try_acquire();
  auto second = sem.try_acquire();
  // Both permits are taken, so the four tasks below must queue.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(sem.available(), 0u);
  EXPECT_FALSE(sem.try_acquire());
  std::vector<int> order;
  std::mutex order_mu;
  std::vector<TaskHandle<void>> waiters;
  for (int id = 0; id < 4; ++id) {
    waiters.push_back(spawn(rt.executor(), acquire_and_record(&sem, &order, &order_mu, id)));
  }
  std::this_thread::sleep_for(kStillBlocked);
  waiters[1].abort();
  ASSERT_TRUE(eventually([&] { return waiters[1].is_finished(); }));
  // The release goes to the queue, not to the count a newcomer could take.
  first->release();
  EXPECT_FALSE(first->holds_permit());
  for (auto& w : waiters) rt.block_on(with_timeout(5s, w.join()));
  EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
  // The first permit has gone through three waiters and come back; the second is still held here,
  // hence 1 and not 2.
  EXPECT_EQ(sem.available(), 1u);
  second.reset();
  EXPECT_EQ(sem.available(), 2u);
}

TEST(AsyncSemaphore, PermitsMoveAndMayOutliveTheSemaphore) {
  std::optional<AsyncSemaphore::Permit> outer;
  {
    AsyncSemaphore sem(1);
    auto p = sem.try_acquire();
    ASSERT_TRUE(p);
    AsyncSemaphore::Permit moved = std::move(*p);
    EXPECT_FALSE(p->holds_permit());
    // Destroying a permit that was moved from must return nothing, so the count stays 0.
    p.reset();
    EXPECT_EQ(sem.available(), 0u);
    // A default permit holds nothing, so assigning to it has no permit to give back first.
    AsyncSemaphore::Permit assigned;
    assigned = std::move(moved);
    EXPECT_EQ(sem.available(), 0u);
    outer.emplace(std::move(assigned));
  }
  outer.reset();
}

Task<void> acquire_briefly(AsyncSemaphore* sem) {
  auto permit = co_await sem->acquire();
  co_await sleep_for(0ms);
}

TEST(AsyncSemaphore, CancellationRacingTheHandOffNeverLeaksAPermit) {
  Runtime rt(3, 1);
  AsyncSemaphore sem(1);
  for (int i = 0; i < 200; ++i) {
    auto held = sem.try_acquire();
    ASSERT_TRUE(held) << "iteration " << i;
    auto waiter = spawn(rt.executor(), acquire_briefly(&sem));
    std::this_thread::sleep_for(std::chrono::microseconds(i % 5 * 40));
    std::thread releaser([&held] { held.reset(); });
    waiter.abort();
    releaser.join();
    ASSERT_TRUE(rt.block_on(with_timeout(5s, waiter.join())).has_value());
    // The count must come back to exactly 1: it would stay at 0 if the cancelled task lost the
    // permit, and reach 2 if the permit were returned twice. The next round's try_acquire()
    // depends on it.
    ASSERT_TRUE(eventually([&] { return sem.available() == 1; })) << "iteration " << i;
  }
}

}  // namespace
}  // namespace velmora::util
