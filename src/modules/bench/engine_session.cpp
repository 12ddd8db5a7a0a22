/*
 * Watches, checks, reads the logs of and removes the inference engine behind a benchmark session.
 * watch_engine, check_engine, engine_logs and remove_engine take a BenchEngine by value, ask
 * in_process_runtime which path applies and move its members into the matching coroutine. On the
 * Docker path each operation opens its own client and keeps it in its coroutine frame, so the
 * operations share no connection state. The process path goes through the module host that holds
 * the workload table. A watcher reports over its channel, while the check and the logs come back
 * as return values.
 */
#include "modules/bench/engine_session.hpp"

#include <algorithm>
#include <expected>
#include <utility>

#include <fmt/format.h>

#include "module/host.hpp"
#include "modules/docker/log_frames.hpp"
#include "modules/docker/logs.hpp"
#include "modules/staging/engine.hpp"
#include "modules/staging/runtime.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace velmora::bench {
namespace {

using docker::EngineClient;
using docker::EngineResult;

// Only the id goes through path_segment; `rest` is appended as given, so it has to bring its own
// leading slash, as "/json" does.
std::string engine_container_path(std::string_view id, std::string_view rest = {}) {
  return "/containers/" + docker::path_segment(id) + std::string(rest);
}

// The container's state, or none when the engine could not say: a failed inspection, or an
// answer without a state object.
util::Task<std::optional<json::Value>> inspect_engine_state(const EngineClient& client,
                                                            std::string container_id) {
  // The client is held by reference across the await below, so a caller has to keep it alive until
  // this task ends; both callers do so in their own frames.
  auto inspecting = client.request_json("GET", engine_container_path(container_id, "/json"));
  EngineResult<json::Value> inspected = co_await std::move(inspecting);
  if (!inspected) co_return std::nullopt;
  const json::Value* state = inspected->find("State");
  if (state == nullptr || state->if_object() == nullptr) co_return std::nullopt;
  co_return *state;
}

// An absent key and a value that is not a boolean both read as false, so a state without a usable
// "Running" counts as not running.
bool state_flag(const json::Value& state, std::string_view key) {
  const json::Value* value = state.find(key);
  return value != nullptr && value->if_bool() != nullptr && *value->if_bool();
}

}  // namespace

std::string engine_ended_error(const EngineEndedEvent& ended) {
  // OOM is tested first and hides the exit code: an event with oom_killed and code 137 gives the
  // OOM text alone. The code is tested for presence, not value, so exit code 0 is still printed.
  if (ended.oom_killed) return "Inference container killed by OOM during benchmark";
  if (ended.exit_code) {
    return fmt::format("Inference container exited during benchmark (exit code {})",
                       *ended.exit_code);
  }
  return "Inference container exited during benchmark";
}

util::Task<void> supervise_engine_session(std::string container_id,
                                          util::Sender<EngineEndedEvent> events,
                                          std::chrono::steady_clock::duration interval,
                                          std::string api_version) {
  std::expected<EngineClient, std::string> client = docker::connect_docker(std::move(api_version));
  if (!client) co_return;
  for (;;) {
    auto pausing = util::sleep_for(interval);
    co_await std::move(pausing);
    auto inspecting = inspect_engine_state(*client, container_id);
    std::optional<json::Value> state = co_await std::move(inspecting);
    // An empty state means the engine gave no answer, which is no proof of an end, so the loop
    // goes on. The emptiness test has to come first because state_flag dereferences the optional.
    if (!state || state_flag(*state, "Running")) continue;
    EngineEndedEvent ended;
    if (const json::Value* code = state->find("ExitCode")) ended.exit_code = code->as_i64();
    ended.oom_killed = state_flag(*state, "OOMKilled");
    auto sending = events.send(ended);
    co_await std::move(sending);
    co_return;
  }
}

util::Task<EngineState> engine_still_running(std::string container_id, std::string api_version) {
  std::expected<EngineClient, std::string> client = docker::connect_docker(std::move(api_version));
  if (!client) co_return EngineState::kUndetermined;
  auto inspecting = inspect_engine_state(*client, std::move(container_id));
  std::optional<json::Value> state = co_await std::move(inspecting);
  // Unlike the watcher, this check asks once: after a successful connection, a missing state gives
  // kGone, not kUndetermined.
  co_return state&& state_flag(*state, "Running") ? EngineState::kRunning : EngineState::kGone;
}

util::Task<std::optional<std::string>> collect_engine_logs(std::string container_id,
                                                           std::string api_version) {
  std::expected<EngineClient, std::string> client = docker::connect_docker(std::move(api_version));
  if (!client) co_return std::nullopt;
  auto opening =
      docker::open_container_log(*client, std::move(container_id), false, kEngineLogTailLines);
  EngineResult<docker::ContainerLogBody> log = co_await std::move(opening);
  if (!log) co_return std::nullopt;
  // The demuxer keeps its state between feeds, so one instance has to see all pieces in order; it
  // adds the log text it extracts to `bytes`.
  docker::FrameDemuxer demuxer(log->multiplexed, docker::ErrorFrames::kSkip);
  // Decoded once at the end rather than piece by piece, so that a character split between two
  // reads is not replaced.
  std::string bytes;
  for (;;) {
    auto reading = log->body.next();
    // The outer result tells a failed read, the inner optional the end of the log. The loop ends
    // on either.
    EngineResult<std::optional<std::string>> piece = co_await std::move(reading);
    // Logs only help to explain a failure: whatever arrived before a broken read still does.
    if (!piece || !*piece) break;
    if (!demuxer.feed(**piece, bytes)) break;
  }
  if (bytes.empty()) co_return std::nullopt;
  // Decoding comes before the cut, so the byte limit applies to the text that is returned,
  // including replacement characters, which can be longer than the bytes they stand for.
  const std::string text = util::utf8_lossy(std::move(bytes));
  co_return std::string(util::tail_at_char_boundary(text, kEngineLogMaxBytes));
}

util::Task<void> stop_and_remove_engine(std::string container_id, std::string api_version) {
  std::expected<EngineClient, std::string> client = docker::connect_docker(std::move(api_version));
  if (!client) co_return;
  const std::string path = engine_container_path(container_id);
  // The engine API takes "t" in whole seconds, and count() yields 30 only because kEngineStopGrace
  // is declared in seconds; another unit would change the grace period.
  auto stopping =
      client->request("POST", path + "/stop", {{"t", std::to_string(kEngineStopGrace.count())}});
  (void)co_await std::move(stopping);
  // Sent whatever the stop answered, so a container that had already exited is removed too.
  // "force" also covers one that is still running after a failed stop.
  auto removing = client->request("DELETE", path, {{"force", "true"}});
  (void)co_await std::move(removing);
}

namespace {

// The process path needs the host as well as the runtime, because its staging calls work through
// that host. Every other combination takes the Docker path.
bool in_process_runtime(const BenchEngine& engine) {
  return engine.runtime == staging::EngineRuntime::kProcess && engine.host != nullptr;
}

util::Task<void> watch_process_engine(std::shared_ptr<core::ModuleHost> host, std::string id,
                                      util::Sender<EngineEndedEvent> events,
                                      std::chrono::steady_clock::duration interval) {
  for (;;) {
    auto pausing = util::sleep_for(interval);
    co_await std::move(pausing);
    // `host` and `id` are copied here rather than moved, because the next turn of the loop and the
    // exit code lookup need them again.
    auto asking = staging::process_workload_running(host, id);
    const std::optional<bool> running = co_await std::move(asking);
    // The answer has three cases: true is running, false is ended with its record still there, and
    // none is a record that is gone. Comparing with an engaged true lets only the first continue.
    if (running == std::optional<bool>(true)) continue;
    EngineEndedEvent ended;
    // This tests whether there is an answer, not its value, which can only be false here. Without
    // a record there is no exit code to collect.
    if (running) {
      // The workload has already ended, so a zero timeout is enough to fetch its code. An error or
      // an empty code leaves exit_code unset, and the end is reported all the same.
      auto collecting = staging::wait_process_exit(host, id, std::chrono::milliseconds(0));
      std::expected<std::optional<std::int32_t>, std::string> code = co_await std::move(collecting);
      if (code && *code) ended.exit_code = **code;
    }
    auto sending = events.send(ended);
    co_await std::move(sending);
    co_return;
  }
}

}  // namespace

// Walks back from the end, one newline per line. For "a\nb\nc\n" and 2 lines, the search starts at
// 5, finds the newline at 3, then the one at 1, so start becomes 2 and the result is "b\nc\n".
// Zero lines give an empty string.
std::string last_lines(std::string_view text, std::size_t lines, std::size_t bytes) {
  std::size_t start = text.size();
  std::size_t seen = 0;
  // A final "\n" ends the last line rather than starting an empty one.
  std::size_t search = text.ends_with('\n') ? text.size() - 1 : text.size();
  while (seen < lines && search > 0) {
    const std::size_t newline = text.rfind('\n', search - 1);
    ++seen;
    if (newline == std::string_view::npos) {
      start = 0;
      break;
    }
    start = newline + 1;
    search = newline;
  }
  // The text ran out before enough lines were counted, so all of it is kept. This matters for a
  // leading newline: "\nabc" with 5 lines stops with start at 1 and would lose its empty first
  // line.
  if (seen < lines) start = 0;
  return std::string(util::tail_at_char_boundary(text.substr(start), bytes));
}

util::Task<void> watch_engine(BenchEngine engine, util::Sender<EngineEndedEvent> events,
                              std::chrono::steady_clock::duration interval) {
  if (in_process_runtime(engine)) {
    auto watching = watch_process_engine(std::move(engine.host), std::move(engine.id),
                                         std::move(events), interval);
    co_await std::move(watching);
    co_return;
  }
  auto watching = supervise_engine_session(std::move(engine.id), std::move(events), interval,
                                           std::move(engine.docker_api));
  co_await std::move(watching);
}

util::Task<EngineState> check_engine(BenchEngine engine) {
  if (in_process_runtime(engine)) {
    auto asking = staging::process_workload_running(std::move(engine.host), std::move(engine.id));
    const std::optional<bool> running = co_await std::move(asking);
    // Both false and an unknown workload become kGone, so kUndetermined can only come from the
    // Docker path.
    co_return running == std::optional<bool>(true) ? EngineState::kRunning : EngineState::kGone;
  }
  auto checking = engine_still_running(std::move(engine.id), std::move(engine.docker_api));
  co_return co_await std::move(checking);
}

util::Task<std::optional<std::string>> engine_logs(BenchEngine engine) {
  if (in_process_runtime(engine)) {
    auto reading = staging::process_workload_output(std::move(engine.host), std::move(engine.id));
    std::optional<std::string> output = co_await std::move(reading);
    if (!output || output->empty()) co_return std::nullopt;
    // The process output is cut to its last lines here, whereas the Docker path passes the line
    // limit along when it opens the log.
    co_return last_lines(*output, kEngineLogTailLines, kEngineLogMaxBytes);
  }
  auto collecting = collect_engine_logs(std::move(engine.id), std::move(engine.docker_api));
  co_return co_await std::move(collecting);
}

util::Task<std::vector<std::string>> process_workloads_named(std::shared_ptr<core::ModuleHost> host,
                                                             std::string name_prefix) {
  std::vector<std::string> ids;
  if (!host) co_return ids;
  const std::shared_ptr<staging::ProcessWorkloadTable> table =
      host->service_or_default<staging::ProcessWorkloadTable>();
  auto locking = table->mu.lock();
  // The guard lives until the coroutine returns, so the whole walk runs under the table's lock.
  // The ids are copied out and stay usable after the release. `table` is declared first and
  // therefore outlives the guard. An empty prefix matches every workload.
  auto guard = co_await std::move(locking);
  for (const auto& [id, workload] : table->workloads) {
    if (workload.name.starts_with(name_prefix)) ids.push_back(id);
  }
  co_return ids;
}

util::Task<void> remove_abandoned_engine(staging::EngineRuntime runtime,
                                         std::shared_ptr<core::ModuleHost> host,
                                         std::string name_prefix,
                                         std::vector<std::string> workloads_before) {
  if (!host) co_return;
  if (runtime == staging::EngineRuntime::kDocker) {
    // `workloads_before` plays no part here; the wait covers removals by name prefix only.
    auto removing = host->service_or_default<staging::AbandonedEngines>()->removed(name_prefix);
    co_await std::move(removing);
    co_return;
  }
  auto listing = process_workloads_named(host, std::move(name_prefix));
  const std::vector<std::string> now = co_await std::move(listing);
  for (const std::string& id : now) {
    // Workloads that existed before the launch are left alone although their names match: with "a"
    // before and "a", "b" now, only "b" is stopped. The listing has released the table's lock by
    // this point.
    if (std::ranges::find(workloads_before, id) != workloads_before.end()) continue;
    auto stopping = staging::stop_process_workload(host, id, false);
    co_await std::move(stopping);
  }
}

util::Task<void> remove_engine(BenchEngine engine) {
  if (in_process_runtime(engine)) {
    auto stopping =
        staging::stop_process_workload(std::move(engine.host), std::move(engine.id), false);
    co_await std::move(stopping);
    co_return;
  }
  auto removing = stop_and_remove_engine(std::move(engine.id), std::move(engine.docker_api));
  co_await std::move(removing);
}

}  // namespace velmora::bench
