/*
 * Follows a staging operation from registration to release: cancellation waits, the connection
 * budget, the registry with its snapshots, and the guard that ends a command. Coroutines are
 * spawned on the fixture's runtime and observed through timed joins, so a wait that should still
 * be pending shows up as a timeout. The guard tests share one order: insert the operation, build
 * the guard, hand the held target lock to the operation, then finish or drop the guard. The result
 * is read back from the operation's state and cancelled flag, from registry lookups and from
 * whether the lock can be taken again.
 */
#include "modules/staging/operation.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module/host.hpp"
#include "modules/bandwidth/bandwidth.hpp"
#include "modules/cache/copy.hpp"
#include "modules/model_import/target_lock.hpp"
#include "modules/traffic/traffic.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::staging {
namespace {

using namespace std::chrono_literals;

class StageOperationTest : public ::testing::Test {
 protected:
  util::Runtime rt_{2, 2};
  std::shared_ptr<traffic::TrafficState> traffic_ = std::make_shared<traffic::TrafficState>();

  std::shared_ptr<StageOperation> operation(std::optional<std::uint64_t> cap = std::nullopt,
                                            std::size_t connections = 8) {
    // Operations made in one test are given the same traffic_ object, but each gets its own
    // limiter.
    return std::make_shared<StageOperation>(bandwidth::new_bandwidth_limiter(traffic_, cap),
                                            connections);
  }

  // True when the wait ended within `limit`.
  bool completes(const util::TaskHandle<void>& wait, std::chrono::milliseconds limit) {
    // The outer value says only that the join ended in time; how the task itself ended is not
    // looked at. A timeout gives up this join and not the task, so a test may probe the same
    // handle again.
    return rt_.block_on(util::with_timeout(limit, wait.join())).has_value();
  }
};

TEST_F(StageOperationTest, WaitEndsAtOnceForAnOperationAlreadyCancelled) {
  auto op = operation();
  // The flag is set before the waiter exists, so no later wake-up will come. The wait has to find
  // the flag by itself.
  mark_stage_cancelled(*op);
  auto wait = util::spawn(rt_.executor(), wait_stage_cancelled(op), "wait");
  EXPECT_TRUE(completes(wait, 5s));
}

TEST_F(StageOperationTest, CancelBetweenTheCheckAndTheRegistrationIsNotLost) {
  auto op = operation();
  int checks = 0;
  // The hook runs inside the wait and cancels on its first call, in the gap before the waiter is
  // registered. It takes a raw pointer, while the test's own op keeps the object alive.
  auto wait = util::spawn(rt_.executor(),
                          wait_stage_cancelled(op,
                                               [&checks, raw = op.get()] {
                                                 if (++checks == 1) mark_stage_cancelled(*raw);
                                               }),
                          "wait");
  EXPECT_TRUE(completes(wait, 5s));
  // A single call shows that the wait noticed the cancel in the same round, without sleeping and
  // checking again.
  EXPECT_EQ(checks, 1);
}

TEST_F(StageOperationTest, WakeUpWithoutTheFlagKeepsWaiting) {
  auto op = operation();
  auto wait = util::spawn(rt_.executor(), wait_stage_cancelled(op), "wait");
  // This probe also gives the task time to reach its sleep, so that the bare wake-up below meets a
  // waiter.
  EXPECT_FALSE(completes(wait, 100ms));
  // Wakes the waiter while cancelled is still false. The wait must take a wake-up as a reason to
  // look at the flag, not as the cancel itself.
  op->cancel_wakeups.set({});
  EXPECT_FALSE(completes(wait, 100ms));
  mark_stage_cancelled(*op);
  EXPECT_TRUE(completes(wait, 5s));
}

TEST_F(StageOperationTest, AbortedWaitLeavesNothingRegistered) {
  auto op = operation();
  auto wait = util::spawn(rt_.executor(), wait_stage_cancelled(op), "wait");
  EXPECT_FALSE(completes(wait, 50ms));
  wait.abort();
  // Joining before the use count is read lets the task finish unwinding; until then its frame may
  // still hold a reference to op.
  auto outcome = rt_.block_on(wait.join());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, util::JoinError::Kind::kCancelled);
  // The aborted task held the operation; it let go as it unwound.
  EXPECT_EQ(op.use_count(), 1);
  // Cancelling with no waiter left must do no harm. A registration left behind by the aborted task
  // would be reached here.
  mark_stage_cancelled(*op);
}

TEST_F(StageOperationTest, SnapshotsFollowTheRegistryInIdOrder) {
  StageOperationRegistry registry;
  auto capped = operation(5000, 3);
  auto uncapped = operation(std::nullopt, 8);
  auto abandoned = operation(0, 1);
  // An abandoned operation stays in the walk and turns on the last snapshot field. The released
  // one below is listed too, with that field false.
  abandoned->state.store(StageOperationState::kAbandoned);
  auto released = operation(7, 2);
  released->state.store(StageOperationState::kReleased);
  ASSERT_TRUE(registry.insert("op-b", capped));
  ASSERT_TRUE(registry.insert("op-a", uncapped));
  ASSERT_TRUE(registry.insert("op-c", abandoned));
  ASSERT_TRUE(registry.insert("op-d", released));
  // An id already taken is refused, so the walk below yields four rows and not five.
  EXPECT_FALSE(registry.insert("op-a", operation()));

  StageOperationWalk walk = registry.walk();
  std::vector<StageOperationSnapshot> seen;
  while (auto snapshot = snapshot_stage_operation(walk)) seen.push_back(*snapshot);
  // Inserted as b, a, c, d but expected as a, b, c, d. The cap of 0 given to op-c is reported as
  // no cap at all.
  const std::vector<StageOperationSnapshot> expected = {
      {std::nullopt, "op-a", 8, false},
      {5000, "op-b", 3, false},
      {std::nullopt, "op-c", 1, true},
      {7, "op-d", 2, false},
  };
  EXPECT_EQ(seen, expected);
  // A walk that has ended stays ended; asking again does not start it over.
  EXPECT_FALSE(snapshot_stage_operation(walk).has_value());
}

TEST_F(StageOperationTest, SnapshotShowsTheCurrentCapAndLimit) {
  StageOperationRegistry registry;
  auto op = operation(5000, 3);
  ASSERT_TRUE(registry.insert("op", op));
  // Both limits change after registration. The snapshot must read them from the live operation:
  // built with 5000 and 3, it reports no cap and 6.
  rt_.block_on(bandwidth::set_bandwidth_limit(*op->limiter, std::nullopt));
  op->connections.set_limit(6);

  StageOperationWalk walk = registry.walk();
  auto snapshot = snapshot_stage_operation(walk);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_FALSE(snapshot->max_bytes_per_second.has_value());
  EXPECT_EQ(snapshot->max_connections, 6u);
}

TEST_F(StageOperationTest, WalkOfAnEmptyRegistryEndsAtOnce) {
  StageOperationRegistry registry;
  StageOperationWalk walk = registry.walk();
  EXPECT_FALSE(snapshot_stage_operation(walk).has_value());
}

TEST_F(StageOperationTest, HostKeepsOneRegistry) {
  core::ModuleHost host;
  auto registry = stage_operation_registry(host);
  ASSERT_TRUE(registry->insert("op", operation()));
  // Compares the registries themselves, so a second lookup that built a fresh one would fail here.
  EXPECT_EQ(stage_operation_registry(host), registry);
}

TEST_F(StageOperationTest, ConnectionBudgetTakesWithinItsLimitAndNeverGoesNegative) {
  ConnectionBudget budget(4);
  EXPECT_TRUE(budget.try_take(1));
  EXPECT_EQ(budget.free_permits(), 3u);
  // A take is all or nothing: with 3 permits free, asking for 4 fails and leaves the 3 untouched.
  EXPECT_FALSE(budget.try_take(4));
  EXPECT_EQ(budget.free_permits(), 3u);
  EXPECT_TRUE(budget.try_take(3));
  EXPECT_FALSE(budget.try_take(1));

  // All 4 permits are out when the limit drops to 2. The budget is then 2 over its limit, yet
  // reports 0 free instead of a negative number. Giving back 3 leaves 1 out, so 2 - 1 = 1 is free.
  budget.set_limit(2);
  EXPECT_EQ(budget.limit(), 2u);
  EXPECT_EQ(budget.free_permits(), 0u);
  EXPECT_FALSE(budget.try_take(1));
  budget.give_back(3);
  EXPECT_EQ(budget.free_permits(), 1u);
  // Only 1 permit is still out. Returning more than was taken stops at the limit of 2 and does not
  // enlarge the budget.
  budget.give_back(10);
  EXPECT_EQ(budget.free_permits(), 2u);
  EXPECT_TRUE(budget.try_take(2));
}

TEST_F(StageOperationTest, ConnectionBudgetWakesWaitersWhenPermitsReturn) {
  auto op = operation(std::nullopt, 1);
  ConnectionBudget& budget = op->connections;
  ASSERT_TRUE(budget.try_take(1));
  // Read before the failed take, so that a permit returned between the two steps still counts as
  // news to woken(seen).
  const std::uint64_t seen = budget.wakeups();
  ASSERT_FALSE(budget.try_take(1));
  // The lambda captures nothing and receives its values as parameters, which the coroutine frame
  // keeps. Captures would live in the lambda object, a temporary that is gone while the coroutine
  // is still suspended.
  auto waiting = util::spawn(
      rt_.executor(),
      [](std::shared_ptr<StageOperation> op, std::uint64_t seen) -> util::Task<void> {
        auto woken = op->connections.woken(seen);
        co_await std::move(woken);
      }(op, seen),
      "permit wait");
  EXPECT_FALSE(completes(waiting, 50ms));
  budget.give_back(1);
  EXPECT_TRUE(completes(waiting, 5s));
  // Waking up takes no permit: the returned one is still there to be claimed, so a woken waiter
  // must try again.
  EXPECT_TRUE(budget.try_take(1));
}

TEST_F(StageOperationTest, RegistryFindsRemovesAndMatchesTargets) {
  StageOperationRegistry registry;
  auto primary =
      std::make_shared<StageOperation>(bandwidth::new_bandwidth_limiter(traffic_, std::nullopt), 8,
                                       model_import::ModelTarget{"org/a", false});
  ASSERT_TRUE(registry.insert("op", primary));
  EXPECT_EQ(registry.find("op"), primary);
  EXPECT_EQ(registry.find("other"), nullptr);

  struct Case {
    model_import::ModelTarget target;
    bool registered;
  };
  // A match needs both the repository, compared with its letter case, and the shared flag.
  const Case cases[] = {
      {{"org/a", false}, true},
      {{"org/a", true}, false},
      {{"org/b", false}, false},
      {{"org/A", false}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(registry.any(c.target), c.registered) << c.target.repository << c.target.shared;
  }

  // Another operation under the same id is not this one: it stays.
  auto stranger = operation();
  EXPECT_FALSE(registry.remove("op", *stranger));
  EXPECT_EQ(registry.find("op"), primary);
  EXPECT_TRUE(registry.remove("op", *primary));
  EXPECT_EQ(registry.find("op"), nullptr);
  EXPECT_FALSE(registry.any({"org/a", false}));
}

TEST(StageSources, EqualityFollowsTheKind) {
  using model_source::Origin;
  using model_source::Peer;
  using model_source::Upstream;
  struct Case {
    ModelSourceRef a;
    ModelSourceRef b;
    bool same;
  };
  // The kind is compared first of all: a Peer and an Upstream with the same URL differ. Two peers
  // are the same when their URLs are, whatever their other two fields hold.
  const Case cases[] = {
      {Origin{}, Origin{}, true},
      {Peer{"http://p:1", "g1", std::nullopt}, Peer{"http://p:1", "g2", "node"}, true},
      {Peer{"http://p:1", "g", std::nullopt}, Peer{"http://p:2", "g", std::nullopt}, false},
      {Upstream{"https://u/x"}, Upstream{"https://u/x"}, true},
      {Upstream{"https://u/x"}, Upstream{"https://u/y"}, false},
      {Peer{"https://u/x", "g", std::nullopt}, Upstream{"https://u/x"}, false},
      {Origin{}, Upstream{""}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(same_stage_source(cases[i].a, cases[i].b), cases[i].same) << "case " << i;
    // The swapped call checks that the order of the arguments has no effect.
    EXPECT_EQ(same_stage_source(cases[i].b, cases[i].a), cases[i].same) << "case " << i;
  }
}

TEST_F(StageOperationTest, FinishedCommandReleasesItsTargetWithoutCancelling) {
  auto registry = std::make_shared<StageOperationRegistry>();
  model_import::ModelTargetLockRegistry locks;
  auto lock = model_import::lock_model_target(locks, {"org/a", false});
  auto op = operation();
  ASSERT_TRUE(registry->insert("op", op));
  {
    StageCleanupGuard guard(registry, "op", op);
    auto held = lock->try_lock();
    ASSERT_TRUE(held.has_value());
    // From here the operation owns the held lock, so the target stays taken until the operation
    // lets go of it.
    op->hold_target(std::move(*held));
    EXPECT_FALSE(lock->try_lock().has_value());
    // The normal end of a command. It disarms the guard, so leaving the scope does not start the
    // cancelling cleanup, and cancelled stays false although the state is kReleased.
    finish_stage_command(guard);
    EXPECT_FALSE(guard.armed());
  }
  EXPECT_EQ(op->state.load(), StageOperationState::kReleased);
  EXPECT_FALSE(op->cancelled.load());
  EXPECT_EQ(registry->find("op"), nullptr);
  EXPECT_TRUE(lock->try_lock().has_value());
}

TEST_F(StageOperationTest, DroppedGuardReleasesOnlyAfterTheLastTransfer) {
  auto registry = std::make_shared<StageOperationRegistry>();
  model_import::ModelTargetLockRegistry locks;
  auto lock = model_import::lock_model_target(locks, {"org/a", false});
  auto op = operation();
  ASSERT_TRUE(registry->insert("op", op));
  std::optional<cache::TransferHandle> transfer;
  {
    auto counted = cache::check_transfer_cancelled(op->transfers);
    ASSERT_TRUE(counted.has_value());
    // The copied handle outlives this block and keeps one transfer counted as running.
    transfer = *counted;
  }
  auto settled = util::spawn(rt_.executor(), wait_stage_settled(op), "settled");
  {
    StageCleanupGuard guard(registry, "op", op);
    op->hold_target(std::move(*lock->try_lock()));
  }
  // Dropping an armed guard cancels at once and refuses new transfers, but the release has to
  // wait. While the transfer lives, the operation stays registered and its target stays locked.
  EXPECT_TRUE(op->cancelled.load());
  EXPECT_FALSE(cache::check_transfer_cancelled(op->transfers).has_value());
  EXPECT_FALSE(rt_.block_on(util::with_timeout(100ms, settled.join())).has_value());
  EXPECT_EQ(registry->find("op"), op);
  EXPECT_FALSE(lock->try_lock().has_value());

  // Ending the last transfer lets the cleanup finish. The settled task is joined before the
  // registry and the lock are read, because the release does not happen on this thread's own path.
  transfer.reset();
  auto state = rt_.block_on(util::with_timeout(5s, settled.join()));
  ASSERT_TRUE(state.has_value());
  // The first dereference opens the timeout's result, the second the join's.
  EXPECT_EQ(**state, StageOperationState::kReleased);
  EXPECT_EQ(registry->find("op"), nullptr);
  EXPECT_TRUE(lock->try_lock().has_value());
}

// No runtime is alive in this test, as when the process tears its runtime down under a command.
TEST(StageCleanupWithoutRuntime, AbandonsTheOperationAndKeepsItsTarget) {
  // The fixture would bring a runtime to life, so this test does without it and builds its own
  // traffic state.
  ASSERT_EQ(util::Runtime::current(), nullptr);
  log::CaptureLogs logs;
  auto registry = std::make_shared<StageOperationRegistry>();
  model_import::ModelTargetLockRegistry locks;
  auto lock = model_import::lock_model_target(locks, {"org/a", false});
  auto op = std::make_shared<StageOperation>(
      bandwidth::new_bandwidth_limiter(std::make_shared<traffic::TrafficState>(), std::nullopt), 8);
  ASSERT_TRUE(registry->insert("op", op));
  {
    StageCleanupGuard guard(registry, "op", op);
    op->hold_target(std::move(*lock->try_lock()));
  }
  EXPECT_TRUE(op->cancelled.load());
  // With no runtime to wait for transfers on, the guard keeps the target instead of releasing it
  // early: the operation remains registered as kAbandoned and the lock stays held.
  EXPECT_EQ(op->state.load(), StageOperationState::kAbandoned);
  EXPECT_EQ(registry->find("op"), op);
  EXPECT_FALSE(lock->try_lock().has_value());
  auto warning = logs.find("stage command dropped without a cleanup runtime; target retained");
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->level, log::Level::Warn);
}

}  // namespace
}  // namespace velmora::staging
