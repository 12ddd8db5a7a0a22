/*
 * Exercises the registry that records which GPUs each named workload uses and when it ended.
 * Registering a name starts a run, marking it ended stamps the registry's clock, and the two GPU
 * queries then judge the entry by the time passed since that stamp. The queries differ: one asks
 * whether a single GPU is held and leaves the entries alone, while the other collects the indices
 * in use and drops expired entries. Tests that depend on time pass in a clock they set themselves.
 */
#include "gpu/workloads.hpp"

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::gpu {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// A registry on a clock the test moves by hand.
struct ManualClock {
  // Shared, so the closure given to the registry reads the same time point that the test changes
  // later.
  std::shared_ptr<steady_clock::time_point> at =
      std::make_shared<steady_clock::time_point>(steady_clock::time_point(1000s));
  GpuWorkloadRegistry::Clock clock() const {
    // Captures the pointer by value, so the closure stays valid even if this object is gone.
    return [at = at] { return *at; };
  }
  // Can be const because it changes the time pointed to, not the pointer.
  void set(steady_clock::time_point to) const { *at = to; }
};

TEST(GpuWorkloadRegistry, RegisterReplacesAndTheFirstEndStays) {
  ManualClock time;
  GpuWorkloadRegistry registry(time.clock());
  registry.register_gpu_workload("c1", {0, 1}, false);
  const auto first = steady_clock::time_point(100s);
  const auto later = steady_clock::time_point(200s);
  time.set(first);
  registry.mark_gpu_workload_ended("c1");
  time.set(later);
  // The second mark comes at 200s but must leave the stamp at 100s, or repeated marks would keep
  // extending the time the GPUs are held.
  registry.mark_gpu_workload_ended("c1");
  // Marking a name that was never registered does nothing and must not create an entry.
  registry.mark_gpu_workload_ended("unknown");
  auto ended = registry.find("c1");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->ended_at, first);
  EXPECT_FALSE(registry.find("unknown"));

  // A relaunch under the same name runs again, with its new GPUs.
  registry.register_gpu_workload("c1", {3}, true);
  auto again = registry.find("c1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->gpus, std::vector<std::uint32_t>{3});
  EXPECT_FALSE(again->ended_at);
  EXPECT_TRUE(again->self_tracked);
  EXPECT_TRUE(registry.gpu_held_by_workload(3));
  // GPU 0 belonged only to the replaced run, so the new registration has released it at once,
  // without any waiting time.
  EXPECT_FALSE(registry.gpu_held_by_workload(0));
}

TEST(GpuWorkloadRegistry, VisitSeesEveryWorkloadAndMayUpdateIt) {
  GpuWorkloadRegistry registry;
  registry.register_gpu_workload("b", {1}, false);
  registry.register_gpu_workload("a", {0}, false);
  std::vector<std::string> seen;
  registry.visit_all([&](const std::string& name, GpuWorkload& workload) {
    seen.push_back(name);
    workload.ended_at = steady_clock::time_point(1s);
  });
  // Visited in name order, although b was registered first.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(registry.find("a")->ended_at);
  EXPECT_TRUE(registry.find("b")->ended_at);
}

TEST(GpuWorkloadRegistry, AnEndedWorkloadHoldsItsGpusForSixtySecondsInclusive) {
  struct Case {
    std::chrono::nanoseconds since_end;
    bool held;
  };
  // The limit itself still counts as held: 60s passes and 60001ms, one millisecond more, does not.
  const Case cases[] = {{59s, true}, {60s, true}, {60001ms, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since_end.count());
    ManualClock time;
    GpuWorkloadRegistry registry(time.clock());
    registry.register_gpu_workload("infer-a", {2, 5}, false);
    registry.register_gpu_workload("infer-b", {7}, false);
    const auto end = *time.at;
    registry.mark_gpu_workload_ended("infer-a");
    time.set(end + c.since_end);

    EXPECT_EQ(registry.gpu_held_by_workload(2), c.held);
    EXPECT_EQ(registry.gpu_held_by_workload(5), c.held);
    // The held check leaves the entry in place; only the in-use query removes it.
    EXPECT_TRUE(registry.find("infer-a"));
    // This call must come after the held checks and the find above, because it erases an expired
    // entry.
    const std::set<std::uint32_t> in_use = registry.gpu_indices_in_use();
    EXPECT_EQ(in_use, (c.held ? std::set<std::uint32_t>{2, 5, 7} : std::set<std::uint32_t>{7}));
    EXPECT_EQ(registry.find("infer-a").has_value(), c.held);
  }
}

TEST(GpuWorkloadRegistry, ReintegrationTestsAreInUseButNeverHoldTheirGpu) {
  GpuWorkloadRegistry registry;
  // Both workloads are registered with the same flag, so it is the name that decides whether the
  // GPU is held. The in-use set takes in both.
  registry.register_gpu_workload("vlmr-reintegration-torture-3", {3}, true);
  registry.register_gpu_workload("engine-7", {4}, true);
  EXPECT_FALSE(registry.gpu_held_by_workload(3));
  EXPECT_TRUE(registry.gpu_held_by_workload(4));
  EXPECT_FALSE(registry.gpu_held_by_workload(5));
  EXPECT_EQ(registry.gpu_indices_in_use(), (std::set<std::uint32_t>{3, 4}));
}

}  // namespace
}  // namespace velmora::gpu
