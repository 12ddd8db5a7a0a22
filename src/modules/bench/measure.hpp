// One benchmark run measured against a running engine: the job file, the verified harness, the
// PCIe error counters before and after, the harness followed while a cancellation or the
// engine's end may stop it, and what the run came to.
//
// measure_run is a task of the session's pipeline; everything it starts ends with it. Aborting
// it kills the harness's group (the handle's destructor, which leaves the reaping to a task),
// stops the watcher and the standard-error collector and deletes the run's files. A harness
// never outlives its run: its group is killed on the run's cancellation and at its limit, also
// once it has closed its standard output, and it dies with a killed worker (parent-death signal).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "modules/bench/engine_session.hpp"
#include "modules/bench/harness.hpp"
#include "modules/bench/job.hpp"
#include "modules/bench/output.hpp"
#include "modules/pcie/aer.hpp"
#include "util/task.hpp"

namespace velmora::bench {

// The run was stopped by its cancellation (and no engine end came with it).
struct RunCancelled {
  friend bool operator==(const RunCancelled&, const RunCancelled&) = default;
};

// What a measured run came to, before it is reported: the harness's outcome (a failure of the
// job file, the harness's preparation or spawn included), its cancellation, or the engine's end
// while the harness ran (which takes precedence over a cancellation).
using RunMeasurement = std::variant<MeasurementOutcome, RunCancelled, EngineEndedEvent>;

// How long one harness may run; the longest load profiles end well within it.
inline constexpr std::chrono::hours kHarnessRunLimit{6};

struct MeasureInputs {
  std::int64_t result_id = 0;
  BenchJob job;
  std::filesystem::path state_dir;
  HarnessInputs harness;
  // The engine the watcher looks at; none: no watcher.
  std::optional<BenchEngine> engine;
  std::chrono::steady_clock::duration watch_interval = kEngineWatchInterval;
  // The harness's group is killed once it has run this long; the run then fails with
  // "bench harness killed after its limit of {N} s".
  std::chrono::steady_clock::duration harness_limit = kHarnessRunLimit;
  // Whether the run counts as cancelled now; read after every wake-up.
  std::function<bool()> is_cancelled;
  // Completes at the next wake-up of the session's cancel state (one that came while nobody
  // waited included). Required.
  std::function<util::Task<void>()> cancel_wakeup;
  // Every phase and point line of the harness.
  HarnessProgress on_progress;
  // The session GPUs' AER totals; called on the blocking pool before the harness starts and after
  // it has exited. Empty: none (no counters).
  std::function<std::optional<pcie::AerTotals>()> read_aer;
};

util::Task<RunMeasurement> measure_run(MeasureInputs inputs);

}  // namespace velmora::bench
