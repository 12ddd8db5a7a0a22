// What the bench harness reports on its standard output, one JSON object per line, and the run's
// outcome derived from it once the harness has exited 0.
//
// The harness may print anything else as well: every line the worker does not understand is
// ignored, never an error. Parsing and deciding are pure and callable from any thread; the
// follower is a task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "modules/bench/harness_process.hpp"
#include "modules/pcie/aer.hpp"
#include "modules/staging/failure_classifier.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::bench {

// The longest line the follower holds. A result line may well exceed one read, so lines are
// joined across reads, but a harness that never ends its line must not grow the worker without
// bound: a longer line is dropped whole (it could only have been parsed after truncation, which
// no JSON survives) and the next line is read as usual.
inline constexpr std::size_t kMaxHarnessLineBytes = 1 << 20;

inline constexpr std::string_view kNoResultEventError =
    "bench exited 0 but emitted no result event";

// {"event":"phase","phase":P}
struct HarnessPhase {
  std::string phase;
  friend bool operator==(const HarnessPhase&, const HarnessPhase&) = default;
};

// {"event":"point","phase":P,"concurrency":N}; a "concurrency" that is absent or not an unsigned
// integer is none.
struct HarnessPoint {
  std::string phase;
  std::optional<std::uint64_t> concurrency;
  friend bool operator==(const HarnessPoint&, const HarnessPoint&) = default;
};

// {"event":"result",...}: the whole object, "event" included, a repeated key keeping its last
// value.
struct HarnessResult {
  json::OJson object;
};

using HarnessEvent = std::variant<HarnessPhase, HarnessPoint, HarnessResult>;

// One line without its line end. None for a line that is not a JSON object, has no string
// "event" or one of another kind, and for a "phase" or "point" without a string "phase".
std::optional<HarnessEvent> parse_harness_line(std::string_view line);

// Called for every phase and point line, on the follower's thread, before the next line is read;
// an empty one reports nothing.
using HarnessProgress =
    std::function<void(const std::string& phase, std::optional<std::uint64_t> concurrency)>;

// Reads the harness's standard output until end of data or a read error (an abort of the task
// included) and returns the object of the last "result" line, none when there was none. Lines
// end at "\n"; a "\r" just before it is dropped, and a last line without "\n" still counts. The
// pipe is closed when the follower ends.
util::Task<std::optional<json::OJson>> follow_harness_output(util::UniqueFd stdout_pipe,
                                                             HarnessProgress on_progress);

enum class BenchErrorKind : std::uint8_t {
  kBenchJobFileError,
  kBenchCorpusError,
  kBenchArtifactError,
  kBenchHarnessError,
  kBenchEngineLaunchError,
  kBenchInfrastructureError,
};

// A run that the harness measured; `columns` and `metrics` are the result's members, null when
// absent, passed on as the harness wrote them apart from the environment additions.
struct MeasuredSuccess {
  json::OJson columns;
  json::OJson metrics;
};

struct MeasuredDisqualified {
  json::OJson columns;
  json::OJson metrics;
  // "metrics"."disqualified_reason" when it is a string.
  std::optional<std::string> reason;
};

struct MeasuredDominated {
  json::OJson columns;
  json::OJson metrics;
};

struct MeasurementFailure {
  BenchErrorKind kind = BenchErrorKind::kBenchHarnessError;
  std::string message;
  // What a failure pattern found in the engine's logs, once the logs were looked at.
  std::optional<staging::FailureMatch> classification;
};

using MeasurementOutcome =
    std::variant<MeasuredSuccess, MeasuredDisqualified, MeasuredDominated, MeasurementFailure>;

// The outcome of a run whose harness exited 0, from its last result and the session GPUs' AER
// totals read before and after the run (none when the report could not be read). A result with
// status "disqualified" or "dominated" is passed on as it is; any other status gets the host's
// PCIe health added inside its "metrics" when that is an object: "env_warnings" (the harness's
// strings, plus "pcie_errors" when the run produced new errors) and "env_quality" with
// "pcie_errors" (the after totals) and "pcie_new_errors" (the sum of the counters' increases,
// at most 4294967295).
MeasurementOutcome decide_outcome_after_clean_exit(std::optional<json::OJson> last_result,
                                                   const std::optional<pcie::AerTotals>& before,
                                                   const std::optional<pcie::AerTotals>& after);

}  // namespace velmora::bench
