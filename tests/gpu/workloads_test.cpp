#include "gpu/workloads.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::gpu {
namespace {

using std::chrono::system_clock;

TEST(GpuWorkloadRegistry, RegisterReplacesAndTheFirstEndStays) {
  GpuWorkloadRegistry registry;
  registry.register_gpu_workload("c1", {0, 1}, false);
  const auto first = system_clock::time_point(std::chrono::seconds(100));
  const auto later = system_clock::time_point(std::chrono::seconds(200));
  registry.mark_gpu_workload_ended("c1", first);
  registry.mark_gpu_workload_ended("c1", later);
  registry.mark_gpu_workload_ended("unknown", later);
  auto ended = registry.find("c1");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->ended_at, first);
  EXPECT_FALSE(registry.find("unknown"));

  // A relaunch under the same name runs again, with its new GPUs.
  registry.register_gpu_workload("c1", {3}, true);
  auto again = registry.find("c1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->gpu_indices, std::vector<std::uint32_t>{3});
  EXPECT_FALSE(again->ended_at);
  EXPECT_TRUE(again->not_a_container);
}

TEST(GpuWorkloadRegistry, VisitSeesEveryWorkloadAndMayUpdateIt) {
  GpuWorkloadRegistry registry;
  registry.register_gpu_workload("b", {1}, false);
  registry.register_gpu_workload("a", {0}, false);
  std::vector<std::string> seen;
  registry.visit_all([&](const std::string& name, GpuWorkload& workload) {
    seen.push_back(name);
    workload.ended_at = system_clock::time_point(std::chrono::seconds(1));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(registry.find("a")->ended_at);
  EXPECT_TRUE(registry.find("b")->ended_at);
}

}  // namespace
}  // namespace velmora::gpu
