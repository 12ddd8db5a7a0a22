/*
 * Checks how the traffic gate is decided and how tasks waiting on it are let go. The first tests
 * drive a plain TrafficState through controller reports, engine relays and the workload table, and
 * read the gate back as no cap, a cap or a hold. The fixture tests spawn traffic_cap on a runtime
 * over one shared state and change that state from the test thread. Where a test is about a hold,
 * it sets the hold before it spawns waiters, because a waiter that finds the gate open answers at
 * once.
 */
#include "modules/traffic/traffic.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::traffic {
namespace {

using namespace std::chrono_literals;
using CapResult = std::optional<std::uint64_t>;

// Lets the case table state the expected gate as text. std::get is reached after the other two
// alternatives are ruled out; with a fourth alternative it would throw here.
std::string describe(const GateState& gate) {
  if (std::holds_alternative<NoCap>(gate)) return "no cap";
  if (std::holds_alternative<Hold>(gate)) return "hold";
  return "cap " + std::to_string(std::get<Cap>(gate).bytes_per_second);
}

TEST(InferencePressure, AnswersWithTheModeAndFloorInForceAndSetsTheGate) {
  struct Case {
    bool active;
    std::string mode;
    std::optional<std::uint64_t> floor;
    std::string answer;
    std::string gate;
  };
  // The answer carries the mode in force, not the one asked for. "throttled" counts only with a
  // floor above 0: with 5000000 it caps, with 0 or none it turns into "strict" with a null floor.
  // An unknown mode or "Throttled" with a capital does the same.
  const std::vector<Case> cases = {
      {true, "strict", std::nullopt,
       R"({"active":true,"mode":"strict","floorBytesPerSecond":null})", "hold"},
      {true, "throttled", std::nullopt,
       R"({"active":true,"mode":"strict","floorBytesPerSecond":null})", "hold"},
      {true, "throttled", 0, R"({"active":true,"mode":"strict","floorBytesPerSecond":null})",
       "hold"},
      {true, "throttled", 5000000,
       R"({"active":true,"mode":"throttled","floorBytesPerSecond":5000000})", "cap 5000000"},
      {true, "Throttled", 5000000, R"({"active":true,"mode":"strict","floorBytesPerSecond":null})",
       "hold"},
      {true, "gentle", 5000000, R"({"active":true,"mode":"strict","floorBytesPerSecond":null})",
       "hold"},
      // A running engine does not count while the controller has spoken on this connection.
      {false, "strict", std::nullopt,
       R"({"active":false,"mode":"strict","floorBytesPerSecond":null})", "no cap"},
      {false, "throttled", 5000000,
       R"({"active":false,"mode":"throttled","floorBytesPerSecond":5000000})", "no cap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    TrafficState state;
    // Registered in each row, but it matters in the inactive ones: if the table were consulted
    // there, this engine would turn "no cap" into a hold.
    insert_inference_workload(state, 8000, {"engine-1", "127.0.0.1"});
    EXPECT_EQ(json::dump_compact(apply_inference_pressure(state, c.active, c.mode, c.floor)),
              c.answer);
    EXPECT_EQ(describe(traffic_gate_state(state)), c.gate);
  }
}

TEST(TrafficGate, RelaysThenTheControllerThenTheWorkloadTableDecide) {
  TrafficState state;
  EXPECT_EQ(traffic_gate_state(state), GateState(NoCap{}));

  // Without a controller report, a registered engine is pressure.
  insert_inference_workload(state, 8000, {"engine-1", "127.0.0.1"});
  // A hold and not a cap, because no floor has been given yet. The same situation further down
  // yields Cap{2000}.
  EXPECT_EQ(traffic_gate_state(state), GateState(Hold{}));
  forget_inference_workload(state, "engine-1");
  EXPECT_EQ(traffic_gate_state(state), GateState(NoCap{}));

  // Relays count up and down, and never below 0.
  begin_engine_relay(state);
  begin_engine_relay(state);
  end_engine_relay(state);
  // Two begins and one end leave a count of 1, which is still pressure.
  EXPECT_EQ(traffic_gate_state(state), GateState(Hold{}));
  end_engine_relay(state);
  // A third end for two begins. If the count went to -1, the next begin would only bring it back
  // to 0 and the gate would wrongly stay open.
  end_engine_relay(state);
  EXPECT_EQ(traffic_gate_state(state), GateState(NoCap{}));
  begin_engine_relay(state);
  EXPECT_EQ(traffic_gate_state(state), GateState(Hold{}));
  end_engine_relay(state);

  // A relay is pressure even when the controller says there is none; the floor still applies.
  apply_inference_pressure(state, false, "throttled", 2000);
  begin_engine_relay(state);
  EXPECT_EQ(traffic_gate_state(state), GateState(Cap{2000}));
  end_engine_relay(state);

  // The end of a session takes the report back: the table decides again, with the floor the
  // controller left.
  insert_inference_workload(state, 8001, {"engine-2", "127.0.0.1"});
  // The report of no pressure is still in force, so the new engine does not count yet.
  EXPECT_EQ(traffic_gate_state(state), GateState(NoCap{}));
  clear_controller_report(state);
  EXPECT_EQ(traffic_gate_state(state), GateState(Cap{2000}));
  forget_inference_workload(state, "engine-2");
  EXPECT_EQ(traffic_gate_state(state), GateState(NoCap{}));

  // The controller's pressure flag outlives the session that set it.
  apply_inference_pressure(state, true, "strict", std::nullopt);
  clear_controller_report(state);
  // No relay runs and the table is empty, so only the kept flag can cause this. The strict report
  // also replaced the floor of 2000, hence a hold and not a cap.
  EXPECT_EQ(traffic_gate_state(state), GateState(Hold{}));
}

TEST(WorkloadTable, ForgettingAWorkloadRemovesAllItsPortsAndNothingElse) {
  TrafficState state;
  insert_inference_workload(state, 8000, {"engine-1", "10.0.0.5"});
  insert_inference_workload(state, 8001, {"engine-1", "10.0.0.5"});
  insert_inference_workload(state, 9000, {"engine-2", "10.0.0.6"});
  forget_inference_workload(state, "engine-1");
  forget_inference_workload(state, "never-launched");
  const WorkloadTableView view = lock_traffic_state(state);
  // Comparing the whole table shows both that ports 8000 and 8001 are gone and that the unknown id
  // disturbed nothing.
  EXPECT_EQ(view.table(), (WorkloadTable{{9000, {"engine-2", "10.0.0.6"}}}));
}

class TrafficCapTest : public ::testing::Test {
 protected:
  util::Runtime rt_{4, 2};
  TrafficState state_;

  // Returns as soon as the tasks are spawned; they may not have looked at the gate yet. A test
  // that needs them to be waiting has to give them time.
  std::vector<util::TaskHandle<CapResult>> wait_for_cap(int waiters) {
    std::vector<util::TaskHandle<CapResult>> handles;
    for (int i = 0; i < waiters; ++i) {
      handles.push_back(util::spawn(rt_.executor(), traffic_cap(state_), "cap waiter"));
    }
    return handles;
  }

  // The cap the waiter got, or -1 when it was still waiting after `limit`.
  std::optional<std::int64_t> joined(const util::TaskHandle<CapResult>& handle,
                                     std::chrono::milliseconds limit = 5s) {
    // Waiting with a limit turns a lost wake-up into the value -1 instead of a hanging test. The
    // layers come off in order: the time limit, the join, then the cap itself, where an empty
    // optional means no cap. A join without a value becomes -2.
    auto result = rt_.block_on(util::with_timeout(limit, handle.join()));
    if (!result) {
      // Ends the task that ran out of time, so it does not go on waiting on the state.
      handle.abort();
      return -1;
    }
    if (!result->has_value()) return -2;
    const CapResult cap = **result;
    if (!cap) return std::nullopt;
    return static_cast<std::int64_t>(*cap);
  }
};

TEST_F(TrafficCapTest, AnswersAtOnceUnlessHeld) {
  EXPECT_EQ(joined(wait_for_cap(1)[0]), std::nullopt);
  apply_inference_pressure(state_, true, "throttled", 5000000);
  EXPECT_EQ(joined(wait_for_cap(1)[0]), 5000000);
}

TEST_F(TrafficCapTest, HeldWaitersAreAllReleasedByWhatEndsTheHold) {
  struct Case {
    std::string name;
    std::function<void(TrafficState&)> hold;
    std::function<void(TrafficState&)> release;
    std::optional<std::int64_t> cap;
  };
  // Each row holds and releases through a different input. In "throttled instead" the pressure
  // stays on, but the hold becomes a cap, so the waiters get 5000000 instead of no cap.
  const std::vector<Case> cases = {
      {"pressure off", [](TrafficState& s) { apply_inference_pressure(s, true, "strict", {}); },
       [](TrafficState& s) { apply_inference_pressure(s, false, "strict", {}); }, std::nullopt},
      {"throttled instead",
       [](TrafficState& s) { apply_inference_pressure(s, true, "strict", {}); },
       [](TrafficState& s) { apply_inference_pressure(s, true, "throttled", 5000000); }, 5000000},
      {"last relay ends", [](TrafficState& s) { begin_engine_relay(s); },
       [](TrafficState& s) { end_engine_relay(s); }, std::nullopt},
      {"engine stops",
       [](TrafficState& s) {
         insert_inference_workload(s, 8000, {"engine-1", "127.0.0.1"});
       },
       [](TrafficState& s) { forget_inference_workload(s, "engine-1"); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.hold(state_);
    auto waiters = wait_for_cap(3);
    // Time for the waiters to reach the gate. Without it, an unfinished waiter might simply not
    // have run yet.
    std::this_thread::sleep_for(100ms);
    for (const auto& waiter : waiters) EXPECT_FALSE(waiter.is_finished());
    c.release(state_);
    for (const auto& waiter : waiters) EXPECT_EQ(joined(waiter), c.cap);
    // Resets the mode, floor and flag, then withdraws the report that this very call makes, so the
    // order matters. A report left in place would outrank the table, and the engine in the last
    // row would hold nothing.
    apply_inference_pressure(state_, false, "strict", {});
    clear_controller_report(state_);
  }
}

TEST_F(TrafficCapTest, AnUnrelatedChangeLeavesHeldWaitersWaiting) {
  begin_engine_relay(state_);
  begin_engine_relay(state_);
  auto waiter = wait_for_cap(1);
  end_engine_relay(state_);
  insert_inference_workload(state_, 8000, {"engine-1", "127.0.0.1"});
  forget_inference_workload(state_, "engine-1");
  // One relay of two is left, so the hold stands although the state changed three times. A waiter
  // woken by such a change must look again and go back to waiting.
  EXPECT_EQ(joined(waiter[0], 200ms), -1);
}

// The release lands anywhere around the waiter's look at the gate: before, between its look and
// its wait, or during the wait. None may be lost.
TEST_F(TrafficCapTest, AReleaseRacingTheCheckIsNeverLost) {
  // The fixed seed repeats the same delays on each run; the thread timing around them still
  // varies.
  std::mt19937 random(18);
  std::uniform_int_distribution<int> spin(0, 3000);
  for (int round = 0; round < 3000; ++round) {
    const bool by_relay = round % 2 == 1;
    if (by_relay) {
      // Holds even though the round before left a report of no pressure, since a relay outranks
      // the report.
      begin_engine_relay(state_);
    } else {
      apply_inference_pressure(state_, true, "strict", {});
    }
    auto waiter = wait_for_cap(1);
    // A busy delay of 0 to 3000 turns. The fence emits no processor instruction, but it keeps the
    // compiler from dropping the empty loop.
    for (int i = spin(random); i > 0; --i) std::atomic_signal_fence(std::memory_order_seq_cst);
    if (by_relay) {
      end_engine_relay(state_);
    } else {
      apply_inference_pressure(state_, false, "strict", {});
    }
    // A lost release shows as -1 after the 5 second limit. The assertion stops at the first one,
    // so later rounds do not each wait that long.
    ASSERT_EQ(joined(waiter[0]), std::nullopt) << "round " << round;
  }
}

}  // namespace
}  // namespace velmora::traffic
