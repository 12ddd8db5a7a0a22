// Drain jobs against the fake docker: what a drain does with the states it reads, and how the
// module's gate stops it. The real engine's drains are in proxy_engine_test.cpp.
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module/gate.hpp"
#include "modules/proxycontainer/drain.hpp"
#include "modules/proxycontainer/fake_docker_calls.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace velmora::docker {
namespace {

using namespace std::chrono_literals;
using testing::FakeDockerCalls;

constexpr std::string_view kProxyGateAborted = "module work still running at session end — aborted";

TEST(ProxyDrain, ActsOnTheStateItReads) {
  FakeDockerCalls fake;
  const DockerCli docker = fake.cli();
  ProxyDrains drains;

  // Gone already: nothing else is asked.
  fake.rules("inspect *\tfail 1 Error: No such object: p-draining-1\n");
  drains.start(docker, "p-draining-1", 1h, 10ms);
  drains.wait_all();
  ASSERT_EQ(fake.calls().size(), 1u);
  EXPECT_EQ(fake.calls()[0].front(), "inspect");
  EXPECT_EQ(fake.calls()[0].back(), "p-draining-1");

  // Stopped: removed, never killed.
  fake.rules("inspect *\tok exited|abc\nrm *\tok\n");
  drains.start(docker, "p-draining-2", 1h, 10ms);
  drains.wait_all();
  ASSERT_EQ(fake.calls().size(), 3u);
  EXPECT_EQ(fake.calls()[2], (std::vector<std::string>{"rm", "-f", "p-draining-2"}));

  // Still running past its timeout: killed at every pass, logged once.
  log::CaptureLogs logs;
  fake.rules("inspect *\tok running|abc\nkill *\tok\n");
  drains.start(docker, "p-draining-3", 0ms, 10ms);
  ASSERT_TRUE(testing::eventually([&] { return fake.count("kill") >= 2; }, 60s));
  drains.stop_all();
  drains.wait_all();
  for (const auto& call : fake.calls()) {
    if (call[0] == "kill") EXPECT_EQ(call, (std::vector<std::string>{"kill", "p-draining-3"}));
  }
  EXPECT_EQ(testing::count_logs(logs, kProxyDrainTimedOut), 1u);
  const auto timed_out = logs.find(kProxyDrainTimedOut);
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(*timed_out->field("container"), "p-draining-3");
}

TEST(ProxyDrain, ACallThatNeverEndsEndsTheDrainAtItsLimit) {
  FakeDockerCalls fake;
  const DockerCli docker = fake.cli(200ms);
  ProxyDrains drains;
  // A wedged engine: the drain's inspect is killed at its limit, and the drain leaves the
  // generation to the next sweep instead of holding its thread.
  fake.rules("inspect *\thang\n");
  drains.start(docker, "p-draining-7", 1h, 10ms);
  ASSERT_EQ(drains.jobs().size(), 1u);
  const auto job = drains.jobs().front();
  // The bound only keeps a broken build from hanging the suite.
  ASSERT_TRUE(testing::eventually([&] { return job->finished(); }, 10s));
  // A loaded machine may kill the stand-in before it has noted its own start.
  EXPECT_LE(fake.count("inspect"), 1u);
  EXPECT_EQ(fake.count("kill"), 0u);
  EXPECT_EQ(fake.count("rm"), 0u);
}

TEST(ProxyDrain, TheGateGivesItsGraceThenStopsTheDrain) {
  FakeDockerCalls fake;
  const DockerCli docker = fake.cli();
  log::CaptureLogs logs;
  util::Runtime rt(1, 1);
  core::Gate gate("appcontainer");
  ProxyDrains drains(&gate);

  // A drain that never ends by itself.
  fake.rules("inspect *\tok running|abc\n");
  drains.start(docker, "p-draining-4", 1h, 10ms);
  ASSERT_EQ(drains.jobs().size(), 1u);
  const auto job = drains.jobs().front();
  ASSERT_TRUE(testing::eventually([&] { return fake.count("inspect") >= 2; }, 60s));
  EXPECT_FALSE(job->stop_requested());
  rt.block_on(gate.close(50ms));
  EXPECT_TRUE(job->stop_requested());
  drains.wait_all();
  EXPECT_TRUE(job->finished());
  const auto aborted = logs.find(kProxyGateAborted);
  ASSERT_TRUE(aborted);
  EXPECT_EQ(*aborted->field("task"), "proxy drain p-draining-4");
  EXPECT_EQ(fake.count("kill"), 0u);

  // While the gate is closed the session is ending: no drain starts, the sweep takes it later.
  const std::size_t calls = fake.calls().size();
  drains.start(docker, "p-draining-5", 1h, 10ms);
  EXPECT_TRUE(drains.jobs().empty() || drains.jobs().back()->name() != "p-draining-5");
  EXPECT_EQ(fake.calls().size(), calls);

  // A drain that ends by itself releases the gate at once.
  gate.reopen();
  logs.clear();
  fake.rules("inspect *\tfail 1 Error: No such object: p-draining-6\n");
  drains.start(docker, "p-draining-6", 1h, 10ms);
  drains.wait_all();
  rt.block_on(gate.close(1h));
  EXPECT_EQ(gate.running(), 0u);
  EXPECT_FALSE(logs.contains(kProxyGateAborted));
}

}  // namespace
}  // namespace velmora::docker
