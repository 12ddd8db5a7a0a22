/*
 * Checks how send_error_reports moves the entries of a DiagnosticsRing into an outbound channel as
 * one message each, and what returns to the ring when a count is too large or the channel takes no
 * more. The tests fill the ring with record and requeue, send, and read the channel's other end. A
 * second drain then shows what the ring kept for later.
 */
#include "modules/monitor/error_reports.hpp"

#include <gtest/gtest.h>

namespace velmora::monitor {
namespace {

using core::DiagnosticCategory;
using core::DiagnosticEntry;

// The two ends are optional because the factory returns them as a pair inside the constructor
// body, after the members have been set up.
struct ReportRig {
  explicit ReportRig(std::size_t capacity = 64) {
    auto [tx, rx] = core::make_outbound_channel(capacity);
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  // Sends first and receives afterwards, so the channel needs room for every entry in the ring;
  // what does not fit goes back there.
  std::vector<json::OJson> drain_once() {
    send_error_reports(ring_, *tx_, "n1");
    std::vector<json::OJson> out;
    while (auto m = rx_->try_recv()) {
      EXPECT_EQ(m->type, "worker:error_report");
      out.push_back(m->payload);
    }
    return out;
  }
  // The filler has another message type, which drain_once would report as a failure. A test that
  // fills the channel has to empty it by hand first.
  void fill() { ASSERT_TRUE(tx_->try_send(core::worker_message("filler", {}))); }

  core::DiagnosticsRing ring_;
  std::optional<core::OutboundSender> tx_;
  std::optional<core::OutboundReceiver> rx_;
};

// Sets the count directly, so that a test need not record the same error millions of times.
DiagnosticEntry entry(std::string name, std::uint32_t occurrences) {
  DiagnosticEntry e;
  e.category = DiagnosticCategory::kHardwareRgb;
  e.name = std::move(name);
  e.message = "no answer";
  e.occurrences = occurrences;
  return e;
}

TEST(ErrorReport, OneMessagePerEntryOnlyTheFirstCarriesDropped) {
  ReportRig rig;
  nlohmann::ordered_json context = {{"pci", "10de:2684"}};
  rig.ring_.record(DiagnosticCategory::kHardwareRgb, "rgb", "no answer", {"a.cpp:1"}, context);
  for (int i = 1; i < 5; ++i) {
    rig.ring_.record(DiagnosticCategory::kBenchArtifact, "artifact",
                     "missing " + std::to_string(i));
  }
  // Requeuing no entries with a count of 3 only raises the dropped count. The first message
  // carries it and the others say 0, so a receiver that adds them up counts it once.
  rig.ring_.requeue({}, 3);
  const auto sent = rig.drain_once();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(json::dump_compact(sent[0]),
            R"({"nodeId":"n1","tag":"hardware.rgb","name":"rgb","message":"no answer",)"
            R"("frames":["a.cpp:1"],"context":{"pci":"10de:2684"},"occurrences":1,"dropped":3})");
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i]["tag"], "bench.artifact");
    EXPECT_EQ(sent[i]["message"], "missing " + std::to_string(i));
    EXPECT_FALSE(sent[i].contains("context"));
    EXPECT_EQ(sent[i]["dropped"], 0);
  }
  EXPECT_TRUE(rig.drain_once().empty()) << "an empty ring sends nothing";
}

// Of 3,000,000 occurrences the first message carries 1,000,000 as occurrences and 1,000,000 as
// dropped, and the last 1,000,000 go back to the ring as a dropped count. They wait there until
// another entry can carry them.
TEST(ErrorReport, CountsAboveTheCapWaitForALaterDrain) {
  ReportRig rig;
  rig.ring_.requeue({entry("storm", 3'000'000)}, 0);
  auto sent = rig.drain_once();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["occurrences"], 1'000'000);
  EXPECT_EQ(sent[0]["dropped"], 1'000'000);
  EXPECT_EQ(rig.ring_.dropped(), 1'000'000u);
  EXPECT_TRUE(rig.drain_once().empty()) << "a dropped count alone sends nothing";
  rig.ring_.record(DiagnosticCategory::kDocker, "later", "x");
  sent = rig.drain_once();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["dropped"], 1'000'000);
  EXPECT_EQ(rig.ring_.dropped(), 0u);
}

TEST(ErrorReport, AFullChannelRequeuesTheUnsentEntriesAndTheirDropped) {
  struct Case {
    std::size_t room;  // messages the channel takes before it is full
    std::vector<std::string> first_names;
    std::uint32_t first_dropped;
    std::vector<std::uint32_t> second_occurrences;
    std::uint32_t second_dropped;
  };
  const std::vector<Case> cases = {
      // The first message goes out with the dropped count; b and c come back, b with a repeat.
      {1, {"a"}, 7, {2, 1}, 0},
      // Nothing goes out: the dropped count comes back with all three.
      {0, {}, 0, {1, 2, 1}, 7},
  };
  for (const Case& c : cases) {
    ReportRig rig(4);
    // Leaves c.room of the 4 slots free.
    for (std::size_t i = c.room; i < 4; ++i) rig.fill();
    for (const char* name : {"a", "b", "c"}) {
      rig.ring_.record(DiagnosticCategory::kDocker, name, "failed");
    }
    rig.ring_.requeue({}, 7);
    send_error_reports(rig.ring_, *rig.tx_, "n1");
    std::vector<std::string> names;
    std::uint32_t dropped = 0;
    while (auto m = rig.rx_->try_recv()) {
      // Reading past the fillers also empties the channel, so the later drain has room for all
      // three entries.
      if (m->type != "worker:error_report") continue;
      names.push_back(m->payload["name"].get<std::string>());
      dropped = m->payload["dropped"].get<std::uint32_t>();
    }
    EXPECT_EQ(names, c.first_names);
    EXPECT_EQ(dropped, c.first_dropped);

    // The repeat joins the requeued b instead of adding an entry, which gives b a count of 2 in
    // both cases.
    rig.ring_.record(DiagnosticCategory::kDocker, "b", "failed");
    const auto sent = rig.drain_once();
    std::vector<std::uint32_t> occurrences;
    for (const json::OJson& m : sent) occurrences.push_back(m["occurrences"].get<std::uint32_t>());
    EXPECT_EQ(occurrences, c.second_occurrences) << "room " << c.room;
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0]["dropped"], c.second_dropped);
  }
}

// With the receiver gone, neither the entry nor the dropped count of 2 may be lost.
TEST(ErrorReport, AClosedChannelLeavesTheRingAlone) {
  ReportRig rig;
  rig.ring_.record(DiagnosticCategory::kDocker, "a", "failed");
  rig.ring_.requeue({}, 2);
  rig.rx_->close();
  send_error_reports(rig.ring_, *rig.tx_, "n1");
  EXPECT_EQ(rig.ring_.dropped(), 2u);
  EXPECT_EQ(rig.ring_.drain().entries.size(), 1u);
}

}  // namespace
}  // namespace velmora::monitor
