/*
 * Runs inference engines as child processes, each in its own process group, and keeps one record
 * per engine in a table shared through the module host. Launching or starting spawns the child,
 * pumps its output into a shared tail, enters the record and saves the state file. A launch then
 * polls the health URL and gets an exit watch once the engine answers, while a plain start is
 * watched straight away. The table's mutex is held for short looks and changes, not across
 * spawning, saving or waiting for a child, so a record has to be looked up again after each such
 * gap.
 */
#include "modules/staging/runtime.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "config.hpp"
#include "engine_metrics.hpp"
#include "gpu/workloads.hpp"
#include "modules/staging/workload_events.hpp"
#include "modules/traffic/traffic.hpp"
#include "util/curl.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace velmora::staging {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "gpu_velmora_worker::modules::staging::runtime";
// Engines are reached over loopback: the health URL, the saved state, the metrics target and the
// launch outcome all use this one value, so they have to change together.
constexpr std::string_view kEngineHost = "127.0.0.1";
// How long a failed launch waits for the output pumps to take the engine's last words in.
constexpr std::chrono::seconds kOutputDrainLimit{2};

std::shared_ptr<ProcessWorkloadTable> workload_table(core::ModuleHost& host) {
  return host.service_or_default<ProcessWorkloadTable>();
}

// Hands out a copy, so a task that reads it once at its start works with the same limits to its
// end.
ProcessRuntimeTimes runtime_times(core::ModuleHost& host) {
  return *host.service_or_default<ProcessRuntimeTimes>();
}

// Decides which of this process's variables an engine inherits. The short list is matched whole
// and the prefixes by their beginning: PATH and HF_HOME pass, PYTHONPATH does not, as it merely
// ends in a listed name.
bool inherited_name_passes(std::string_view name) {
  static constexpr std::array<std::string_view, 3> kNames = {"PATH", "HOME", "LD_LIBRARY_PATH"};
  static constexpr std::array<std::string_view, 5> kPrefixes = {"CUDA_", "NVIDIA_", "NCCL_", "HF_",
                                                                "TRANSFORMERS_"};
  return std::ranges::find(kNames, name) != kNames.end() ||
         std::ranges::any_of(kPrefixes,
                             [&](std::string_view prefix) { return name.starts_with(prefix); });
}

std::vector<std::string> own_environment() {
  std::vector<std::string> out;
  // The list ends with a null pointer, and environ itself can be null after the environment was
  // cleared, so both are tested before an entry is copied.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    out.emplace_back(*entry);
  }
  return out;
}

// The pumps run on their own already, so joining them one after another takes as long as the
// slowest, not the sum. It has no limit of its own; the caller sets one.
util::Task<void> await_pumps(std::vector<util::TaskHandle<void>> pumps) {
  for (const util::TaskHandle<void>& pump : pumps) {
    auto joining = pump.join();
    co_await std::move(joining);
  }
}

// The tail once the pumps have read what the ended group left in its pipes (bounded: a process
// that left the group may hold a pipe open).
util::Task<std::string> final_output(std::shared_ptr<EngineOutputTail> output,
                                     std::vector<util::TaskHandle<void>> pumps) {
  auto draining = util::with_timeout(kOutputDrainLimit, await_pumps(std::move(pumps)));
  // The outcome of the timeout is dropped on purpose: whether the pumps finished or the two
  // seconds ran out, the tail is returned with whatever has arrived by then.
  co_await std::move(draining);
  co_return output ? read_output_tail(*output) : std::string();
}

// Works from the textual GPU list, the same form the child is given. A list that yields no GPU
// numbers registers nothing, so such an engine has no entry under its id.
void register_gpus(core::ModuleHost& host, const std::string& id, std::string_view gpu_list) {
  std::vector<std::uint32_t> gpus = parse_gpu_list(gpu_list);
  if (gpus.empty()) return;
  host.service_or_default<gpu::GpuWorkloadRegistry>()->register_gpu_workload(id, std::move(gpus),
                                                                             true);
}

void end_gpu_workload(core::ModuleHost& host, std::string_view id) {
  host.service_or_default<gpu::GpuWorkloadRegistry>()->mark_gpu_workload_ended(id);
}

void forget_metrics_target(core::ModuleHost& host, std::string_view id) {
  host.service_or_default<metrics::EngineMetrics>()->forget_target(id);
}

// Saves the state where a failure must not stop the caller: it is logged and dropped. Without a
// path there is nothing to save. `warning` is a view that is read after a suspension, so it has to
// outlive the task, as the string literals passed here do.
util::Task<void> save_or_warn(std::shared_ptr<core::ModuleHost> host,
                              std::optional<fs::path> state_path, std::string_view warning) {
  if (!state_path) co_return;
  auto saving = save_process_state(host, *state_path);
  std::expected<void, ProcessRuntimeError> saved = co_await std::move(saving);
  if (!saved) log::warn(kLogTarget, warning, {{"error", saved.error().text}});
}

// Ends a group the table no longer knows (a launch's or restart's own spawn that lost its record)
// and collects its leader.
util::Task<void> end_orphan(SpawnedEngine spawned) {
  // SIGKILL cannot be caught or ignored, which is why the wait below can go without a time limit.
  // The wait also collects the leader, so that it does not stay behind as a zombie.
  util::signal_process_group(spawned.child.pid(), SIGKILL);
  auto waiting = util::wait_child(spawned.child, std::chrono::nanoseconds::max());
  co_await std::move(waiting);
}

// Looks at the record every `exit_poll` and deals with the end of the engine once: it ends the
// rest of the group, marks the record and, outside the lock, clears traffic, metrics and GPU
// entries, saves the state and emits "die". The record itself stays, with its exit code, so that
// it can still be queried or restarted.
util::Task<void> watch_process_exit(std::shared_ptr<core::ModuleHost> host, std::string id) {
  const std::shared_ptr<ProcessWorkloadTable> table = workload_table(*host);
  const std::chrono::milliseconds poll = runtime_times(*host).exit_poll;
  for (;;) {
    std::optional<std::optional<fs::path>> ended;  // set when this pass dealt with the end
    std::optional<std::string> node_id;
    {
      auto locking = table->mu.lock();
      auto guard = co_await std::move(locking);
      auto found = table->workloads.find(id);
      // A record that is gone was taken out by a stop or a failed launch, which do the cleaning up
      // themselves.
      if (found == table->workloads.end()) co_return;
      ProcessWorkload& workload = found->second;
      bool running = false;
      std::optional<std::int32_t> code = workload.exit_code;
      if (workload.child) {
        std::expected<std::optional<util::ExitStatus>, util::IoError> polled =
            workload.child->try_wait();
        if (polled && !*polled) {
          running = true;
        } else if (polled) {
          code = (*polled)->code;
        }
      }
      // Another watch or a stop has dealt with this end. If a restart puts a new child in while an
      // older watch sleeps, both watch that child; the first to see it end sets the flag and the
      // other leaves here.
      if (!running && workload.exit_handled && !workload.child) co_return;
      if (!running && !workload.exit_handled) {
        // The leader is gone but helpers it started may live on in the group. The signal must go
        // out before `pgid` is cleared, as the number is kept nowhere else in the record.
        if (workload.pgid) util::signal_process_group(*workload.pgid, SIGKILL);
        workload.exit_code = code;
        workload.child.reset();
        workload.pgid.reset();
        // Set under the same lock as the test above, so two watches cannot both handle one end. A
        // restart clears it again.
        workload.exit_handled = true;
        // The outer optional becomes set even when the record has no state path. The cleanup below
        // therefore still runs, and only the saving is skipped.
        ended = workload.state_path;
        node_id = workload.event_node_id;
      }
    }
    if (ended) {
      forget_inference_workload(*host, id);
      forget_metrics_target(*host, id);
      end_gpu_workload(*host, id);
      auto saving = save_or_warn(host, *ended, "could not persist exited process workload");
      co_await std::move(saving);
      if (node_id) emit_container_event(host->events(), *node_id, "die", id, id);
      co_return;
    }
    auto sleeping = util::sleep_for(poll);
    co_await std::move(sleeping);
  }
}

}  // namespace

namespace {

// Enters a freshly spawned engine in the table under `id` (its GPUs registered, listed in the
// state file of the context's runtime directory, reporting to the context) and saves that file.
// A failed save ends the engine again. `workload` brings the spawn spec, texts and port.
util::Task<std::expected<void, ProcessRuntimeError>> record_spawned_workload(
    std::shared_ptr<core::ModuleContext> context, std::string id, SpawnedEngine spawned,
    ProcessWorkload workload) {
  const std::shared_ptr<core::ModuleHost> host = context->host;
  // `workload.spawn` must be filled in before this call: its device list is used for the
  // registration here and for the record's own `gpu_list` below.
  register_gpus(*host, id, workload.spawn.visible_devices);
  const fs::path state_path = process_state_path(context->runtime_dir);
  workload.gpu_list = workload.spawn.visible_devices;
  workload.state_path = state_path;
  // The child was started in a group of its own, so its pid is also the group's number. It has to
  // be read before the child is moved into the record on the next line.
  workload.pgid = static_cast<std::int32_t>(spawned.child.pid());
  workload.child.emplace(std::move(spawned.child));
  workload.output = std::move(spawned.output);
  workload.pumps = std::move(spawned.pumps);
  workload.event_node_id = context->node_id;
  {
    const std::shared_ptr<ProcessWorkloadTable> table = workload_table(*host);
    auto locking = table->mu.lock();
    auto guard = co_await std::move(locking);
    // Replaces an entry of the same id. A stopped record that was kept can hold the id of a pid
    // the system has since given out again, and the new engine takes precedence.
    table->workloads.insert_or_assign(id, std::move(workload));
  }
  auto saving = save_process_state(host, state_path);
  std::expected<void, ProcessRuntimeError> saved = co_await std::move(saving);
  if (!saved) {
    // An engine missing from the state file must not go on running, so it is stopped and its
    // record removed. The caller gets the save error, not the result of the stop.
    auto stopping = stop_process_workload(host, id, false);
    co_await std::move(stopping);
  }
  co_return saved;
}

}  // namespace

std::string process_workload_id(std::int64_t pid) { return fmt::format("process-{}", pid); }

// Splits at the first equals sign only, so "A=b=c" gives A and "b=c", and "A=" gives A with an
// empty value. An entry without the sign is left out.
std::vector<std::pair<std::string, std::string>> split_env_assignments(
    const std::vector<std::string>& env) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& entry : env) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    pairs.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
  }
  return pairs;
}

// Builds the environment in three layers, a later one overriding an earlier: inherited variables
// that pass the filter, the spec's own, then the device list. With CUDA_VISIBLE_DEVICES=0,1
// inherited and "2" in `visible_devices`, the engine sees 2, whatever `spec.env` says about that
// name.
std::vector<std::string> engine_process_environment(const std::vector<std::string>& inherited,
                                                    const ProcessSpawnSpec& spec) {
  std::vector<std::pair<std::string, std::string>> env;
  auto set = [&](std::string_view name, std::string_view value) {
    auto same = std::ranges::find_if(env, [&](const auto& pair) { return pair.first == name; });
    // Overwriting in place keeps each name once in the result. With duplicates it would depend on
    // the reader which of the values counts.
    if (same != env.end()) {
      same->second = std::string(value);
    } else {
      env.emplace_back(std::string(name), std::string(value));
    }
  };
  for (const auto& [name, value] : split_env_assignments(inherited)) {
    if (inherited_name_passes(name)) set(name, value);
  }
  for (const auto& [name, value] : spec.env) {
    // Names with this prefix do not reach the engine from the spec, and the inheritance filter
    // does not let them through either.
    if (!name.starts_with("VLMR_")) set(name, value);
  }
  set("CUDA_VISIBLE_DEVICES", spec.visible_devices);
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// Starts the child and the two tasks that read its output; the caller owns the result. Nothing is
// entered in the table or registered here, so a caller that drops the engine has to end it itself.
std::expected<SpawnedEngine, ProcessRuntimeError> spawn_engine_process(
    const ProcessSpawnSpec& spec) {
  util::ChildSpec child;
  child.program = spec.program;
  child.args = spec.args;
  child.env = engine_process_environment(own_environment(), spec);
  // With a group of its own, a signal to the group reaches the engine and the helpers it started
  // but not this process. Recording the pid as `pgid` relies on this.
  child.own_process_group = true;
  child.capture_output = true;
  std::expected<util::StartedChild, util::IoError> started = util::start_child(child);
  if (!started) {
    return std::unexpected(
        ProcessRuntimeError{ProcessRuntimeError::Kind::kSpawn,
                            "spawn engine process: " + started.error().system_message()});
  }
  // Both pumps write into this one tail and share its ownership, so it stays valid for them even
  // when the record is removed first.
  auto tail = std::make_shared<EngineOutputTail>();
  std::vector<util::TaskHandle<void>> pumps;
  // The pipes have to be read all the time: once a pipe is full, an engine that writes to it would
  // block.
  pumps.push_back(
      util::spawn(pump_engine_output(std::move(started->stdout_read), tail), "engine stdout pump"));
  pumps.push_back(
      util::spawn(pump_engine_output(std::move(started->stderr_read), tail), "engine stderr pump"));
  return SpawnedEngine{std::move(started->child), std::move(tail), std::move(pumps)};
}

// Engine output may hold any bytes, so invalid UTF-8 is replaced to give text that fits into
// messages.
std::string read_output_tail(const EngineOutputTail& tail) {
  return util::utf8_lossy(tail.content());
}

// Writes the state file for `path` from the table as it stands. It takes the writers' lock first
// and the table's lock inside it; callers must have let go of the table's lock, since it is taken
// again here.
util::Task<std::expected<void, ProcessRuntimeError>> save_process_state(
    std::shared_ptr<core::ModuleHost> host, std::filesystem::path path) {
  const std::shared_ptr<ProcessStateFile> file = host->service_or_default<ProcessStateFile>();
  const std::shared_ptr<ProcessWorkloadTable> table = workload_table(*host);
  // The snapshot is taken under the writers' lock, so the last save to take one is the last to
  // write: the file never goes back to an older state.
  auto writing_lock = file->writers.lock();
  auto writer = co_await std::move(writing_lock);
  PersistedProcessState state;
  {
    auto locking = table->mu.lock();
    auto guard = co_await std::move(locking);
    for (const auto& [id, workload] : table->workloads) {
      // Each file lists the engines recorded for its own path. A record without `pgid` has ended,
      // so saving after an end or a kept stop takes the engine off the list.
      if (!workload.state_path || *workload.state_path != path || !workload.pgid) continue;
      state.workloads.push_back(PersistedProcess{
          id, *workload.pgid, std::string(kEngineHost), workload.port, workload.engine,
          workload.engine_image, parse_gpu_list(workload.gpu_list)});
    }
  }
  state.supervisor_pid = static_cast<std::uint32_t>(::getpid());
  state.supervisor_instance_token = core::process_instance_token();
  // The file is written on a blocking thread, with the table's lock released but the writers' lock
  // still held. Other tasks can use the table meanwhile, while a second save waits its turn.
  auto writing = util::spawn_blocking([path = std::move(path), state = std::move(state)] {
    return write_process_state(path, state);
  });
  co_return co_await std::move(writing);
}

// Takes the record out of the table, ends the group (SIGTERM, then SIGKILL once `stop_grace` is
// over), clears the entries kept elsewhere and saves the state. With `keep` the record goes back
// without child and group, so its output and exit code can still be read. An unknown id is no
// error.
util::Task<void> stop_process_workload(std::shared_ptr<core::ModuleHost> host, std::string id,
                                       bool keep) {
  const std::shared_ptr<ProcessWorkloadTable> table = workload_table(*host);
  const ProcessRuntimeTimes times = runtime_times(*host);
  std::optional<ProcessWorkload> record;
  {
    auto locking = table->mu.lock();
    auto guard = co_await std::move(locking);
    auto found = table->workloads.find(id);
    if (found == table->workloads.end()) co_return;
    // Owning the record from here on lets the long wait run without the lock. Other calls for this
    // id find nothing meanwhile, and an exit watch that looks now simply ends.
    record = std::move(found->second);
    table->workloads.erase(found);
  }
  end_gpu_workload(*host, id);
  if (record->pgid) util::signal_process_group(*record->pgid, SIGTERM);
  if (record->child) {
    // An empty result means the grace time ran out with the child still alive. The second wait has
    // no limit because SIGKILL has been sent by then.
    auto waiting = util::wait_child(*record->child, times.stop_grace);
    std::optional<util::ExitStatus> status = co_await std::move(waiting);
    if (!status) {
      if (record->pgid) util::signal_process_group(*record->pgid, SIGKILL);
      auto collecting = util::wait_child(*record->child, std::chrono::nanoseconds::max());
      status = co_await std::move(collecting);
    }
    record->exit_code = status ? status->code : std::nullopt;
  }
  // Whatever else of the group is left (children that ignored the TERM) goes too.
  if (record->pgid) util::signal_process_group(*record->pgid, SIGKILL);
  record->pgid.reset();
  record->child.reset();
  forget_inference_workload(*host, id);
  forget_metrics_target(*host, id);
  // Copied before the record may be moved back into the table, because the save at the end needs
  // it.
  const std::optional<fs::path> state_path = record->state_path;
  if (keep) {
    // Tells a watch still running for this id that the end has been dealt with. It would otherwise
    // treat the record without a child as a fresh exit and emit "die".
    record->exit_handled = true;
    auto locking = table->mu.lock();
    auto guard = co_await std::move(locking);
    // A new engine that was given the freed pid (and so this id) meanwhile keeps its record.
    table->workloads.emplace(id, std::move(*record));
  }
  auto saving = save_or_warn(host, state_path, "could not persist stopped process workload");
  co_await std::move(saving);
}

void spawn_process_exit_watch(std::shared_ptr<core::ModuleHost> host, std::string id) {
  std::string name = "process exit watch " + id;
  util::spawn(watch_process_exit(std::move(host), std::move(id)), std::move(name));
}

// Starts the engine of an existing record again and does nothing if it still runs. The id stays
// though the process changes: "process-4711" may hold pid 4800 afterwards, and `pgid` is then
// 4800. So the number in an id must not be used for signals.
util::Task<std::expected<void, std::string>> run_process_runtime_command(
    std::shared_ptr<core::ModuleHost> host, std::string id,
    std::shared_ptr<const core::ModuleContext> sink) {
  const std::shared_ptr<ProcessWorkloadTable> table = workload_table(*host);
  ProcessSpawnSpec spawn;
  {
    auto locking = table->mu.lock();
    auto guard = co_await std::move(locking);
    auto found = table->workloads.find(id);
    if (found == table->workloads.end()) co_return std::unexpected("process workload not found");
    ProcessWorkload& workload = found->second;
    if (workload.child) {
      std::expected<std::optional<util::ExitStatus>, util::IoError> polled =
          workload.child->try_wait();
      // A child whose state cannot be read is not started a second time.
      if (!polled || !*polled) co_return std::expected<void, std::string>{};
    }
    // A copy, because the lock is released while the process starts and the record may be removed
    // in that time.
    spawn = workload.spawn;
  }

  std::expected<SpawnedEngine, ProcessRuntimeError> spawned = spawn_engine_process(spawn);
  if (!spawned) co_return std::unexpected(std::move(spawned.error().text));
  const pid_t pid = spawned->child.pid();
  register_gpus(*host, id, spawn.visible_devices);

  std::optional<fs::path> state_path;
  std::string engine;
  std::string engine_image;
  std::string gpu_list;
  std::uint16_t port = 0;
  bool removed = false;
  {
    auto locking = table->mu.lock();
    auto guard = co_await std::move(locking);
    auto found = table->workloads.find(id);
    if (found == table->workloads.end()) {
      removed = true;
    } else {
      ProcessWorkload& workload = found->second;
      // Puts the new child in place of the ended one. Output, pumps, group and exit fields change
      // under the same lock, so no reader sees the new child with the old exit code.
      workload.child.emplace(std::move(spawned->child));
      workload.output = spawned->output;
      workload.pumps = spawned->pumps;
      workload.pgid = static_cast<std::int32_t>(pid);
      workload.exit_code.reset();
      workload.exit_handled = false;
      // Without a sink the node id from the earlier start stays, and exit events keep going out
      // under it.
      if (sink) workload.event_node_id = sink->node_id;
      state_path = workload.state_path;
      engine = workload.engine;
      engine_image = workload.engine_image;
      gpu_list = workload.gpu_list;
      port = workload.port;
    }
  }
  if (removed) {
    // Removed while its new process started: that process must not outlive the record.
    auto ending = end_orphan(std::move(*spawned));
    co_await std::move(ending);
    // The GPUs were registered again above, after the removal had ended the earlier entry, so this
    // one has to be ended here.
    end_gpu_workload(*host, id);
    co_return std::unexpected("process workload was removed");
  }

  if (state_path) {
    auto saving = save_process_state(host, *state_path);
    std::expected<void, ProcessRuntimeError> saved = co_await std::move(saving);
    if (!saved) co_return std::unexpected(std::move(saved.error().text));
  }
  const std::shared_ptr<metrics::EngineMetrics> targets =
      host->service_or_default<metrics::EngineMetrics>();
  // Metrics are collected if the engine and image map to a known release. Otherwise the target is
  // dropped, so none stays from an earlier run.
  if (const std::optional<metrics::EngineRelease> release =
          metrics::known_engine_release(engine, engine_image)) {
    targets->insert_target(metrics::EngineMetricsTarget{id, std::string(kEngineHost),
                                                        parse_gpu_list(gpu_list), port, *release});
  } else {
    targets->forget_target(id);
  }
  // The former watch ends once it has handled an exit, so each restart needs a new one.
  spawn_process_exit_watch(host, id);
  co_return std::expected<void, std::string>{};
}

void forget_inference_workload(core::ModuleHost& host, std::string_view id) {
  traffic::forget_inference_workload(*traffic::init_traffic_state(host), id);
}

// Gives nothing for an unknown id, false for a record without a child and true while the child
// runs. A child whose state cannot be read counts as not running.
util::Task<std::optional<bool>> process_workload_running(std::shared_ptr<core::ModuleHost> host,
                                                         std::string id) {
  const std::shared_ptr<ProcessWorkloadTable> table = workload_table(*host);
  auto locking = table->mu.lock();
  auto guard = co_await std::move(locking);
  auto found = table->workloads.find(id);
  if (found == table->workloads.end()) co_return std::nullopt;
  if (!found->second.child) co_return false;
  std::expected<std::optional<util::ExitStatus>, util::IoError> polled =
      found->second.child->try_wait();
  co_return polled && !*polled;
}

util::Task<std::optional<std::string>> process_workload_output(
    std::shared_ptr<core::ModuleHost> host, std::string id) {
  const std::shared_ptr<ProcessWorkloadTable> table = workload_table(*host);
  std::shared_ptr<EngineOutputTail> output;
  {
    auto locking = table->mu.lock();
    auto guard = co_await std::move(locking);
    auto found = table->workloads.find(id);
    if (found == table->workloads.end()) co_return std::nullopt;
    // Sharing the tail lets the text be built after the lock is released. A record kept by a stop
    // still has its tail, so the output of an ended engine can be read too.
    output = found->second.output;
  }
  co_return output ? read_output_tail(*output) : std::string();
}

// Polls until the child ends and gives its exit code; an empty code inside a successful result
// means that it ended but no code is known. A timeout leaves the engine running.
util::Task<std::expected<std::optional<std::int32_t>, std::string>> wait_process_exit(
    std::shared_ptr<core::ModuleHost> host, std::string id, std::chrono::milliseconds limit,
    std::chrono::milliseconds poll) {
  const std::shared_ptr<ProcessWorkloadTable> table = workload_table(*host);
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    {
      auto locking = table->mu.lock();
      auto guard = co_await std::move(locking);
      auto found = table->workloads.find(id);
      if (found == table->workloads.end()) co_return std::unexpected("process workload not found");
      ProcessWorkload& workload = found->second;
      if (!workload.child) co_return workload.exit_code;
      std::expected<std::optional<util::ExitStatus>, util::IoError> polled =
          workload.child->try_wait();
      if (polled && *polled) co_return (*polled)->code;
    }
    // Tested after the poll, so even a limit of zero looks once. With a limit of 100 ms and a poll
    // of 30 ms, the looks come at about 0, 30, 60, 90 and 120 ms, and the last one reports the
    // timeout.
    if (Clock::now() >= deadline) co_return std::unexpected("process wait timed out");
    auto sleeping = util::sleep_for(poll);
    co_await std::move(sleeping);
  }
}

// Starts an engine and returns its id without waiting for it to be healthy. Unlike a launch it
// reaps no earlier workloads and checks no image digest.
util::Task<std::expected<std::string, ProcessRuntimeError>> start_process_workload(
    std::shared_ptr<core::ModuleContext> context, ProcessStart start) {
  std::expected<SpawnedEngine, ProcessRuntimeError> spawned = spawn_engine_process(start.spawn);
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  // The id needs both the pid and the name, so it is built after the spawn and before `start.name`
  // is moved away.
  std::string id = fmt::format("process-{}-{}", start.name, spawned->child.pid());
  ProcessWorkload workload;
  workload.spawn = std::move(start.spawn);
  workload.name = std::move(start.name);
  workload.engine_image = std::move(start.engine_image);
  workload.port = start.port;
  auto recording = record_spawned_workload(context, id, std::move(*spawned), std::move(workload));
  std::expected<void, ProcessRuntimeError> recorded = co_await std::move(recording);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  spawn_process_exit_watch(context->host, id);
  co_return id;
}

std::expected<void, std::string> engine_image_digest_from_env(std::string_view requested) {
  const char* raw = std::getenv("VLMR_ENGINE_IMAGE_DIGEST");
  const std::string_view baked = raw == nullptr ? std::string_view() : std::string_view(raw);
  // Trimming serves only to treat a blank value as missing. The comparison below uses the text as
  // it is, so surrounding spaces count as a mismatch.
  if (util::trim_unicode(baked).empty()) {
    return std::unexpected(std::string("VLMR_ENGINE_IMAGE_DIGEST is required for process runtime"));
  }
  if (baked != requested) {
    return std::unexpected(
        fmt::format("engine mismatch: baked={}, requested={}", baked, requested));
  }
  return {};
}

// Reaps what an earlier run left, checks the image, spawns and records the engine, then waits for
// its health URL. Each failure after the recording also takes the engine and its record away, so
// the caller has nothing to clean up.
util::Task<EngineLaunchResult> launch_process_engine(EngineLaunchSpec spec, std::string command,
                                                     std::shared_ptr<core::ModuleContext> context) {
  const std::shared_ptr<core::ModuleHost> host = context->host;
  const ProcessRuntimeTimes times = runtime_times(*host);
  auto fail = [](std::string text, std::uint8_t kind = 0) -> EngineLaunchResult {
    return std::unexpected(EngineLaunchError::failed(std::move(text), kind));
  };

  auto reaping = reap_previous_process_workloads(host, context->runtime_dir);
  std::expected<void, ProcessRuntimeError> reaped = co_await std::move(reaping);
  if (!reaped) co_return fail(reaped.error().text, reaped.error().kind_number());
  if (std::expected<void, std::string> baked = engine_image_digest_from_env(spec.image); !baked) {
    co_return fail(std::move(baked.error()));
  }
  std::vector<std::string> words = util::split_unicode_whitespace(command);
  if (words.empty()) co_return fail("process engine command is empty");

  ProcessSpawnSpec spawn;
  // The command's first word is the program and the rest come before the spec's arguments: "python
  // -m serve" with the argument "--fast" runs python with -m, serve and --fast.
  spawn.program = words.front();
  spawn.args.assign(words.begin() + 1, words.end());
  spawn.args.insert(spawn.args.end(), spec.args.begin(), spec.args.end());
  spawn.env = split_env_assignments(spec.env);
  spawn.visible_devices = gpu_list_text(spec.gpu_ids);

  std::expected<SpawnedEngine, ProcessRuntimeError> spawned = spawn_engine_process(spawn);
  if (!spawned) co_return fail(spawned.error().text, spawned.error().kind_number());
  const std::string id = process_workload_id(spawned->child.pid());
  const fs::path state_path = process_state_path(context->runtime_dir);
  const std::shared_ptr<ProcessWorkloadTable> table = workload_table(*host);
  ProcessWorkload workload;
  workload.spawn = std::move(spawn);
  workload.name = spec.name;
  workload.engine = spec.engine;
  workload.engine_image = spec.engine_image;
  workload.port = spec.port;
  auto recording = record_spawned_workload(context, id, std::move(*spawned), std::move(workload));
  std::expected<void, ProcessRuntimeError> recorded = co_await std::move(recording);
  if (!recorded) co_return fail(recorded.error().text, recorded.error().kind_number());

  const std::string url = fmt::format("http://{}:{}{}", kEngineHost, spec.port, spec.health_path);
  // Checked once up front, as a malformed URL could never answer and would use up the whole health
  // timeout.
  if (std::expected<util::CurlUrl, std::string> parsed = util::CurlUrl::parse(url); !parsed) {
    auto stopping = stop_process_workload(host, id, false);
    co_await std::move(stopping);
    co_return fail("http client: " + parsed.error());
  }
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(spec.health_timeout);
  for (;;) {
    std::optional<util::ExitStatus> exited;
    std::shared_ptr<EngineOutputTail> output;
    std::vector<util::TaskHandle<void>> pumps;
    {
      auto locking = table->mu.lock();
      auto guard = co_await std::move(locking);
      auto found = table->workloads.find(id);
      if (found == table->workloads.end()) {
        co_return fail("process workload was removed");
      }
      ProcessWorkload& workload = found->second;
      if (workload.child) {
        std::expected<std::optional<util::ExitStatus>, util::IoError> polled =
            workload.child->try_wait();
        // The exit is looked for before each health request, so an engine that crashes while
        // loading is reported with its output at once instead of at the deadline.
        if (polled && *polled) exited = **polled;
      }
      if (exited) {
        if (workload.pgid) util::signal_process_group(*workload.pgid, SIGKILL);
        // Output and pumps are copied before the erase, which destroys the record. The copies keep
        // the tail alive for the error text.
        output = workload.output;
        pumps = workload.pumps;
        table->workloads.erase(found);
      }
    }
    if (exited) {
      end_gpu_workload(*host, id);
      // The record is already erased, so this save takes the engine off the file's list.
      auto resaving = save_or_warn(host, state_path, "could not persist exited process workload");
      co_await std::move(resaving);
      auto reading = final_output(std::move(output), std::move(pumps));
      const std::string tail = co_await std::move(reading);
      co_return fail(
          fmt::format("engine process exited ({}); logs (tail): {}", exited->text(), tail));
    }
    auto asking = engine_answers_health(url, times.health_request);
    if (co_await std::move(asking)) break;
    // The deadline is tested after a request, so an engine that has not exited is asked at least
    // once even with a timeout of zero.
    if (Clock::now() >= deadline) {
      std::shared_ptr<EngineOutputTail> output;
      std::vector<util::TaskHandle<void>> pumps;
      {
        auto locking = table->mu.lock();
        auto guard = co_await std::move(locking);
        auto found = table->workloads.find(id);
        if (found != table->workloads.end()) {
          // Taken before the stop, which removes the record. The tail is read after it, so that
          // what the engine prints while shutting down is included.
          output = found->second.output;
          pumps = found->second.pumps;
        }
      }
      auto stopping = stop_process_workload(host, id, false);
      co_await std::move(stopping);
      auto reading = final_output(std::move(output), std::move(pumps));
      const std::string tail = co_await std::move(reading);
      co_return fail("engine health check timed out; logs (tail): " + tail);
    }
    auto sleeping = util::sleep_for(times.health_poll);
    co_await std::move(sleeping);
  }
  // Up to here the loop above handled an exit itself and reported it as a failed launch. From now
  // on the watch does so and emits the event.
  spawn_process_exit_watch(host, id);
  co_return EngineLaunchOutcome{id, std::string(kEngineHost)};
}

}  // namespace velmora::staging
