/*
 * Tests a GPU monitor's command replies, live stats stream and background tasks with GTest, using
 * a scripted GPU layer in place of real cards. The first tests call free functions directly:
 * status text, JSON shape, the merge of throttle readings and payload parsing. The later ones go
 * through MonitorKit, which puts options and GPU data into a module host, sends a command and
 * looks at its reply or at the messages on the outbound channel. GPU state is scripted before the
 * command that should see it, and services in the host, such as the workload registry and the Xid
 * journal, are shared by test and module.
 */
#include "modules/monitor/monitor.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/scripted_gpu.hpp"
#include "gpu/workloads.hpp"
#include "module/host.hpp"
#include "modules/cache/status.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"
#include "xid_journal.hpp"

namespace velmora::monitor {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedGpuBackend;

// Samples differ by index only in index, name and memory. Used and free add up to the total: index
// 3 gives 1003 used and 80917 free of 81920. Clock and throttle fields stay unset, so a test can
// tell whether a merge filled them.
gpu::GpuSample sample_of(std::uint32_t index) {
  gpu::GpuSample s;
  s.index = index;
  s.name = "Card " + std::to_string(index);
  s.vram_total = 81920;
  s.vram_used = 1000 + index;
  s.vram_free = 81920 - 1000 - index;
  s.utilization = 50;
  s.utilization_memory = 20;
  s.temperature = 60;
  s.power_draw = 200.5;
  s.power_limit = 300;
  return s;
}

// The time is in epoch milliseconds. Tests pass 0 to see how the stream and the crash snapshot
// differ on a reading without a real time.
gpu::GpuThrottleState throttle_of(std::uint32_t index, std::vector<std::string> reasons,
                                  std::optional<std::uint32_t> clock, std::int64_t at) {
  gpu::GpuThrottleState t;
  t.index = index;
  t.reasons = std::move(reasons);
  t.clock_sm_mhz = clock;
  t.sampled_at = at;
  return t;
}

// A MIG entry passes its card's UUID as parent; a physical one leaves the parent out. The UUID
// itself may be nullopt, for a GPU listed without one.
gpu::GpuInventoryEntry listed(std::uint32_t index, std::string kind,
                              std::optional<std::string> uuid,
                              std::optional<std::string> parent = std::nullopt) {
  gpu::GpuInventoryEntry e;
  e.index = index;
  e.kind = std::move(kind);
  e.gpu_uuid = std::move(uuid);
  e.parent_gpu_uuid = std::move(parent);
  return e;
}

// Keys come in the object's own order, so comparing the result checks which keys exist and also
// their sequence.
std::vector<std::string> keys_of(const json::OJson& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The production catalogue over a scripted GPU layer with four GPUs, short periods and a boot id
// file in the kit's directory.
struct MonitorKit {
  // Both members are initialised before this body runs, so gpu can be handed to the context here.
  // Throttle and health get empty lists, which are successful readings with nothing in them, not
  // errors. The boot id file is named but not created: a test that wants a boot id writes it.
  MonitorKit() {
    MonitorOptions options;
    options.live_period = 40ms;
    options.boot_id_file = kit.dir() / "boot_id";
    kit.host().provide(std::make_shared<MonitorOptions>(options));
    kit.context()->gpu = gpu;
    gpu->set_count(4);
    std::vector<gpu::GpuSample> samples;
    for (std::uint32_t i = 0; i < 4; ++i) samples.push_back(sample_of(i));
    gpu->set_samples(samples);
    gpu->set_throttle(std::vector<gpu::GpuThrottleState>{});
    gpu->set_health(std::vector<gpu::GpuHealthCounters>{});
  }

  // The reply's data on success, else its error text.
  json::OJson run(const std::string& type, std::string_view payload = "{}") {
    json::OJson reply = kit.command_text(type, payload);
    // Gives a missing reply a text of its own, so that a failed comparison prints it and nothing
    // below indexes into null.
    if (reply.is_null()) return "no reply";
    return reply["success"] == true ? reply["data"] : reply["error"];
  }

  // The next "worker:gpu_stats" within `limit`; other messages are skipped.
  std::optional<core::WsMessage> next_stats(std::chrono::milliseconds limit = 2s) {
    // The deadline is fixed once. Each skipped message leaves less time for the next wait, so a
    // flow of other messages can't stretch the limit.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto message = kit.next_message(std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now()));
      if (message && message->type == "worker:gpu_stats") return message;
    }
    return std::nullopt;
  }

  testing::ModuleKit kit;
  // Shared with the module's context, so what a test scripts here later is what the module's next
  // reading gets.
  std::shared_ptr<ScriptedGpuBackend> gpu = std::make_shared<ScriptedGpuBackend>();
};

// A count of 0 still means available: the library answered and found no card. A failed count makes
// the status unavailable, and its error text becomes the detail unchanged.
TEST(MonitorStatus, CountsTheGpusOrGivesTheLibrarysError) {
  ScriptedGpuBackend backend;
  backend.set_count(8);
  EXPECT_EQ(monitor_status(backend).detail, "8 GPU(s)");
  EXPECT_TRUE(monitor_status(backend).available);
  backend.set_count(0);
  EXPECT_TRUE(monitor_status(backend).available);
  EXPECT_EQ(monitor_status(backend).detail, "0 GPU(s)");
  backend.set_count(std::unexpected(std::string("NVML library not found")));
  EXPECT_FALSE(monitor_status(backend).available);
  EXPECT_EQ(monitor_status(backend).detail, "NVML library not found");
}

// A NaN keeps its key and becomes null, since JSON has no number for it. An unset optional is
// different: its key is left out altogether.
TEST(GpuStatsJson, KeysInOrderOptionalOnesOnlyWhenSetNonFiniteAsNull) {
  gpu::GpuSample plain = sample_of(3);
  plain.temperature = std::numeric_limits<double>::quiet_NaN();
  const json::OJson out = gpu_stats_json(plain);
  EXPECT_EQ(keys_of(out),
            (std::vector<std::string>{"index", "name", "vram_total", "vram_used", "ours",
                                      "vram_free", "utilization", "utilization_memory",
                                      "temperature", "power_draw", "power_limit"}));
  EXPECT_TRUE(out["temperature"].is_null());

  gpu::GpuSample full = sample_of(3);
  full.clock_sm_mhz = 1410;
  full.throttle_reasons = std::vector<std::string>{"sw_power_cap"};
  full.throttle_at = 1700000000000;
  const json::OJson all = gpu_stats_json(full);
  const std::vector<std::string> keys = keys_of(all);
  // The three optional keys follow the fixed eleven, so comparing the tail is enough to check
  // their presence and place.
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
            (std::vector<std::string>{"clock_sm_mhz", "throttle_reasons", "throttle_at"}));
}

// GPU 0 has one reading, GPU 1 has two and GPU 2 has none. The two merges below get the same input
// and differ only in the last argument, which decides whether a time of 0 is kept.
TEST(MergeThrottleReadings, ReadingsReplaceClockReasonsAndTimeOfTheirGpuOnly) {
  std::vector<gpu::GpuSample> samples = {sample_of(0), sample_of(1), sample_of(2)};
  samples[0].clock_sm_mhz = 1400;
  samples[1].clock_sm_mhz = 1500;
  const std::vector<gpu::GpuThrottleState> readings = {
      throttle_of(0, {"hw_slowdown"}, std::nullopt, 0), throttle_of(1, {"sw_power_cap"}, 900, 5),
      throttle_of(1, {}, 1100, 7),  // a later reading of the same GPU wins
  };

  // The merge changes the samples in place, so each call gets its own copy; otherwise the second
  // would start from the first one's values.
  std::vector<gpu::GpuSample> live = samples;
  merge_throttle_readings(live, readings, false);
  EXPECT_EQ(live[0].clock_sm_mhz, 1400u);  // the reading has no clock: the sample's stays
  EXPECT_EQ(live[0].throttle_reasons, std::vector<std::string>{"hw_slowdown"});
  EXPECT_EQ(live[0].throttle_at, std::nullopt);  // a time of 0 is no time for the stream
  EXPECT_EQ(live[1].clock_sm_mhz, 1100u);
  // An empty list, not an unset one: this GPU was read and is not throttled, which differs from
  // having no reading.
  EXPECT_EQ(live[1].throttle_reasons, std::vector<std::string>{});
  EXPECT_EQ(live[1].throttle_at, 7);
  EXPECT_EQ(live[2], samples[2]);  // no reading: nothing added

  std::vector<gpu::GpuSample> crash = samples;
  merge_throttle_readings(crash, readings, true);
  // With the flag set, the reading's time is copied even when it is 0.
  EXPECT_EQ(crash[0].throttle_at, 0);
}

// Unfit entries are skipped one by one and do not fail the payload. 4294967295 is the largest
// value a 32-bit index can hold and is taken; 4294967296 is one too many. Order and duplicates are
// kept. A gpuIds that is missing or no array, or a payload that is itself an array, selects
// nothing.
TEST(CrashGpuSelection, TakesOnlyIntegersThatNameAGpuIndex) {
  struct Case {
    std::string payload;
    std::vector<std::uint32_t> selected;
  };
  const std::vector<Case> cases = {
      {R"({"gpuIds":[1,"2",-3,1.5,4294967296]})", {1}},
      {R"({"gpuIds":[4294967295,0,0]})", {4294967295u, 0, 0}},
      {R"({"gpuIds":["x"]})", {}},
      {R"({"gpuIds":7})", {}},
      {R"({})", {}},
      {R"([1,2])", {}},
  };
  for (const Case& c : cases) {
    auto payload = json::parse(c.payload);
    // Ends the test if the case's own text does not parse, because the next line dereferences the
    // result.
    ASSERT_TRUE(payload) << c.payload;
    EXPECT_EQ(crash_gpu_selection(*payload), c.selected) << c.payload;
  }
}

// Each refused payload breaks one rule, so the text shows which check answered. The upper bound of
// since is the signed 64-bit maximum: 9223372036854775807 is accepted and one more is refused.
TEST(XidQuery, RefusesBadPayloadsWithTheirTextsAndTrimsUuids) {
  // Builds 65 distinct short UUIDs, GPU-x0 to GPU-x64, so that the number of entries is the only
  // thing wrong with the payload.
  std::string many = R"({"since":0,"gpuUuids":[)";
  for (int i = 0; i < 65; ++i) {
    if (i > 0) many += ',';
    many += fmt::format(R"("GPU-x{}")", i);
  }
  many += "]}";
  const std::string too_long =
      std::string(R"({"since":0,"gpuUuids":[")") + std::string(129, 'a') + "\"]}";
  struct Case {
    std::string payload;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"({"since":0})", "gpuUuids must be an array"},
      {R"({"gpuUuids":"GPU-a","since":0})", "gpuUuids must be an array"},
      {R"({"gpuUuids":["GPU-a",3],"since":0})", "gpuUuids holds an invalid UUID"},
      {R"({"gpuUuids":["   "],"since":0})", "gpuUuids holds an invalid UUID"},
      {too_long, "gpuUuids holds an invalid UUID"},
      {R"({"gpuUuids":[],"since":0})", "gpuUuids must hold 1..=64 entries"},
      {many, "gpuUuids must hold 1..=64 entries"},
      {R"({"gpuUuids":["GPU-a"]})", "since must be a non-negative epoch-ms"},
      {R"({"gpuUuids":["GPU-a"],"since":-1})", "since must be a non-negative epoch-ms"},
      {R"({"gpuUuids":["GPU-a"],"since":1.5})", "since must be a non-negative epoch-ms"},
      {R"({"gpuUuids":["GPU-a"],"since":"0"})", "since must be a non-negative epoch-ms"},
      {R"({"gpuUuids":["GPU-a"],"since":9223372036854775808})",
       "since must be a non-negative epoch-ms"},
      {R"({"gpuUuids":["GPU-a"],"since":0})", ""},
      {R"({"gpuUuids":["GPU-a"],"since":9223372036854775807})", ""},
  };
  for (const Case& c : cases) {
    auto payload = json::parse(c.payload);
    ASSERT_TRUE(payload) << c.payload;
    auto query = read_xid_query(*payload);
    if (c.error.empty()) {
      EXPECT_TRUE(query) << c.payload;
    } else {
      ASSERT_FALSE(query) << c.payload;
      EXPECT_EQ(query.error().to_string(), "bad payload: " + c.error) << c.payload;
    }
  }
  // Trimming takes blanks and tabs off both ends but does not merge duplicates: the two entries
  // become equal and both stay.
  auto trimmed = read_xid_query(*json::parse(R"({"gpuUuids":["  GPU-a\t","GPU-a"],"since":5})"));
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->uuids, (std::vector<std::string>{"GPU-a", "GPU-a"}));
  EXPECT_EQ(trimmed->since, 5);
}

// GPU 1 is held by a registered workload, GPU 2 has a throttle reading and GPU 3 has neither, so a
// single message shows the marks and also their absence.
TEST(MonitorLiveStream, SendsStatsMarksHeldGpusAndOneStreamRunsAtATime) {
  MonitorKit m;
  m.gpu->set_throttle(
      std::vector<gpu::GpuThrottleState>{throttle_of(2, {"sw_power_cap"}, 1200, 1700000000000)});
  m.kit.host().service_or_default<gpu::GpuWorkloadRegistry>()->register_gpu_workload("infer-a", {1},
                                                                                     false);

  EXPECT_EQ(m.run("cmd:gpu_live_start"), (json::OJson{{"started", true}}));
  auto first = m.next_stats();
  ASSERT_TRUE(first);
  // The stream's messages belong to no single request, so they carry no request id even though a
  // command started them.
  EXPECT_FALSE(first->request_id);
  EXPECT_EQ(keys_of(first->payload), (std::vector<std::string>{"nodeId", "gpus", "engineSamples"}));
  EXPECT_EQ(first->payload["nodeId"], "n1");
  const json::OJson& gpus = first->payload["gpus"];
  ASSERT_EQ(gpus.size(), 4u);
  EXPECT_EQ(gpus[1]["ours"], true);
  EXPECT_EQ(gpus[0]["ours"], false);
  EXPECT_EQ(gpus[2]["throttle_reasons"], json::OJson::array({"sw_power_cap"}));
  EXPECT_EQ(gpus[2]["clock_sm_mhz"], 1200);
  EXPECT_EQ(gpus[2]["throttle_at"], 1700000000000);
  EXPECT_FALSE(gpus[3].contains("throttle_reasons"));
  EXPECT_EQ(first->payload["engineSamples"], json::OJson::array());

  // A second start replaces the first; after one stop nothing is sent any more, so no stream of
  // the first start survived.
  EXPECT_EQ(m.run("cmd:gpu_live_start"), (json::OJson{{"started", true}}));
  ASSERT_TRUE(m.next_stats());
  EXPECT_EQ(m.run("cmd:gpu_live_stop"), (json::OJson{{"stopped", true}}));
  // The reply to the stop is not taken as proof that the task has ended. The test polls the gate
  // until nothing runs, so that the queue emptied next stays empty.
  EXPECT_TRUE(
      testing::eventually([&] { return m.kit.host().gate(kMonitorModuleName).running() == 0; }));
  m.kit.sent();  // what was queued before the stop took effect
  // 300 ms is more than seven of the kit's 40 ms periods, enough for a surviving stream to show
  // itself.
  EXPECT_FALSE(m.next_stats(300ms));
  // Stopping when nothing runs is a successful reply that says false, not an error.
  EXPECT_EQ(m.run("cmd:gpu_live_stop"), (json::OJson{{"stopped", false}}));
}

// Failed samples do not end the stream: the message still goes out, with an empty array. The
// closed outbound channel does end it, without any stop command.
TEST(MonitorLiveStream, SendsEmptyGpusWithoutTheLibraryAndEndsWhenTheChannelCloses) {
  MonitorKit m;
  m.gpu->set_samples(std::unexpected(std::string("NVML library not found")));
  EXPECT_EQ(m.run("cmd:gpu_live_start"), (json::OJson{{"started", true}}));
  auto stats = m.next_stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->payload["gpus"], json::OJson::array());

  m.kit.drop_outbound();
  EXPECT_TRUE(
      testing::eventually([&] { return m.kit.host().gate(kMonitorModuleName).running() == 0; }));
}

// Takes one snapshot with the optional parts missing, one with them present and one with failing
// samples. GPU 1 is a MIG device and GPU 3 a physical card, so the journal has to be asked for the
// parent's UUID in one case and the card's own in the other.
TEST(MonitorCrashDiagnostic, SnapshotOfTheSelectedGpusWithHealthXidsAndOptionalKeys) {
  MonitorKit m;
  m.gpu->set_throttle(std::vector<gpu::GpuThrottleState>{throttle_of(1, {"hw_slowdown"}, 800, 0),
                                                         throttle_of(3, {"sw_power_cap"}, 900, 0)});
  gpu::GpuHealthCounters counters;
  counters.index = 1;
  counters.ecc_uncorrected_aggregate = 2;
  m.gpu->set_health(std::vector<gpu::GpuHealthCounters>{counters});
  m.gpu->set_inventory(std::vector<gpu::GpuInventoryEntry>{
      listed(0, "physical", "GPU-zero"), listed(1, "mig", "MIG-one", "GPU-parent"),
      listed(2, "physical", std::nullopt), listed(3, "physical", "GPU-three")});
  m.kit.host().service_or_default<gpu::GpuWorkloadRegistry>()->register_gpu_workload("infer-a", {1},
                                                                                     false);
  auto journal = std::make_shared<gpu::XidJournalState>("boot-1");
  const std::int64_t now = gpu::now_epoch_ms();
  // Coverage starts 400 s back, before all three events. GPU-three gets no coverage at all, yet it
  // must still appear in the answer because it is selected.
  journal->open_coverage(std::vector<std::string>{"GPU-parent", "GPU-zero"}, now - 400000);
  journal->record_event("GPU-parent", 79, now - 1000);
  journal->record_event("GPU-parent", 48, now - 350000);  // before the five-minute window
  journal->record_event("GPU-zero", 13, now - 1000);      // a GPU not selected
  m.kit.host().provide(journal);

  // Without a driver version or a boot id: exactly four keys.
  const json::OJson bare =
      m.run("cmd:gpu_crash_diagnostic", R"({"gpuIds":[1,"2",-3,1.5,4294967296,3]})");
  // The helper returns a string on failure, so this stops the test before keys are looked up in an
  // error text.
  ASSERT_TRUE(bare.is_object()) << bare;
  EXPECT_EQ(keys_of(bare), (std::vector<std::string>{"sampledAt", "gpus", "health", "xidJournal"}));
  ASSERT_EQ(bare["gpus"].size(), 2u);
  EXPECT_EQ(bare["gpus"][0]["index"], 1);
  EXPECT_EQ(bare["gpus"][0]["ours"], false);     // never computed here
  EXPECT_EQ(bare["gpus"][0]["throttle_at"], 0);  // every reading's time, 0 included
  EXPECT_EQ(bare["gpus"][1]["index"], 3);
  // The selection is already applied when health is asked for; it is not a filter on the result.
  EXPECT_EQ(m.gpu->health_requests().back(), (std::vector<std::uint32_t>{1, 3}));
  ASSERT_EQ(bare["health"].size(), 1u);
  EXPECT_EQ(bare["health"][0]["gpuIndex"], 1);
  EXPECT_EQ(bare["health"][0]["eccUncorrectedAggregate"], 2);
  const json::OJson& xid = bare["xidJournal"];
  // The window is counted back from the snapshot's own time by 300000 ms. The event at now -
  // 350000 lies before it and is left out; the one at now - 1000 lies inside.
  EXPECT_EQ(xid["eventsSince"], bare["sampledAt"].get<std::int64_t>() - 300000);
  ASSERT_EQ(xid["gpus"].size(), 2u);
  EXPECT_EQ(xid["gpus"][0]["uuid"], "GPU-parent");  // the MIG device's parent
  EXPECT_EQ(xid["gpus"][0]["events"],
            (json::OJson::parse(R"([{"code":79,"at":)" + std::to_string(now - 1000) + "}]")));
  EXPECT_EQ(xid["gpus"][1]["uuid"], "GPU-three");

  m.gpu->set_driver_version("550.54.15");
  // The newline at the end of the file must not show up in the reported boot id.
  testing::write_text(m.kit.dir() / "boot_id", "boot-1\n");
  // The one entry is no index, so the selection is empty, and an empty selection means all four
  // GPUs, not none.
  const json::OJson full = m.run("cmd:gpu_crash_diagnostic", R"({"gpuIds":["x"]})");
  EXPECT_EQ(keys_of(full), (std::vector<std::string>{"sampledAt", "gpus", "health", "xidJournal",
                                                     "driverVersion", "bootId"}));
  EXPECT_EQ(full["gpus"].size(), 4u);
  EXPECT_EQ(full["driverVersion"], "550.54.15");
  EXPECT_EQ(full["bootId"], "boot-1");

  // Without samples the whole command fails with the library's text, whereas a missing driver
  // version or boot id only dropped its key.
  m.gpu->set_samples(std::unexpected(std::string("GPU is lost")));
  EXPECT_EQ(m.run("cmd:gpu_crash_diagnostic"), "GPU is lost");
}

// The command must answer from the journal object the test provided. The UUID is sent with blanks
// around it, so finding the GPU also shows that it is trimmed before the lookup. The last check
// shows that a refused query reaches the caller as the reply's error text.
TEST(MonitorXidJournal, AnswersFromTheProcessJournal) {
  MonitorKit m;
  auto journal = std::make_shared<gpu::XidJournalState>("boot-1");
  const std::int64_t now = gpu::now_epoch_ms();
  journal->open_coverage(std::vector<std::string>{"GPU-a"}, now - 10);
  journal->record_event("GPU-a", 79, now - 5);
  m.kit.host().provide(journal);

  const json::OJson answer = m.run("cmd:gpu_xid_journal", R"({"gpuUuids":[" GPU-a "],"since":0})");
  ASSERT_TRUE(answer.is_object()) << answer;
  EXPECT_EQ(answer["bootId"], "boot-1");
  ASSERT_EQ(answer["gpus"].size(), 1u);
  EXPECT_EQ(answer["gpus"][0]["uuid"], "GPU-a");
  EXPECT_EQ(answer["gpus"][0]["live"], true);
  EXPECT_EQ(answer["gpus"][0]["events"][0]["code"], 79);

  EXPECT_EQ(m.run("cmd:gpu_xid_journal", R"({"gpuUuids":[],"since":0})"),
            "bad payload: gpuUuids must hold 1..=64 entries");
}

// Runs the session tasks together on 50 ms periods and reads one shared channel. Heartbeat and
// timeline are checked by their messages, the error report only through the number of tasks.
TEST(MonitorStart, HeartbeatErrorReportAndTimelineRunForTheSession) {
  MonitorKit m;
  // A fresh object, not a change to the kit's, so the live period and the boot id file are at
  // their defaults here. It is provided before the start, so that the tasks find the short
  // periods.
  MonitorOptions options;
  options.heartbeat_period = 50ms;
  options.timeline_period = 50ms;
  options.error_report_period = 50ms;
  m.kit.host().provide(std::make_shared<MonitorOptions>(options));
  std::vector<gpu::GpuSample> hot = {sample_of(0)};
  // 85 lies in the hot band, from 80 up to but not including 90, so the timeline task has an event
  // to send.
  hot[0].temperature = 85;
  m.gpu->set_samples(hot);

  // The module is found through a command it owns, because its start method is called directly
  // here and not by a command.
  const core::Module* monitor = m.kit.registry()->owner_of("cmd:gpu_live_start");
  ASSERT_NE(monitor, nullptr);
  // The heartbeat carries the digest of the host's cache report, whoever published it.
  auto report = m.kit.host().service_or_default<cache::CacheReport>();
  // Published before the start, because each heartbeat seen below is compared with this digest,
  // the first one included.
  cache::publish_report_digest(*report, {}, cache::CacheReadiness{.local_ok = true});
  const std::string cache_digest = report->digest();
  ASSERT_EQ(cache_digest.size(), 16u);

  std::vector<util::TaskHandle<void>> tasks = monitor->start(m.kit.context());
  ASSERT_EQ(tasks.size(), 3u);
  std::vector<std::uint64_t> seqs;
  bool hot_event = false;
  ASSERT_TRUE(testing::eventually([&] {
    // Reads until 10 ms pass without a message. The sequence numbers and the flag live outside the
    // lambda, so progress adds up over repeated polls.
    while (auto message = m.kit.next_message(10ms)) {
      if (message->type == "worker:heartbeat") {
        seqs.push_back(message->payload["seq"]);
        EXPECT_EQ(message->payload["digests"]["cache"], cache_digest);
      }
      if (message->type == "worker:gpu_event" && message->payload["kind"] == "temp_band") {
        hot_event = message->payload["band"] == "hot";
      }
    }
    return seqs.size() >= 3 && hot_event;
  }));
  // The assertion above guarantees at least three entries, so the range is valid. Numbering starts
  // at 0 and rises by one per heartbeat.
  EXPECT_EQ(std::vector<std::uint64_t>(seqs.begin(), seqs.begin() + 3),
            (std::vector<std::uint64_t>{0, 1, 2}));
  // The tasks are periodic, so they are stopped before the kit they work on goes away.
  for (auto& task : tasks) task.abort();
}

}  // namespace
}  // namespace velmora::monitor
