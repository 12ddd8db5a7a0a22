/*
 * Checks what is sent about benchmark runs: how the JSON payloads read, which failure and
 * diagnostic an error turns into, and what becomes of an event when the outbound channel is full,
 * closed or no longer belongs to a session. Payload and mapping cases are tables, compared as
 * compact JSON text or as whole failure values. Sending cases go through EventChannel, where a
 * reporter writes to one end of a channel and the test reads the other. Diagnostics collect in a
 * ring shared by the process, so the fixture empties it before a test and expect_diagnostics
 * empties it again while checking.
 */
#include "modules/bench/events.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics.hpp"
#include "module/host.hpp"
#include "module/outbound.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;
using core::DiagnosticCategory;
using core::ModuleError;

// Long enough that only a missing event runs into it.
constexpr auto kEventGuard = 10s;

std::string event_text(const json::OJson& value) { return json::dump_compact(value); }

json::OJson json_of(std::string_view text) { return json::OJson::parse(text); }

// The load profile is fixed to "chat", which is where the "loadProfile":"chat" in the expected
// payloads comes from.
BenchRun events_run(std::int64_t benchmark_id, std::int64_t result_id) {
  BenchRun run;
  run.benchmark_id = benchmark_id;
  run.result_id = result_id;
  run.load_profile = "chat";
  return run;
}

// A session's context around an outbound channel of its own size, read by the test.
struct EventChannel {
  // Tests that need a full channel pass a capacity of 1, so that a single message blocks it.
  explicit EventChannel(std::size_t capacity = core::kOutboundCapacity) {
    // The member initialisers have already run, so the reporter was built on the context before
    // node_id and outbound were filled in. It shares the context and finds both there when it
    // sends.
    auto [sender, receiver] = core::make_outbound_channel(capacity);
    context->node_id = "n1";
    context->outbound = std::move(sender);
    outbound.emplace(std::move(receiver));
  }

  // The next message, none when nothing came within the guard or the channel closed.
  std::optional<core::WsMessage> next() {
    // Two levels of optional come back: the outer one is empty when the guard ran out, the inner
    // one when the channel closed. The receiver must still be present, so this cannot be called
    // after outbound was reset.
    auto receiving = util::with_timeout(kEventGuard, outbound->recv());
    std::optional<std::optional<core::WsMessage>> got = rt.block_on(std::move(receiving));
    if (!got) return std::nullopt;
    return std::move(*got);
  }

  // Sends until a message is refused, so the channel has no free slot afterwards. The filler has
  // its own type, "worker:stats", which lets a test tell it from the event it tried to send.
  void fill() {
    while (context->outbound.try_send(core::worker_message("worker:stats", 0))) {
    }
  }

  // Declaration order matters in two ways. The reporter's initialiser needs the context above it,
  // and the runtime, being first, is destroyed last, after the receiver, the reporter and this
  // object's hold on the context.
  util::Runtime rt{2};
  std::shared_ptr<core::ModuleContext> context = std::make_shared<core::ModuleContext>();
  std::shared_ptr<BenchReporter> reporter = std::make_shared<BenchReporter>(context);
  // Optional so that a test can destroy the receiver with reset() and so close the channel while
  // the sender in the context lives on.
  std::optional<core::OutboundReceiver> outbound;
};

// Every test starts from an empty ring, whatever ran before in this process.
class BenchEvents : public ::testing::Test {
 protected:
  void SetUp() override { core::drain_diagnostics(); }
};

struct RecordedDiagnostic {
  DiagnosticCategory category;
  std::string name;
  std::string message;
  // Repeats of one diagnostic are counted in one entry, so a case that records it three times
  // expects one element with 3 here, not three elements.
  std::uint32_t occurrences = 1;
};

// Compares by position, so the order of recording counts. Draining empties the ring, so a table
// loop that calls this after each case sees just the diagnostics of that case. An empty list
// asserts that nothing was recorded.
void expect_diagnostics(const std::vector<RecordedDiagnostic>& expected) {
  const core::DrainedDiagnostics drained = core::drain_diagnostics();
  // A wrong count has to stop the helper here, as the loop indexes both lists by the expected
  // size. The assertion returns from this function alone; the calling test goes on with its next
  // case.
  ASSERT_EQ(drained.entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const core::DiagnosticEntry& entry = drained.entries[i];
    EXPECT_EQ(entry.category, expected[i].category) << entry.name;
    EXPECT_EQ(entry.name, expected[i].name);
    EXPECT_EQ(entry.message, expected[i].message);
    EXPECT_EQ(entry.occurrences, expected[i].occurrences) << entry.name;
  }
}

TEST_F(BenchEvents, DurationIsWholeMillisecondsRoundedToHundredths) {
  struct Case {
    std::chrono::steady_clock::duration elapsed;
    double seconds;
  };
  // Halves do not all round the same way, because the value is a double before it is rounded.
  // 2.675 * 100 gives 267.5 and ends as 2.68, while 1.005 * 100 gives just under 100.5 and ends as
  // 1.0. Integer arithmetic would turn the second into 1.01 and change what is reported. The first
  // row loses its 567 us and becomes 1234 ms, hence 1.23.
  const Case cases[] = {
      {1234567us, 1.23},
      {1235ms, 1.24},
      // The fraction of a millisecond is dropped before rounding, not rounded up.
      {1234999us, 1.23},
      {5ms, 0.01},
      {2675ms, 2.68},
      {1005ms, 1.0},
      {4ms, 0.0},
      {0ms, 0.0},
      {90s, 90.0},
  };
  for (const Case& c : cases) {
    // Exact equality is intended: the result has to be the double nearest to the two-digit
    // decimal, or the payload would print a long tail of digits.
    EXPECT_EQ(duration_seconds(c.elapsed), c.seconds)
        << std::chrono::duration_cast<std::chrono::microseconds>(c.elapsed).count() << " us";
  }
}

TEST_F(BenchEvents, MetricAliasesCopyNumbersAndOnlyTheirTextColumns) {
  struct Case {
    const char* columns;
    const char* aliases;
  };
  // A known column whose value has the wrong type still gets its member, set to null, while an
  // absent column gets no member. Text passes for slo_version and pruned_bar_metric alone: "big"
  // for kv_capacity becomes null, and so does the number 3 for slo_version. Booleans, objects and
  // lists count as wrong too. In the full row the numbers are the positions in the table, 1 to 24,
  // with text at 12 and 22, so two swapped names would show. Input that is not an object, even a
  // list holding one, gives an empty object.
  const Case cases[] = {
      {R"({"ttft_ms":12.5,"slo_version":"v2","kv_capacity":"big"})",
       R"({"ttftMs":12.5,"sloVersion":"v2","kvCapacity":null})"},
      {R"({"slo_version":3,"pruned_bar_metric":false})",
       R"({"sloVersion":null,"prunedBarMetric":null})"},
      {R"({"ttft_ms":true,"goodput_rps":null,"e2e_p99_ms":{"a":1},"itl_p50_ms":[1]})",
       R"({"ttftMs":null,"itlP50Ms":null,"e2eP99Ms":null,"goodputRps":null})"},
      // Written in the table's order, whatever order the harness used; unknown columns ignored.
      {R"({"incumbent_benchmark_id":77,"pruned_bar_metric":"ttft","extra":1,"pruned_rung":-2})",
       R"({"prunedRung":-2,"prunedBarMetric":"ttft","incumbentBenchmarkId":77})"},
      {R"({"ttft_ms":1,"tokens_per_sec_single":2,"tokens_per_sec_multi":3,"ttft_p50_ms":4,)"
       R"("ttft_p99_ms":5,"itl_p50_ms":6,"itl_p99_ms":7,"e2e_p50_ms":8,"e2e_p99_ms":9,)"
       R"("goodput_rps":10,"goodput_concurrency":11,"slo_version":"s","avg_power_w":13,)"
       R"("max_power_w":14,"c_slo_max":15,"kv_capacity":16,"cv_primary":17,)"
       R"("error_rate_max":18,"completion_integrity":19,"vram_peak_gb":20,"pruned_rung":21,)"
       R"("pruned_bar_metric":"m","pruned_bar_value":23,"incumbent_benchmark_id":24})",
       R"({"ttftMs":1,"tokensPerSecSingle":2,"tokensPerSecMulti":3,"ttftP50Ms":4,)"
       R"("ttftP99Ms":5,"itlP50Ms":6,"itlP99Ms":7,"e2eP50Ms":8,"e2eP99Ms":9,)"
       R"("goodputRps":10,"goodputConcurrency":11,"sloVersion":"s","avgPowerW":13,)"
       R"("maxPowerW":14,"cSloMax":15,"kvCapacity":16,"cvPrimary":17,"errorRateMax":18,)"
       R"("completionIntegrity":19,"vramPeakGb":20,"prunedRung":21,"prunedBarMetric":"m",)"
       R"("prunedBarValue":23,"incumbentBenchmarkId":24})"},
      {R"([{"ttft_ms":1}])", "{}"},
      {R"("ttft_ms")", "{}"},
      {"null", "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(event_text(metric_aliases(json_of(c.columns))), c.aliases) << c.columns;
  }
}

// The expression is a pattern, not plain text: in `unrecognized arguments?` the last letter is
// optional, so both the singular and the plural match.
staging::FailurePattern failure_rule(std::string id, staging::FailureClass failure_class,
                                     std::string expression) {
  return staging::FailurePattern{std::move(id), failure_class, std::move(expression)};
}

TEST_F(BenchEvents, CompletePayloadWritesEachOutcomesMembersInOrder) {
  // Used by the last case alone, where the launch text has to be classified by a rule with an id
  // of its own.
  const std::vector<staging::FailurePattern> oom_rule = {
      failure_rule("gpu-oom", staging::FailureClass::kOom, "out of memory")};
  // The locked memory clock is left unset on purpose: it must appear as null and not be left out.
  // The power limit of 300 must appear as 300.0, since it is written as a floating-point number.
  gpu::PowerClockState telemetry;
  telemetry.driver_version = "550.54";
  telemetry.power_limit_w = 300;
  telemetry.power_max_limit_w = 350.5;
  telemetry.sm_clock_locked_mhz = 1980;
  telemetry.sm_clock_max_mhz = 2100;
  telemetry.nvlink_present = true;

  struct Case {
    const char* name;
    RunOutcome outcome;
    std::optional<gpu::PowerClockState> telemetry;
    std::optional<std::string> logs;
    const char* members;  // after "durationSeconds" (and "gpuTelemetry")
  };
  // The outcome decides both the members and their order. Logs appear as "errorLogs" for failures
  // alone; the texts given to the success and dominated cases must vanish. "envWarnings" belongs
  // to success, is [] when there is no usable list, and keeps just the strings, so the 3 stays in
  // "metrics" but not here. The two failure statuses differ in order: "failed" writes its
  // classification before "error", while "oom" writes the class first and the pattern id and
  // evidence line after "error". The evidence line is trimmed, so the two spaces around the torch
  // message are gone.
  const Case cases[] = {
      {"success",
       MeasuredSuccess{json_of(R"({"ttft_ms":10,"slo_version":"v1"})"),
                       json_of(R"({"tps":5,"env_warnings":["low clocks",3,"pcie_errors"]})")},
       telemetry, "engine said hi",
       R"("status":"success","metrics":{"tps":5,"env_warnings":["low clocks",3,"pcie_errors"]},)"
       R"("ttftMs":10,"sloVersion":"v1","loadProfile":"chat",)"
       R"("envWarnings":["low clocks","pcie_errors"])"},
      {"success without warnings", MeasuredSuccess{json::OJson(), json::OJson()}, std::nullopt,
       std::nullopt, R"("status":"success","metrics":null,"loadProfile":"chat","envWarnings":[])"},
      {"success with warnings that are not a list",
       MeasuredSuccess{json::OJson(), json_of(R"({"env_warnings":"pcie_errors"})")}, std::nullopt,
       std::nullopt,
       R"("status":"success","metrics":{"env_warnings":"pcie_errors"},"loadProfile":"chat",)"
       R"("envWarnings":[])"},
      {"disqualified with a reason",
       MeasuredDisqualified{json_of(R"({"ttft_ms":900})"),
                            json_of(R"({"disqualified_reason":"ttft over SLO"})"), "ttft over SLO"},
       std::nullopt, std::nullopt,
       R"("status":"disqualified","failureKind":"recipe",)"
       R"("metrics":{"disqualified_reason":"ttft over SLO"},"ttftMs":900,"loadProfile":"chat",)"
       R"("error":"ttft over SLO")"},
      {"disqualified without a reason",
       MeasuredDisqualified{json::OJson(), json_of("{}"), std::nullopt}, std::nullopt, std::nullopt,
       R"("status":"disqualified","failureKind":"recipe","metrics":{},"loadProfile":"chat")"},
      {"dominated", MeasuredDominated{json_of(R"({"pruned_rung":2})"), json_of(R"({"x":1})")},
       std::nullopt, "not reported",
       R"("status":"dominated","metrics":{"x":1},"prunedRung":2,"loadProfile":"chat")"},
      {"failed without classification or logs",
       BenchFailure{FailureStatus::kFailed, FailureKind::kInfrastructure, "cannot spawn bench: x",
                    std::nullopt},
       std::nullopt, std::nullopt,
       R"("status":"failed","failureKind":"infrastructure","error":"cannot spawn bench: x")"},
      {"failed with a controller rule's classification and logs",
       BenchFailure{FailureStatus::kFailed, FailureKind::kRecipe,
                    "Inference container exited during benchmark (exit code 1)",
                    staging::FailureMatch{staging::FailureClass::kEngineArg, "bad-arg",
                                          "error: unrecognized arguments: --foo"}},
       std::nullopt, "line 1\nerror: unrecognized arguments: --foo\n",
       R"("status":"failed","failureKind":"recipe","failureClass":"engine_arg",)"
       R"("failurePatternId":"bad-arg","failureEvidenceLine":"error: unrecognized arguments: --foo",)"
       R"j("error":"Inference container exited during benchmark (exit code 1)",)j"
       R"("errorLogs":"line 1\nerror: unrecognized arguments: --foo\n")"},
      {"failed classified by the built-in rule",
       BenchFailure{
           FailureStatus::kFailed, FailureKind::kRecipe,
           "Inference container exited during benchmark",
           staging::FailureMatch{staging::FailureClass::kOom, std::nullopt, "CUDA out of memory"}},
       std::nullopt, std::nullopt,
       R"("status":"failed","failureKind":"recipe","failureClass":"oom",)"
       R"("failureEvidenceLine":"CUDA out of memory",)"
       R"("error":"Inference container exited during benchmark")"},
      {"cancelled", benchmark_cancelled_error(), std::nullopt, std::nullopt,
       R"("status":"failed","failureKind":"cancelled","error":"Benchmark cancelled")"},
      {"oom from the engine's end", engine_ended_failure(EngineEndedEvent{137, true}), std::nullopt,
       "Killed",
       R"("status":"oom","failureClass":"oom","failureKind":"recipe",)"
       R"("error":"Inference container killed by OOM during benchmark","errorLogs":"Killed")"},
      {"oom classified from the launch text",
       map_launch_error(ModuleError::failed("loading weights\n  torch: CUDA out of memory  \n"),
                        oom_rule),
       std::nullopt, std::nullopt,
       R"("status":"oom","failureClass":"oom","failureKind":"recipe",)"
       R"("error":"loading weights\n  torch: CUDA out of memory  \n",)"
       R"("failurePatternId":"gpu-oom","failureEvidenceLine":"torch: CUDA out of memory")"},
  };
  for (const Case& c : cases) {
    // The head shared by the cases. The 1500 ms passed below become 1.5 seconds.
    std::string expected = R"({"nodeId":"n1","benchmarkId":7,"resultId":70,"durationSeconds":1.5,)";
    // Without a snapshot the "gpuTelemetry" member is missing altogether, not null. With one it
    // sits between the duration and the members of the outcome.
    if (c.telemetry) {
      expected += R"("gpuTelemetry":{"driverVersion":"550.54","powerLimitW":300.0,)"
                  R"("powerMaxLimitW":350.5,"smClockLockedMhz":1980,"smClockMaxMhz":2100,)"
                  R"("memClockLockedMhz":null,"nvlinkPresent":true},)";
    }
    expected += c.members;
    expected += "}";
    EXPECT_EQ(event_text(benchmark_complete_payload("n1", events_run(7, 70), 1500ms, c.telemetry,
                                                    c.outcome, c.logs)),
              expected)
        << c.name;
  }
}

TEST_F(BenchEvents, FailureMakersRecordTheirDiagnosticOnce) {
  constexpr auto kFailed = FailureStatus::kFailed;
  constexpr auto kRecipe = FailureKind::kRecipe;
  constexpr auto kInfra = FailureKind::kInfrastructure;
  // Fixed wording for the diagnostic; the actual cause stays in the failure's own message and is
  // not copied into the ring.
  const std::string launch_text = "GPU Velmora could not launch the benchmark workload";
  const std::string infra_text = "GPU Velmora could not prepare benchmark infrastructure";

  struct Case {
    const char* name;
    // A function and not a ready failure, because making the failure is what records the
    // diagnostic. Calling it inside the loop ties each record to its case; built with the table,
    // all records would pile up before the first check.
    std::function<BenchFailure()> make;
    BenchFailure failure;
    // None means the maker must leave the ring empty, as for a cancelled run or an engine that
    // ended by itself.
    std::optional<RecordedDiagnostic> diagnostic;
  };
  // Measurement errors become infrastructure failures that carry the error's message unchanged.
  // For artifact and harness errors the diagnostic repeats that message; for the others it has a
  // fixed text. An engine that ended counts as a recipe failure, with status oom when it was
  // killed for memory, and its exit code is added to the message when known, as in "(exit code
  // 137)".
  const Case cases[] = {
      {"cancelled",
       benchmark_cancelled_error,
       {kFailed, FailureKind::kCancelled, "Benchmark cancelled", std::nullopt},
       std::nullopt},
      {"engine OOM-killed",
       [] { return engine_ended_failure({std::nullopt, true}); },
       {FailureStatus::kOom, kRecipe, "Inference container killed by OOM during benchmark",
        std::nullopt},
       std::nullopt},
      {"engine exited with a code",
       [] { return engine_ended_failure({137, false}); },
       {kFailed, kRecipe, "Inference container exited during benchmark (exit code 137)",
        std::nullopt},
       std::nullopt},
      {"engine exited",
       [] { return engine_ended_failure({std::nullopt, false}); },
       {kFailed, kRecipe, "Inference container exited during benchmark", std::nullopt},
       std::nullopt},
      {"job file",
       [] {
         return measurement_failure({BenchErrorKind::kBenchJobFileError,
                                     "cannot write job file: No space left on device",
                                     std::nullopt});
       },
       {kFailed, kInfra, "cannot write job file: No space left on device", std::nullopt},
       RecordedDiagnostic{DiagnosticCategory::kStorageDisk, "BenchJobFileError",
                          "GPU Velmora could not prepare local benchmark storage"}},
      {"corpus",
       [] {
         return measurement_failure(
             {BenchErrorKind::kBenchCorpusError, "corpus staging: sha256 mismatch", std::nullopt});
       },
       {kFailed, kInfra, "corpus staging: sha256 mismatch", std::nullopt},
       RecordedDiagnostic{DiagnosticCategory::kModelTransfer, "BenchCorpusError",
                          "GPU Velmora could not stage the benchmark model"}},
      {"artifact",
       [] {
         return measurement_failure({BenchErrorKind::kBenchArtifactError,
                                     "cannot spawn bench: Permission denied", std::nullopt});
       },
       {kFailed, kInfra, "cannot spawn bench: Permission denied", std::nullopt},
       RecordedDiagnostic{DiagnosticCategory::kBenchArtifact, "BenchArtifactError",
                          "cannot spawn bench: Permission denied"}},
      {"harness, classification kept",
       [] {
         // The classification found earlier must survive the conversion, and it changes neither
         // the status nor the kind: the failure stays a failed infrastructure one.
         return measurement_failure(
             {BenchErrorKind::kBenchHarnessError, "bench exited 0 but emitted no result event",
              staging::FailureMatch{staging::FailureClass::kNoProgress, "stall", "stalled"}});
       },
       {kFailed, kInfra, "bench exited 0 but emitted no result event",
        staging::FailureMatch{staging::FailureClass::kNoProgress, "stall", "stalled"}},
       RecordedDiagnostic{DiagnosticCategory::kBenchArtifact, "BenchHarnessError",
                          "bench exited 0 but emitted no result event"}},
      {"launch kind",
       [] {
         return measurement_failure(
             {BenchErrorKind::kBenchEngineLaunchError, "no engine", std::nullopt});
       },
       {kFailed, kInfra, "no engine", std::nullopt},
       RecordedDiagnostic{DiagnosticCategory::kEngineLaunch, "BenchEngineLaunchError",
                          launch_text}},
      {"infrastructure kind",
       [] {
         return measurement_failure(
             {BenchErrorKind::kBenchInfrastructureError, "no GPU", std::nullopt});
       },
       {kFailed, kInfra, "no GPU", std::nullopt},
       RecordedDiagnostic{DiagnosticCategory::kStorageOrigin, "BenchInfrastructureError",
                          infra_text}},
      {"launch answer without endpoint",
       engine_launch_missing_endpoint_failure,
       {kFailed, kInfra, "engine launch returned no container id / port", std::nullopt},
       RecordedDiagnostic{DiagnosticCategory::kEngineLaunch, "BenchEngineLaunchError",
                          launch_text}},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ evaluates its arguments once, so the maker runs a single time and the ring holds
    // one record at most when it is drained below.
    EXPECT_EQ(c.make(), c.failure) << c.name;
    std::vector<RecordedDiagnostic> expected;
    if (c.diagnostic) expected.push_back(*c.diagnostic);
    // Failures inside expect_diagnostics are reported at that helper's own lines; the trace adds
    // which case was running.
    SCOPED_TRACE(c.name);
    expect_diagnostics(expected);
  }
}

TEST_F(BenchEvents, LaunchErrorsMapByKindAndCategory) {
  // Order is part of the test. The text "error: unrecognized arguments: --x (out of memory?)" fits
  // both rules and has to be classified by the first, as engine_arg with status failed. With the
  // rules swapped it would come out as oom.
  const std::vector<staging::FailurePattern> rules = {
      failure_rule("bad-arg", staging::FailureClass::kEngineArg, R"(unrecognized arguments?)"),
      failure_rule("gpu-oom", staging::FailureClass::kOom, "out of memory")};
  constexpr auto kFailed = FailureStatus::kFailed;
  constexpr auto kRecipe = FailureKind::kRecipe;
  constexpr auto kInfra = FailureKind::kInfrastructure;
  const std::string launch_text = "GPU Velmora could not launch the benchmark workload";
  const std::string infra_text = "GPU Velmora could not prepare benchmark infrastructure";

  struct Case {
    const char* name;
    // The error can be built together with the table, unlike the makers in the test above, because
    // it is the mapping in the loop that records the diagnostic.
    ModuleError error;
    BenchFailure failure;
    std::optional<RecordedDiagnostic> diagnostic;
  };
  // Two paths show here. Unavailable and bad-payload errors, and errors with a nonzero category,
  // become infrastructure failures and record one diagnostic; their text is not matched against
  // rules. Errors with no category, or with 0, count as the recipe's fault: no diagnostic, and the
  // rules look for a matching line. A number such as 12 selects its own diagnostic category, while
  // 300 belongs to none and falls back to kStorageOrigin. The last row fits neither rule, yet is
  // classified as oom with no pattern id, which is the built-in rule at work.
  const Case cases[] = {
      {"unavailable: its message, without the display prefix",
       ModuleError::unavailable("docker"),
       {kFailed, kInfra, "docker", std::nullopt},
       RecordedDiagnostic{DiagnosticCategory::kEngineLaunch, "BenchEngineLaunchError",
                          launch_text}},
      {"bad payload",
       ModuleError::bad_payload("missing field `name`"),
       {kFailed, kInfra, "missing field `name`", std::nullopt},
       RecordedDiagnostic{DiagnosticCategory::kEngineLaunch, "BenchEngineLaunchError",
                          launch_text}},
      {"category 5",
       ModuleError::failed("docker socket refused", 5),
       {kFailed, kInfra, "docker socket refused", std::nullopt},
       RecordedDiagnostic{DiagnosticCategory::kDocker, "BenchInfrastructureError",
                          "GPU Velmora could not access Docker for a benchmark"}},
      {"category 6",
       ModuleError::failed("health check timed out", 6),
       {kFailed, kInfra, "health check timed out", std::nullopt},
       RecordedDiagnostic{DiagnosticCategory::kEngineLaunch, "BenchInfrastructureError",
                          launch_text}},
      {"category 7 shows the text",
       ModuleError::failed("artifact missing", 7),
       {kFailed, kInfra, "artifact missing", std::nullopt},
       RecordedDiagnostic{DiagnosticCategory::kBenchArtifact, "BenchInfrastructureError",
                          "artifact missing"}},
      {"category 8",
       ModuleError::failed("Model \"m\" download failed", 8),
       {kFailed, kInfra, "Model \"m\" download failed", std::nullopt},
       RecordedDiagnostic{DiagnosticCategory::kModelTransfer, "BenchInfrastructureError",
                          "GPU Velmora could not stage the benchmark model"}},
      {"category 9",
       ModuleError::failed("shared origin is unavailable", 9),
       {kFailed, kInfra, "shared origin is unavailable", std::nullopt},
       RecordedDiagnostic{DiagnosticCategory::kStorageOrigin, "BenchInfrastructureError",
                          infra_text}},
      {"category 10",
       ModuleError::failed("disk reservation refused", 10),
       {kFailed, kInfra, "disk reservation refused", std::nullopt},
       RecordedDiagnostic{DiagnosticCategory::kStorageDisk, "BenchInfrastructureError",
                          "GPU Velmora could not prepare local benchmark storage"}},
      {"another category keeps its number",
       ModuleError::failed("proxy refused", 12),
       {kFailed, kInfra, "proxy refused", std::nullopt},
       RecordedDiagnostic{DiagnosticCategory::kProxy, "BenchInfrastructureError", infra_text}},
      {"a code no category holds",
       ModuleError::failed("odd", 300),
       {kFailed, kInfra, "odd", std::nullopt},
       RecordedDiagnostic{DiagnosticCategory::kStorageOrigin, "BenchInfrastructureError",
                          infra_text}},
      {"other with a category",
       ModuleError::other("image pull failed", 5),
       {kFailed, kInfra, "image pull failed", std::nullopt},
       RecordedDiagnostic{DiagnosticCategory::kDocker, "BenchInfrastructureError",
                          "GPU Velmora could not access Docker for a benchmark"}},
      {"plain failure, no rule matches",
       ModuleError::failed("engine exited with status 3"),
       {kFailed, kRecipe, "engine exited with status 3", std::nullopt},
       std::nullopt},
      {"plain failure, the first matching rule classifies",
       ModuleError::failed("boot\nerror: unrecognized arguments: --x (out of memory?)\n"),
       {kFailed, kRecipe, "boot\nerror: unrecognized arguments: --x (out of memory?)\n",
        staging::FailureMatch{staging::FailureClass::kEngineArg, "bad-arg",
                              "error: unrecognized arguments: --x (out of memory?)"}},
       std::nullopt},
      {"plain failure, an oom rule makes it oom",
       ModuleError::failed("RuntimeError: CUDA out of memory"),
       {FailureStatus::kOom, kRecipe, "RuntimeError: CUDA out of memory",
        staging::FailureMatch{staging::FailureClass::kOom, "gpu-oom",
                              "RuntimeError: CUDA out of memory"}},
       std::nullopt},
      {"code 0 is an engine's own failure",
       ModuleError::failed("engine health check timed out; logs (tail): error: unrecognized "
                           "arguments: --y",
                           0),
       {kFailed, kRecipe,
        "engine health check timed out; logs (tail): error: unrecognized arguments: --y",
        staging::FailureMatch{
            staging::FailureClass::kEngineArg, "bad-arg",
            "engine health check timed out; logs (tail): error: unrecognized arguments: --y"}},
       std::nullopt},
      {"other without a category is plain",
       ModuleError::other("OOM while loading"),
       {FailureStatus::kOom, kRecipe, "OOM while loading",
        staging::FailureMatch{staging::FailureClass::kOom, std::nullopt, "OOM while loading"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    // An oom classification changes the status as well, to kOom; the other classes leave it at
    // kFailed.
    EXPECT_EQ(map_launch_error(c.error, rules), c.failure) << c.name;
    std::vector<RecordedDiagnostic> expected;
    if (c.diagnostic) expected.push_back(*c.diagnostic);
    SCOPED_TRACE(c.name);
    expect_diagnostics(expected);
  }
}

// A run that never started still gets a full failure payload, marked by "notRun" and a duration of
// 0.0. The reason given by the caller is appended to a fixed opening, so it should read as the
// second half of a sentence.
TEST_F(BenchEvents, NotRunPayload) {
  EXPECT_EQ(
      event_text(not_run_event_payload("n1", events_run(7, 71), "the engine container is gone")),
      R"({"nodeId":"n1","benchmarkId":7,"resultId":71,"status":"failed",)"
      R"("failureKind":"infrastructure","notRun":true,"durationSeconds":0.0,)"
      R"("error":"engine session ended before this profile ran: )"
      R"(the engine container is gone"})");
}

TEST_F(BenchEvents, ProgressPayloadFollowsTheState) {
  struct Case {
    const char* name;
    std::function<void(ProgressState&)> change;
    const char* payload;
  };
  // "concurrency" is written as null when there is no measurement point, while "engine" is left
  // out until one is set. Moving to run 8 puts the phase back to launching and clears the 64, but
  // the engine stays, since it goes on serving the next run. 65535 is the highest port number, so
  // a narrower or signed type would show.
  const Case cases[] = {
      {"at creation", [](ProgressState&) {},
       R"({"nodeId":"n1","benchmarkId":7,"resultId":70,"phase":"launching","concurrency":null})"},
      {"a measurement point", [](ProgressState& s) { s.set_phase("measure", 16); },
       R"({"nodeId":"n1","benchmarkId":7,"resultId":70,"phase":"measure","concurrency":16})"},
      {"engine up",
       [](ProgressState& s) {
         s.set_engine({"c0ffee", 8001});
         s.set_phase("warmup", std::nullopt);
       },
       R"({"nodeId":"n1","benchmarkId":7,"resultId":70,"phase":"warmup","concurrency":null,)"
       R"("engine":{"dockerContainerId":"c0ffee","apiPort":8001}})"},
      {"the next run keeps the engine, not the point",
       [](ProgressState& s) {
         s.set_engine({"c0ffee", 65535});
         s.set_phase("measure", 64);
         s.point_at_run(8, 80);
       },
       R"({"nodeId":"n1","benchmarkId":8,"resultId":80,"phase":"launching","concurrency":null,)"
       R"("engine":{"dockerContainerId":"c0ffee","apiPort":65535}})"},
  };
  for (const Case& c : cases) {
    // A fresh state for each case, so that no engine or phase carries over from the one before.
    ProgressState state(7, 70);
    c.change(state);
    EXPECT_EQ(event_text(benchmark_progress_payload("n1", state.snapshot())), c.payload) << c.name;
  }
}

TEST_F(BenchEvents, ProgressIsDroppedWithAWarningOnAFullChannel) {
  // Capturing has to start before the send, or the warning would be missed.
  log::CaptureLogs logs;
  EventChannel channel(1);
  channel.fill();
  // A default snapshot is enough, as the event is dropped and its payload never looked at.
  send_benchmark_progress(*channel.reporter, ProgressSnapshot{});
  const auto warning = logs.find("outbound WS channel full — dropping event");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->level, log::Level::Warn);
  EXPECT_EQ(*warning->field("event"), "worker:benchmark_progress");
  // Taking the filler out and finding nothing behind it shows that the event was dropped for good
  // and not held back until a slot came free.
  EXPECT_EQ(channel.outbound->try_recv()->type, "worker:stats");
  EXPECT_FALSE(channel.outbound->try_recv());
}

TEST_F(BenchEvents, ProgressIsDroppedSilentlyOnAClosedChannel) {
  log::CaptureLogs logs;
  EventChannel channel;
  // Destroying the receiver closes the channel. The sender in the context remains, so the reporter
  // still has something to try.
  channel.outbound.reset();
  send_benchmark_progress(*channel.reporter, ProgressSnapshot{});
  EXPECT_TRUE(logs.events().empty());
  // A lost progress report is no reason to reconnect; a complete event that cannot be queued is,
  // as a later test shows.
  EXPECT_FALSE(channel.context->reconnect->is_raised());
}

TEST_F(BenchEvents, ProgressTaskReportsAtOnceAndUntilAborted) {
  EventChannel channel;
  auto state = std::make_shared<ProgressState>(7, 70);
  // The state is shared with the task, so the test can go on reading and changing it while the
  // task runs.
  util::TaskHandle<void> task =
      util::spawn(channel.rt.executor(), run_bench_progress(state, channel.reporter), "progress");

  // The default period is 30 s: only an immediate first tick arrives within the guard.
  std::optional<core::WsMessage> first = channel.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, "worker:benchmark_progress");
  EXPECT_FALSE(first->request_id);
  // Nothing has changed the state since it was created, so a snapshot taken now must give the
  // payload that was sent.
  EXPECT_EQ(event_text(first->payload),
            event_text(benchmark_progress_payload("n1", state->snapshot())));

  // The loop does not end by itself. Joining without the abort would wait for a task that keeps
  // reporting, so the abort comes first and the join then ends with the cancelled error.
  task.abort();
  const auto joined = channel.rt.block_on(task.join());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, util::JoinError::Kind::kCancelled);
}

TEST_F(BenchEvents, ProgressTaskReportsTheLatestStateEveryPeriod) {
  EventChannel channel;
  auto state = std::make_shared<ProgressState>(7, 70);
  util::TaskHandle<void> task = util::spawn(
      channel.rt.executor(), run_bench_progress(state, channel.reporter, 5ms), "progress");
  std::optional<core::WsMessage> report = channel.next();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->payload["phase"], "launching");

  // Changed only after the first report has arrived; otherwise that report might already carry the
  // new phase and the check above would depend on timing.
  state->set_phase("measure", 32);
  // With a period of 5 ms, reports of the old phase may already be waiting in the channel, so they
  // are skipped. The first one that differs has to show the new phase and its concurrency
  // together, which holds because set_phase changes both in one call.
  do {
    report = channel.next();
    ASSERT_TRUE(report) << "no report of the new phase";
  } while (report->payload["phase"] == "launching");
  EXPECT_EQ(report->payload["phase"], "measure");
  EXPECT_EQ(report->payload["concurrency"], 32);
  // The task is stopped and joined before the channel and its runtime go out of scope.
  task.abort();
  channel.rt.block_on(task.join());
}

TEST_F(BenchEvents, CompleteEventThatCannotBeQueuedRestartsTheConnection) {
  struct Case {
    const char* name;
    bool closed;  // else full for the whole terminal wait
  };
  for (const Case c : {Case{"full", false}, Case{"closed", true}}) {
    log::CaptureLogs logs;
    EventChannel channel(1);
    if (c.closed) {
      channel.outbound.reset();
    } else {
      channel.fill();
    }
    // In the full case nobody reads the channel, so this returns after the wait for a free slot
    // has run out. In the closed case there is no slot to hope for.
    channel.rt.block_on(build_benchmark_complete(channel.reporter, events_run(7, 70), 1s,
                                                 std::nullopt, benchmark_cancelled_error(),
                                                 std::nullopt));
    const auto warning = logs.find("terminal worker event could not be queued — reconnecting");
    ASSERT_TRUE(warning) << c.name;
    EXPECT_EQ(*warning->field("event"), "worker:benchmark_complete") << c.name;
    // The result of a run must not get lost quietly, so failing to queue it asks for a new
    // connection, in contrast to a progress report, which is simply dropped.
    EXPECT_TRUE(channel.context->reconnect->is_raised()) << c.name;
    // The closed case has destroyed its receiver, so there is nothing left to read from. In the
    // full case the filler must be the sole message, with no late copy of the event behind it.
    if (!c.closed) {
      EXPECT_EQ(channel.outbound->try_recv()->type, "worker:stats");
      EXPECT_FALSE(channel.outbound->try_recv());
    }
  }
}

TEST_F(BenchEvents, OnceItsSessionEndedEventsGoToTheSessionOfTheMomentOrNowhere) {
  log::CaptureLogs logs;
  EventChannel channel;
  // The host is put into the context after the reporter was built, and the reporter reaches it
  // through that shared context once it is detached.
  channel.context->host = std::make_shared<core::ModuleHost>(core::ModuleCatalog{});
  // This call makes the difference to the test above: there a closed channel led to a warning and
  // a reconnect, here the same closed channel must cause neither. From now on events go to
  // whatever session is attached to the host.
  channel.reporter->detach();
  channel.outbound.reset();  // the starting session's writer is gone

  // Between sessions: dropped without a word, and no session is asked to reconnect.
  channel.rt.block_on(build_benchmark_complete(channel.reporter, events_run(7, 70), 1s,
                                               std::nullopt, benchmark_cancelled_error(),
                                               std::nullopt));
  send_benchmark_progress(*channel.reporter, ProgressSnapshot{});
  EXPECT_TRUE(logs.events().empty());
  EXPECT_FALSE(channel.context->reconnect->is_raised());

  // Stands for a later session. Its sender is handed to the host, while the reporter itself is not
  // touched.
  auto [sender, receiver] = core::make_outbound_channel();
  channel.context->host->events().attach(std::move(sender));
  send_benchmark_progress(*channel.reporter, ProgressSnapshot{});
  channel.rt.block_on(queue_not_run_event(channel.reporter, events_run(7, 72),
                                          "the controller connection was lost"));
  // Both events must arrive on the new channel in the order they were sent, the progress report
  // first.
  std::optional<core::WsMessage> progress = receiver.try_recv();
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->type, "worker:benchmark_progress");
  std::optional<core::WsMessage> complete = receiver.try_recv();
  ASSERT_TRUE(complete);
  // The node id is still "n1", so the change of session does not alter what the payload says.
  EXPECT_EQ(event_text(complete->payload),
            event_text(not_run_event_payload("n1", events_run(7, 72),
                                             "the controller connection was lost")));
  channel.context->host->events().detach();
}

TEST_F(BenchEvents, NotRunEventIsQueuedAsACompleteEvent) {
  EventChannel channel;
  channel.rt.block_on(queue_not_run_event(channel.reporter, events_run(7, 72),
                                          "the controller connection was lost"));
  // No waiting is needed: the event was in the queue when block_on returned.
  std::optional<core::WsMessage> sent = channel.outbound->try_recv();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->type, "worker:benchmark_complete");
  EXPECT_EQ(event_text(sent->payload),
            event_text(not_run_event_payload("n1", events_run(7, 72),
                                             "the controller connection was lost")));
}

TEST_F(BenchEvents, FailingAllRunsSendsOneEventPerRunAndRecordsEachDiagnostic) {
  EventChannel channel;
  const std::vector<BenchRun> runs = {events_run(7, 70), events_run(7, 71), events_run(7, 72)};
  int made = 0;
  // Counts its calls to show that a failure is made anew for each run and not made once and
  // copied. The counter is captured by reference, which is fine because block_on returns before it
  // goes out of scope.
  std::function<BenchFailure()> maker = [&made] {
    ++made;
    return map_launch_error(ModuleError::bad_payload("missing field `dockerImage`"), {});
  };
  gpu::PowerClockState telemetry;
  telemetry.driver_version = "550.54";
  // Set 1.5 s in the past so that the reported duration has a known lower bound without the test
  // sleeping. The time that passes before sending can only raise it, hence the "at least" check
  // below.
  const auto started = std::chrono::steady_clock::now() - 1500ms;
  channel.rt.block_on(fail_all_runs(channel.reporter, runs, maker, started, telemetry));

  EXPECT_EQ(made, 3);
  // Events come out in the order of the runs, one for each, and share the start time and the
  // telemetry.
  for (const BenchRun& run : runs) {
    std::optional<core::WsMessage> sent = channel.outbound->try_recv();
    ASSERT_TRUE(sent) << run.result_id;
    EXPECT_EQ(sent->type, "worker:benchmark_complete");
    const json::OJson& payload = sent->payload;
    EXPECT_EQ(payload["resultId"], run.result_id);
    EXPECT_GE(payload["durationSeconds"].get<double>(), 1.5);
    EXPECT_EQ(payload["gpuTelemetry"]["driverVersion"], "550.54");
    EXPECT_EQ(payload["status"], "failed");
    EXPECT_EQ(payload["failureKind"], "infrastructure");
    EXPECT_EQ(payload["error"], "missing field `dockerImage`");
    EXPECT_FALSE(payload.contains("errorLogs"));
  }
  EXPECT_FALSE(channel.outbound->try_recv());
  // The maker recorded the same diagnostic three times, which the ring keeps as one entry with
  // three occurrences.
  expect_diagnostics({{DiagnosticCategory::kEngineLaunch, "BenchEngineLaunchError",
                       "GPU Velmora could not launch the benchmark workload", 3}});
}

}  // namespace
}  // namespace velmora::bench
