/*
 * Tests the per-GPU journal of Xid events, coverage segments and losses, from its size limits
 * through its JSON file to the listener thread that fills it. The first tests work on plain
 * journal values and hand-made JSON, with timestamps passed in. The listener tests run against a
 * fake NVML library, steered by a scenario file and observed through a call log, and poll until
 * the expected state appears. Data goes round in a circle: changes to the state yield bytes, the
 * writer publishes them, and loading restores them for the same boot only. Leaving the scope of a
 * listener's thread handle stops it, so checks on the final state come after that scope.
 */
#include "xid_journal.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gpu/nvml_api.hpp"
#include "support/test_support.hpp"
#include "util/fs.hpp"

namespace velmora::gpu {
namespace {

using nlohmann::json;
using velmora::testing::eventually;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;
using namespace std::chrono_literals;

constexpr auto kEvicted = XidLossReason::kEvicted;
constexpr auto kUnattributed = XidLossReason::kUnattributed;
constexpr auto kCompacted = XidLossReason::kCompacted;

// Timestamps count up from 1000, so the times in a loss show exactly which events were evicted.
GpuJournal with_events(int n) {
  GpuJournal j;
  for (int i = 0; i < n; ++i) j.events.push_back({79, 1000 + i});
  return j;
}

// The journal keeps 256 events, and what it drops is accounted for as a loss. With 257 events the
// one at 1000 goes and leaves a loss from 1000 to 1000 with count 1.
TEST(XidJournalLimits, EvictionsBecomeOneLossUntilAnotherLossComesBetween) {
  GpuJournal j = with_events(257);
  trim_xid_events(j);
  ASSERT_EQ(j.events.size(), 256u);
  EXPECT_EQ(j.events.front().at, 1001);
  EXPECT_EQ(j.losses, (std::vector<XidLoss>{{1000, 1000, 1, kEvicted}}));

  j.events.push_back({79, 5000});
  trim_xid_events(j);
  // The newest loss already has the reason evicted, so it is widened instead of a second one being
  // added: 1000 to 1001, count 2.
  EXPECT_EQ(j.losses, (std::vector<XidLoss>{{1000, 1001, 2, kEvicted}}));

  // A loss of another reason now comes last. Only the newest entry can be extended, so the next
  // eviction, of the event at 1002, starts a third one.
  record_xid_loss(j, 6000, 6000, kUnattributed);
  j.events.push_back({79, 7000});
  trim_xid_events(j);
  ASSERT_EQ(j.losses.size(), 3u);
  EXPECT_EQ(j.losses.back(), (XidLoss{1002, 1002, 1, kEvicted}));
}

// At the limit of 32 losses, room is made by merging rather than forgetting. The two oldest, 100
// to 105 and 110 to 115 with 3 each, become 100 to 115 with count 6 and the reason compacted. The
// total stays right, while the gap between them and their own reason are given up.
TEST(XidJournalLimits, ThirtyThirdLossCompactsTheTwoOldest) {
  GpuJournal j;
  for (int i = 0; i < 32; ++i) j.losses.push_back({100 + i * 10, 105 + i * 10, 3, kUnattributed});
  record_xid_loss(j, 900, 900, kUnattributed);
  ASSERT_EQ(j.losses.size(), 32u);
  EXPECT_EQ(j.losses.front(), (XidLoss{100, 115, 6, kCompacted}));
  EXPECT_EQ(j.losses.back(), (XidLoss{900, 900, 1, kUnattributed}));
}

TEST(XidJournalLimits, CountsSaturate) {
  GpuJournal j;
  const auto max = std::numeric_limits<std::uint64_t>::max();
  j.losses.push_back({1, 1, max, kEvicted});
  // Same reason as the last loss, so the counts are added; the sum stays at the maximum instead of
  // wrapping to 0.
  record_xid_loss(j, 2, 2, kEvicted);
  EXPECT_EQ(j.losses.back().count, max);
  // These go into the vector directly, bypassing the limit, which makes 33 entries and leaves the
  // merge to the explicit call below. That merge adds two counts that are both at the maximum.
  for (int i = 0; i < 32; ++i) j.losses.push_back({3, 3, max, kUnattributed});
  compact_xid_losses(j);
  EXPECT_EQ(j.losses.front().count, max);
}

// Coverage segments are dropped from the front, not merged: joining 0 to 1 with a later segment
// could claim coverage for a time nobody watched.
TEST(XidJournalLimits, ThirtyThirdSegmentDropsTheOldest) {
  GpuJournal j;
  for (int i = 0; i < 33; ++i) j.coverage.push_back({i, i + 1});
  trim_xid_coverage(j);
  ASSERT_EQ(j.coverage.size(), 32u);
  EXPECT_EQ(j.coverage.front(), (XidCoverageSegment{1, 2}));
  EXPECT_EQ(j.coverage.back(), (XidCoverageSegment{32, 33}));
}

// The value itself is arbitrary; what matters is whether the id in a file equals the one handed to
// the parser.
const std::string kBoot = "0c5f2f2e-1d1a-4b7e-9d55-3f0c8e2a6b11";

// The default json type sorts its keys, so this text starts with bootId while the writer's starts
// with version. Parsing it shows that key order does not matter.
std::string file_with(const json& gpus, const std::string& boot = kBoot) {
  return json{{"version", 1}, {"bootId", boot}, {"gpus", gpus}}.dump();
}

// Loading is all or nothing: one malformed record rejects the whole file, not just its GPU.
// Without a current boot id nothing can be matched, so the file is refused as well.
TEST(XidJournalFile, OnlyAWholeFileOfThisBootIsTrusted) {
  // The extra braces around each record make an array of one object; without them the pairs would
  // form the object directly. The unknown member "extra" has to be tolerated.
  const json good = {
      {"GPU-a",
       {{"events", {{{"code", 79}, {"at", 10}}}},
        {"coverage", {{{"from", 5}, {"to", 20}}}},
        {"losses", {{{"from", 7}, {"to", 8}, {"count", 2}, {"reason", "compacted"}}}},
        {"extra", true}}}};
  // Here boot is the id of the running system, while the id in the file is part of text. The
  // version has to be present and a number, but 7.5 is accepted as readily as 1.
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> boot;
    bool kept;
  } cases[] = {
      {"same boot", file_with(good), kBoot, true},
      {"version value is not compared",
       json{{"version", 7.5}, {"bootId", kBoot}, {"gpus", good}}.dump(), kBoot, true},
      {"other boot", file_with(good, "another-boot"), kBoot, false},
      {"no current boot id", file_with(good), std::nullopt, false},
      {"truncated", file_with(good).substr(0, 40), kBoot, false},
      {"version missing", json{{"bootId", kBoot}, {"gpus", good}}.dump(), kBoot, false},
      {"version is text", json{{"version", "1"}, {"bootId", kBoot}, {"gpus", good}}.dump(), kBoot,
       false},
      {"event without at",
       file_with({{"GPU-a",
                   {{"events", {{{"code", 1}}}},
                    {"coverage", json::array()},
                    {"losses", json::array()}}}}),
       kBoot, false},
      {"negative code",
       file_with({{"GPU-a",
                   {{"events", {{{"code", -1}, {"at", 1}}}},
                    {"coverage", json::array()},
                    {"losses", json::array()}}}}),
       kBoot, false},
      {"unknown reason",
       file_with({{"GPU-a",
                   {{"events", json::array()},
                    {"coverage", json::array()},
                    {"losses", {{{"from", 1}, {"to", 1}, {"count", 1}, {"reason", "lost"}}}}}}}),
       kBoot, false},
      {"journal without losses",
       file_with({{"GPU-a", {{"events", json::array()}, {"coverage", json::array()}}}}), kBoot,
       false},
  };
  for (const Case& c : cases) {
    auto parsed = parse_xid_journal_file(c.text, c.boot);
    EXPECT_EQ(parsed.has_value(), c.kept) << c.name;
    // at() throws for an absent key, so the contents are read only when a result exists and was
    // expected.
    if (parsed && c.kept) {
      const GpuJournal& j = parsed->at("GPU-a");
      EXPECT_EQ(j.events.size(), 1u) << c.name;
      EXPECT_EQ(j.losses, (std::vector<XidLoss>{{7, 8, 2, kCompacted}})) << c.name;
    }
  }
}

// The limits also apply on loading, so an oversized file cannot bring in more than the state would
// have kept itself.
TEST(XidJournalFile, LoadKeepsTheFirst64JournalsTrimmed) {
  json gpus = json::object();
  for (int i = 0; i < 70; ++i) {
    json events = json::array();
    for (int e = 0; e < (i == 0 ? 300 : 1); ++e) events.push_back({{"code", 13}, {"at", e}});
    // Zero padding makes text order equal number order, so the first 64 keys are GPU-00 to GPU-63.
    gpus[fmt::format("GPU-{:02}", i)] = {
        {"events", events}, {"coverage", json::array()}, {"losses", json::array()}};
  }
  auto parsed = parse_xid_journal_file(file_with(gpus), kBoot);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 64u);
  EXPECT_EQ(parsed->rbegin()->first, "GPU-63");
  const GpuJournal& first = parsed->at("GPU-00");
  EXPECT_EQ(first.events.size(), 256u);
  // Of 300 events, at 0 to 299, the newest 256 stay. The 44 at 0 to 43 are recorded as a single
  // loss.
  EXPECT_EQ(first.losses, (std::vector<XidLoss>{{0, 43, 44, kEvicted}}));
}

TEST(XidJournalFile, RoundTripThroughTheWriterWithMode0600) {
  TempDir dir;
  const auto path = dir / "etc/node/xid-journal.json";
  XidJournalState state(kBoot);
  const std::vector<std::string> uuids = {"GPU-b", "GPU-a"};
  // Both GPUs are live from 100. The unattributed loss at 160 cannot be tied to one GPU, so it is
  // charged to each live one, and it also carries their coverage on to 160. The event at 150
  // belongs to GPU-a alone.
  state.open_coverage(uuids, 100);
  state.record_event("GPU-a", 79, 150);
  auto bytes = state.record_unattributed(160);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(write_xid_journal(path, *bytes));

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: read and write for the owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // Parsing and dumping again sorts the keys, so the comparison below is about content. The order
  // actually written is checked separately, on the first bytes.
  const json file = json::parse(*util::read_file(path));
  EXPECT_EQ(
      file.dump(),
      R"({"bootId":")" + kBoot +
          R"(","gpus":{"GPU-a":{"coverage":[{"from":100,"to":160}],"events":[{"at":150,"code":79}],"losses":[{"count":1,"from":160,"reason":"unattributed","to":160}]},"GPU-b":{"coverage":[{"from":100,"to":160}],"events":[],"losses":[{"count":1,"from":160,"reason":"unattributed","to":160}]}},"version":1})");
  EXPECT_EQ(bytes->substr(0, 12), R"({"version":1)");

  // The same boot id restores a state that serializes to identical bytes. Being live is not
  // stored: a loaded journal has no open coverage until a listener opens some.
  auto loaded = XidJournalState::load(path, kBoot);
  EXPECT_EQ(loaded->serialize(), bytes);
  EXPECT_TRUE(loaded->live().empty());
  // After a reboot the old journals are discarded and the state starts empty under the new id.
  EXPECT_EQ(XidJournalState::load(path, std::string("rebooted"))->serialize(),
            R"({"version":1,"bootId":"rebooted","gpus":{}})");
  // Without a boot id there is nothing to serialize, as such a file could not be matched on
  // loading.
  EXPECT_EQ(XidJournalState(std::nullopt).serialize(), std::nullopt);
}

TEST(XidJournalFile, WriterFailuresAndTheFixedTemporaryName) {
  // A bare file name has an empty parent path, which is reported as an error instead of writing
  // into the working directory.
  auto bare = write_xid_journal("xid-journal.json", "{}");
  ASSERT_FALSE(bare);
  EXPECT_NE(bare.error().to_string().find("journal path has no parent"), std::string::npos);

  // A temporary file of the fixed name (another writer's, or a crashed one's) is neither reused
  // nor renamed into place.
  TempDir dir;
  const auto path = dir / "xid-journal.json";
  { std::ofstream(dir / "xid-journal.json.tmp") << "half"; }
  ASSERT_TRUE(write_xid_journal(path, "whole"));
  EXPECT_EQ(*util::read_file(path), "whole");
  EXPECT_EQ(*util::read_file(dir / "xid-journal.json.tmp"), "half");
}

// Readers may see either writer's file but no blend of the two, which requires each writer to
// prepare its text apart and swap it in as a whole.
TEST(XidJournalFile, TwoConcurrentWritersNeverPublishAMix) {
  TempDir dir;
  const auto path = dir / "xid-journal.json";
  std::vector<std::string> contents;
  for (char c : {'a', 'b'}) {
    XidJournalState state(kBoot);
    std::vector<std::string> uuids;
    for (int i = 0; i < 64; ++i) uuids.push_back(fmt::format("GPU-{}-{:02}", c, i));
    contents.push_back(*state.open_coverage(uuids, 1));
  }
  std::vector<std::jthread> writers;
  // The threads keep references into contents, so that vector must be complete before the first
  // one starts and must outlive them all.
  for (const std::string& bytes : contents) {
    writers.emplace_back([&path, &bytes] {
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(write_xid_journal(path, bytes));
    });
  }
  for (int i = 0; i < 200; ++i) {
    auto text = util::read_file(path);
    // A read may come before the first file has been published; that is not a failure.
    if (!text) continue;
    EXPECT_TRUE(*text == contents[0] || *text == contents[1]);
  }
  // Destroying the jthreads joins them, so the load below sees the last published file.
  writers.clear();
  const auto loaded = XidJournalState::load(path, kBoot)->serialize();
  EXPECT_TRUE(loaded == contents[0] || loaded == contents[1]);
}

// Both ends of the window count: events at 100 and 200 are returned, those at 99 and 201 are not.
// Coverage is not clipped to the window, so GPU-a still reports 90 to 210.
TEST(XidJournalQuery, AnswersDistinctUuidsWithInclusiveBounds) {
  GpuJournals journals;
  journals["GPU-a"].events = {{1, 99}, {2, 100}, {3, 150}, {4, 200}, {5, 201}};
  journals["GPU-a"].coverage = {{90, 210}};
  // GPU-a only comes from stored journals and is therefore not live; opening coverage is what
  // makes GPU-b live.
  XidJournalState state(kBoot, journals);
  state.open_coverage(std::vector<std::string>{"GPU-b"}, 120);

  // The repeated GPU-a is answered once, at its first position, and the unknown GPU-x gets an
  // empty entry instead of being left out.
  std::vector<std::string> asked = {"GPU-a", "GPU-x", "GPU-a", "GPU-b"};
  const XidJournalReport report = state.collect(asked, 100, 200);
  ASSERT_EQ(report.gpus.size(), 3u);
  EXPECT_EQ(report.gpus[0].events, (std::vector<XidJournalEvent>{{2, 100}, {3, 150}, {4, 200}}));
  EXPECT_FALSE(report.gpus[0].live);
  EXPECT_EQ(report.gpus[1].uuid, "GPU-x");
  EXPECT_TRUE(report.gpus[1].coverage.empty());
  EXPECT_TRUE(report.gpus[2].live);

  // This compares the exact text, so the order of keys in the report is fixed too: code comes
  // before at, unlike the sorted order of the default json type.
  EXPECT_EQ(
      serialize_xid_journal_report(report).dump(),
      R"({"bootId":")" + kBoot +
          R"(","sampledAt":200,"eventsSince":100,"gpus":[{"uuid":"GPU-a","live":false,"events":[{"code":2,"at":100},{"code":3,"at":150},{"code":4,"at":200}],"coverage":[{"from":90,"to":210}],"losses":[]},{"uuid":"GPU-x","live":false,"events":[],"coverage":[],"losses":[]},{"uuid":"GPU-b","live":true,"events":[],"coverage":[{"from":120,"to":120}],"losses":[]}]})");
  EXPECT_EQ(xid_journal_events_in_window(report, 150, 200),
            (std::vector<XidJournalEvent>{{3, 150}, {4, 200}}));
  // A missing boot id appears as null, so the key is present either way.
  EXPECT_EQ(serialize_xid_journal_report(XidJournalState(std::nullopt).collect({}, 0, 5))["bootId"],
            nullptr);

  std::vector<std::string> many;
  for (int i = 0; i < 70; ++i) many.push_back(fmt::format("GPU-{:02}", i));
  const auto capped = state.collect(many, 0, 1);
  ASSERT_EQ(capped.gpus.size(), 64u);
  EXPECT_EQ(capped.gpus.back().uuid, "GPU-63");
}

// The 65th GPU gets no journal, and its event is dropped without evicting another GPU's journal. A
// query for it still returns an entry, empty and not live.
TEST(XidJournalQuery, SixtyFiveGpusRecordOnlySixtyFourJournals) {
  XidJournalState state(kBoot);
  std::vector<std::string> uuids;
  for (int i = 0; i < 65; ++i) uuids.push_back(fmt::format("GPU-{:02}", i));
  state.open_coverage(uuids, 10);
  state.record_event("GPU-64", 79, 20);
  EXPECT_EQ(state.live().size(), 64u);
  const auto report = state.collect(std::vector<std::string>{"GPU-64"}, 0, 30);
  EXPECT_TRUE(report.gpus[0].events.empty());
  EXPECT_FALSE(report.gpus[0].live);
}

// The listener against the test GPU library, with its periods shortened.
class XidListenerTest : public ::testing::Test {
 protected:
  std::string library() const { return std::string(VLMR_FAKE_NVML_DIR) + "/libnvidia-ml.so.1"; }

  // Takes the base scenario and replaces only its "returns" list, which forces chosen library
  // calls to fail; the default list is empty. The temporary stream is closed at the end of the
  // statement, so the file is complete before a listener starts.
  void write_scenario(const json& returns = json::array()) {
    std::ifstream in(std::string(VLMR_NVML_SCENARIOS_DIR) + "/xid-events.json");
    json scenario = json::parse(in);
    scenario["returns"] = returns;
    std::ofstream(scenario_path_) << scenario.dump();
  }

  // The short periods let several waits, writes and retries happen within one polling check.
  XidListenerOptions options() const {
    XidListenerOptions o;
    o.path = path_;
    o.library = library();
    o.wait = 20ms;
    o.idle_persist = 60ms;
    o.retry = 30ms;
    return o;
  }

  // Counts log lines that begin with the name and a space; the space keeps a name from matching a
  // longer one that starts the same way. A log that does not exist yet counts as 0.
  int calls_of(const std::string& function) const {
    std::ifstream in(call_log_);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind(function + " ", 0) == 0;
    return n;
  }

  // Declared first because the paths below are built from it, and members are initialised in
  // order. They are destroyed in reverse, so the directory outlives the two environment settings
  // that point into it.
  TempDir dir_;
  std::filesystem::path path_ = dir_ / "state/xid-journal.json";
  std::filesystem::path scenario_path_ = dir_ / "scenario.json";
  std::filesystem::path call_log_ = dir_ / "calls.log";
  ScopedEnv scenario_env_{"FAKE_NVML_SCENARIO", scenario_path_.string()};
  ScopedEnv call_env_{"FAKE_NVML_CALL_LOG", call_log_.string()};
  const std::vector<std::string> uuids_ = {"GPU-0a0a0a0a-0000-4000-8000-000000000001",
                                           "GPU-0a0a0a0a-0000-4000-8000-000000000002"};
};

// Follows one event with a known GPU and one from an unnamed device through state, file, shutdown
// and restart. The unnamed one could belong to either GPU, so both get an unattributed loss of
// count 1, while only the first has an event.
TEST_F(XidListenerTest, JournalsXidsAndUnnamedDevicesAndPersists) {
  write_scenario();
  auto state = std::make_shared<XidJournalState>(kBoot);
  {
    auto thread = start_xid_journal_listener(state, options());
    ASSERT_TRUE(thread);
    ASSERT_TRUE(eventually([&] {
      const auto r = state->collect(uuids_, 0, now_epoch_ms());
      return !r.gpus[0].losses.empty() && r.gpus[1].live;
    }));
    const auto report = state->collect(uuids_, 0, now_epoch_ms());
    ASSERT_EQ(report.gpus[0].events.size(), 1u);
    EXPECT_EQ(report.gpus[0].events[0].code, 79u);
    EXPECT_TRUE(report.gpus[1].events.empty());
    for (const GpuXidReport& gpu : report.gpus) {
      EXPECT_TRUE(gpu.live);
      ASSERT_EQ(gpu.coverage.size(), 1u);
      ASSERT_EQ(gpu.losses.size(), 1u) << gpu.uuid;
      EXPECT_EQ(gpu.losses[0].reason, kUnattributed);
      EXPECT_EQ(gpu.losses[0].count, 1u);
    }
    // The unnamed device never gets a journal of its own.
    EXPECT_EQ(state->live().size(), 2u);
    // The file can lag behind the state in memory, so it is polled separately.
    ASSERT_TRUE(eventually([&] {
      auto text = util::read_file(path_);
      return text && text->find("\"code\":79") != std::string::npos &&
             text->find("unattributed") != std::string::npos;
    }));
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
  }
  // Stopped: nothing live, and the file says so with coverage up to the end.
  EXPECT_TRUE(state->live().empty());
  // Stopping closes the coverage and writes once more, so file and state match exactly.
  EXPECT_EQ(util::read_file(path_).value(), state->serialize().value());
  // One registration for each of the two GPUs. The count is taken before the restart, whose calls
  // go to the same log.
  EXPECT_EQ(calls_of("nvmlDeviceRegisterEvents"), 2);

  // A restart of the worker: the event stays, a second segment opens.
  auto restarted = XidJournalState::load(path_, kBoot);
  {
    auto thread = start_xid_journal_listener(restarted, options());
    ASSERT_TRUE(thread);
    ASSERT_TRUE(eventually([&] { return restarted->live().size() == 2; }));
  }
  const auto after = restarted->collect(uuids_, 0, now_epoch_ms());
  EXPECT_EQ(after.gpus[0].coverage.size(), 2u);
  // At least one, not exactly one: the restarted listener plays the same scenario and may journal
  // the event again.
  EXPECT_GE(after.gpus[0].events.size(), 1u);
}

// Each case breaks a different step of an attempt. If a single GPU cannot be registered, neither
// gets coverage, since coverage opens only after the whole setup has succeeded.
TEST_F(XidListenerTest, FailedAttemptsRetryAndOpenNewSegments) {
  struct Case {
    std::string name;
    json returns;
    int live_gpus;  // while the failure holds
    bool set_created = true;
  } cases[] = {
      {"one GPU refuses registration",
       {{{"function", "nvmlDeviceRegisterEvents"}, {"gpu", 1}, {"code", NVML_ERROR_UNKNOWN}}},
       0},
      {"event set cannot be created",
       {{{"function", "nvmlEventSetCreate"}, {"code", NVML_ERROR_MEMORY}}},
       0,
       false},
      {"wait fails",
       {{{"function", "nvmlEventSetWait_v2"}, {"call", 2}, {"code", NVML_ERROR_GPU_IS_LOST}}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts cover the entire log, so calls from the previous case would be added to this
    // one's.
    std::filesystem::remove(call_log_);
    write_scenario(c.returns);
    auto state = std::make_shared<XidJournalState>(kBoot);
    {
      auto thread = start_xid_journal_listener(state, options());
      ASSERT_TRUE(thread);
      // A third initialisation means that two attempts have failed and been given up.
      ASSERT_TRUE(eventually([&] { return calls_of("nvmlInit_v2") >= 3; }));
    }
    const auto report = state->collect(uuids_, 0, now_epoch_ms());
    for (const GpuXidReport& gpu : report.gpus) {
      if (c.live_gpus == 0) {
        EXPECT_TRUE(gpu.coverage.empty());
      } else {
        // The failed wait ended the first attempt; every retry opened a segment of its own.
        EXPECT_GE(gpu.coverage.size(), 2u);
      }
    }
    // Counted after the listener has stopped, so each initialisation, including those of failed
    // attempts, must have its shutdown.
    EXPECT_EQ(calls_of("nvmlShutdown"), calls_of("nvmlInit_v2"));
    const int created = calls_of("nvmlEventSetCreate");
    // Sets that were created must be freed on the failure paths too. A failed creation yields no
    // set, so no free is expected.
    EXPECT_EQ(calls_of("nvmlEventSetFree"), c.set_created ? created : 0);
  }
}

// A machine without the library still gets a journal file, with the boot id and no GPUs.
TEST_F(XidListenerTest, WithoutTheLibraryTheJournalIsStillPersisted) {
  auto state = std::make_shared<XidJournalState>(kBoot);
  auto o = options();
  o.library = (dir_ / "missing/libnvidia-ml.so.1").string();
  {
    auto thread = start_xid_journal_listener(state, o);
    ASSERT_TRUE(thread);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(path_); }));
  }
  EXPECT_EQ(util::read_file(path_).value(),
            R"({"version":1,"bootId":")" + kBoot + R"(","gpus":{}})");
}

TEST(XidJournalPath, BesideTheManifest) {
  EXPECT_EQ(xid_journal_path("/tmp/t/manifest.json"), "/tmp/t/xid-journal.json");
  // A manifest path without a directory falls back to the fixed system directory instead of the
  // working directory.
  EXPECT_EQ(xid_journal_path("manifest.json"), "/etc/gpu-velmora/xid-journal.json");
}

// A blank id is treated like a missing file. If it were returned as an empty string, it would
// compare equal across reboots and let stale journals through.
TEST(XidJournalBootId, TrimmedAndAbsentWhenEmpty) {
  TempDir dir;
  std::ofstream(dir / "id") << "  abc-123\n";
  std::ofstream(dir / "empty") << " \n";
  EXPECT_EQ(read_boot_id(dir / "id"), "abc-123");
  EXPECT_EQ(read_boot_id(dir / "empty"), std::nullopt);
  EXPECT_EQ(read_boot_id(dir / "missing"), std::nullopt);
}

}  // namespace
}  // namespace velmora::gpu
