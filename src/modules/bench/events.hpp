// What a benchmark session tells the controller: "worker:benchmark_progress", a best-effort report
// of what the session is doing, and "worker:benchmark_complete", exactly one terminal report per
// run. Also the failure a run ends with, made together with the worker diagnostic that the
// operator sees for it.
//
// The payload builders and failure makers are pure apart from the diagnostics they record, and
// callable from any thread. The senders and tasks run on the runtime; sending never touches the
// controller session itself, only a BenchReporter: the starting session's outbound channel while
// that session lasts, the host's event sink after it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gpu/records.hpp"
#include "module.hpp"
#include "modules/bench/engine_session.hpp"
#include "modules/bench/launch.hpp"
#include "modules/bench/output.hpp"
#include "modules/bench/payloads.hpp"
#include "modules/staging/failure_classifier.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::bench {

inline constexpr std::string_view kBenchmarkProgressEvent = "worker:benchmark_progress";
inline constexpr std::string_view kBenchmarkCompleteEvent = "worker:benchmark_complete";
inline constexpr std::chrono::seconds kProgressPeriod{30};
inline constexpr std::string_view kLaunchingPhase = "launching";
inline constexpr std::string_view kBenchmarkCancelledError = "Benchmark cancelled";

// Where one benchmark session's events go. A session outlives the controller session that
// started it: until that one ends they go through its outbound channel (a terminal event waiting
// for room there, as every command's answer does); from then on through the host's event sink, to
// the controller session of the moment, or nowhere between sessions. Callable from any thread.
class BenchReporter {
 public:
  explicit BenchReporter(std::shared_ptr<const core::ModuleContext> context)
      : context_(std::move(context)) {}

  const std::string& node_id() const { return context_->node_id; }
  // The controller session that started the benchmark has ended.
  void detach() { detached_.store(true); }
  bool detached() const { return detached_.load(); }

  // Offers an event without waiting; a full channel drops it with the warning "outbound WS
  // channel full — dropping event".
  void send(core::WsMessage message) const;
  // Queues a terminal event. Attached: core::queue_terminal_event on the context (which asks
  // that session to reconnect when it cannot). Detached: offered to the host's event sink.
  util::Task<void> send_terminal(core::WsMessage message) const;

 private:
  std::shared_ptr<const core::ModuleContext> context_;
  std::atomic<bool> detached_{false};
};

// What one progress report says.
struct ProgressSnapshot {
  std::int64_t benchmark_id = 0;
  std::int64_t result_id = 0;
  std::string phase{kLaunchingPhase};
  std::optional<std::uint64_t> concurrency;
  std::optional<EngineEndpoint> engine;
  friend bool operator==(const ProgressSnapshot&, const ProgressSnapshot&) = default;
};

// The session's current progress, shared by the pipeline, the harness output follower and the
// progress task. Every member is callable from any thread; the lock is held only to copy or set.
class ProgressState {
 public:
  // Reports the first run, phase "launching", no concurrency and no engine yet.
  ProgressState(std::int64_t benchmark_id, std::int64_t result_id);

  ProgressSnapshot snapshot() const;
  void set_phase(std::string phase, std::optional<std::uint64_t> concurrency);
  // A run's measurement begins: its ids, phase "launching", no concurrency. The engine stays.
  void point_at_run(std::int64_t benchmark_id, std::int64_t result_id);
  void set_engine(EngineEndpoint engine);

 private:
  mutable std::mutex mu_;
  ProgressSnapshot state_;  // guarded by mu_
};

// {"nodeId", "benchmarkId", "resultId", "phase", "concurrency" (null when none), "engine"
// {"dockerContainerId", "apiPort"} only when the engine is up}.
json::OJson benchmark_progress_payload(std::string_view node_id, const ProgressSnapshot& snapshot);

// Offers the progress event without waiting: a full channel drops it with the warning "outbound
// WS channel full — dropping event", a closed one drops it silently. Any thread.
void send_benchmark_progress(const BenchReporter& reporter, const ProgressSnapshot& snapshot);

// The session's progress task: a report at once and then every `period` (ticks missed while a
// send was slow are caught up at once), each from a fresh snapshot. Runs until its task is
// aborted.
util::Task<void> run_bench_progress(std::shared_ptr<ProgressState> state,
                                    std::shared_ptr<const BenchReporter> reporter,
                                    std::chrono::steady_clock::duration period = kProgressPeriod);

enum class FailureStatus : std::uint8_t { kFailed, kOom };
enum class FailureKind : std::uint8_t { kRecipe, kInfrastructure, kCancelled };

// "recipe", "infrastructure" or "cancelled".
std::string_view failure_kind_word(FailureKind kind);

// The failure a run ends with. `kind` is what the controller blames: the recipe (the engine or
// its configuration), the node's infrastructure, or the operator's cancellation; an OOM is always
// reported as the recipe's.
struct BenchFailure {
  FailureStatus status = FailureStatus::kFailed;
  FailureKind kind = FailureKind::kRecipe;
  std::string error;
  std::optional<staging::FailureMatch> classification;
  friend bool operator==(const BenchFailure&, const BenchFailure&) = default;
};

// The makers below record the failure's worker diagnostic, if it has one, each time one is made,
// whether or not its event ever reaches the controller.

// failed, "cancelled", "Benchmark cancelled"; no diagnostic.
BenchFailure benchmark_cancelled_error();

// The engine container ended while the harness ran: an OOM kill is status oom, anything else
// failed with engine_ended_error's text; both "recipe", no diagnostic.
BenchFailure engine_ended_failure(const EngineEndedEvent& ended);

// A failure of the run's own preparation or harness: failed, "infrastructure", its message, its
// classification kept. Diagnostics by kind: job file "BenchJobFileError" (category 10), corpus
// "BenchCorpusError" (8), artifact "BenchArtifactError" (7), harness "BenchHarnessError" (7),
// launch "BenchEngineLaunchError" (6), infrastructure "BenchInfrastructureError" (9).
BenchFailure measurement_failure(const MeasurementFailure& failure);

// The launch answered without a container id or port: failed, "infrastructure", "engine launch
// returned no container id / port"; diagnostic "BenchEngineLaunchError" (6).
BenchFailure engine_launch_missing_endpoint_failure();

// The failure of a run whose engine launch failed with `error`, for the launch's message:
//  - Unavailable or BadPayload: the request could not be launched here; failed,
//    "infrastructure", diagnostic "BenchEngineLaunchError" (6).
//  - Failed or Other with a code other than 0: the code is the diagnostic category the launch
//    gave the failure; failed, "infrastructure", diagnostic "BenchInfrastructureError" with that
//    category (9 for a code no category can hold).
//  - Failed or Other without a code or with code 0 (how the launch passes on a failed engine
//    start, whose text holds the engine's last output): the text is classified with `patterns`:
//    no match is failed "recipe"; an "oom" match is status oom; any other match is failed
//    "recipe" with the classification. No diagnostic.
BenchFailure map_launch_error(const core::ModuleError& error,
                              std::span<const staging::FailurePattern> patterns);

// How a run ended, as its complete event reports it.
using RunOutcome =
    std::variant<MeasuredSuccess, MeasuredDisqualified, MeasuredDominated, BenchFailure>;

// The measurement's outcome as reported; a failure goes through measurement_failure.
RunOutcome to_run_outcome(MeasurementOutcome outcome);

// The run's length in seconds: whole milliseconds / 1000, rounded in double precision to the
// nearest hundredth, halves away from zero.
double duration_seconds(std::chrono::steady_clock::duration elapsed);

// {"driverVersion", "powerLimitW", "powerMaxLimitW", "smClockLockedMhz" (null when unlocked),
// "smClockMaxMhz", "memClockLockedMhz" (null when unlocked), "nvlinkPresent"}.
json::OJson gpu_telemetry_json(const gpu::PowerClockState& telemetry);

// The harness's result column and the complete event's member it is reported as.
struct MetricAlias {
  std::string_view column;
  std::string_view member;
  bool text = false;  // only a string is copied; for the others only a number is
};
inline constexpr std::array<MetricAlias, 24> kMetricAliases{{
    {"ttft_ms", "ttftMs"},
    {"tokens_per_sec_single", "tokensPerSecSingle"},
    {"tokens_per_sec_multi", "tokensPerSecMulti"},
    {"ttft_p50_ms", "ttftP50Ms"},
    {"ttft_p99_ms", "ttftP99Ms"},
    {"itl_p50_ms", "itlP50Ms"},
    {"itl_p99_ms", "itlP99Ms"},
    {"e2e_p50_ms", "e2eP50Ms"},
    {"e2e_p99_ms", "e2eP99Ms"},
    {"goodput_rps", "goodputRps"},
    {"goodput_concurrency", "goodputConcurrency"},
    {"slo_version", "sloVersion", true},
    {"avg_power_w", "avgPowerW"},
    {"max_power_w", "maxPowerW"},
    {"c_slo_max", "cSloMax"},
    {"kv_capacity", "kvCapacity"},
    {"cv_primary", "cvPrimary"},
    {"error_rate_max", "errorRateMax"},
    {"completion_integrity", "completionIntegrity"},
    {"vram_peak_gb", "vramPeakGb"},
    {"pruned_rung", "prunedRung"},
    {"pruned_bar_metric", "prunedBarMetric", true},
    {"pruned_bar_value", "prunedBarValue"},
    {"incumbent_benchmark_id", "incumbentBenchmarkId"},
}};

// The aliases of the columns `columns` holds, as an object in kMetricAliases order: a value of
// the alias's type (text or number) copied, any other value null. Empty when `columns` is not an
// object.
json::OJson metric_aliases(const json::OJson& columns);

// The complete event's payload: "nodeId", "benchmarkId", "resultId", "durationSeconds",
// "gpuTelemetry" (only when given), then the outcome's members. `engine_logs` are reported
// ("errorLogs") only with a failure.
json::OJson benchmark_complete_payload(std::string_view node_id, const BenchRun& run,
                                       std::chrono::steady_clock::duration elapsed,
                                       const std::optional<gpu::PowerClockState>& telemetry,
                                       const RunOutcome& outcome,
                                       const std::optional<std::string>& engine_logs);

// Queues the run's complete event (BenchReporter::send_terminal), and completes once it is
// queued or given up.
util::Task<void> build_benchmark_complete(std::shared_ptr<const BenchReporter> reporter,
                                          BenchRun run, std::chrono::steady_clock::duration elapsed,
                                          std::optional<gpu::PowerClockState> telemetry,
                                          RunOutcome outcome,
                                          std::optional<std::string> engine_logs);

// The complete event of a run that was never measured because the session's engine had ended:
// "nodeId", "benchmarkId", "resultId", "status": "failed", "failureKind": "infrastructure",
// "notRun": true, "durationSeconds": 0.0, "error": "engine session ended before this profile
// ran: {reason}".
json::OJson not_run_event_payload(std::string_view node_id, const BenchRun& run,
                                  std::string_view reason);

// Queues that event as build_benchmark_complete does.
util::Task<void> queue_not_run_event(std::shared_ptr<const BenchReporter> reporter, BenchRun run,
                                     std::string reason);

// Ends every run with a failure from `make_failure`, called once per run so its diagnostic is
// recorded per run; each run's duration counts from `started` to the moment its event is built.
// The events are queued in order, each once the previous one was queued or given up.
util::Task<void> fail_all_runs(std::shared_ptr<const BenchReporter> reporter,
                               std::vector<BenchRun> runs,
                               std::function<BenchFailure()> make_failure,
                               std::chrono::steady_clock::time_point started,
                               std::optional<gpu::PowerClockState> telemetry);

}  // namespace velmora::bench
