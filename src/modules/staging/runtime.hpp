// The process runtime: with the engine runtime "process", inference engines run as process
// groups of the worker instead of containers. This is their supervisor: it starts an engine for
// a launch recipe (or the docker module's launch), keeps its output tail, waits for its health
// URL, keeps the process-wide table of supervised engines, stops, removes and restarts them for
// the docker module, and reports an engine's unexpected end to the controller as a "die" container
// event, through the host's event sink so that it reaches the session of that moment. A supervised
// engine is a "process workload"; its id plays the part of a container id.
//
// Threads: every operation is a task of the runtime (or callable from one). The table's async
// mutex is the only lock of the records and is never held across a sleep, an HTTP request, a
// wait for a child or a state-file write. Signals go to whole process groups, so the children an
// engine starts end with it; a group is signalled only when util::may_signal_process_group allows.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "module.hpp"
#include "module/host.hpp"
#include "modules/staging/engine_output.hpp"
#include "modules/staging/launcher.hpp"
#include "modules/staging/runtime_state.hpp"
#include "util/child.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::staging {

// What starts (and restarts) an engine process.
struct ProcessSpawnSpec {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // the launch's own entries
  std::string visible_devices;                           // CUDA_VISIBLE_DEVICES
};

struct ProcessWorkload {
  std::optional<util::ChildProcess> child;  // none once its end was collected
  ProcessSpawnSpec spawn;
  std::string name;
  std::string engine;
  std::string engine_image;
  std::string gpu_list;  // the GPU indices joined with ","
  // The state file that lists this workload; saves of that file list it while `pgid` is set.
  std::optional<std::filesystem::path> state_path;
  std::optional<std::int32_t> pgid;       // set at spawn, cleared once the group was ended
  std::optional<std::int32_t> exit_code;  // set when the process ended by exiting
  std::shared_ptr<EngineOutputTail> output;
  // The two tasks filling `output`; they end once every holder of the pipes (the whole group)
  // is gone, so a reader that waits for them sees the engine's last words.
  std::vector<util::TaskHandle<void>> pumps;
  // The node id its container events carry; none: it sends none. The events themselves go through
  // the host's event sink, to whichever session is current when the engine ends.
  std::optional<std::string> event_node_id;
  std::uint16_t port = 0;
  // The end was dealt with (a stop or the exit watch): no "die" follows.
  bool exit_handled = false;
};

// The process-wide table of supervised engines, a host service made on first use.
class ProcessWorkloadTable {
 public:
  util::AsyncMutex mu;
  std::map<std::string, ProcessWorkload, std::less<>> workloads;  // guarded by mu
};

// The runtime's waits, a host service; tests shorten them.
struct ProcessRuntimeTimes {
  std::chrono::milliseconds stop_grace{30'000};     // SIGTERM to SIGKILL
  std::chrono::milliseconds health_poll{5'000};     // between two health requests
  std::chrono::milliseconds health_request{5'000};  // bound of one health request
  std::chrono::milliseconds exit_poll{250};         // the exit watch's look
};

// "process-" + pid.
std::string process_workload_id(std::int64_t pid);

// Entries of `env` holding "=" as (name, value) split at the first "="; others are skipped.
std::vector<std::pair<std::string, std::string>> split_env_assignments(
    const std::vector<std::string>& env);

// The environment an engine process gets: from `inherited` (NAME=VALUE, the worker's own) only
// PATH, HOME, LD_LIBRARY_PATH and names beginning with CUDA_, NVIDIA_, NCCL_, HF_ or
// TRANSFORMERS_; then the launch's pairs except VLMR_ names; last CUDA_VISIBLE_DEVICES. A later
// setting of a name replaces an earlier one in place.
std::vector<std::string> engine_process_environment(const std::vector<std::string>& inherited,
                                                    const ProcessSpawnSpec& spec);

struct SpawnedEngine {
  util::ChildProcess child;
  std::shared_ptr<EngineOutputTail> output;
  std::vector<util::TaskHandle<void>> pumps;
};

// Starts the engine in a process group of its own with engine_process_environment of the
// worker's environment, and spawns the two output pumps on the calling task's runtime. Fails
// with "spawn engine process: " and the system error.
std::expected<SpawnedEngine, ProcessRuntimeError> spawn_engine_process(
    const ProcessSpawnSpec& spec);

// The tail's bytes, oldest first, invalid UTF-8 replaced by U+FFFD.
std::string read_output_tail(const EngineOutputTail& tail);

// Rewrites the state file `path` with the table's workloads of that file that still have a
// process group, one writer at a time.
util::Task<std::expected<void, ProcessRuntimeError>> save_process_state(
    std::shared_ptr<core::ModuleHost> host, std::filesystem::path path);

// Ends the workload's group (SIGTERM, SIGKILL after the stop grace) and waits for its process.
// keep: the record stays as a stopped workload (no "die" follows); otherwise it is dropped. An
// unknown id is ignored. A failed save is only logged.
util::Task<void> stop_process_workload(std::shared_ptr<core::ModuleHost> host, std::string id,
                                       bool keep);

// Starts the workload's detached exit watch: when its process ends unexpectedly the group is
// ended, the record kept as exited, and one "die" container event with the record's
// event_node_id goes through the host's event sink. The watch outlives the session that started
// the engine, so it holds no session's context.
void spawn_process_exit_watch(std::shared_ptr<core::ModuleHost> host, std::string id);

// Starts a workload that does not run again from its recorded spawn; its events then carry the
// node id of `sink` when one is given. Fails with "process workload not found", the spawn
// failure, "process workload was removed" (the new group is ended) or the state-save error.
util::Task<std::expected<void, std::string>> run_process_runtime_command(
    std::shared_ptr<core::ModuleHost> host, std::string id,
    std::shared_ptr<const core::ModuleContext> sink);

// Removes every entry of `id` from the traffic state's running inference workloads.
void forget_inference_workload(core::ModuleHost& host, std::string_view id);

// What the docker module's compatibility commands need of a workload, under the table's lock.
// None for an unknown id.
util::Task<std::optional<bool>> process_workload_running(std::shared_ptr<core::ModuleHost> host,
                                                         std::string id);
util::Task<std::optional<std::string>> process_workload_output(
    std::shared_ptr<core::ModuleHost> host, std::string id);
// The workload's end within `limit`, looking every `poll`: its exit code (none after a signal),
// "process workload not found", or "process wait timed out".
util::Task<std::expected<std::optional<std::int32_t>, std::string>> wait_process_exit(
    std::shared_ptr<core::ModuleHost> host, std::string id, std::chrono::milliseconds limit,
    std::chrono::milliseconds poll = std::chrono::milliseconds(250));

// The docker module's launch in the process runtime: spawns `spec`, registers its GPUs, records
// it under "process-<name>-<pid>" in the state file of the context's runtime directory and
// starts its exit watch. Returns the workload id.
struct ProcessStart {
  std::string name;
  std::string engine_image;
  std::uint16_t port = 0;
  ProcessSpawnSpec spawn;
};
util::Task<std::expected<std::string, ProcessRuntimeError>> start_process_workload(
    std::shared_ptr<core::ModuleContext> context, ProcessStart start);

// VLMR_ENGINE_IMAGE_DIGEST against the image a launch requests: "VLMR_ENGINE_IMAGE_DIGEST is
// required for process runtime" when unset or blank, "engine mismatch: baked=D, requested=R"
// when the value as read differs from `requested`.
std::expected<void, std::string> engine_image_digest_from_env(std::string_view requested);

// Reaps an earlier instance's engines, then spawns the engine, records it, waits for its health
// URL and starts its exit watch. The outcome's host is always "127.0.0.1".
util::Task<EngineLaunchResult> launch_process_engine(EngineLaunchSpec spec, std::string command,
                                                     std::shared_ptr<core::ModuleContext> context);

class ProcessLauncher final : public EngineLauncher {
 public:
  // `command`: the text of VLMR_PROCESS_ENGINE_COMMAND.
  explicit ProcessLauncher(std::string command) : command_(std::move(command)) {}
  std::string_view runtime_name() const override { return "process"; }
  util::Task<EngineLaunchResult> launch(EngineLaunchSpec spec,
                                        std::shared_ptr<core::ModuleContext> context) override {
    return launch_process_engine(std::move(spec), command_, std::move(context));
  }

 private:
  std::string command_;
};

}  // namespace velmora::staging
