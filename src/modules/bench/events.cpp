/*
 * Turns the progress and the outcome of benchmark runs into messages for the controller side.
 * Progress flows from ProgressState, which setters change under a mutex, through a snapshot and a
 * payload to BenchReporter::send. Outcomes flow from a measurement, a launch error or an ended
 * engine into a RunOutcome, then through benchmark_complete_payload to
 * BenchReporter::send_terminal. Failures made by infrastructure_failure also record a worker
 * diagnostic at the moment they are built, so such a failure should be built once per event to
 * report. The reporter picks the route for both flows, depending on whether it is detached.
 */
#include "modules/bench/events.hpp"

#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "diagnostics.hpp"
#include "module/host.hpp"
#include "module/outbound.hpp"
#include "util/binder.hpp"

namespace velmora::bench {
namespace {

using core::DiagnosticCategory;

// Named once because diagnostic_of and the launch mapping both use them; a launch failure
// therefore carries the same diagnostic name whichever way it arrives.
constexpr std::string_view kEngineLaunchDiagnostic = "BenchEngineLaunchError";
constexpr std::string_view kInfrastructureDiagnostic = "BenchInfrastructureError";

// What the operator reads for a benchmark failure of each category. Artifact and harness
// failures (7) are the operator's own to act on, so their text is shown as it is.
std::string bench_diagnostic_text(DiagnosticCategory category, std::string_view failure_text) {
  switch (category) {
    case DiagnosticCategory::kDocker:
      return "GPU Velmora could not access Docker for a benchmark";
    case DiagnosticCategory::kEngineLaunch:
      return "GPU Velmora could not launch the benchmark workload";
    case DiagnosticCategory::kBenchArtifact:
      return std::string(failure_text);
    case DiagnosticCategory::kModelTransfer:
      return "GPU Velmora could not stage the benchmark model";
    case DiagnosticCategory::kStorageDisk:
      return "GPU Velmora could not prepare local benchmark storage";
    // Takes kStorageOrigin as well as values that launch_error_category casts from a number
    // without a case here.
    default:
      return "GPU Velmora could not prepare benchmark infrastructure";
  }
}

// Has a side effect: every call records a diagnostic. The diagnostic gets the general text of its
// category, while the returned failure keeps the detailed one. The record has to come first,
// because `text` is moved into the failure afterwards.
BenchFailure infrastructure_failure(std::string text, std::string_view diagnostic,
                                    DiagnosticCategory category) {
  core::record_worker_diagnostic(category, diagnostic, bench_diagnostic_text(category, text));
  return BenchFailure{FailureStatus::kFailed, FailureKind::kInfrastructure, std::move(text), {}};
}

// `name` is a view that owns nothing, so it may only point at literals or constants that live as
// long as the program.
struct BenchDiagnostic {
  std::string_view name;
  DiagnosticCategory category;
};

// Gives each error kind the name and category it is recorded under. Artifact and harness errors
// share kBenchArtifact, the category whose own text reaches the operator unchanged.
BenchDiagnostic diagnostic_of(BenchErrorKind kind) {
  switch (kind) {
    case BenchErrorKind::kBenchJobFileError:
      return {"BenchJobFileError", DiagnosticCategory::kStorageDisk};
    case BenchErrorKind::kBenchCorpusError:
      return {"BenchCorpusError", DiagnosticCategory::kModelTransfer};
    case BenchErrorKind::kBenchArtifactError:
      return {"BenchArtifactError", DiagnosticCategory::kBenchArtifact};
    case BenchErrorKind::kBenchHarnessError:
      return {"BenchHarnessError", DiagnosticCategory::kBenchArtifact};
    case BenchErrorKind::kBenchEngineLaunchError:
      return {kEngineLaunchDiagnostic, DiagnosticCategory::kEngineLaunch};
    case BenchErrorKind::kBenchInfrastructureError:
      break;
  }
  // Reached by kBenchInfrastructureError and by a value outside the enumeration. The switch has no
  // default, which lets a compiler warn about a kind that is not handled.
  return {kInfrastructureDiagnostic, DiagnosticCategory::kStorageOrigin};
}

// Only the range is checked: -1 and 300 become kStorageOrigin, while 0 to 255 is cast as it is.
// The result may thus be a value without a named category, which a switch over it has to expect.
DiagnosticCategory launch_error_category(std::int64_t code) {
  if (code < 0 || code > std::numeric_limits<std::uint8_t>::max()) {
    return DiagnosticCategory::kStorageOrigin;
  }
  return static_cast<DiagnosticCategory>(code);
}

// The members every kind of result shares: the result's "metrics", the aliases of its "columns"
// and the run's load profile.
void put_measured_members(json::OJson& payload, const json::OJson& columns,
                          const json::OJson& metrics, const BenchRun& run) {
  payload["metrics"] = metrics;
  json::OJson aliases = metric_aliases(columns);
  // Aliases land at the top level of the payload, beside the ids and the status, so one with the
  // name of an earlier member would replace it. "loadProfile" is written after them and wins.
  for (auto& [member, value] : aliases.items()) payload[member] = std::move(value);
  payload["loadProfile"] = run.load_profile;
}

// Returns an array in every case, empty when the metrics hold no usable list. Items that are not
// strings are dropped: ["a", 3, "b"] becomes ["a", "b"].
json::OJson env_warnings_of(const json::OJson& metrics) {
  json::OJson warnings = json::OJson::array();
  if (!metrics.is_object()) return warnings;
  const auto given = metrics.find("env_warnings");
  if (given == metrics.end() || !given->is_array()) return warnings;
  for (const json::OJson& item : *given) {
    if (item.is_string()) warnings.push_back(item);
  }
  return warnings;
}

// Writes the failure part of a completion payload. Optional details are left out rather than sent
// as null, so a reader has to test for their presence.
void put_failure_members(json::OJson& payload, const BenchFailure& failure,
                         const std::optional<std::string>& engine_logs) {
  const std::optional<staging::FailureMatch>& match = failure.classification;
  // An OOM has a fixed class and is reported as the recipe's failure whatever `failure.kind`
  // holds. The class does not depend on a match, since an engine killed by OOM arrives without a
  // classification; only the pattern id and evidence line need one.
  if (failure.status == FailureStatus::kOom) {
    payload["status"] = "oom";
    payload["failureClass"] = "oom";
    payload["failureKind"] = failure_kind_word(FailureKind::kRecipe);
    payload["error"] = failure.error;
    if (match) {
      if (match->pattern_id) payload["failurePatternId"] = *match->pattern_id;
      payload["failureEvidenceLine"] = match->evidence_line;
    }
  } else {
    payload["status"] = "failed";
    payload["failureKind"] = failure_kind_word(failure.kind);
    // Without a match there is no "failureClass" at all, and a match without a pattern id still
    // gives its class and evidence line.
    if (match) {
      payload["failureClass"] = json::to_json(match->failure_class);
      if (match->pattern_id) payload["failurePatternId"] = *match->pattern_id;
      payload["failureEvidenceLine"] = match->evidence_line;
    }
    payload["error"] = failure.error;
  }
  if (engine_logs) payload["errorLogs"] = *engine_logs;
}

}  // namespace

ProgressState::ProgressState(std::int64_t benchmark_id, std::int64_t result_id) {
  // No lock is needed, as no other thread can reach the object during construction.
  state_.benchmark_id = benchmark_id;
  state_.result_id = result_id;
}

// Copies everything under the lock, so the fields belong to one moment and the payload can be
// built and sent without holding the mutex.
ProgressSnapshot ProgressState::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

void ProgressState::set_phase(std::string phase, std::optional<std::uint64_t> concurrency) {
  std::lock_guard lock(mu_);
  state_.phase = std::move(phase);
  // Replaced on every call, so a phase set without a concurrency clears the one of the phase
  // before.
  state_.concurrency = concurrency;
}

// Changes ids, phase and concurrency under a single lock; otherwise a progress message could pair
// the new run with the old run's phase. The engine endpoint is kept, so it stays in the progress
// of later runs.
void ProgressState::point_at_run(std::int64_t benchmark_id, std::int64_t result_id) {
  std::lock_guard lock(mu_);
  state_.benchmark_id = benchmark_id;
  state_.result_id = result_id;
  state_.phase = kLaunchingPhase;
  state_.concurrency.reset();
}

void ProgressState::set_engine(EngineEndpoint engine) {
  std::lock_guard lock(mu_);
  state_.engine = std::move(engine);
}

json::OJson benchmark_progress_payload(std::string_view node_id, const ProgressSnapshot& snapshot) {
  json::OJson payload = json::OJson::object();
  payload["nodeId"] = std::string(node_id);
  payload["benchmarkId"] = snapshot.benchmark_id;
  payload["resultId"] = snapshot.result_id;
  payload["phase"] = snapshot.phase;
  // Always present, null when the phase has no concurrency, whereas "engine" is missing until
  // set_engine has been called.
  payload["concurrency"] = json::or_null(snapshot.concurrency);
  if (snapshot.engine) {
    json::OJson engine = json::OJson::object();
    engine["dockerContainerId"] = snapshot.engine->container_id;
    engine["apiPort"] = snapshot.engine->api_port;
    payload["engine"] = std::move(engine);
  }
  return payload;
}

// Attached, the message goes to the connection's outbound; detached, to the host's event stream
// with the result ignored. A detached reporter without a host drops it. Nothing is awaited, so a
// caller learns nothing about delivery.
void BenchReporter::send(core::WsMessage message) const {
  if (!detached()) {
    core::send_worker_event(context_->outbound, std::move(message));
  } else if (context_->host) {
    (void)context_->host->events().send(std::move(message));
  }
}

// The variant for messages that end a run: attached, it waits until queue_terminal_event
// completes. The coroutine reads members through `this`, so the reporter has to outlive the task;
// the callers here hold it by shared_ptr in their own frames.
util::Task<void> BenchReporter::send_terminal(core::WsMessage message) const {
  if (detached()) {
    if (context_->host) (void)context_->host->events().send(std::move(message));
    co_return;
  }
  auto queueing = core::queue_terminal_event(context_, std::move(message));
  co_await std::move(queueing);
}

void send_benchmark_progress(const BenchReporter& reporter, const ProgressSnapshot& snapshot) {
  reporter.send(core::worker_message(std::string(kBenchmarkProgressEvent),
                                     benchmark_progress_payload(reporter.node_id(), snapshot)));
}

util::Task<void> run_bench_progress(std::shared_ptr<ProgressState> state,
                                    std::shared_ptr<const BenchReporter> reporter,
                                    std::chrono::steady_clock::duration period) {
  // Deadlines are added up from this start instead of sleeping a full period after each message,
  // so the time spent sending does not shift the schedule.
  auto deadline = std::chrono::steady_clock::now();
  // Has no exit of its own and runs until its task is aborted. The first message goes out at once.
  for (;;) {
    send_benchmark_progress(*reporter, state->snapshot());
    deadline += period;
    const auto wait = deadline - std::chrono::steady_clock::now();
    // A late loop catches up without sleeping. With a period of 5 s and a resume at 12 s, it
    // sends, finds the deadline 10 already past, sends again and then waits 3 s for 15. The period
    // has to be positive, since with zero the loop would never suspend.
    if (wait > std::chrono::steady_clock::duration::zero()) {
      auto pausing = util::sleep_for(wait);
      co_await std::move(pausing);
    }
  }
}

// These words go into the "failureKind" member, so changing one changes the message format. A
// value outside the enumeration reads as "recipe".
std::string_view failure_kind_word(FailureKind kind) {
  switch (kind) {
    case FailureKind::kRecipe:
      return "recipe";
    case FailureKind::kInfrastructure:
      return "infrastructure";
    case FailureKind::kCancelled:
      return "cancelled";
  }
  return "recipe";
}

// Built directly, not through infrastructure_failure, so a cancellation records no diagnostic.
BenchFailure benchmark_cancelled_error() {
  return BenchFailure{
      FailureStatus::kFailed, FailureKind::kCancelled, std::string(kBenchmarkCancelledError), {}};
}

// An engine that dies under load counts against the recipe, not the node, and records no
// diagnostic. With exit code 1 and no OOM, the run is "failed" with the code in its text; with the
// OOM flag it becomes "oom".
BenchFailure engine_ended_failure(const EngineEndedEvent& ended) {
  return BenchFailure{ended.oom_killed ? FailureStatus::kOom : FailureStatus::kFailed,
                      FailureKind::kRecipe,
                      engine_ended_error(ended),
                      {}};
}

BenchFailure measurement_failure(const MeasurementFailure& failure) {
  const BenchDiagnostic diagnostic = diagnostic_of(failure.kind);
  BenchFailure made = infrastructure_failure(failure.message, diagnostic.name, diagnostic.category);
  // Carried over by hand because infrastructure_failure leaves it empty; the payload can then name
  // a failure class although the kind is infrastructure.
  made.classification = failure.classification;
  return made;
}

BenchFailure engine_launch_missing_endpoint_failure() {
  return infrastructure_failure(std::string(kMissingEndpointError), kEngineLaunchDiagnostic,
                                DiagnosticCategory::kEngineLaunch);
}

// Decides whether a failed launch is blamed on the node or the recipe. The error's kind is looked
// at first, then its code, and only what is left is matched against the patterns.
BenchFailure map_launch_error(const core::ModuleError& error,
                              std::span<const staging::FailurePattern> patterns) {
  switch (error.kind()) {
    case core::ModuleError::Kind::Unavailable:
    case core::ModuleError::Kind::BadPayload:
      return infrastructure_failure(error.message(), kEngineLaunchDiagnostic,
                                    DiagnosticCategory::kEngineLaunch);
    case core::ModuleError::Kind::Failed:
    case core::ModuleError::Kind::Other:
      break;
  }
  // The launch passes its engine's own failures on with code 0, the category of nothing in
  // particular; only a real category says the node, not the recipe, is at fault.
  if (error.code().value_or(0) != 0) {
    // A nonzero value also proves that the code is present, so the dereference holds. A code of
    // 300 is recorded as kStorageOrigin.
    return infrastructure_failure(error.message(), kInfrastructureDiagnostic,
                                  launch_error_category(*error.code()));
  }
  BenchFailure failure{FailureStatus::kFailed, FailureKind::kRecipe, error.message(), {}};
  // Without a matching pattern the failure stays a plain recipe failure. A match of class kOom
  // also raises the status, which later selects the OOM form of the payload.
  failure.classification = staging::classify_failure(patterns, error.message());
  if (failure.classification &&
      failure.classification->failure_class == staging::FailureClass::kOom) {
    failure.status = FailureStatus::kOom;
  }
  return failure;
}

// Converting a failure records its diagnostic, so each outcome should pass through here once. The
// other alternatives are moved across unchanged.
RunOutcome to_run_outcome(MeasurementOutcome outcome) {
  return std::visit(
      [](auto&& measured) -> RunOutcome {
        using T = std::decay_t<decltype(measured)>;
        if constexpr (std::is_same_v<T, MeasurementFailure>) {
          return measurement_failure(measured);
        } else {
          // `measured` has a name and is therefore an lvalue; without the move its columns and
          // metrics would be copied.
          return std::move(measured);
        }
      },
      std::move(outcome));
}

double duration_seconds(std::chrono::steady_clock::duration elapsed) {
  // The cast cuts off fractions of a millisecond before the rounding to two decimals: 1234.9 ms
  // becomes 1234, then 123.4, then 123, and reads 1.23.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // The double product is rounded, not the decimal value: 1005 ms reads 1.0 because 1.005 lies
  // just below it in binary.
  return std::round(static_cast<double>(millis) / 1000.0 * 100.0) / 100.0;
}

json::OJson gpu_telemetry_json(const gpu::PowerClockState& telemetry) {
  json::OJson out = json::OJson::object();
  out["driverVersion"] = telemetry.driver_version;
  out["powerLimitW"] = telemetry.power_limit_w;
  out["powerMaxLimitW"] = telemetry.power_max_limit_w;
  out["smClockLockedMhz"] = json::to_json(telemetry.sm_clock_locked_mhz);
  out["smClockMaxMhz"] = telemetry.sm_clock_max_mhz;
  out["memClockLockedMhz"] = json::to_json(telemetry.mem_clock_locked_mhz);
  out["nvlinkPresent"] = telemetry.nvlink_present;
  return out;
}

// Copies the columns listed in kMetricAliases to their member names; other columns are ignored.
// Anything but an object gives an empty object.
json::OJson metric_aliases(const json::OJson& columns) {
  json::OJson out = json::OJson::object();
  if (!columns.is_object()) return out;
  for (const MetricAlias& alias : kMetricAliases) {
    const auto value = columns.find(std::string(alias.column));
    if (value == columns.end()) continue;
    // A missing column yields no member, but one of the wrong type yields null: a text alias whose
    // column holds 12 is sent as null, not as a number.
    const bool copied = alias.text ? value->is_string() : value->is_number();
    out[std::string(alias.member)] = copied ? *value : json::OJson(nullptr);
  }
  return out;
}

// Builds the completion message for every outcome. Ids, duration and any telemetry come first,
// then the members of the one alternative held. Only a success carries "envWarnings", and
// `engine_logs` is used for failures alone.
json::OJson benchmark_complete_payload(std::string_view node_id, const BenchRun& run,
                                       std::chrono::steady_clock::duration elapsed,
                                       const std::optional<gpu::PowerClockState>& telemetry,
                                       const RunOutcome& outcome,
                                       const std::optional<std::string>& engine_logs) {
  json::OJson payload = json::OJson::object();
  payload["nodeId"] = std::string(node_id);
  payload["benchmarkId"] = run.benchmark_id;
  payload["resultId"] = run.result_id;
  payload["durationSeconds"] = duration_seconds(elapsed);
  if (telemetry) payload["gpuTelemetry"] = gpu_telemetry_json(*telemetry);
  if (const auto* success = std::get_if<MeasuredSuccess>(&outcome)) {
    payload["status"] = "success";
    put_measured_members(payload, success->columns, success->metrics, run);
    payload["envWarnings"] = env_warnings_of(success->metrics);
  } else if (const auto* disqualified = std::get_if<MeasuredDisqualified>(&outcome)) {
    payload["status"] = "disqualified";
    payload["failureKind"] = failure_kind_word(FailureKind::kRecipe);
    put_measured_members(payload, disqualified->columns, disqualified->metrics, run);
    if (disqualified->reason) payload["error"] = *disqualified->reason;
  } else if (const auto* dominated = std::get_if<MeasuredDominated>(&outcome)) {
    payload["status"] = "dominated";
    put_measured_members(payload, dominated->columns, dominated->metrics, run);
  } else {
    // Assumes that only BenchFailure is left. A new alternative of RunOutcome needs its own branch
    // above, since std::get throws std::bad_variant_access on any other.
    put_failure_members(payload, std::get<BenchFailure>(outcome), engine_logs);
  }
  return payload;
}

util::Task<void> build_benchmark_complete(std::shared_ptr<const BenchReporter> reporter,
                                          BenchRun run, std::chrono::steady_clock::duration elapsed,
                                          std::optional<gpu::PowerClockState> telemetry,
                                          RunOutcome outcome,
                                          std::optional<std::string> engine_logs) {
  // The payload is complete before the first suspension and owns its data, so nothing in it
  // depends on the arguments later.
  json::OJson payload = benchmark_complete_payload(reporter->node_id(), run, elapsed, telemetry,
                                                   outcome, engine_logs);
  auto queueing = reporter->send_terminal(
      core::worker_message(std::string(kBenchmarkCompleteEvent), std::move(payload)));
  co_await std::move(queueing);
}

// Reported under the same event name as a finished run; "notRun" and a duration of zero tell the
// two apart. The kind is infrastructure because the recipe was never measured.
json::OJson not_run_event_payload(std::string_view node_id, const BenchRun& run,
                                  std::string_view reason) {
  json::OJson payload = json::OJson::object();
  payload["nodeId"] = std::string(node_id);
  payload["benchmarkId"] = run.benchmark_id;
  payload["resultId"] = run.result_id;
  payload["status"] = "failed";
  payload["failureKind"] = failure_kind_word(FailureKind::kInfrastructure);
  payload["notRun"] = true;
  payload["durationSeconds"] = 0.0;
  // With kEngineGoneReason the text ends in "ran: the engine container is gone".
  payload["error"] = fmt::format("engine session ended before this profile ran: {}", reason);
  return payload;
}

util::Task<void> queue_not_run_event(std::shared_ptr<const BenchReporter> reporter, BenchRun run,
                                     std::string reason) {
  json::OJson payload = not_run_event_payload(reporter->node_id(), run, reason);
  auto queueing = reporter->send_terminal(
      core::worker_message(std::string(kBenchmarkCompleteEvent), std::move(payload)));
  co_await std::move(queueing);
}

// Reports the runs one after another, each awaited before the next, and sends nothing for an empty
// list. Engine logs are never attached.
util::Task<void> fail_all_runs(std::shared_ptr<const BenchReporter> reporter,
                               std::vector<BenchRun> runs,
                               std::function<BenchFailure()> make_failure,
                               std::chrono::steady_clock::time_point started,
                               std::optional<gpu::PowerClockState> telemetry) {
  for (BenchRun& run : runs) {
    // Taken anew for each run from the common start, so later runs can report a longer duration.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // make_failure is called once per run, so a callable that goes through infrastructure_failure
    // records one diagnostic for each. Reporter and telemetry are copied because the next turn
    // needs them; the run is not used again and can be moved.
    auto reporting = build_benchmark_complete(reporter, std::move(run), elapsed, telemetry,
                                              make_failure(), std::nullopt);
    co_await std::move(reporting);
  }
}

}  // namespace velmora::bench
