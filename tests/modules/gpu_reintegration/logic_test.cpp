// The torture test and the burn-in loop on a virtual clock: the verdict and its texts, the result
// and progress events, the schedule of memory passes and compute slices, and how the burn-in
// yields the GPU and comes back.
#include "modules/gpu_reintegration/logic.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "module/outbound.hpp"
#include "modules/gpu_reintegration/virtual_system.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace velmora::gpu::reintegration_logic_tests {
namespace {

using namespace std::chrono_literals;
using Nanos = std::chrono::nanoseconds;
using Kind = VirtualRecord::Kind;
using VSys = VirtualReintegrationSystem;

constexpr std::uint64_t kGiB = VSys::kGiB;
constexpr std::uint64_t kBase = VSys::kEpochBaseMs;
// The first group of this UUID, 3f1c2a4e, is also the suffix of both workload names below.
// Changing one without the others leaves names that no longer belong to this GPU.
const std::string kGpu = "GPU-3f1c2a4e-9b7d-4e21-a0c6-5d8e7f901234";
const std::string kOtherGpu = "GPU-0a0b0c0d-1111-2222-3333-444455556666";
const std::string kTortureName = "vlmr-reintegration-torture-3f1c2a4e";
const std::string kBurnName = "vlmr-reintegration-burn-in-3f1c2a4e";
// The fixtures list this PID as computing on the GPU from the start, so a run that counted its own
// process as foreign would end busy at once.
constexpr std::uint32_t kOwnPid = 1000;

// Keys are returned in iteration order and compared as a vector, so the callers check the order of
// the fields as well as their presence.
std::vector<std::string> keys_of(const json::OJson& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Counts the bytes that do not have the form 10xxxxxx, which marks a UTF-8 continuation byte. "é"
// is the bytes C3 A9: the first is counted and the second is not, giving 1. The input has to be
// valid UTF-8 for this to equal the number of characters.
std::size_t code_points(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string repeat(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Whether the logged event carries both values, whatever its fields are called.
bool logged_with(const log::Event& event, const std::string& a, const std::string& b) {
  // Two separate flags let the values sit in different fields and in either order. If a and b were
  // equal, one field would satisfy both.
  bool seen_a = false;
  bool seen_b = false;
  for (const auto& field : event.fields) {
    if (field.value == a) seen_a = true;
    if (field.value == b) seen_b = true;
  }
  return seen_a && seen_b;
}

// A tracker in which every failure of the verdict table holds at once.
TortureTracker tracker_failing_everything() {
  TortureTracker t;
  t.gpu_uuid = kGpu;
  t.workload_name = kTortureName;
  t.started_at = kBase;
  t.cancelled = true;
  // Two PIDs and, below, two Xid codes that are not in ascending order, so the texts show both the
  // separator and that the order of insertion is kept.
  t.foreign_pids = {4242, 4243};
  t.cuda_error = "cuMemcpyDtoH failed: CUDA_ERROR_ILLEGAL_ADDRESS (700)";
  t.xid_codes = {79, 48};
  t.pattern_errors = 2;
  t.tested_bytes = 12 * kGiB + kGiB / 2;
  // Uncorrected errors go from 3 to 5 and retirement becomes pending only afterwards, which makes
  // two separate ECC failures hold together. The corrected count rises too and must not produce a
  // failure of its own.
  t.ecc_before = EccCounters{.corrected = 0, .uncorrected = 3, .retired_pending = false};
  t.ecc_after = EccCounters{.corrected = 1, .uncorrected = 5, .retired_pending = true};
  t.hw_thermal_slowdown = true;
  t.slowdown_core_c = 91.2;
  return t;
}

// Starts with all eight failures present and removes them one at a time. Each step clears only the
// cause just reported, so the next verdict shows which failure was hidden behind it. The table
// order is therefore the precedence itself, and a new failure has to be added both here and in the
// tracker above.
TEST(TortureVerdict, FirstFailureWinsInOrderOfPrecedence) {
  struct Step {
    const char* failure;
    const char* detail;
    std::function<void(TortureTracker&)> clear;
  };
  const Step steps[] = {
      {"cancelled", "cancelled", [](TortureTracker& t) { t.cancelled = false; }},
      {"gpu_busy", "another process started computing on the GPU (PID 4242, 4243)",
       [](TortureTracker& t) { t.foreign_pids.clear(); }},
      {"cuda_error", "cuMemcpyDtoH failed: CUDA_ERROR_ILLEGAL_ADDRESS (700)",
       [](TortureTracker& t) { t.cuda_error.reset(); }},
      {"xid", "Xid 79, 48 reported during the test",
       [](TortureTracker& t) { t.xid_codes.clear(); }},
      {"pattern_mismatch", "2 memory word(s) read back wrong over 12.5 GiB",
       [](TortureTracker& t) { t.pattern_errors = 0; }},
      {"ecc_uncorrected", "uncorrectable ECC errors rose from 3 to 5",
       [](TortureTracker& t) { t.ecc_after->uncorrected = 3; }},
      {"retirement_pending", "memory pages are pending retirement: reboot the node before retrying",
       [](TortureTracker& t) { t.ecc_after->retired_pending = false; }},
      {"thermal_slowdown", "HW thermal slowdown asserted at 91 °C",
       [](TortureTracker& t) { t.hw_thermal_slowdown = false; }},
  };
  // One tracker is shared by all the steps and is not rebuilt, because a step relies on every
  // earlier cause having been cleared.
  TortureTracker tracker = tracker_failing_everything();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.failure);
    const auto verdict = compute_torture_verdict(tracker);
    ASSERT_TRUE(verdict.has_value());
    EXPECT_EQ(verdict->failure, step.failure);
    EXPECT_EQ(verdict->detail, step.detail);
    // Clearing comes after the checks. Done earlier, it would remove the very failure this step
    // expects.
    step.clear(tracker);
  }
  // What remains here is a corrected count that rose from 0 to 1, a recorded slowdown temperature
  // and a tested size. None of these fails a run by itself.
  EXPECT_FALSE(compute_torture_verdict(tracker).has_value());
}

// A rise can only be judged when both readings carry an uncorrected count, so a missing record or
// count on either side gives no failure. Pending retirement is judged from the later reading
// alone, and fails even without an earlier record.
TEST(TortureVerdict, EccCountersFailOnlyOnARiseOrPendingRetirement) {
  struct Case {
    const char* name;
    std::optional<EccCounters> before;
    std::optional<EccCounters> after;
    std::optional<std::string> failure;
  };
  const EccCounters three{.corrected = 0, .uncorrected = 3, .retired_pending = false};
  const Case cases[] = {
      {"unchanged", three, three, std::nullopt},
      {"fell", EccCounters{.uncorrected = 5}, three, std::nullopt},
      {"corrected rose only", three, EccCounters{.corrected = 9, .uncorrected = 3}, std::nullopt},
      {"no record before", std::nullopt, EccCounters{.uncorrected = 5}, std::nullopt},
      {"no count before", EccCounters{.corrected = 0}, EccCounters{.uncorrected = 5}, std::nullopt},
      {"no record after", three, std::nullopt, std::nullopt},
      {"no count after", three, EccCounters{.corrected = 0, .retired_pending = false},
       std::nullopt},
      {"rose", three, EccCounters{.uncorrected = 5}, "ecc_uncorrected"},
      {"unchanged but pending retirement", three,
       EccCounters{.corrected = 0, .uncorrected = 3, .retired_pending = true},
       "retirement_pending"},
      {"pending retirement without a record before", std::nullopt,
       EccCounters{.retired_pending = true}, "retirement_pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TortureTracker tracker;
    tracker.ecc_before = c.before;
    tracker.ecc_after = c.after;
    const auto verdict = compute_torture_verdict(tracker);
    // The verdict is turned into an optional failure name, so that rows expecting no failure and
    // rows expecting one go through the same comparison.
    EXPECT_EQ(verdict ? std::optional(verdict->failure) : std::nullopt, c.failure);
  }
}

// Each case sets only the fields of one failure on a fresh tracker, so nothing of higher
// precedence can hide the text under test.
TEST(TortureVerdict, DetailsFormatSizesTemperaturesAndLists) {
  struct Case {
    std::function<void(TortureTracker&)> set;
    const char* detail;
  };
  const Case cases[] = {
      {[](TortureTracker& t) { t.foreign_pids = {4242}; },
       "another process started computing on the GPU (PID 4242)"},
      {[](TortureTracker& t) { t.xid_codes = {79}; }, "Xid 79 reported during the test"},
      {[](TortureTracker& t) {
         t.xid_codes = {13, 31, 43};
       },
       "Xid 13, 31, 43 reported during the test"},
      {[](TortureTracker& t) {
         t.pattern_errors = 1;
         t.tested_bytes = 9 * kGiB + kGiB / 2;
       },
       "1 memory word(s) read back wrong over 9.5 GiB"},
      {[](TortureTracker& t) {
         t.pattern_errors = 123456789;
         // 80 GiB less 512 MiB is 79.5 GiB, so the size must keep its half and not be shown as a
         // whole number.
         t.tested_bytes = 80 * kGiB - 512 * (1ULL << 20);
       },
       "123456789 memory word(s) read back wrong over 79.5 GiB"},
      {[](TortureTracker& t) {
         t.hw_thermal_slowdown = true;
         // 90.6 is shown as 91, and the 91.2 of the verdict table is shown as 91 too. Together
         // they pin rounding to the nearest degree, as neither cutting off nor rounding up would
         // give both.
         t.slowdown_core_c = 90.6;
       },
       "HW thermal slowdown asserted at 91 °C"},
      // A sample that carried no usable core temperature names none.
      {[](TortureTracker& t) { t.hw_thermal_slowdown = true; }, "HW thermal slowdown asserted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    TortureTracker tracker;
    c.set(tracker);
    const auto verdict = compute_torture_verdict(tracker);
    ASSERT_TRUE(verdict.has_value());
    EXPECT_EQ(verdict->detail, c.detail);
  }
}

// The limit is 500 characters and not 500 bytes. A longer text keeps its first 499 characters and
// gets the ellipsis as the 500th, so a cut never splits a multi-byte character and the result
// never exceeds the limit.
TEST(TortureDetailCut, KeepsFiveHundredCharactersAndCutsLongerOnesAtCharacterBounds) {
  struct Case {
    const char* name;
    std::string unit;
    std::size_t count;
    std::string expected;
  };
  const Case cases[] = {
      {"short", "a", 12, repeat("a", 12)},
      {"exactly 500", "a", 500, repeat("a", 500)},
      {"501", "a", 501, repeat("a", 499) + "…"},
      {"long", "a", 5000, repeat("a", 499) + "…"},
      // 500 two-byte characters are 1000 bytes and still fit.
      {"500 two-byte", "é", 500, repeat("é", 500)},
      {"501 two-byte", "é", 501, repeat("é", 499) + "…"},
      {"four-byte", "😀", 600, repeat("😀", 499) + "…"},
      {"mixed", "a°", 300, repeat("a°", 249) + "a…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the mixed case, 300 times "a°" is 600 characters. The 499 that are kept are 249 whole
    // pairs, which is 498, plus one more "a", and then comes the ellipsis.
    const std::string cut = cut_torture_detail(repeat(c.unit, c.count));
    EXPECT_EQ(cut, c.expected);
    EXPECT_LE(code_points(cut), 500u);
  }
}

TEST(TortureResultPayload, FieldsInOrderWithTheVerdictAndTheRecords) {
  TortureTracker t;
  t.gpu_uuid = kGpu;
  t.started_at = kBase;
  t.ecc_before = EccCounters{.corrected = 1, .uncorrected = 3, .retired_pending = false};
  // The later uncorrected count is unknown, so the 3 read before cannot count as a rise, and the
  // payload has to show null and not 0.
  t.ecc_after = EccCounters{.corrected = 2, .uncorrected = std::nullopt, .retired_pending = false};
  t.max_core_c = 83.5;
  t.max_memory_c = 94.0;
  t.max_power_w = 301.25;
  // The tracker also holds 7 pattern errors. The verdict names the Xid codes because they come
  // first in precedence, while patternErrors still reports the count.
  t.xid_codes = {79, 48};
  t.pattern_errors = 7;
  t.tested_bytes = 12 * kGiB + kGiB / 2;

  const json::OJson p = torture_result_payload(t, kBase + 61'000, "boot-a", "550.90.07");
  EXPECT_EQ(keys_of(p),
            (std::vector<std::string>{"gpuUuid", "passed", "failure", "detail", "startedAt",
                                      "endedAt", "bootId", "driverVersion", "eccBefore", "eccAfter",
                                      "thermal", "xidCodes", "patternErrors"}));
  EXPECT_EQ(p["gpuUuid"], kGpu);
  EXPECT_EQ(p["passed"], false);
  EXPECT_EQ(p["failure"], "xid");
  EXPECT_EQ(p["detail"], "Xid 79, 48 reported during the test");
  EXPECT_EQ(p["startedAt"], kBase);
  EXPECT_EQ(p["endedAt"], kBase + 61'000);
  EXPECT_EQ(p["bootId"], "boot-a");
  EXPECT_EQ(p["driverVersion"], "550.90.07");
  EXPECT_EQ(keys_of(p["eccBefore"]),
            (std::vector<std::string>{"corrected", "uncorrected", "retiredPending"}));
  // Comparing the serialised text checks key order, nulls and number forms in one go, for example
  // that 94.0 stays a floating-point number.
  EXPECT_EQ(json::dump_compact(p["eccBefore"]),
            R"({"corrected":1,"uncorrected":3,"retiredPending":false})");
  EXPECT_EQ(json::dump_compact(p["eccAfter"]),
            R"({"corrected":2,"uncorrected":null,"retiredPending":false})");
  EXPECT_EQ(json::dump_compact(p["thermal"]),
            R"({"maxCoreC":83.5,"maxMemoryC":94.0,"maxPowerW":301.25,"hwThermalSlowdown":false})");
  EXPECT_EQ(json::dump_compact(p["xidCodes"]), "[79,48]");
  EXPECT_EQ(p["patternErrors"], 7u);
}

TEST(TortureResultPayload, PassedRunSummarisesAndAbsentValuesAreNull) {
  TortureTracker t;
  t.gpu_uuid = kGpu;
  t.started_at = kBase;
  t.tested_bytes = 9 * kGiB + kGiB / 2;
  t.memory_passes = 3;
  // The end time equals the start time and both identifiers are absent, which the payload has to
  // accept without inventing values.
  const json::OJson p = torture_result_payload(t, kBase, std::nullopt, std::nullopt);
  EXPECT_EQ(p["passed"], true);
  EXPECT_TRUE(p["failure"].is_null());
  EXPECT_EQ(p["detail"], "9.5 GiB tested over 3 memory pass(es), then sustained compute");
  EXPECT_TRUE(p["bootId"].is_null());
  EXPECT_TRUE(p["driverVersion"].is_null());
  EXPECT_TRUE(p["eccBefore"].is_null());
  EXPECT_TRUE(p["eccAfter"].is_null());
  // A core temperature or power that was not seen reads 0.0, while a memory temperature that was
  // not seen reads null. Consumers can tell only the latter from a real zero.
  EXPECT_EQ(json::dump_compact(p["thermal"]),
            R"({"maxCoreC":0.0,"maxMemoryC":null,"maxPowerW":0.0,"hwThermalSlowdown":false})");
  EXPECT_EQ(json::dump_compact(p["xidCodes"]), "[]");
  EXPECT_EQ(p["patternErrors"], 0u);
}

TEST(TortureResultPayload, LongCudaErrorIsCut) {
  TortureTracker t;
  // The prefix has 28 characters and each repeat has 14, so the text has 28 + 60 * 14 = 868
  // characters and must be cut. The degree sign takes two bytes, so counting bytes would cut it at
  // a different place.
  t.cuda_error = "cuModuleLoadDataEx failed / " + repeat("ptxas error ° ", 60);
  const json::OJson p = torture_result_payload(t, 0, std::nullopt, std::nullopt);
  const std::string detail = p["detail"];
  EXPECT_EQ(detail, cut_torture_detail(*t.cuda_error));
  EXPECT_EQ(code_points(detail), 500u);
}

// Drives a whole torture run on the calling thread against virtual time. A test scripts the system
// first, calls run(), which returns once the test has ended and its messages are sorted into
// progress_ and result_, and then checks those and the system's records. Script entries made after
// run() come too late.
class TortureRunTest : public ::testing::Test {
 protected:
  TortureRunTest() { fresh_system(); }

  // Replaces the system and forgets the collected messages, so that a table-driven test can run
  // once per row. It leaves cancel_ and torture_gpus_ as they are: a row that changed either would
  // affect the next one.
  void fresh_system() {
    sys_ = std::make_unique<VSys>();
    sys_->set_own_pid(kOwnPid);
    sys_->set_processes(kGpu, {kOwnPid});
    // The sample has no memory temperature, which is why results from this default show maxMemoryC
    // as null.
    sys_->set_thermals(ThermalSample{.temperature = 65, .power_draw = 240, .throttle_bits = 0});
    // Much of the expected timing in the tests follows from this value: passes start at 0, 3.5, 7
    // s and so on, and an event that falls inside a pass shows its effect when that pass is over.
    sys_->set_pass_time(3500ms);
    result_.reset();
    progress_.clear();
  }

  void run(std::uint64_t duration_sec) {
    auto [sender, receiver] = core::make_outbound_channel();
    // The caller claims the GPU before the run, and the run gives it up at its end. The insertion
    // must succeed, so this also catches a claim left over from an earlier run in the same test.
    ASSERT_TRUE(torture_gpus_.insert(kGpu));
    run_torture_test(kGpu, duration_sec, cancel_, kTortureName, *sys_, torture_gpus_,
                     TestEvents{.node_id = "node-7", .outbound = std::move(sender)});
    // Messages are read only after the run has returned. They have to wait in the channel until
    // then, and their order there is the order in which they were sent.
    collect(receiver);
  }

  // Enforces the protocol of the events: any number of progress messages, then at most one result,
  // and no other type. An ASSERT in here leaves only this helper, not the test that called it.
  void collect(core::OutboundReceiver& receiver) {
    while (auto message = receiver.try_recv()) {
      if (message->type == kTortureProgressEvent) {
        EXPECT_FALSE(result_.has_value()) << "progress after the result";
        progress_.push_back(message->payload);
      } else {
        ASSERT_EQ(message->type, kTortureResultEvent);
        ASSERT_FALSE(result_.has_value()) << "a second result";
        result_ = message->payload;
      }
    }
  }

  // What a torture run must leave behind whatever happened.
  void expect_cleaned_up() {
    EXPECT_FALSE(torture_gpus_.contains(kGpu));
    EXPECT_EQ(sys_->open_rigs(), 0u);
    const auto starts = sys_->records(Kind::kWorkloadStarted);
    const auto ends = sys_->records(Kind::kWorkloadEnded);
    // Comparing counts covers a run whose rig never opened, where both are zero, as well as one
    // that registered its workload and so must have ended it.
    EXPECT_EQ(starts.size(), ends.size());
    if (!ends.empty()) EXPECT_EQ(ends.back().text, kTortureName);
  }

  // Gives an empty string both for a passed run and when no result arrived. A test that expects
  // success therefore has to check "passed" or result_ itself.
  std::string failure() const {
    return result_ && (*result_)["failure"].is_string() ? (*result_)["failure"].get<std::string>()
                                                        : "";
  }
  std::string detail() const { return result_ ? (*result_)["detail"].get<std::string>() : ""; }

  std::unique_ptr<VSys> sys_;
  TortureGpuSet torture_gpus_;
  // Shared with the run by reference, so a callback scheduled on the virtual clock can cancel it
  // midway.
  std::atomic<bool> cancel_{false};
  std::vector<json::OJson> progress_;
  std::optional<json::OJson> result_;
};

TEST_F(TortureRunTest, ForeignProcessBeforeTheStartIsBusyWithoutTouchingTheGpu) {
  sys_->set_processes(kGpu, {kOwnPid, 4242});
  // Two readings are queued, since even a run refused at the start reads the counters before and
  // after. Their being equal keeps ECC out of the verdict.
  sys_->push_ecc(EccCounters{.corrected = 0, .uncorrected = 1, .retired_pending = false});
  sys_->push_ecc(EccCounters{.corrected = 0, .uncorrected = 1, .retired_pending = false});
  run(600);
  // The foreign process has to be noticed before the rig is opened. Opening first would take
  // memory on a GPU that somebody else is using.
  EXPECT_EQ(sys_->open_calls(), 0u);
  EXPECT_EQ(sys_->workload_calls(), 0u);
  EXPECT_FALSE(torture_gpus_.contains(kGpu));
  ASSERT_TRUE(result_.has_value());
  EXPECT_EQ((*result_)["passed"], false);
  EXPECT_EQ(failure(), "gpu_busy");
  EXPECT_EQ(detail(), "another process started computing on the GPU (PID 4242)");
  EXPECT_EQ(json::dump_compact((*result_)["eccAfter"]),
            R"({"corrected":0,"uncorrected":1,"retiredPending":false})");
  EXPECT_EQ(sys_->ecc_reads(), 2u);
  EXPECT_LT(sys_->now(), 1s);
}

TEST_F(TortureRunTest, SixtySecondsSpendTheFirstFortyPercentInMemoryPassesThenCompute) {
  sys_->set_tested_bytes(9 * kGiB + kGiB / 2);
  // The rig's own context shows up in the process list once it is open: never foreign.
  sys_->set_rig_context_pid(777);
  sys_->set_boot_id("boot-b");
  sys_->set_driver_version("550.90.07");
  run(60);

  // Passes start while less than 24 s have passed: at 0, 3.5, …, 21.
  const auto passes = sys_->records(Kind::kMemoryPass);
  const std::pair<std::uint32_t, std::uint32_t> cycle[] = {
      {0, 0x00000000}, {0, 0xFFFFFFFF}, {0, 0xAAAAAAAA},
      {0, 0x55555555}, {1, 0x00000000}, {1, 0xFFFFFFFF},
  };
  // 40 % of 60 s is 24 s. The seventh pass starts at 21 s, still inside that share, and runs to
  // 24.5 s, so no eighth pass starts.
  ASSERT_EQ(passes.size(), 7u);
  for (std::size_t i = 0; i < passes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(passes[i].at, static_cast<int>(i) * 3500ms);
    // There are six combinations of mode and pattern, so the seventh pass, at index 6, begins the
    // cycle again with mode 0 and pattern 0.
    EXPECT_EQ(passes[i].mode, cycle[i % 6].first);
    EXPECT_EQ(passes[i].pattern, cycle[i % 6].second);
  }

  const auto burns = sys_->records(Kind::kBurn);
  ASSERT_FALSE(burns.empty());
  // Compute begins at 24.5 s and not at 24 s, because a pass that has started is allowed to
  // finish.
  Nanos at = 24500ms;
  for (const auto& burn : burns) {
    EXPECT_EQ(burn.at, at);
    EXPECT_GT(burn.duration, Nanos::zero());
    EXPECT_LE(burn.duration, 1s);
    // Adding up the durations demands that the slices follow each other without a gap or an
    // overlap.
    at += burn.duration;
  }
  // From 24.5 s there are 35.5 s left, which is not a whole number of one-second slices. The run
  // ends exactly at 60 s only if a slice is shortened to fit.
  EXPECT_EQ(at, 60s);
  EXPECT_EQ(sys_->now(), 60s);

  std::vector<Kind> lifecycle;
  for (const auto& r : sys_->records()) {
    if (r.kind == Kind::kRigOpened || r.kind == Kind::kRigClosed ||
        r.kind == Kind::kWorkloadStarted || r.kind == Kind::kWorkloadEnded) {
      lifecycle.push_back(r.kind);
      if (r.kind == Kind::kRigOpened) EXPECT_FALSE(r.burn_in);
      if (r.kind == Kind::kWorkloadStarted) EXPECT_EQ(r.text, kTortureName);
    }
  }
  // The rig closes before the workload is marked as ended, so the GPU is not reported as free
  // while the rig still holds its memory.
  EXPECT_EQ(lifecycle, (std::vector<Kind>{Kind::kRigOpened, Kind::kWorkloadStarted,
                                          Kind::kRigClosed, Kind::kWorkloadEnded}));
  expect_cleaned_up();

  // Thermal, process and Xid sampling at most once a second.
  const auto samples = sys_->thermal_query_times();
  ASSERT_FALSE(samples.empty());
  for (std::size_t i = 1; i < samples.size(); ++i) EXPECT_GE(samples[i] - samples[i - 1], 1s);

  ASSERT_TRUE(result_.has_value());
  EXPECT_EQ(keys_of(*result_), (std::vector<std::string>{"nodeId", "gpuUuid", "passed", "failure",
                                                         "detail", "startedAt", "endedAt", "bootId",
                                                         "driverVersion", "eccBefore", "eccAfter",
                                                         "thermal", "xidCodes", "patternErrors"}));
  EXPECT_EQ((*result_)["nodeId"], "node-7");
  EXPECT_EQ((*result_)["gpuUuid"], kGpu);
  EXPECT_EQ((*result_)["passed"], true);
  EXPECT_TRUE((*result_)["failure"].is_null());
  EXPECT_EQ(detail(), "9.5 GiB tested over 7 memory pass(es), then sustained compute");
  EXPECT_EQ((*result_)["startedAt"], kBase);
  EXPECT_EQ((*result_)["endedAt"], kBase + 60'000);
  EXPECT_EQ((*result_)["bootId"], "boot-b");
  EXPECT_EQ((*result_)["driverVersion"], "550.90.07");
  EXPECT_EQ(json::dump_compact((*result_)["thermal"]),
            R"({"maxCoreC":65.0,"maxMemoryC":null,"maxPowerW":240.0,"hwThermalSlowdown":false})");

  // Progress: memory first, compute as soon as the compute phase starts, at most one per 5 s
  // otherwise, and never a long silence while compute slices tick every second.
  ASSERT_GE(progress_.size(), 2u);
  std::optional<std::uint64_t> compute_at;
  for (std::size_t i = 0; i < progress_.size(); ++i) {
    const auto& p = progress_[i];
    SCOPED_TRACE(json::dump_compact(p));
    EXPECT_EQ(keys_of(p), (std::vector<std::string>{"nodeId", "gpuUuid", "phase", "progress",
                                                    "elapsedSec", "at"}));
    EXPECT_EQ(p["nodeId"], "node-7");
    EXPECT_EQ(p["gpuUuid"], kGpu);
    const std::uint64_t when = p["at"];
    const double progress = p["progress"];
    EXPECT_LE(progress, 1.0);
    // Progress is the elapsed share of the whole run and not of the current phase: at the change
    // to compute it is 24.5 / 60, about 0.41.
    EXPECT_NEAR(progress, static_cast<double>(when - kBase) / 60'000.0, 1e-9);
    // Integer division drops the fraction, so 24,500 ms is reported as 24 s.
    EXPECT_EQ(p["elapsedSec"], (when - kBase) / 1000);
    const std::string phase = p["phase"];
    if (i == 0) {
      EXPECT_EQ(phase, "memory");
      EXPECT_EQ(when, kBase);
      continue;
    }
    const std::uint64_t gap = when - progress_[i - 1]["at"].get<std::uint64_t>();
    // The first compute event is exempt from the 5 s spacing, because the change of phase is
    // announced at once. The ones after it are measured from this event.
    if (phase == "compute" && !compute_at) {
      compute_at = when;
      EXPECT_EQ(when, kBase + 24'500);
      continue;
    }
    EXPECT_EQ(phase, compute_at ? "compute" : "memory");
    EXPECT_GE(gap, 5000u);
    // Compute slices last at most 1 s, so an event that becomes due after 5 s is sent by 6 s. The
    // memory phase gets no such upper bound, since one pass alone takes 3.5 s.
    if (compute_at) EXPECT_LE(gap, 6000u);
  }
  EXPECT_TRUE(compute_at.has_value());
}

// A requested length of zero is raised to one second. The memory share is then 0.4 s, and with
// passes of 100 ms those at 0, 100, 200 and 300 ms fit, while 400 ms is no longer below the bound.
TEST_F(TortureRunTest, ZeroSecondsRunsOneSecond) {
  sys_->set_pass_time(100ms);
  run(0);
  EXPECT_EQ(sys_->records(Kind::kMemoryPass).size(), 4u);
  EXPECT_EQ(sys_->now(), 1s);
  EXPECT_EQ((*result_)["endedAt"], kBase + 1000);
  EXPECT_EQ((*result_)["passed"], true);
}

TEST_F(TortureRunTest, ForeignProcessDuringComputeEndsTheRunBusy) {
  // The list changes during the pass that runs from 28 to 31.5 s. The 32 s bound below leaves room
  // for that pass to end, but not for another.
  sys_->at(30s, [this] { sys_->set_processes(kGpu, {kOwnPid, 4242, 4243}); });
  run(600);
  EXPECT_EQ(failure(), "gpu_busy");
  EXPECT_EQ(detail(), "another process started computing on the GPU (PID 4242, 4243)");
  EXPECT_LE(sys_->now(), 32s);
  expect_cleaned_up();
}

TEST_F(TortureRunTest, CancelDuringTheMemoryPhaseWinsOverPatternErrors) {
  // The flag is set inside the first pass, which still runs to 3.5 s and reports its 2 mismatches.
  // Both failures then hold, so the verdict has to follow precedence, and the count stays in the
  // result.
  sys_->at(1s, [this] { cancel_ = true; });
  sys_->set_mismatch_script(
      [](std::uint64_t pass, std::uint32_t, std::uint32_t) { return pass == 0 ? 2 : 0; });
  run(600);
  EXPECT_EQ(failure(), "cancelled");
  EXPECT_EQ(detail(), "cancelled");
  EXPECT_EQ((*result_)["patternErrors"], 2u);
  EXPECT_EQ(sys_->records(Kind::kMemoryPass).size(), 1u);
  EXPECT_TRUE(sys_->records(Kind::kBurn).empty());
  expect_cleaned_up();
}

TEST_F(TortureRunTest, PatternErrorsEndTheRunAfterThatPass) {
  // The script counts passes from zero, so index 1 is the second pass. Exactly two pass records
  // must follow, and no burn.
  sys_->set_mismatch_script(
      [](std::uint64_t pass, std::uint32_t, std::uint32_t) { return pass == 1 ? 2 : 0; });
  run(600);
  EXPECT_EQ(failure(), "pattern_mismatch");
  EXPECT_EQ(detail(), "2 memory word(s) read back wrong over 12.5 GiB");
  EXPECT_EQ((*result_)["patternErrors"], 2u);
  EXPECT_EQ(sys_->records(Kind::kMemoryPass).size(), 2u);
  EXPECT_TRUE(sys_->records(Kind::kBurn).empty());
  expect_cleaned_up();
}

TEST_F(TortureRunTest, XidDuringTheRunWinsOverPatternErrorsAndIsListedOnce) {
  // Before the start, and on another GPU: not this test's.
  sys_->add_xid(kGpu, 13, kBase - 5000);
  sys_->add_xid_at(kOtherGpu, 31, 8s);
  // All four reports fall into the third pass, from 7 to 10.5 s, which is also the one that finds
  // mismatches. The code has to be collected after that pass, before the verdict is formed, and
  // listed once.
  for (Nanos at : {8000ms, 8100ms, 9000ms, 10400ms}) sys_->add_xid_at(kGpu, 79, at);
  sys_->set_mismatch_script(
      [](std::uint64_t pass, std::uint32_t, std::uint32_t) { return pass == 2 ? 2 : 0; });
  run(600);
  EXPECT_EQ(failure(), "xid");
  EXPECT_EQ(detail(), "Xid 79 reported during the test");
  EXPECT_EQ(json::dump_compact((*result_)["xidCodes"]), "[79]");
  EXPECT_EQ((*result_)["patternErrors"], 2u);
  expect_cleaned_up();
}

TEST_F(TortureRunTest, AtMostThirtyTwoDistinctXidCodesFirstSeenFirst) {
  for (std::uint32_t code = 1; code <= 33; ++code) {
    // Codes 1 to 33 are reported from 8.001 to 8.033 s and again a second later, all within one
    // pass. The repeats must not use up places in the list, and code 33 is dropped because 32
    // distinct codes are already held.
    sys_->add_xid_at(kGpu, code, 8s + code * 1ms);
    sys_->add_xid_at(kGpu, code, 9s + code * 1ms);
  }
  run(600);
  std::vector<std::uint32_t> expected;
  for (std::uint32_t code = 1; code <= 32; ++code) expected.push_back(code);
  EXPECT_EQ((*result_)["xidCodes"].get<std::vector<std::uint32_t>>(), expected);
  EXPECT_EQ(failure(), "xid");
}

TEST_F(TortureRunTest, CudaErrorsEndTheRunWithTheirText) {
  struct Case {
    const char* name;
    std::function<void(VSys&)> inject;
    // Zero when the opening itself fails, because the workload is registered only once a rig
    // exists.
    std::size_t workloads_started;
  };
  const std::string text = "only 100 MiB of VRAM free — too little to test";
  const Case cases[] = {
      {"open", [&](VSys& s) { s.set_open_fault(VSys::fail_calls(0, text)); }, 0},
      {"memory pass", [&](VSys& s) { s.set_memory_pass_fault(VSys::fail_calls(2, text)); }, 1},
      {"burn", [&](VSys& s) { s.set_burn_fault(VSys::fail_calls(3, text)); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row needs a system without the previous row's fault and records. The set of claimed
    // GPUs is kept, so run() also proves that the failed run before it released the GPU.
    fresh_system();
    c.inject(*sys_);
    run(600);
    EXPECT_EQ(failure(), "cuda_error");
    EXPECT_EQ(detail(), text);
    EXPECT_EQ(sys_->records(Kind::kWorkloadStarted).size(), c.workloads_started);
    expect_cleaned_up();
  }
}

TEST_F(TortureRunTest, EccCountersAreReadBeforeAndAfter) {
  struct Case {
    std::optional<std::uint64_t> after_uncorrected;
    bool pending;
    const char* failure;
    const char* detail;
  };
  const Case cases[] = {
      {3, true, "retirement_pending",
       "memory pages are pending retirement: reboot the node before retrying"},
      {5, false, "ecc_uncorrected", "uncorrectable ECC errors rose from 3 to 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    // The system is kept across the rows, so only the earlier result has to go, as collect()
    // refuses a second one. The erase lets the next claim succeed even if the run before did not
    // release the GPU.
    result_.reset();
    torture_gpus_.erase(kGpu);
    const EccCounters before{.corrected = 0, .uncorrected = 3, .retired_pending = false};
    const EccCounters after{
        .corrected = 0, .uncorrected = c.after_uncorrected, .retired_pending = c.pending};
    // Readings are handed out in the order they are pushed: the first answers the read before the
    // test and the second the read after it. Swapping them would turn the rise from 3 to 5 into a
    // fall.
    sys_->push_ecc(before);
    sys_->push_ecc(after);
    run(10);
    EXPECT_EQ(failure(), c.failure);
    EXPECT_EQ(detail(), c.detail);
    EXPECT_EQ(json::dump_compact((*result_)["eccBefore"]),
              R"({"corrected":0,"uncorrected":3,"retiredPending":false})");
    // Dereferencing is valid because both rows carry a count. A row without one would need a check
    // for null here instead.
    EXPECT_EQ((*result_)["eccAfter"]["uncorrected"], *c.after_uncorrected);
    EXPECT_EQ((*result_)["eccAfter"]["retiredPending"], c.pending);
  }
}

TEST_F(TortureRunTest, ThermalSlowdownEndsTheRunAndMaximaIgnoreNan) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Three stages: usable values, then NaN, then a slowdown. The maxima have to come from the first
  // and last stage, giving 91.2 for the core, 85 for memory, and 250.5 for power, as the final 200
  // is lower. A NaN that got into a maximum would spoil the later comparisons.
  sys_->set_thermal_script(
      [&](std::string_view, Nanos now) -> std::expected<ThermalSample, std::string> {
        if (now < 5s) {
          return ThermalSample{.memory_temperature = 80, .temperature = 70, .power_draw = 250.5};
        }
        if (now < 30s)
          return ThermalSample{.memory_temperature = nan, .temperature = nan, .power_draw = nan};
        // The slowdown bit is combined with another one, so the run must test for the bit itself
        // and not compare the whole mask.
        return ThermalSample{.memory_temperature = 85,
                             .temperature = 91.2,
                             .power_draw = 200,
                             .throttle_bits = kHwThermalSlowdownBit | 0x4};
      });
  run(600);
  EXPECT_EQ(failure(), "thermal_slowdown");
  EXPECT_EQ(detail(), "HW thermal slowdown asserted at 91 °C");
  EXPECT_EQ(json::dump_compact((*result_)["thermal"]),
            R"({"maxCoreC":91.2,"maxMemoryC":85.0,"maxPowerW":250.5,"hwThermalSlowdown":true})");
  EXPECT_LE(sys_->now(), 32s);
  expect_cleaned_up();
}

TEST_F(TortureRunTest, SamplesWithoutTemperaturesLeaveThemUnknown) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The slowdown bit is set in every sample but no temperature is usable. The run still has to
  // fail, with a text that names no temperature, while the power reading is kept.
  sys_->set_thermals(ThermalSample{.memory_temperature = nan,
                                   .temperature = nan,
                                   .power_draw = 300,
                                   .throttle_bits = kHwThermalSlowdownBit});
  run(60);
  EXPECT_EQ(failure(), "thermal_slowdown");
  EXPECT_EQ(detail(), "HW thermal slowdown asserted");
  EXPECT_EQ(json::dump_compact((*result_)["thermal"]),
            R"({"maxCoreC":0.0,"maxMemoryC":null,"maxPowerW":300.0,"hwThermalSlowdown":true})");
  expect_cleaned_up();
}

TEST_F(TortureRunTest, FailingQueriesAreAbsorbed) {
  // A listing that fails does not count as a foreign process here, so the torture test carries on.
  // The burn-in loop treats the same failure as a reason to release the GPU.
  sys_->set_process_script(kGpu,
                           [](Nanos) -> std::expected<std::vector<std::uint32_t>, std::string> {
                             return std::unexpected("NVML_ERROR_UNKNOWN");
                           });
  sys_->set_thermal_script(
      [](std::string_view, Nanos) -> std::expected<ThermalSample, std::string> {
        return std::unexpected("NVML_ERROR_GPU_IS_LOST");
      });
  sys_->set_boot_id(std::nullopt);
  sys_->set_driver_version(std::nullopt);
  run(10);
  EXPECT_EQ((*result_)["passed"], true);
  EXPECT_TRUE((*result_)["bootId"].is_null());
  EXPECT_TRUE((*result_)["driverVersion"].is_null());
  EXPECT_TRUE((*result_)["eccBefore"].is_null());
  EXPECT_TRUE((*result_)["eccAfter"].is_null());
  EXPECT_EQ(json::dump_compact((*result_)["thermal"]),
            R"({"maxCoreC":0.0,"maxMemoryC":null,"maxPowerW":0.0,"hwThermalSlowdown":false})");
  // The failing queries must not shorten the run: it takes its full 10 s and passes.
  EXPECT_EQ(sys_->now(), 10s);
}

TEST_F(TortureRunTest, WallClockGoingBackNeverEndsBeforeTheStart) {
  // The wall clock drops by an hour halfway through. The plain end time would be almost an hour
  // before the start, so the result reports the start time for both. The length of the run is
  // measured on the other clock and is not affected.
  sys_->at(5s, [this] { sys_->set_wall_offset_ms(-3'600'000); });
  run(10);
  EXPECT_EQ((*result_)["startedAt"], kBase);
  EXPECT_EQ((*result_)["endedAt"], kBase);
}

TEST_F(TortureRunTest, ExceptionLeavesTheGpuFreeAndTheRigClosed) {
  sys_->set_burn_fault([](std::uint64_t call) -> std::optional<std::string> {
    // Burn calls are counted from zero, so the exception comes in the third slice, with the rig
    // open and the workload registered. That is the state in which cleaning up matters.
    if (call == 2) throw std::runtime_error("driver went away");
    return std::nullopt;
  });
  auto [sender, receiver] = core::make_outbound_channel();
  ASSERT_TRUE(torture_gpus_.insert(kGpu));
  // Called directly and not through run(), because the exception would leave that helper before it
  // collected any messages. Releasing the GPU, the rig and the workload then has to happen during
  // unwinding.
  EXPECT_THROW(run_torture_test(kGpu, 60, cancel_, kTortureName, *sys_, torture_gpus_,
                                TestEvents{.node_id = "node-7", .outbound = std::move(sender)}),
               std::runtime_error);
  EXPECT_EQ(sys_->records(Kind::kWorkloadStarted).size(), 1u);
  expect_cleaned_up();
}

// Runs the burn-in loop on a thread of its own, since it ends only when told to stop. Tests put
// their events on the virtual clock, call run_until(), which starts the loop and joins it, and
// then read the records. Everything the callbacks write is read after the join.
class BurnInLoopTest : public ::testing::Test {
 protected:
  BurnInLoopTest() { fresh_system(); }

  void fresh_system() {
    sys_ = std::make_unique<VSys>();
    sys_->set_own_pid(kOwnPid);
    sys_->set_processes(kGpu, {kOwnPid});
    sys_->set_rig_context_pid(777);
    // run_until() leaves the flag set, so without this reset the loop of the next table row would
    // stop at once.
    stop_ = false;
    holds_at_.clear();
  }
  // Covers a test that leaves early through a failed ASSERT. Destroying a std::thread that is
  // still joinable terminates the program, and joining without setting the flag first would wait
  // for ever. The join also has to come before the members the loop refers to are destroyed.
  ~BurnInLoopTest() override {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
  }

  void start() {
    thread_ = std::thread(
        [this] { run_burn_in_thread(kGpu, stop_, holds_, kBurnName, *sys_, torture_gpus_); });
  }
  // Runs the loop until virtual time `end`, then checks what a stopped burn-in leaves.
  void run_until(Nanos end) {
    // The stop is scheduled before the thread starts. Scheduled afterwards, virtual time could
    // already have moved past it.
    sys_->at(end, [this] { stop_ = true; });
    start();
    thread_.join();
    EXPECT_EQ(sys_->open_rigs(), 0u);
    EXPECT_FALSE(holds_.load());
    EXPECT_GE(sys_->now(), end);
  }
  // Checks `at` (virtual time) now and remembers whether the loop held the GPU then.
  void sample_holds(Nanos at) {
    sys_->at(at, [this, at] { holds_at_.emplace_back(at, holds_.load()); });
  }

  struct Interval {
    Nanos opened;
    Nanos closed;
  };
  // The spans with the rig open; also checks that every opening registered the workload and
  // every closing ended it, in that order.
  std::vector<Interval> rig_intervals() const {
    // Replays the records as a small state machine. opened holds the start of the current span,
    // and expect_next the workload record that must come next, so a missing, repeated or misplaced
    // record fails the test that asked for the spans.
    std::vector<Interval> out;
    std::optional<Nanos> opened;
    std::optional<Kind> expect_next;
    for (const auto& r : sys_->records()) {
      switch (r.kind) {
        case Kind::kRigOpened:
          EXPECT_TRUE(r.burn_in);
          EXPECT_FALSE(opened.has_value());
          opened = r.at;
          expect_next = Kind::kWorkloadStarted;
          break;
        case Kind::kWorkloadStarted:
        case Kind::kWorkloadEnded:
          EXPECT_EQ(r.text, kBurnName);
          // An empty expectation never equals a kind, so a workload record that follows neither an
          // opening nor a closing fails here as well.
          EXPECT_EQ(expect_next, r.kind);
          expect_next.reset();
          break;
        case Kind::kRigClosed:
          EXPECT_TRUE(opened.has_value());
          // The fallback to zero only keeps the walk going after the expectation above has failed,
          // as reading an empty optional would not be valid.
          out.push_back(Interval{opened.value_or(Nanos::zero()), r.at});
          opened.reset();
          expect_next = Kind::kWorkloadEnded;
          break;
        case Kind::kBurn:
          EXPECT_TRUE(opened.has_value()) << "burned with no rig open";
          // Slices of half a second set how quickly the loop can give way: it can look at its
          // conditions only between two of them.
          EXPECT_EQ(r.duration, 500ms);
          break;
        default:
          break;
      }
    }
    EXPECT_FALSE(opened.has_value());
    // After the last record no rig may be open and no workload record may be outstanding, so a
    // loop that stopped halfway through its release is caught.
    EXPECT_FALSE(expect_next.has_value());
    return out;
  }

  std::unique_ptr<VSys> sys_;
  TortureGpuSet torture_gpus_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> holds_{false};
  std::thread thread_;
  std::vector<std::pair<Nanos, bool>> holds_at_;
};

TEST_F(BurnInLoopTest, YieldsWithinASliceAndResumesAfterwards) {
  struct Case {
    const char* name;
    std::function<void()> take;
    std::function<void()> give_back;
  };
  const Case cases[] = {
      {"torture", [this] { torture_gpus_.insert(kGpu); }, [this] { torture_gpus_.erase(kGpu); }},
      {"workload", [this] { sys_->set_held_by_workload(kGpu, true); },
       [this] { sys_->set_held_by_workload(kGpu, false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_system();

    // The GPU is taken in the middle of the slice from 10 to 10.5 s. The bound of 10.7 s allows
    // one full slice after the request.
    sys_->at(10200ms, c.take);
    sys_->at(20100ms, c.give_back);
    sample_holds(5s);
    sample_holds(12s);
    sample_holds(25s);
    run_until(30s);

    const auto intervals = rig_intervals();
    ASSERT_EQ(intervals.size(), 2u);
    EXPECT_EQ(intervals[0].opened, Nanos::zero());
    EXPECT_GE(intervals[0].closed, 10200ms);
    EXPECT_LE(intervals[0].closed, 10700ms);
    EXPECT_GE(intervals[1].opened, 20100ms);
    // 250 ms after the GPU is given back: the waiting loop has to look again at least that often.
    EXPECT_LE(intervals[1].opened, 20350ms);
    // The stop at 30 s may also have to wait for a slice to end, hence the extra 500 ms.
    EXPECT_LE(intervals[1].closed, 30500ms);
    EXPECT_EQ(holds_at_,
              (std::vector<std::pair<Nanos, bool>>{{5s, true}, {12s, false}, {25s, true}}));
  }
}

TEST_F(BurnInLoopTest, EngineWorkloadStopsItAndItResumesAfterTheLinger) {
  auto registry = sys_->attach_workload_registry();
  sys_->set_gpu_index(kGpu, 0);
  std::optional<Nanos> engine_ended;
  // The callbacks refer to local variables of this test. That works because run_until() joins the
  // loop's thread before it returns, while those locals still exist.
  sys_->at(10s, [&] { registry->register_gpu_workload("engine-llm", {0}, false); });
  sys_->at(20s, [&] {
    engine_ended = sys_->now();
    registry->mark_gpu_workload_ended("engine-llm");
  });
  // The engine ends at 20 s and the linger lasts 60 s, so the loop may return just after 80 s. A
  // shorter run would not show the second span.
  run_until(100s);

  const auto intervals = rig_intervals();
  ASSERT_EQ(intervals.size(), 2u);
  // Its own registration does not make the GPU look busy to itself.
  EXPECT_EQ(intervals[0].opened, Nanos::zero());
  EXPECT_GE(intervals[0].closed, 10s);
  EXPECT_LE(intervals[0].closed, 11s);
  ASSERT_TRUE(engine_ended.has_value());
  // Strictly later than 60 s: at exactly that age the ended workload still holds the burn-in back.
  // The upper bound allows 500 ms for the loop to notice.
  EXPECT_GT(intervals[1].opened, *engine_ended + 60s);
  EXPECT_LE(intervals[1].opened, *engine_ended + 60s + 500ms);
  // The registry still knows the burn-in after it has ended, so its last registration can be
  // checked for the end time, the GPU index and the self-tracked mark.
  const auto own = registry->find(kBurnName);
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(own->ended_at.has_value());
  EXPECT_EQ(own->gpus, (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(own->self_tracked);
}

TEST_F(BurnInLoopTest, WaitsThirtySecondsAfterAFailedOpen) {
  log::CaptureLogs logs;
  const std::string error = "no CUDA device matches " + kGpu;
  // Only the first opening fails. The one tried after the wait succeeds, which gives one failure
  // record and one span.
  sys_->set_open_fault(VSys::fail_calls(0, error, 1));
  run_until(40s);
  const auto logged = logs.find("burn-in could not open the GPU");
  ASSERT_TRUE(logged.has_value());
  EXPECT_TRUE(logged_with(*logged, kGpu, error));
  const auto failed = sys_->records(Kind::kRigOpenFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at, Nanos::zero());
  // The failed opening must not have registered a workload, so the single start belongs to the
  // second attempt.
  EXPECT_EQ(sys_->records(Kind::kWorkloadStarted).size(), 1u);
  const auto intervals = rig_intervals();
  ASSERT_EQ(intervals.size(), 1u);
  EXPECT_GE(intervals[0].opened, 30s);
  EXPECT_LE(intervals[0].opened, 30250ms);
}

TEST_F(BurnInLoopTest, WaitsThirtySecondsAfterAFailedBurn) {
  log::CaptureLogs logs;
  const std::string error = "cuLaunchKernel failed: CUDA_ERROR_LAUNCH_FAILED";
  // Calls 0 to 3 succeed and fill four slices of 500 ms, so the failing call is made at 2 s, with
  // the rig open.
  sys_->set_burn_fault(VSys::fail_calls(4, error, 1));
  sample_holds(10s);
  run_until(40s);
  const auto logged = logs.find("burn-in kernel failed");
  ASSERT_TRUE(logged.has_value());
  EXPECT_TRUE(logged_with(*logged, kGpu, error));
  const auto failed = sys_->records(Kind::kBurnFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at, 2s);
  const auto intervals = rig_intervals();
  ASSERT_EQ(intervals.size(), 2u);
  // The rig is released as soon as the burn fails and not after the wait. The sample at 10 s
  // confirms that the GPU is not held meanwhile.
  EXPECT_EQ(intervals[0].closed, 2s);
  EXPECT_GE(intervals[1].opened, 32s);
  EXPECT_LE(intervals[1].opened, 32250ms);
  EXPECT_EQ(holds_at_, (std::vector<std::pair<Nanos, bool>>{{10s, false}}));
}

TEST_F(BurnInLoopTest, ReleasesForAnotherProcessOrAFailedListing) {
  struct Case {
    const char* name;
    VSys::ProcessScript busy;
    // How soon the loop must be back once the cause is gone: within 250 ms after a foreign
    // process, but up to 1 s after a failed listing, which is tried again less often.
    Nanos resume_within;
  };
  const Case cases[] = {
      {"foreign process",
       [](Nanos) -> std::expected<std::vector<std::uint32_t>, std::string> {
         return std::vector<std::uint32_t>{kOwnPid, 4242};
       },
       250ms},
      {"listing fails",
       [](Nanos) -> std::expected<std::vector<std::uint32_t>, std::string> {
         return std::unexpected("NVML_ERROR_UNKNOWN");
       },
       1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_system();

    // Changing the script at 5.2 s falls inside a slice, so the release is due by 5.7 s. A listing
    // that fails has to release the GPU too, because the loop can no longer tell whether it is
    // alone.
    sys_->at(5200ms, [&] { sys_->set_process_script(kGpu, c.busy); });
    sys_->at(15100ms, [&] { sys_->set_processes(kGpu, {kOwnPid}); });
    run_until(20s);

    const auto intervals = rig_intervals();
    ASSERT_EQ(intervals.size(), 2u);
    EXPECT_EQ(intervals[0].opened, Nanos::zero());
    EXPECT_GE(intervals[0].closed, 5200ms);
    EXPECT_LE(intervals[0].closed, 5700ms);
    EXPECT_GE(intervals[1].opened, 15100ms);
    EXPECT_LE(intervals[1].opened, 15100ms + c.resume_within);
  }
}

TEST_F(BurnInLoopTest, StopFlagFromAnotherThreadReleasesTheRig) {
  start();
  // Waits until the loop holds the GPU and has burned for a while, so that the stop meets an open
  // rig. If the wait fails, the fixture's destructor stops the thread.
  ASSERT_TRUE(sys_->wait_until([this] { return holds_.load() && sys_->now() >= 3s; }));
  // Set from the test's thread and not by a callback on the virtual clock, so the moment is not
  // fixed. The checks below therefore cover the release only and no times.
  stop_ = true;
  thread_.join();
  EXPECT_EQ(sys_->open_rigs(), 0u);
  EXPECT_FALSE(holds_.load());
  EXPECT_FALSE(rig_intervals().empty());
}

}  // namespace
}  // namespace velmora::gpu::reintegration_logic_tests
