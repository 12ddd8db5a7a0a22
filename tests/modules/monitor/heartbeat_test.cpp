/*
 * Drives a Heartbeat through single ticks or the run_heartbeat task and reads the messages it puts
 * on an outbound channel. A tick gathers the library error and the container and cache digests
 * from its sources and spends one sequence number, whether or not the message gets out.
 */
#include "modules/monitor/heartbeat.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/scripted_gpu.hpp"
#include "modules/cache/status.hpp"
#include "util/runtime.hpp"

namespace velmora::monitor {
namespace {

// The container source captures `this`, so a rig must stay where it was built. Members are
// destroyed in reverse order: heartbeat_ goes before the containers_ it reads, and the runtime
// goes last.
struct HeartbeatRig {
  explicit HeartbeatRig(std::shared_ptr<gpu::GpuBackend> backend, std::size_t capacity = 16) {
    auto [tx, rx] = core::make_outbound_channel(capacity);
    rx_.emplace(std::move(rx));
    // Copied before the Heartbeat takes tx by move, so that a test can fill the same channel.
    tx_.emplace(tx);
    HeartbeatSources sources;
    sources.gpu = std::move(backend);
    sources.managed_containers = [this] { return containers_; };
    sources.cache_report = report_;
    heartbeat_ = std::make_shared<Heartbeat>("n1", std::move(tx), std::move(sources));
  }

  std::vector<core::WsMessage> tick() {
    rt_.block_on(heartbeat_->tick());
    std::vector<core::WsMessage> out;
    while (auto m = rx_->try_recv()) out.push_back(std::move(*m));
    return out;
  }

  util::Runtime rt_{1, 2};
  core::ManagedContainers containers_;
  std::shared_ptr<cache::CacheReport> report_ = std::make_shared<cache::CacheReport>();
  std::optional<core::OutboundReceiver> rx_;
  std::optional<core::OutboundSender> tx_;
  std::shared_ptr<Heartbeat> heartbeat_;
};

TEST(Heartbeat, SequenceDigestsAndHealthyLibrary) {
  auto backend = std::make_shared<testing::ScriptedGpuBackend>();
  backend->set_count(8u);
  HeartbeatRig rig(backend);
  for (std::uint64_t seq = 0; seq < 3; ++seq) {
    // Changing the sources after the first tick shows that digests are read at every tick, not
    // once at construction.
    if (seq == 1) {
      rig.containers_.fingerprint = "fp-1";
      rig.report_->replace({.digest = "cache-1"});
    }
    const auto sent = rig.tick();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, "worker:heartbeat");
    EXPECT_FALSE(sent[0].request_id);
    const std::string digests =
        seq == 0 ? R"({"containers":"","cache":""})" : R"({"containers":"fp-1","cache":"cache-1"})";
    EXPECT_EQ(json::dump_compact(sent[0].payload), R"({"nodeId":"n1","seq":)" +
                                                       std::to_string(seq) + R"(,"digests":)" +
                                                       digests + R"(,"gpuError":null})");
  }
}

// The error is repeated in each message, not only in the first, and the sequence goes on as usual.
TEST(Heartbeat, EveryHeartbeatCarriesTheLibraryError) {
  HeartbeatRig rig(gpu::GpuBackend::unavailable("NVML init failed: library not found"));
  for (int i = 0; i < 3; ++i) {
    const auto sent = rig.tick();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload["gpuError"], "NVML init failed: library not found");
    EXPECT_EQ(sent[0].payload["seq"], i);
  }
}

// With one slot, 0 is received, 1 meets the filler and is lost, 2 gets through, and 3 is spent on
// the closed channel, so the next number is 4.
TEST(Heartbeat, ADroppedHeartbeatSpendsItsSequenceNumber) {
  auto backend = std::make_shared<testing::ScriptedGpuBackend>();
  HeartbeatRig rig(backend, 1);
  ASSERT_EQ(rig.tick().at(0).payload["seq"], 0);
  ASSERT_TRUE(rig.tx_->try_send(core::worker_message("filler", json::OJson::object())));
  rig.rt_.block_on(rig.heartbeat_->tick());  // meets a full channel
  EXPECT_EQ(rig.rx_->try_recv()->type, "filler");
  EXPECT_EQ(rig.tick().at(0).payload["seq"], 2);
  rig.rx_->close();
  rig.rt_.block_on(rig.heartbeat_->tick());  // closed: dropped silently, still spent
  EXPECT_EQ(rig.heartbeat_->next_seq(), 4u);
}

TEST(Heartbeat, TheTaskTicksAtOnceAndThenPerPeriod) {
  auto backend = std::make_shared<testing::ScriptedGpuBackend>();
  // Polls, because the task sends from the runtime's thread. After 10 seconds it returns what it
  // has, so a missing tick shows as a short list and not as a hang.
  auto collect = [](HeartbeatRig& rig, std::size_t want) {
    std::vector<std::uint64_t> seqs;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seqs.size() < want && std::chrono::steady_clock::now() < deadline) {
      if (auto m = rig.rx_->try_recv()) {
        seqs.push_back(m->payload["seq"].get<std::uint64_t>());
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    return seqs;
  };
  {
    // With an hour's period only the immediate first tick can arrive.
    HeartbeatRig rig(backend);
    auto task =
        util::spawn(rig.rt_.executor(), run_heartbeat(rig.heartbeat_, std::chrono::hours(1)));
    EXPECT_EQ(collect(rig, 1), (std::vector<std::uint64_t>{0}));
    task.abort();
    // abort only asks the task to stop. The join waits until it has ended, so nothing can be sent
    // after the check below or after the rig is gone.
    rig.rt_.block_on(task.join());
    EXPECT_FALSE(rig.rx_->try_recv());
  }
  {
    HeartbeatRig rig(backend);
    auto task = util::spawn(rig.rt_.executor(),
                            run_heartbeat(rig.heartbeat_, std::chrono::milliseconds(20)));
    // Consecutive numbers also show that no tick was dropped in between.
    EXPECT_EQ(collect(rig, 3), (std::vector<std::uint64_t>{0, 1, 2}));
    task.abort();
    rig.rt_.block_on(task.join());
  }
}

}  // namespace
}  // namespace velmora::monitor
