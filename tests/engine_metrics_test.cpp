/*
 * Follows an engine's numbers from its image name to a stored sample. The image and engine name
 * pick a release, the release gives the metric names, and a page is parsed line by line into an
 * EngineSample that can be written as JSON. The fixture then repeats this over HTTP against nginx:
 * targets are set first, a scrape is run to completion, and the stored samples and captured
 * warnings are read afterwards. The last tests use listeners that stay silent or refuse, to pin
 * down time-outs, parallel probes and error text.
 */
#include "engine_metrics.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/nginx_peer.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace velmora::metrics {
namespace {

using namespace std::chrono_literals;
using testing::NginxPeer;
using testing::SilentTcpListener;

// Built from bare numbers, so they must stay in step with the values known_engine_release returns;
// renumbering the releases breaks the comparisons below.
constexpr EngineRelease kVllm026{0};
constexpr EngineRelease kVllm085{1};
constexpr EngineRelease kSglang0517{2};
constexpr EngineRelease kSglang045{3};

// The engine name is matched without regard to case, the tag with it, so "VLLM" is found but
// "V0.26.0" is not. A digest after '@' is cut off before the tag is looked for:
// "v0.4.5-cu124@sha256:..." still matches, while "@sha256:v0.26.0" has no tag at all. The tag must
// match whole, so a suffix such as "-extra" gives no release.
TEST(KnownEngineRelease, ReadsTheTagAndTheEngineName) {
  struct Case {
    std::string_view engine;
    std::string_view image;
    std::optional<EngineRelease> release;
  };
  const Case cases[] = {
      {"vllm", "vllm/vllm-openai:v0.26.0", kVllm026},
      {"VLLM", "vllm/vllm-openai:v0.26.0", kVllm026},
      {"vllm", "vllm/vllm-openai:v0.8.5", kVllm085},
      {"sglang", "lmsysorg/sglang:v0.5.17-cu129", kSglang0517},
      {"sglang", "lmsysorg/sglang:v0.4.5-cu124@sha256:0123abcd", kSglang045},
      {"SGLang", "registry.local:5000/lmsysorg/sglang:v0.4.5-cu124", kSglang045},
      // a registry port is no tag
      {"vllm", "registry.local:5000/vllm/vllm-openai", std::nullopt},
      {"vllm", "vllm/vllm-openai", std::nullopt},
      {"vllm", "vllm/vllm-openai@sha256:v0.26.0", std::nullopt},
      {"vllm", "vllm/vllm-openai:V0.26.0", std::nullopt},
      {"vllm", "vllm/vllm-openai:v0.26.0-extra", std::nullopt},
      {"sglang", "vllm/vllm-openai:v0.26.0", std::nullopt},
      {"", "vllm/vllm-openai:v0.26.0", std::nullopt},
      {"vllm", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(known_engine_release(c.engine, c.image), c.release) << c.engine << " " << c.image;
  }
  // The same quantity has a different name in different releases: v0.8.5 says gpu_cache_usage_perc
  // where v0.26.0 says kv_cache_usage_perc.
  EXPECT_EQ(release_metrics(kVllm085).kv_cache, "vllm:gpu_cache_usage_perc");
  EXPECT_EQ(release_metrics(kSglang045).waiting, "sglang:num_queue_reqs");
}

// Labels are skipped with quotes and escapes respected. In model="a}b" the brace is part of the
// value, and in "backslash \\" the second backslash is the escaped one, so the quote after it does
// close the string. A trailing timestamp is ignored. Values that are not finite, overflow a double
// (1e400), are hexadecimal or have trailing letters reject the line.
TEST(ParseMetricLine, NameAndValueOrNothing) {
  struct Case {
    std::string_view line;
    std::optional<std::pair<std::string_view, double>> parsed;
  };
  const Case cases[] = {
      {"vllm:num_requests_running 3", std::pair{"vllm:num_requests_running", 3.0}},
      {"  vllm:num_requests_running   3  \r", std::pair{"vllm:num_requests_running", 3.0}},
      {R"(vllm:num_requests_running{model="a}b",engine="0"} 3)",
       std::pair{"vllm:num_requests_running", 3.0}},
      {R"(m{label="quote \" and } brace"} 4.5)", std::pair{"m", 4.5}},
      {R"(m{label="backslash \\"} 5)", std::pair{"m", 5.0}},
      {"m{} 6 1712345678000", std::pair{"m", 6.0}},
      {"m 1.5e3", std::pair{"m", 1500.0}},
      {"m -0.5", std::pair{"m", -0.5}},
      {"m\t7", std::pair{"m", 7.0}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"# HELP m a gauge", std::nullopt},
      {"# TYPE m gauge", std::nullopt},
      {"m", std::nullopt},
      {"m ", std::nullopt},
      {"m{label=\"1\"}", std::nullopt},
      {R"(m{label="unclosed} 3)", std::nullopt},
      {"m{label=\"x\" 3", std::nullopt},
      {"m NaN", std::nullopt},
      {"m nan", std::nullopt},
      {"m +Inf", std::nullopt},
      {"m inf", std::nullopt},
      {"m 1e400", std::nullopt},
      {"m 3x", std::nullopt},
      {"m 0x10", std::nullopt},
      {"m-x 3", std::nullopt},
      {"{label=\"x\"} 3", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_metric_line(c.line), c.parsed) << c.line;
  }
}

// Series of one metric differ by label, and the largest wins: from 2, 5, NaN and 1 the result is
// 5, as the NaN line does not parse. The last line has no newline and must still be read.
TEST(MetricValue, TakesTheLargestSeriesOfTheExactName) {
  const std::string_view page =
      "# TYPE sglang:num_queue_reqs gauge\n"
      "sglang:num_queue_reqs{model=\"a\"} 2\n"
      "sglang:num_queue_reqs_total 40\n"
      "sglang:num_queue_reqs{model=\"b\"} 5\n"
      "sglang:num_queue_reqs{model=\"c\"} NaN\n"
      "sglang:num_queue_reqs{model=\"d\"} 1";
  EXPECT_EQ(metric_value(page, "sglang:num_queue_reqs"), 5.0);
  EXPECT_EQ(metric_value(page, "sglang:num_queue_reqs_total"), 40.0);
  // A prefix of a name is no match, just as the 40 of the _total series did not count for the
  // shorter name above.
  EXPECT_EQ(metric_value(page, "sglang:num_queue"), std::nullopt);
  // With negative values alone the result is -3, so the search for the maximum must not start from
  // zero.
  EXPECT_EQ(metric_value("m -3\nm -7\n", "m"), -3.0);
  EXPECT_EQ(metric_value("", "m"), std::nullopt);
}

TEST(SampleFromPage, KeepsOnlyValuesInRange) {
  const EngineMetricsTarget target{"infer-a", "127.0.0.1", {0, 3}, 8001, kVllm026};
  struct Case {
    std::string_view page;
    std::optional<double> kv;
    std::optional<std::uint64_t> running;
    std::optional<std::uint64_t> waiting;
  };
  const Case cases[] = {
      {"vllm:kv_cache_usage_perc 0.25\n", 25.0, {}, {}},
      {"vllm:kv_cache_usage_perc 0\nvllm:num_requests_running 1\n", 0.0, 1, {}},
      {"vllm:kv_cache_usage_perc 1\nvllm:num_requests_running 1\n", 100.0, 1, {}},
      {"vllm:kv_cache_usage_perc 1.2\nvllm:num_requests_running 1\n", {}, 1, {}},
      {"vllm:kv_cache_usage_perc -0.1\nvllm:num_requests_running 1\n", {}, 1, {}},
      {"vllm:num_requests_running 3.5\nvllm:num_requests_waiting 2\n", {}, {}, 2},
      {"vllm:num_requests_running 1e20\nvllm:num_requests_waiting 2\n", {}, {}, 2},
      {"vllm:num_requests_running -1\nvllm:num_requests_waiting 2\n", {}, {}, 2},
      {"vllm:num_requests_running 9007199254740991\n", {}, 9007199254740991u, {}},
      {"vllm:num_requests_running 9007199254740992\nvllm:num_requests_waiting 0\n", {}, {}, 0},
      // the older release's metric name is not this release's
      {"vllm:gpu_cache_usage_perc 0.5\nvllm:num_requests_waiting 4\n", {}, {}, 4},
  };
  for (const Case& c : cases) {
    const std::optional<EngineSample> sample = sample_from_page(c.page, target, 1700);
    ASSERT_TRUE(sample) << c.page;
    EXPECT_EQ(sample->kv_cache_pct, c.kv) << c.page;
    EXPECT_EQ(sample->num_running, c.running) << c.page;
    EXPECT_EQ(sample->num_waiting, c.waiting) << c.page;
    EXPECT_EQ(sample->workload_id, "infer-a");
    EXPECT_EQ(sample->gpu_ids, (std::vector<std::uint32_t>{0, 3}));
    EXPECT_EQ(sample->ts, 1700u);
  }
  // Without one usable value there is no sample. In the last page both metrics are present, but 2
  // is above the range and 0.5 is not whole.
  for (std::string_view empty : {"", "# nothing\nother 1\n",
                                 "vllm:kv_cache_usage_perc 2\nvllm:num_requests_running 0.5\n"}) {
    EXPECT_EQ(sample_from_page(empty, target, 1700), std::nullopt) << empty;
  }
}

// An absent value loses its key, but a zero is a value and is written, and an empty GPU list stays
// as []. The JSON starts with ts although the struct holds it last.
TEST(EngineSampleJson, KeyOrderWithAbsentValuesLeftOut) {
  EngineSample sample{25.0, 3, 0, "infer-a", {1, 2}, 1700000000123};
  EXPECT_EQ(json::dump_compact(engine_sample_json(sample)),
            R"({"ts":1700000000123,"workloadId":"infer-a","gpuIds":[1,2],"kvCachePct":25.0,)"
            R"("numRunning":3,"numWaiting":0})");
  sample = EngineSample{std::nullopt, std::nullopt, 7, "p", {}, 5};
  EXPECT_EQ(json::dump_compact(engine_sample_json(sample)),
            R"({"ts":5,"workloadId":"p","gpuIds":[],"numWaiting":7})");
}

// Scrapes against nginx, whose loopback addresses each serve one kind of page at /metrics
// (scripts/nginx-peer.sh).
class EngineScrape : public ::testing::Test {
 protected:
  void SetUp() override { VLMR_REQUIRE_NGINX(nginx()); }
  static NginxPeer& nginx() { return NginxPeer::instance(); }

  // Port 0 stands for the port nginx listens on.
  static EngineMetricsTarget target(std::string id, std::string host, std::uint16_t port = 0) {
    return EngineMetricsTarget{
        std::move(id), std::move(host), {0, 1}, port == 0 ? nginx().port() : port, kVllm026};
  }
  std::vector<EngineSample> scrape(std::uint64_t ts) {
    return runtime_.block_on(metrics_.scrape(ts));
  }
  static std::vector<std::string> ids(const std::vector<EngineSample>& samples) {
    std::vector<std::string> out;
    for (const EngineSample& sample : samples) out.push_back(sample.workload_id);
    return out;
  }

  // Declared before metrics_, so it is destroyed after it.
  util::Runtime runtime_{2};
  EngineMetrics metrics_;
};

TEST_F(EngineScrape, EachPageGivesItsSampleOrItsWarning) {
  struct Case {
    std::string_view host;
    std::optional<std::uint64_t> running;  // none: no sample
    std::string_view error;                // empty: no warning
  };
  const Case cases[] = {
      {"127.0.0.2", 3, ""},
      {"127.0.0.3", {}, "HTTP 503 Service Unavailable"},
      {"127.0.0.4", 7, ""},
      {"127.0.0.5", {}, "response exceeded 1 MiB"},
      {"127.0.0.6", {}, "response is not UTF-8"},
      {"127.0.0.7", 7, ""},
      {"127.0.0.8", {}, "response exceeded 1 MiB"},
      {"127.0.0.9", {}, ""},
  };
  // Each case reuses the id "w", so a sample left from the case before would show up in the
  // comparison with latest_samples at the end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    log::CaptureLogs logs;
    metrics_.replace_targets({{"w", target("w", std::string(c.host))}});
    const std::vector<EngineSample> samples = scrape(42);
    const auto warning = logs.find("engine metrics probe omitted");
    if (c.error.empty()) {
      // The streamed text is evaluated only if the expectation fails, that is when there is a
      // warning, so the dereference never meets an empty one.
      EXPECT_FALSE(warning) << *warning->field("error");
    } else {
      ASSERT_TRUE(warning);
      EXPECT_EQ(*warning->field("workload_id"), "w");
      EXPECT_EQ(*warning->field("error"), c.error);
    }
    if (c.running) {
      ASSERT_EQ(samples.size(), 1u);
      EXPECT_EQ(samples[0].num_running, c.running);
    } else {
      EXPECT_TRUE(samples.empty());
    }
    EXPECT_EQ(metrics_.latest_samples(), samples);
  }
}

// A failed probe removes the stored sample instead of leaving old numbers in place, while the
// engine that still answers gets the new time stamp.
TEST_F(EngineScrape, AnEngineAnswering503LosesItsEarlierSample) {
  metrics_.insert_target(target("infer-vllm", "127.0.0.2"));
  metrics_.insert_target(target("infer-other", "127.0.0.4"));
  scrape(1000);
  const std::vector<EngineSample> first = metrics_.latest_samples();
  // Samples come in order of id, not of insertion, which is why infer-vllm is first[1] below.
  ASSERT_EQ(ids(first), (std::vector<std::string>{"infer-other", "infer-vllm"}));
  EXPECT_EQ(json::dump_compact(engine_sample_json(first[1])),
            R"({"ts":1000,"workloadId":"infer-vllm","gpuIds":[0,1],"kvCachePct":25.0,)"
            R"("numRunning":3,"numWaiting":0})");

  log::CaptureLogs logs;
  // Inserting under a known id replaces that target, here with a host that answers 503.
  metrics_.insert_target(target("infer-vllm", "127.0.0.3"));
  scrape(2000);
  const auto warning = logs.find("engine metrics probe omitted");
  ASSERT_TRUE(warning);
  EXPECT_EQ(*warning->field("workload_id"), "infer-vllm");
  EXPECT_EQ(*warning->field("error"), "HTTP 503 Service Unavailable");
  const std::vector<EngineSample> second = metrics_.latest_samples();
  ASSERT_EQ(ids(second), (std::vector<std::string>{"infer-other"}));
  EXPECT_EQ(second[0].ts, 2000u);
}

// Samples follow the target list at once, without a new scrape: forgetting b leaves a and c, and
// forgetting an unknown id changes nothing.
TEST_F(EngineScrape, ForgettingAndReplacingTargetsDropTheirSamples) {
  metrics_.insert_target(target("a", "127.0.0.2"));
  metrics_.insert_target(target("b", "127.0.0.4"));
  metrics_.insert_target(target("c", "127.0.0.7"));
  scrape(1);
  ASSERT_EQ(ids(metrics_.latest_samples()), (std::vector<std::string>{"a", "b", "c"}));

  metrics_.forget_target("b");
  metrics_.forget_target("absent");
  EXPECT_EQ(ids(metrics_.latest_samples()), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(metrics_.targets().size(), 2u);

  // Replacing the list keeps samples by id, even if the target itself changed: c now points to
  // another host and keeps its sample, a is gone, and d has none until it is scraped.
  EngineMetricsTarget moved = target("c", "127.0.0.9");
  metrics_.replace_targets({{"c", moved}, {"d", target("d", "127.0.0.2")}});
  EXPECT_EQ(ids(metrics_.latest_samples()), (std::vector<std::string>{"c"}));
  EXPECT_EQ(metrics_.targets(),
            (std::vector<EngineMetricsTarget>{moved, target("d", "127.0.0.2")}));

  metrics_.replace_targets({});
  EXPECT_TRUE(metrics_.latest_samples().empty());
  EXPECT_TRUE(scrape(2).empty());
}

TEST(EngineScrapeLimits, AtMostEightProbesWaitAtOnceEachForOneSecond) {
  SilentTcpListener silent;
  util::Runtime runtime{2};
  // The pair of counts fixes the limit from both sides. Eight probes must end in one round of
  // about 1 s, so a lower limit would push them past 1.9 s; nine must need a second round of about
  // 2 s, so a higher limit would finish them too early.
  for (const std::size_t count : {std::size_t{8}, std::size_t{9}}) {
    SCOPED_TRACE(count);
    EngineMetrics metrics;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string id = "silent-" + std::to_string(i);
      metrics.insert_target(EngineMetricsTarget{id, "127.0.0.1", {}, silent.port(), kVllm026});
    }
    log::CaptureLogs logs;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(runtime.block_on(metrics.scrape(1)).empty());
    const auto took = std::chrono::steady_clock::now() - start;
    // Eight fit in one round of time-outs; a ninth waits for a free place.
    EXPECT_GE(took, count == 8 ? 900ms : 1900ms);
    EXPECT_LT(took, count == 8 ? 1900ms : 3500ms);
    // Each target must give its own time-out warning, including the ninth, which had to wait
    // before it was probed.
    std::size_t warnings = 0;
    for (const log::Event& event : logs.events()) {
      if (event.message != "engine metrics probe omitted") continue;
      ++warnings;
      EXPECT_NE(event.field("error")->get<std::string>().find("no answer within 1 s"),
                std::string::npos)
          << *event.field("error");
    }
    EXPECT_EQ(warnings, count);
  }
}

// The failure comes back as a value, not an exception, and names the URL and the step before the
// reason. Only the start of the text is compared, which leaves the system's own wording open.
TEST(EngineScrapeLimits, ARefusedConnectionNamesTheStep) {
  util::Runtime runtime{1};
  const SilentTcpListener refusing(false);
  const std::uint16_t port = refusing.port();
  auto fetched = runtime.block_on(fetch_metrics_page("127.0.0.1", port));
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(
      fetched.error().starts_with(fmt::format("GET http://127.0.0.1:{}/metrics: connect: ", port)))
      << fetched.error();
}

}  // namespace
}  // namespace velmora::metrics
