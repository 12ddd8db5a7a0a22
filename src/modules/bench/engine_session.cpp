#include "modules/bench/engine_session.hpp"

#include <expected>
#include <utility>

#include <fmt/format.h>

#include "modules/docker/log_frames.hpp"
#include "modules/docker/logs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace velmora::bench {
namespace {

using docker::EngineClient;
using docker::EngineResult;

std::string engine_container_path(std::string_view id, std::string_view rest = {}) {
  return "/containers/" + docker::path_segment(id) + std::string(rest);
}

// The container's state, or none when the engine could not say: a failed inspection, or an
// answer without a state object.
util::Task<std::optional<json::Value>> inspect_engine_state(const EngineClient& client,
                                                            std::string container_id) {
  auto inspecting = client.request_json("GET", engine_container_path(container_id, "/json"));
  EngineResult<json::Value> inspected = co_await std::move(inspecting);
  if (!inspected) co_return std::nullopt;
  const json::Value* state = inspected->find("State");
  if (state == nullptr || state->if_object() == nullptr) co_return std::nullopt;
  co_return *state;
}

bool state_flag(const json::Value& state, std::string_view key) {
  const json::Value* value = state.find(key);
  return value != nullptr && value->if_bool() != nullptr && *value->if_bool();
}

}  // namespace

std::string engine_ended_error(const EngineEndedEvent& ended) {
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
  docker::FrameDemuxer demuxer(log->multiplexed, docker::ErrorFrames::kSkip);
  // Decoded once at the end rather than piece by piece, so that a character split between two
  // reads is not replaced.
  std::string bytes;
  for (;;) {
    auto reading = log->body.next();
    EngineResult<std::optional<std::string>> piece = co_await std::move(reading);
    // Logs only help to explain a failure: whatever arrived before a broken read still does.
    if (!piece || !*piece) break;
    if (!demuxer.feed(**piece, bytes)) break;
  }
  if (bytes.empty()) co_return std::nullopt;
  const std::string text = util::utf8_lossy(std::move(bytes));
  co_return std::string(util::tail_at_char_boundary(text, kEngineLogMaxBytes));
}

util::Task<void> stop_and_remove_engine(std::string container_id, std::string api_version) {
  std::expected<EngineClient, std::string> client = docker::connect_docker(std::move(api_version));
  if (!client) co_return;
  const std::string path = engine_container_path(container_id);
  auto stopping =
      client->request("POST", path + "/stop", {{"t", std::to_string(kEngineStopGrace.count())}});
  (void)co_await std::move(stopping);
  auto removing = client->request("DELETE", path, {{"force", "true"}});
  (void)co_await std::move(removing);
}

}  // namespace velmora::bench
