/*
 * Drives a GPU timeline sampler tick by tick and checks the events and timelines it puts on an
 * outbound channel. The Sampler class scripts GPU readings, engines, held GPUs and the clock; its
 * tick method runs one tick, moves the clock and returns what was sent, which of_type then
 * filters. Events appear on the tick where a state changes and timelines on each twelfth tick, so
 * an expectation depends on the ticks before it. Other tests check the JSON and bit helpers alone,
 * and one runs the sampler over the NVML backend with a test library.
 */
#include "modules/monitor/timeline.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <vector>

#include "fakes/scripted_gpu.hpp"
#include "support/test_support.hpp"
#include "util/runtime.hpp"

namespace velmora::monitor {
namespace {

using testing::ScriptedGpuBackend;

// The clock of 1400 is the sample's own value. Tests give throttle readings a different one, so
// that the timeline shows which source was used.
gpu::GpuSample sample_of(std::uint32_t index, double temperature) {
  gpu::GpuSample s;
  s.index = index;
  s.name = "Card";
  s.vram_used = 1000 + index;
  s.utilization = 50;
  s.utilization_memory = 20;
  s.temperature = temperature;
  s.power_draw = 200.5;
  s.power_limit = 300;
  s.clock_sm_mhz = 1400;
  return s;
}

// Without a clock argument the reading carries reasons only. An empty list of reasons is a reading
// too: the GPU was seen and is not throttled.
gpu::GpuThrottleState throttle_of(std::uint32_t index, std::vector<std::string> reasons,
                                  std::optional<std::uint32_t> clock = std::nullopt) {
  gpu::GpuThrottleState t;
  t.index = index;
  t.reasons = std::move(reasons);
  t.clock_sm_mhz = clock;
  return t;
}

// A sampler over a scripted backend, a settable clock and a channel the test reads.
class Sampler {
 public:
  // The sender is copied into tx_ before the original is moved into the sampler; the other way
  // round tx_ would get a moved-from sender. The default capacity leaves ample room, so messages
  // are dropped only where a test asks for a small channel.
  explicit Sampler(std::size_t capacity = 256) {
    auto [tx, rx] = core::make_outbound_channel(capacity);
    rx_.emplace(std::move(rx));
    tx_.emplace(tx);
    // 4194304 kB in total and 1048576 kB available are 4 GiB and 1 GiB, so a timeline reports 3.0
    // used and 1.0 free. The unnamed stream closes at the end of the statement, so the file is
    // complete before the first tick.
    std::ofstream(dir_ / "meminfo") << "MemTotal: 4194304 kB\nMemAvailable: 1048576 kB\n";
    TimelineSources sources;
    sources.gpu = gpu_;
    // The callbacks read this object's fields through the captured pointer, so a test can change a
    // field and the next tick sees it. In return the sampler must not outlive this object.
    sources.gpu_indices_in_use = [this] { return held_; };
    // Stamps a copy of each engine with the time it is called for, which lets a test tell from the
    // timeline which tick a scrape belongs to.
    sources.scrape_engines = [this](std::uint64_t at) -> util::Task<std::vector<json::OJson>> {
      std::vector<json::OJson> out;
      for (const json::OJson& engine : engines_) {
        json::OJson copy = engine;
        copy["at"] = at;
        out.push_back(copy);
      }
      co_return out;
    };
    sources.proc_root = dir_.path();
    sources.now_ms = [this] { return now_; };
    sampler_ = std::make_shared<GpuTimelineSampler>("n1", std::move(tx), std::move(sources));
    // Starts as a machine whose GPU library answers but finds no card. A test therefore sees no
    // event or timeline it has not scripted.
    gpu_->set_count(0u);
    gpu_->set_samples(std::vector<gpu::GpuSample>{});
    gpu_->set_throttle(std::vector<gpu::GpuThrottleState>{});
    gpu_->set_health(std::vector<gpu::GpuHealthCounters>{});
  }

  // One tick 5 s after the previous one; returns what it sent.
  std::vector<core::WsMessage> tick() {
    rt_.block_on(sampler_->tick());
    // The clock moves only after the tick, so tick n runs at 1000000 + 5000 * (n - 1) and the
    // first one at exactly 1000000.
    now_ += 5000;
    std::vector<core::WsMessage> out;
    while (auto m = rx_->try_recv()) out.push_back(std::move(*m));
    return out;
  }

  std::shared_ptr<ScriptedGpuBackend> gpu_ = std::make_shared<ScriptedGpuBackend>();
  std::set<std::uint32_t> held_;
  std::vector<json::OJson> engines_;
  std::uint64_t now_ = 1'000'000;
  // Optional because the channel is created in the constructor's body, after the members have been
  // initialised.
  std::optional<core::OutboundReceiver> rx_;
  // A second sender into the sampler's channel, with which a test can fill it from outside.
  std::optional<core::OutboundSender> tx_;

 private:
  util::Runtime rt_{1, 2};
  testing::TempDir dir_;
  // Declared last and so destroyed first, while the runtime, the directory and the fields read by
  // its callbacks still exist.
  std::shared_ptr<GpuTimelineSampler> sampler_;
};

// Payloads are copied in the order they were sent, so the source list stays usable for another
// type.
std::vector<json::OJson> of_type(const std::vector<core::WsMessage>& sent, std::string_view type) {
  std::vector<json::OJson> out;
  for (const core::WsMessage& m : sent) {
    if (m.type == type) out.push_back(m.payload);
  }
  return out;
}

// Bands rise and fall at different temperatures, so a value wavering around a limit does not send
// an event per tick. In the first case 85 raises to hot, 77 is still hot because lowering needs
// less than 77, and 76 gives normal. From critical, 87 stays and 86 drops to hot. After 95, a
// reading of 80 gives hot too: it is below 87 but not below 77.
TEST(TempBand, TransitionsRaiseAt80And90AndLowerAt77And87) {
  struct Case {
    std::vector<double> temps;
    // tick number (1-based) -> (band, temp) of the one temp_band event it sends
    std::map<int, std::pair<std::string, double>> events;
  };
  const std::vector<Case> cases = {
      {{85, 85, 77, 89, 76}, {{1, {"hot", 85}}, {5, {"normal", 76}}}},
      {{95, 80, 70}, {{1, {"critical", 95}}, {2, {"hot", 80}}, {3, {"normal", 70}}}},
      {{95, 88, 87, 86, 90}, {{1, {"critical", 95}}, {4, {"hot", 86}}, {5, {"critical", 90}}}},
      {{79.9, 80, 77}, {{2, {"hot", 80}}}},
      {{60, 89.9, 90}, {{2, {"hot", 89.9}}, {3, {"critical", 90}}}},
  };
  for (const Case& c : cases) {
    // The band is remembered from tick to tick, so each case needs a sampler of its own.
    Sampler s;
    for (std::size_t i = 0; i < c.temps.size(); ++i) {
      s.gpu_->set_samples(std::vector{sample_of(3, c.temps[i])});
      const auto events = of_type(s.tick(), "worker:gpu_event");
      const int tick = static_cast<int>(i) + 1;
      // A tick missing from the map must send no event. This also shows that a first reading in
      // the normal band, such as 60, is silent.
      const auto expected = c.events.find(tick);
      if (expected == c.events.end()) {
        EXPECT_TRUE(events.empty()) << "tick " << tick << " at " << c.temps[i];
        continue;
      }
      ASSERT_EQ(events.size(), 1u) << "tick " << tick;
      EXPECT_EQ(events[0]["kind"], "temp_band");
      EXPECT_EQ(events[0]["gpuIndex"], 3);
      EXPECT_EQ(events[0]["band"], expected->second.first) << "tick " << tick;
      EXPECT_DOUBLE_EQ(events[0]["temp"].get<double>(), expected->second.second);
    }
  }
}

// A card that is already hot at the first tick is reported at once. The payload is compared as
// text, so the order of keys and the form 85.0 count as well as the values.
TEST(TimelineSampler, HotGpuEventAtTheFirstTickHasTheDocumentedShape) {
  Sampler s;
  s.gpu_->set_samples(std::vector{sample_of(0, 85)});
  const auto sent = s.tick();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, "worker:gpu_event");
  EXPECT_FALSE(sent[0].request_id);
  EXPECT_EQ(
      json::dump_compact(sent[0].payload),
      R"({"nodeId":"n1","gpuIndex":0,"kind":"temp_band","band":"hot","temp":85.0,"at":1000000})");
}

// The steps share one sampler, since each expectation rests on the state the step before left
// behind. The card stays at 40 degrees, which keeps temp_band events out of the way. In the last
// step the throttling has already ended, so the other GPU's reading causes no second end.
TEST(TimelineSampler, ThrottleStartAndEndFollowTheReadings) {
  Sampler s;
  s.gpu_->set_samples(std::vector{sample_of(1, 40)});
  struct Step {
    // Holds a result and not a plain list, so that a step can also script a failed reading.
    gpu::GpuBackend::Result<std::vector<gpu::GpuThrottleState>> readings;
    std::optional<std::string> event;  // the kind of the one event, if any
    std::vector<std::string> reasons;
  };
  const std::vector<Step> steps = {
      {std::vector<gpu::GpuThrottleState>{}, std::nullopt, {}},
      {std::vector{throttle_of(1, {"sw_power_cap"})}, "throttle_start", {"sw_power_cap"}},
      // Another reason while throttling changes the bits, not the state.
      {std::vector{throttle_of(1, {"sw_power_cap", "hw_slowdown"})}, std::nullopt, {}},
      {std::vector{throttle_of(1, {})}, "throttle_end", {}},
      {std::vector{throttle_of(1, {"hw_thermal_slowdown"})},
       "throttle_start",
       {"hw_thermal_slowdown"}},
      // A failed reading counts as no throttling.
      {std::unexpected(std::string("GPU is lost")), "throttle_end", {}},
      // A reading for another GPU leaves this one unthrottled.
      {std::vector{throttle_of(7, {"sw_power_cap"})}, std::nullopt, {}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    s.gpu_->set_throttle(steps[i].readings);
    const auto sent = s.tick();
    const auto events = of_type(sent, "worker:gpu_event");
    if (!steps[i].event) {
      EXPECT_TRUE(events.empty()) << "step " << i;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << "step " << i;
    EXPECT_EQ(events[0]["kind"], *steps[i].event) << "step " << i;
    EXPECT_EQ(events[0]["gpuIndex"], 1);
    ASSERT_TRUE(events[0].contains("reasons")) << "a throttle end carries an empty array";
    EXPECT_EQ(events[0]["reasons"], json::OJson(steps[i].reasons)) << "step " << i;
  }
}

// The reading is set before tick 3 and taken away before tick 5. It covers ticks 3 and 4, which
// are samples 2 and 3 when counted from 0. For those two the bits are 4 and the reading's clock,
// 900, replaces the sample's 1400.
TEST(TimelineSampler, TimelineCarriesThrottleBitsAndTheThrottleClock) {
  Sampler s;
  s.gpu_->set_samples(std::vector{sample_of(0, 40)});
  std::vector<core::WsMessage> last;
  for (std::uint32_t i = 1; i <= kTicksPerTimeline; ++i) {
    if (i == 3) s.gpu_->set_throttle(std::vector{throttle_of(0, {"sw_power_cap"}, 900)});
    if (i == 5) s.gpu_->set_throttle(std::vector<gpu::GpuThrottleState>{});
    // Keeps only the latest tick's messages: the timeline comes with the twelfth tick, and the
    // throttle events of earlier ticks don't matter here.
    last = s.tick();
  }
  const auto timelines = of_type(last, "worker:gpu_timeline");
  ASSERT_EQ(timelines.size(), 1u);
  const json::OJson& samples = timelines[0]["samples"];
  // One GPU gives one sample per tick, so sample i belongs to tick i + 1 and has the time 1000000
  // + 5000 * i.
  ASSERT_EQ(samples.size(), kTicksPerTimeline);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const bool throttled = i == 2 || i == 3;
    EXPECT_EQ(samples[i]["throttleBits"], throttled ? 4 : 0) << i;
    EXPECT_EQ(samples[i]["clockSm"], throttled ? 900 : 1400) << i;
    EXPECT_EQ(samples[i]["ts"], 1'000'000 + 5000 * i);
  }
}

// The script makes the GPU count fail. The sampler compares error texts: the same text again is
// silent, a different one is a new event, and the first good count after an error sends one
// gpu_error_cleared.
TEST(TimelineSampler, LibraryErrorsAreReportedOnChangeOnly) {
  Sampler s;
  using Count = gpu::GpuBackend::Result<std::uint32_t>;
  struct Step {
    Count count;
    std::optional<std::string> kind;
    std::optional<std::string> error;
  };
  const std::vector<Step> steps = {
      {std::unexpected(std::string("NVML init failed: no library")), "gpu_error",
       "NVML init failed: no library"},
      {std::unexpected(std::string("NVML init failed: no library")), std::nullopt, std::nullopt},
      {std::unexpected(std::string("GPU is lost")), "gpu_error", "GPU is lost"},
      {Count(2u), "gpu_error_cleared", std::nullopt},
      {Count(2u), std::nullopt, std::nullopt},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    s.gpu_->set_count(steps[i].count);
    const auto events = of_type(s.tick(), "worker:gpu_event");
    if (!steps[i].kind) {
      EXPECT_TRUE(events.empty()) << "step " << i;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << "step " << i;
    EXPECT_EQ(events[0]["kind"], *steps[i].kind);
    // The error concerns the library and no single card, so the key is there but null.
    EXPECT_TRUE(events[0]["gpuIndex"].is_null());
    // A cleared event has no error key at all, not a null or empty one.
    EXPECT_EQ(events[0].contains("error"), steps[i].error.has_value());
    if (steps[i].error) {
      EXPECT_EQ(events[0]["error"], *steps[i].error);
    }
  }
}

// Uses an unavailable backend and sets no other source, so the helper class is left out. The 24
// ticks span two timeline periods, long enough for a repeated error or an empty timeline to show
// up in the channel.
TEST(TimelineSampler, WithoutTheLibraryTheFirstTickReportsItsErrorAndNoSamples) {
  auto [tx, rx] = core::make_outbound_channel(64);
  util::Runtime rt(1, 2);
  TimelineSources sources;
  sources.gpu = gpu::GpuBackend::unavailable("NVML init failed: libnvidia-ml.so.1 not found");
  GpuTimelineSampler sampler("n1", std::move(tx), std::move(sources));
  for (std::uint32_t i = 0; i < 2 * kTicksPerTimeline; ++i) rt.block_on(sampler.tick());
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, "worker:gpu_event");
  EXPECT_EQ(first->payload["kind"], "gpu_error");
  EXPECT_EQ(first->payload["error"], "NVML init failed: libnvidia-ml.so.1 not found");
  EXPECT_FALSE(rx.try_recv()) << "no repeat, and no timeline without GPUs or engines";
}

// Builds one full timeline from two GPUs, one held GPU, a single engine scrape and partly known
// health, then checks that the next timeline starts afresh.
TEST(TimelineSampler, TimelineAfterTwelveTicks) {
  Sampler s;
  s.gpu_->set_count(2u);
  s.gpu_->set_samples(std::vector{sample_of(1, 40), sample_of(0, 41)});
  gpu::GpuHealthCounters health;
  // Counters left unset must come out as null, while the pending flag, set to false, must stay
  // false.
  health.index = 0;
  health.sampled_at = 42;
  health.ecc_corrected_aggregate = 7;
  health.retired_pages_pending = false;
  s.gpu_->set_health(std::vector{health});
  s.held_ = {1};
  json::OJson engine = json::OJson::object();
  engine["engine"] = "e1";

  for (std::uint32_t i = 1; i < kTicksPerTimeline; ++i) {
    // The engine is there for the fourth tick only, so the timeline must hold one engine sample
    // with the time 1000000 + 3 * 5000 = 1015000.
    if (i == 4) s.engines_ = {engine};
    if (i == 5) s.engines_.clear();
    EXPECT_TRUE(of_type(s.tick(), "worker:gpu_timeline").empty()) << "tick " << i;
  }
  const auto timelines = of_type(s.tick(), "worker:gpu_timeline");
  ASSERT_EQ(timelines.size(), 1u);
  const json::OJson& t = timelines[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : t.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"nodeId", "samples", "engineSamples", "health",
                                            "ramUsedGb", "ramFreeGb", "resourcesSampledAt"}));
  // Two GPUs over twelve ticks make 24 samples.
  ASSERT_EQ(t["samples"].size(), 2 * kTicksPerTimeline);
  std::map<int, int> per_gpu;
  for (const json::OJson& sample : t["samples"]) {
    ++per_gpu[sample["gpuIndex"].get<int>()];
    EXPECT_EQ(sample["ours"], sample["gpuIndex"] == 1);
  }
  EXPECT_EQ(per_gpu, (std::map<int, int>{{0, 12}, {1, 12}}));
  // GPU 1 comes first because the script lists it first: within a tick, samples keep the order of
  // the reading.
  EXPECT_EQ(json::dump_compact(t["samples"][0]),
            R"({"ts":1000000,"gpuIndex":1,"util":50.0,"utilMem":20.0,"vramUsed":1001,)"
            R"("ours":true,"temp":40.0,"power":200.5,"powerLimit":300.0,"clockSm":1400,)"
            R"("throttleBits":0})");
  ASSERT_EQ(t["engineSamples"].size(), 1u);
  EXPECT_EQ(t["engineSamples"][0]["at"], 1'000'000 + 3 * 5000);
  EXPECT_EQ(
      json::dump_compact(t["health"]),
      R"([{"gpuIndex":0,"sampledAt":42,"eccCorrectedAggregate":7,)"
      R"("eccUncorrectedAggregate":null,"retiredPagesSingleBit":null,)"
      R"("retiredPagesDoubleBit":null,"retiredPagesPending":false,"pcieReplayCounter":null}])");
  // Health is asked for once in twelve ticks, not on each of them. The request names 0 before 1
  // although the samples came the other way round.
  EXPECT_EQ(s.gpu_->health_requests(), (std::vector<std::vector<std::uint32_t>>{{0, 1}}));
  EXPECT_DOUBLE_EQ(t["ramUsedGb"].get<double>(), 3.0);
  EXPECT_DOUBLE_EQ(t["ramFreeGb"].get<double>(), 1.0);
  // The time of the twelfth tick, 1055000: memory is reported as of the tick that sends the
  // timeline.
  EXPECT_EQ(t["resourcesSampledAt"], 1'000'000 + 11 * 5000);

  // The buffers start empty again: the next timeline holds the next twelve ticks only.
  std::vector<json::OJson> next;
  // The variable is overwritten on each tick, so after the loop it holds what the twelfth one
  // sent.
  for (std::uint32_t i = 0; i < kTicksPerTimeline; ++i)
    next = of_type(s.tick(), "worker:gpu_timeline");
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0]["samples"].size(), 2 * kTicksPerTimeline);
  EXPECT_TRUE(next[0]["engineSamples"].empty());
}

TEST(TimelineSampler, TimelineNeedsAGpuOrAnEngine) {
  {
    Sampler s;  // no GPUs, no engines
    // Three full periods pass without anything to report, and not even an empty timeline is sent.
    for (std::uint32_t i = 0; i < 3 * kTicksPerTimeline; ++i) {
      EXPECT_TRUE(s.tick().empty()) << "tick " << i + 1;
    }
  }
  {
    Sampler s;  // engines only
    json::OJson engine = json::OJson::object();
    engine["engine"] = "e1";
    s.engines_ = {engine};
    std::vector<json::OJson> timelines;
    for (std::uint32_t i = 0; i < kTicksPerTimeline; ++i)
      timelines = of_type(s.tick(), "worker:gpu_timeline");
    ASSERT_EQ(timelines.size(), 1u);
    EXPECT_TRUE(timelines[0]["samples"].empty());
    // One engine over twelve ticks gives twelve engine samples, which are reason enough to send a
    // timeline. With no GPU seen, health is neither asked for nor included.
    EXPECT_EQ(timelines[0]["engineSamples"].size(), kTicksPerTimeline);
    EXPECT_FALSE(timelines[0].contains("health"));
    EXPECT_TRUE(s.gpu_->health_requests().empty());
  }
}

// A failed sampling sends no event here, because the scripted GPU count still succeeds, and after
// twelve such ticks there is nothing to put in a timeline. A failed health reading costs the
// timeline only its health key; the samples still go out.
TEST(TimelineSampler, FailedReadingsGiveEmptyReadingsForThatTick) {
  Sampler s;
  s.gpu_->set_samples(std::unexpected(std::string("sampling failed")));
  for (std::uint32_t i = 0; i < kTicksPerTimeline; ++i) EXPECT_TRUE(s.tick().empty());
  // Twelve ticks have passed, so the loop below covers exactly one more period and ends on the
  // tick that sends.
  s.gpu_->set_samples(std::vector{sample_of(0, 40)});
  s.gpu_->set_health(std::unexpected(std::string("health failed")));
  std::vector<json::OJson> timelines;
  for (std::uint32_t i = 0; i < kTicksPerTimeline; ++i)
    timelines = of_type(s.tick(), "worker:gpu_timeline");
  ASSERT_EQ(timelines.size(), 1u);
  EXPECT_EQ(timelines[0]["samples"].size(), kTicksPerTimeline);
  EXPECT_FALSE(timelines[0].contains("health"));
}

// The channel has room for one message. A timeline that finds it full is given up and not kept for
// later, so the sampler's memory use does not grow while nobody reads.
TEST(TimelineSampler, FullChannelDropsTheTimelineAndItsSamples) {
  Sampler s(1);
  s.gpu_->set_samples(std::vector{sample_of(0, 40)});
  for (std::uint32_t i = 1; i < kTicksPerTimeline; ++i) s.tick();
  // The eleven ticks before sent nothing, as the card is cool and not throttled, so the slot is
  // free. The filler takes it just before the twelfth tick tries to send its timeline.
  ASSERT_TRUE(s.tx_->try_send(core::worker_message("filler", json::OJson::object())));
  const auto sent = s.tick();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, "filler");
  std::vector<json::OJson> timelines;
  for (std::uint32_t i = 0; i < kTicksPerTimeline; ++i)
    timelines = of_type(s.tick(), "worker:gpu_timeline");
  ASSERT_EQ(timelines.size(), 1u);
  // 12 and not 24: the buffers were emptied even though the send failed.
  EXPECT_EQ(timelines[0]["samples"].size(), kTicksPerTimeline) << "dropped samples stay lost";
}

// NaN and infinity become null, just like the clock that was left unset, so null alone does not
// tell a reader which it was. A utilization of 0 is a real number and stays 0.0.
TEST(TimelineSampleJson, NonFiniteNumbersAreNull) {
  GpuTimelineSample sample;
  sample.temp = std::numeric_limits<double>::quiet_NaN();
  sample.power = std::numeric_limits<double>::infinity();
  const json::OJson j = timeline_sample_json(sample);
  EXPECT_TRUE(j["temp"].is_null());
  EXPECT_TRUE(j["power"].is_null());
  EXPECT_TRUE(j["clockSm"].is_null());
  EXPECT_EQ(j["util"], 0.0);
}

// The names map to NVML's clock throttle reason bits, and several are combined by OR. 0x182 is
// 0x100 for the display clock setting, 0x80 for the hardware power brake and 0x2 for the
// applications clocks setting. The unknown name adds nothing and is no error.
TEST(ThrottleBits, NvmlBitsOfKnownNamesOnly) {
  EXPECT_EQ(throttle_bits_of({}), 0u);
  EXPECT_EQ(throttle_bits_of({"sw_power_cap"}), 0x4u);
  EXPECT_EQ(throttle_bits_of({"applications_clocks_setting", "display_clock_setting",
                              "hw_power_brake", "made_up"}),
            0x182u);
}

// The keys are written even when a value is unknown. A count of 0 stays 0 and so remains distinct
// from null.
TEST(GpuHealthJson, EccSummaryKeepsItsThreeKeys) {
  EXPECT_EQ(json::dump_compact(serialize_ecc_counters(3, std::nullopt, true)),
            R"({"corrected":3,"uncorrected":null,"retiredPending":true})");
  EXPECT_EQ(json::dump_compact(serialize_ecc_counters(std::nullopt, 0, std::nullopt)),
            R"({"corrected":null,"uncorrected":0,"retiredPending":null})");
}

// Through the NVML backend and the test GPU library: raw throttle bits and temperatures become
// the same events as with the scripted double.
TEST(TimelineSampler, HotThrottledGpuBehindTheTestLibrary) {
  testing::TempDir dir;
  // Values are in NVML's raw units: bytes for memory, where 1 GiB of 80 is used, and milliwatts
  // for power, where 250456 is 250.456 W.
  const nlohmann::json gpu_template = {
      {"name", "Card"},
      {"memory", {{"total", 85899345920}, {"used", 1073741824}, {"free", 84825604096}}},
      {"utilization", {{"gpu", 40}, {"memory", 20}}},
      {"powerUsage", 250456},
      {"enforcedPowerLimit", 700000},
      {"clocks", {{"graphics", 1500}, {"sm", 1500}, {"memory", 2600}}},
  };
  nlohmann::json hot = gpu_template;
  hot["uuid"] = "GPU-00000000-0000-0000-0000-000000000000";
  hot["temperature"] = 85;
  // The raw bit for the software power cap, which must come back below as the reason sw_power_cap
  // and as throttle bits of 4.
  hot["throttleReasons"] = 0x4;
  nlohmann::json cool = gpu_template;
  cool["uuid"] = "GPU-00000000-0000-0000-0000-000000000001";
  cool["temperature"] = 40;
  cool["throttleReasons"] = 0;
  // The JSON library reads a brace list as an object only if each element is a pair led by a
  // string. The two cards are objects, so they form an array, with the hot one as GPU 0.
  const nlohmann::json scenario = {{"driverVersion", "550.54.15"}, {"gpus", {hot, cool}}};
  std::ofstream(dir / "scenario.json") << scenario.dump();
  // The scenario file is complete and the variable set before the backend is opened below, since
  // that is how the test library gets its data.
  testing::ScopedEnv env("FAKE_NVML_SCENARIO", (dir / "scenario.json").string());

  util::Runtime rt(1, 2);
  auto [tx, rx] = core::make_outbound_channel(64);
  TimelineSources sources;
  sources.gpu = gpu::open_gpu_backend(std::string(VLMR_FAKE_NVML_DIR) + "/libnvidia-ml.so.1");
  // Checked while the sources still own the backend pointer; they are moved into the sampler on
  // the next line.
  ASSERT_TRUE(sources.gpu->available()) << *sources.gpu->init_failure();
  GpuTimelineSampler sampler("n1", std::move(tx), std::move(sources));
  std::vector<core::WsMessage> sent;
  for (std::uint32_t i = 0; i < kTicksPerTimeline; ++i) {
    rt.block_on(sampler.tick());
    while (auto m = rx.try_recv()) sent.push_back(std::move(*m));
  }
  const auto events = of_type(sent, "worker:gpu_event");
  // Two events in twelve ticks: the first tick reports both states, and after that nothing
  // changes. Within that tick the throttle event comes before the temperature one.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["gpuIndex"], 0);
  EXPECT_EQ(events[0]["kind"], "throttle_start");
  EXPECT_EQ(json::dump_compact(events[0]["reasons"]), R"(["sw_power_cap"])");
  EXPECT_EQ(events[1]["gpuIndex"], 0);
  EXPECT_EQ(events[1]["kind"], "temp_band");
  EXPECT_EQ(events[1]["band"], "hot");
  EXPECT_EQ(events[1]["temp"], 85.0);
  const auto timelines = of_type(sent, "worker:gpu_timeline");
  ASSERT_EQ(timelines.size(), 1u);
  ASSERT_EQ(timelines[0]["samples"].size(), 2 * kTicksPerTimeline);
  // Both samples belong to the first tick, GPU 0 and then GPU 1, because samples are stored tick
  // by tick and not card by card.
  EXPECT_EQ(timelines[0]["samples"][0]["throttleBits"], 4);
  EXPECT_EQ(timelines[0]["samples"][1]["throttleBits"], 0);
}

}  // namespace
}  // namespace velmora::monitor
