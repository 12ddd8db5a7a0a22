#include "modules/model_import/target_lock.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/runtime.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::model_import {
namespace {

using namespace std::chrono_literals;
using velmora::testing::eventually;

// A wait that should stay blocked is given this long before the test calls it blocked.
constexpr auto kStillBlocked = 30ms;

util::Task<void> hold_target(std::shared_ptr<ModelTargetLock> lock, util::Notify* release,
                             std::atomic<bool>* held) {
  auto guard = co_await lock->lock();
  held->store(true);
  co_await release->notified();
}

// Waits for the target or for `cancel`; records whether it ever got the target.
util::Task<void> wait_or_cancel(std::shared_ptr<ModelTargetLock> lock, util::Notify* cancel,
                                std::atomic<int>* outcome) {
  auto guard = co_await lock->lock(cancel->notified());
  outcome->store(guard ? 1 : 2);
}

TEST(ModelTargetLock, KeysSeparateStorageAndRepositoryExactly) {
  ModelTargetLockRegistry registry;
  auto primary = lock_model_target(registry, {"org/model", false});
  auto shared = lock_model_target(registry, {"org/model", true});
  auto other_case = lock_model_target(registry, {"org/Model", false});
  EXPECT_NE(primary, shared);
  EXPECT_NE(primary, other_case);
  EXPECT_EQ(primary, lock_model_target(registry, {"org/model", false}));

  auto held_primary = primary->try_lock();
  ASSERT_TRUE(held_primary);
  EXPECT_TRUE(shared->try_lock()) << "primary and shared storage of one repository are independent";
  EXPECT_FALSE(lock_model_target(registry, {"org/model", false})->try_lock());

  EXPECT_EQ(model_target_key({"a", false}), std::string("primary\0a", 9));
  EXPECT_EQ(model_target_key({"a", true}), std::string("shared\0a", 8));
  // One hub directory, "models--a--b--c", whichever way the id splits it.
  EXPECT_EQ(lock_model_target(registry, {"a--b/c", false}),
            lock_model_target(registry, {"a/b--c", false}));
}

TEST(ModelTargetLock, SecondWriterWaitsUntilTheFirstLetsGo) {
  util::Runtime rt(2, 1);
  ModelTargetLockRegistry registry;
  util::Notify release_first;
  std::atomic<bool> first_held{false};
  std::atomic<bool> second_held{false};
  util::Notify release_second;
  auto first = util::spawn(
      rt.executor(), hold_target(lock_model_target(registry, {"r"}), &release_first, &first_held));
  ASSERT_TRUE(eventually([&] { return first_held.load(); }));
  auto second = util::spawn(rt.executor(), hold_target(lock_model_target(registry, {"r"}),
                                                       &release_second, &second_held));
  std::this_thread::sleep_for(kStillBlocked);
  EXPECT_FALSE(second_held.load());

  release_first.notify_one();
  ASSERT_TRUE(eventually([&] { return second_held.load(); }));
  release_second.notify_one();
  ASSERT_TRUE(rt.block_on(util::with_timeout(5s, first.join())).has_value());
  ASSERT_TRUE(rt.block_on(util::with_timeout(5s, second.join())).has_value());
  EXPECT_TRUE(lock_model_target(registry, {"r"})->try_lock());
}

// Announces that it is about to wait, then records its turn once it holds the target.
util::Task<void> target_lock_queue_in(std::shared_ptr<ModelTargetLock> lock, bool cancellable,
                                      int id, std::atomic<int>* started, std::mutex* mu,
                                      std::vector<int>* order) {
  util::Notify never;
  started->fetch_add(1);
  if (cancellable) {
    auto guard = co_await lock->lock(never.notified());
    std::lock_guard hold(*mu);
    order->push_back(guard ? id : -id);
  } else {
    auto guard = co_await lock->lock();
    std::lock_guard hold(*mu);
    order->push_back(id);
  }
}

util::Task<void> target_lock_release(std::optional<ModelTargetGuard>* holder) {
  holder->reset();
  co_return;
}

// One I/O thread runs every task in the order it was started, each up to the point where it
// waits: a plain waiter that has announced itself is queued before the next one starts, and the
// release, started after all three announced themselves, finds them all queued. A raced wait
// queues from a task of its own one step later, still in the order the waiters started.
TEST(ModelTargetLock, ThreeWaitersGetTheTargetInArrivalOrder) {
  for (const bool cancellable : {false, true}) {
    SCOPED_TRACE(cancellable ? "waits raced against cancellation" : "plain waits");
    util::Runtime rt(1, 1);
    ModelTargetLockRegistry registry;
    std::optional<ModelTargetGuard> holder = lock_model_target(registry, {"r"})->try_lock();
    ASSERT_TRUE(holder);
    std::atomic<int> started{0};
    std::mutex mu;
    std::vector<int> order;
    std::vector<util::TaskHandle<void>> waiters;
    for (int id = 1; id <= 3; ++id) {
      waiters.push_back(
          util::spawn(rt.executor(), target_lock_queue_in(lock_model_target(registry, {"r"}),
                                                          cancellable, id, &started, &mu, &order)));
      ASSERT_TRUE(eventually([&] { return started.load() == id; }));
    }
    ASSERT_TRUE(rt.block_on(util::with_timeout(5s, target_lock_release(&holder))));
    for (auto& waiter : waiters) {
      ASSERT_TRUE(rt.block_on(util::with_timeout(5s, waiter.join())).has_value());
    }
    std::lock_guard hold(mu);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  }
}

TEST(ModelTargetLock, CancelledWaiterNeverGetsTheTargetAndGivesUpItsPlace) {
  util::Runtime rt(2, 1);
  ModelTargetLockRegistry registry;
  auto lock = lock_model_target(registry, {"r"});
  auto holder = lock->try_lock();
  ASSERT_TRUE(holder);

  util::Notify cancel;
  std::atomic<int> cancelled_outcome{0};
  auto cancelled_waiter =
      util::spawn(rt.executor(), wait_or_cancel(lock, &cancel, &cancelled_outcome));
  std::this_thread::sleep_for(kStillBlocked);
  util::Notify never;
  std::atomic<int> next_outcome{0};
  auto next_waiter = util::spawn(rt.executor(), wait_or_cancel(lock, &never, &next_outcome));
  std::this_thread::sleep_for(kStillBlocked);

  cancel.notify_one();
  ASSERT_TRUE(eventually([&] { return cancelled_outcome.load() != 0; }));
  EXPECT_EQ(cancelled_outcome.load(), 2);
  EXPECT_EQ(next_outcome.load(), 0) << "the holder still has the target";

  holder.reset();
  ASSERT_TRUE(eventually([&] { return next_outcome.load() != 0; }));
  EXPECT_EQ(next_outcome.load(), 1);
  ASSERT_TRUE(rt.block_on(util::with_timeout(5s, cancelled_waiter.join())).has_value());
  ASSERT_TRUE(rt.block_on(util::with_timeout(5s, next_waiter.join())).has_value());
}

TEST(ModelTargetLock, CancellationAlreadySignalledWinsOverAFreeTarget) {
  util::Runtime rt(1, 1);
  ModelTargetLockRegistry registry;
  auto lock = lock_model_target(registry, {"r"});
  util::Notify cancel;
  cancel.notify_one();
  auto outcome = rt.block_on(lock->lock(cancel.notified()));
  EXPECT_FALSE(outcome.has_value());
  EXPECT_TRUE(lock->try_lock()) << "the refused waiter must not keep the target";
}

// The hand-off from the holder and the waiter's cancellation meet at about the same moment:
// whichever wins, the target ends up free again.
TEST(ModelTargetLock, CancellationRacingTheHandOffNeverLeavesTheTargetHeld) {
  util::Runtime rt(3, 1);
  ModelTargetLockRegistry registry;
  auto lock = lock_model_target(registry, {"r"});
  for (int i = 0; i < 200; ++i) {
    auto holder = lock->try_lock();
    ASSERT_TRUE(holder) << "iteration " << i;
    util::Notify cancel;
    std::atomic<int> outcome{0};
    auto waiter = util::spawn(rt.executor(), wait_or_cancel(lock, &cancel, &outcome));
    std::this_thread::sleep_for(std::chrono::microseconds(i % 5 * 40));
    std::thread releaser([&holder] { holder.reset(); });
    cancel.notify_one();
    releaser.join();
    ASSERT_TRUE(rt.block_on(util::with_timeout(5s, waiter.join())).has_value())
        << "iteration " << i;
    EXPECT_NE(outcome.load(), 0);
    ASSERT_TRUE(eventually([&] { return lock->try_lock().has_value(); })) << "iteration " << i;
  }
}

TEST(ModelTargetLockRegistry, ForgetsATargetOnceEveryHandleIsGone) {
  ModelTargetLockRegistry registry;
  {
    auto lock = lock_model_target(registry, {"gone"});
    auto guard = lock->try_lock();
    ASSERT_TRUE(guard);
    lock.reset();
    // A held guard keeps its lock: the target is not handed out twice.
    EXPECT_FALSE(lock_model_target(registry, {"gone"})->try_lock());
  }
  EXPECT_EQ(registry.entry_count(), 1u);
  auto other = lock_model_target(registry, {"other"});
  EXPECT_EQ(registry.entry_count(), 1u) << "the dead entry is swept by the next call";
  EXPECT_TRUE(lock_model_target(registry, {"gone"})->try_lock());
}

}  // namespace
}  // namespace velmora::model_import
