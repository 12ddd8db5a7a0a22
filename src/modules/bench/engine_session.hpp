// The benchmark's side of the inference engine a session measures against: a watcher that
// notices the engine's end while a harness runs, the check after each run, the last log lines
// after a failed run, and the stop and removal at the end of the session. Nothing here starts an
// engine; everything goes by its id, through the runtime that launched it (BenchEngine): a
// container of the Docker Engine, or a process workload of the process runtime.
//
// Each Docker operation opens the Docker Engine for itself, as the rest of the agent does
// (DOCKER_HOST when it names a Unix socket, else the default socket). An engine that cannot be
// opened is never an error here: the watcher ends without a message, the check cannot tell, there
// are no logs and the clean-up does nothing. `api_version` is the version the requests are made at
// (tests meet an older engine).
//
// All operations are coroutines that run on the caller's executor and may run at once; aborting
// the task that awaits one closes its connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/docker/engine_client.hpp"
#include "modules/staging/engine_env.hpp"
#include "util/channel.hpp"
#include "util/task.hpp"

namespace velmora::core {
class ModuleHost;
}

namespace velmora::bench {

inline constexpr std::chrono::seconds kEngineWatchInterval{5};
inline constexpr std::uint64_t kEngineLogTailLines = 200;
inline constexpr std::size_t kEngineLogMaxBytes = 4096;
inline constexpr std::chrono::seconds kEngineStopGrace{30};

// Why a session's engine counts as ended; every later run of the session is not run.
inline constexpr std::string_view kEngineGoneReason = "the engine container is gone";
inline constexpr std::string_view kControllerLostReason = "the controller connection was lost";

// The watcher's only message: the container stopped running while the harness ran.
struct EngineEndedEvent {
  std::optional<std::int64_t> exit_code;  // the state's exit code, when it has one
  bool oom_killed = false;                // the state's OOM-killed flag; false when absent

  friend bool operator==(const EngineEndedEvent&, const EngineEndedEvent&) = default;
};

// The failure text of a run during which the engine ended: "Inference container killed by OOM
// during benchmark", else "Inference container exited during benchmark" with " (exit code {})"
// when the state gave one.
std::string engine_ended_error(const EngineEndedEvent& ended);

// The watcher of one run: inspects the container every `interval`, the first time one interval
// after it starts, until the container's state says it no longer runs; then sends that end on
// `events` (waiting for room) and ends. A failed inspection or an answer without a state is
// tried again at the next interval. When the engine cannot be opened it ends at once and sends
// nothing, so the receiver sees the channel close. It runs until then or until its task is
// aborted, which the measurement does once the harness has exited.
util::Task<void> supervise_engine_session(
    std::string container_id, util::Sender<EngineEndedEvent> events,
    std::chrono::steady_clock::duration interval = kEngineWatchInterval,
    std::string api_version = std::string(docker::kEngineApiVersion));

enum class EngineState {
  kRunning,       // the container's state says it runs
  kGone,          // anything else: a failed inspection, no state, a state not running
  kUndetermined,  // the engine could not be opened; the engine counts as alive
};

// The check after a run. The session's cancel-all flag, which ends the session with
// kControllerLostReason before any inspection, is the caller's to look at first.
util::Task<EngineState> engine_still_running(
    std::string container_id, std::string api_version = std::string(docker::kEngineApiVersion));

// The container's last 200 log lines, standard output and error as one text, without time
// stamps; only their last 4096 bytes, cut at a character boundary. Invalid UTF-8 is replaced,
// the engine's own error frames are left out. None when the engine cannot be opened or gives
// nothing (a log that fails half-way keeps what came before).
util::Task<std::optional<std::string>> collect_engine_logs(
    std::string container_id, std::string api_version = std::string(docker::kEngineApiVersion));

// Stops the container with a 30 s grace period, then removes it forcibly (its volumes and links
// not requested). Errors of both are ignored; without an engine nothing happens.
util::Task<void> stop_and_remove_engine(
    std::string container_id, std::string api_version = std::string(docker::kEngineApiVersion));

// The engine of one session and the runtime that launched it. An engine is watched, checked and
// stopped only through that runtime: a process workload is unknown to the Docker Engine, which
// would call it gone after the first run and never stop it.
struct BenchEngine {
  std::string id;  // the container id, or the process workload's id
  staging::EngineRuntime runtime = staging::EngineRuntime::kDocker;
  std::shared_ptr<core::ModuleHost> host;  // the process runtime's table lives in it
  std::string docker_api = std::string(docker::kEngineApiVersion);
};

// The operations above for either runtime. In the process runtime: the watcher looks at the
// workload every `interval` and reports its end (its exit code when it exited, none after a signal
// or when its record is gone; never OOM); the check calls a workload that no longer runs or is no
// longer known gone; the logs are the last 200 lines of its output tail, cut to 4096 bytes; the
// stop ends its process group (SIGTERM, SIGKILL after the runtime's grace), waits for it and drops
// its record.
util::Task<void> watch_engine(BenchEngine engine, util::Sender<EngineEndedEvent> events,
                              std::chrono::steady_clock::duration interval = kEngineWatchInterval);
util::Task<EngineState> check_engine(BenchEngine engine);
util::Task<std::optional<std::string>> engine_logs(BenchEngine engine);
util::Task<void> remove_engine(BenchEngine engine);

// What a launch that was abandoned (its task aborted before it answered) may have left of an
// engine whose name begins with `name_prefix`, gone once this completes. Docker: the launch's own
// removal of its container (staging::AbandonedEngines) has ended. Process runtime: every workload
// of that name that is not among `workloads_before` (taken before the launch) is stopped.
util::Task<void> remove_abandoned_engine(staging::EngineRuntime runtime,
                                         std::shared_ptr<core::ModuleHost> host,
                                         std::string name_prefix,
                                         std::vector<std::string> workloads_before);
// The ids of the process runtime's workloads whose name begins with `name_prefix`.
util::Task<std::vector<std::string>> process_workloads_named(std::shared_ptr<core::ModuleHost> host,
                                                             std::string name_prefix);

// The last `lines` lines of `text` (a final line without "\n" counts), then only its last `bytes`
// bytes from a character boundary.
std::string last_lines(std::string_view text, std::size_t lines, std::size_t bytes);

}  // namespace velmora::bench
