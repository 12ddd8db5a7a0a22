/*
 * Carries out the docker module's commands on process workloads instead of containers.
 * process_runtime_command is the way in: it admits the types in a fixed table, sends a launch to
 * its own coroutine and requires "containerId" for the rest, which on_workload tells apart by
 * type. Each branch turns the payload into calls on the staging process runtime, awaits them and
 * shapes the result as a JSON reply or a ModuleError. No state is kept here between commands; what
 * persists lives behind the host and context passed to the runtime.
 */
#include "modules/docker/process_commands.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config.hpp"
#include "modules/staging/runtime.hpp"
#include "util/arith.hpp"
#include "util/text.hpp"

namespace velmora::docker {
namespace {

using core::ModuleError;
using core::ModuleResult;

// The types let through by process_runtime_command. on_workload treats a type that matches none of
// its branches as a wait for exit, so an entry added here needs a branch there too.
constexpr std::array<std::string_view, 8> kProcessRuntimeTypes = {
    "cmd:docker_launch", "cmd:docker_start",   "cmd:docker_restart", "cmd:docker_stop",
    "cmd:docker_remove", "cmd:docker_inspect", "cmd:docker_logs",    "cmd:docker_wait_exit"};

constexpr std::string_view kNotFound = "process workload not found";

ModuleResult failed(std::string text) {
  return std::unexpected(ModuleError::failed(std::move(text)));
}

// A missing member and one of another type both give nullopt, so an "image" of 5 is answered with
// "image is required". An empty string counts as present.
std::optional<std::string> string_member(const json::Value& payload, std::string_view key) {
  const json::Value* value = payload.find(key);
  if (value == nullptr || value->if_string() == nullptr) return std::nullopt;
  return *value->if_string();
}

bool is_integer(const json::Value& value) {
  return value.kind() == json::Kind::kInt64 || value.kind() == json::Kind::kUint64;
}

// Call only after is_integer: the accessor results are dereferenced unchecked. The two kinds are
// read separately so that negative numbers and those above the int64 range both keep their value.
std::string integer_text(const json::Value& value) {
  if (value.kind() == json::Kind::kInt64) return std::to_string(*value.as_i64());
  return std::to_string(*value.as_u64());
}

// The integer elements of "gpuIds" in decimal, joined with ","; other elements are skipped.
std::string gpu_list_of(const json::Value& payload) {
  const json::Value* ids = payload.find("gpuIds");
  const json::Value::Array* items = ids != nullptr ? ids->if_array() : nullptr;
  std::string list;
  if (items == nullptr) return list;
  for (const json::Value& item : *items) {
    if (!is_integer(item)) continue;
    // The comma depends on what is already in the list, not on the position, so skipped elements
    // leave no gap: [0, "1", 2] gives "0,2".
    if (!list.empty()) list += ',';
    list += integer_text(item);
  }
  return list;
}

// The first host port of "ports" ({"8000/tcp": 8001}); 0 when there is none that fits.
std::uint16_t first_host_port(const json::Value& payload) {
  const json::Value* ports = payload.find("ports");
  const json::Value::Object* members = ports != nullptr ? ports->if_object() : nullptr;
  if (members == nullptr || members->empty()) return 0;
  const std::optional<std::uint64_t> port = members->front().value.as_u64();
  // The range is checked before narrowing, as 70000 would otherwise wrap to 4464. Only the front
  // member is considered; later ones are not tried when it does not fit.
  return port && *port <= 65535 ? static_cast<std::uint16_t>(*port) : 0;
}

// Builds the process from two sources: the program and its leading arguments come from this node's
// environment, while the payload supplies the image, name, port, extra arguments, variables and
// devices. The image is checked first, so its absence is a bad payload even where the environment
// variable is unset.
util::Task<ModuleResult> launch(json::Value payload, std::shared_ptr<core::ModuleContext> context) {
  const std::optional<std::string> image = string_member(payload, "image");
  if (!image) co_return std::unexpected(ModuleError::bad_payload("image is required"));
  const std::optional<std::string> command = core::env_string("VLMR_PROCESS_ENGINE_COMMAND");
  if (!command) co_return failed("VLMR_PROCESS_ENGINE_COMMAND is required for process runtime");
  std::vector<std::string> words = util::split_unicode_whitespace(*command);
  // A command of nothing but whitespace splits into no words, and front() below needs at least
  // one.
  if (words.empty()) co_return failed("process command is empty");

  staging::ProcessStart start;
  start.name = string_member(payload, "name").value_or("engine");
  start.engine_image = *image;
  start.port = first_host_port(payload);
  start.spawn.program = std::move(words.front());
  start.spawn.args.assign(std::make_move_iterator(words.begin() + 1),
                          std::make_move_iterator(words.end()));
  // The payload's words are appended after the configured ones and cannot replace the program:
  // "serve --a" with the payload command "--b 1" runs serve with --a, --b and 1.
  if (const std::optional<std::string> extra = string_member(payload, "command")) {
    for (std::string& word : util::split_unicode_whitespace(*extra)) {
      start.spawn.args.push_back(std::move(word));
    }
  }
  if (const json::Value* env = payload.find("env"); env != nullptr && env->if_object()) {
    for (const json::Member& entry : *env->if_object()) {
      // A variable whose value is not a string is passed over without failing the launch.
      if (const std::string* value = entry.value.if_string()) {
        start.spawn.env.emplace_back(entry.key, *value);
      }
    }
  }
  start.spawn.visible_devices = gpu_list_of(payload);

  auto starting = staging::start_process_workload(std::move(context), std::move(start));
  std::expected<std::string, staging::ProcessRuntimeError> id = co_await std::move(starting);
  if (!id) {
    // Unlike the other commands here, which pass on text alone, a failed launch also carries the
    // runtime's kind number.
    co_return std::unexpected(
        ModuleError::failed(std::move(id.error().text), id.error().kind_number()));
  }
  co_return json::OJson(std::move(*id));
}

// Whether the workload exists; stop_process_workload itself passes over an unknown id.
util::Task<bool> known(std::shared_ptr<core::ModuleHost> host, std::string id) {
  auto looking = staging::process_workload_running(std::move(host), std::move(id));
  const std::optional<bool> running = co_await std::move(looking);
  // Presence of the answer is tested, not its value: a workload that exists but is stopped yields
  // false inside the optional and still counts as known.
  co_return running.has_value();
}

util::Task<ModuleResult> run_again(std::shared_ptr<core::ModuleHost> host, std::string id,
                                   std::shared_ptr<core::ModuleContext> context) {
  auto running =
      staging::run_process_runtime_command(std::move(host), std::move(id), std::move(context));
  std::expected<void, std::string> ran = co_await std::move(running);
  if (!ran) co_return failed(std::move(ran.error()));
  co_return json::OJson();
}

util::Task<ModuleResult> on_workload(std::string type, std::string id, json::Value payload,
                                     std::shared_ptr<core::ModuleContext> context) {
  // Copied out first because the start and restart branches move the context away.
  std::shared_ptr<core::ModuleHost> host = context->host;
  if (type == "cmd:docker_start") {
    auto running = run_again(host, std::move(id), std::move(context));
    co_return co_await std::move(running);
  }
  if (type == "cmd:docker_restart" || type == "cmd:docker_stop" || type == "cmd:docker_remove") {
    // Without this check a stop or remove of an unknown id would be reported as done.
    auto looking = known(host, id);
    const bool exists = co_await std::move(looking);
    if (!exists) co_return failed(std::string(kNotFound));
    // Restart has to keep the workload, since run_again looks for the same id after the stop.
    const bool keep = type != "cmd:docker_remove";
    auto stopping = staging::stop_process_workload(host, id, keep);
    co_await std::move(stopping);
    if (type != "cmd:docker_restart") co_return json::OJson();
    // By now the workload has been stopped, so an error from this second half of a restart does
    // not mean that nothing happened.
    auto running = run_again(host, std::move(id), std::move(context));
    co_return co_await std::move(running);
  }
  if (type == "cmd:docker_inspect") {
    auto looking = staging::process_workload_running(host, id);
    const std::optional<bool> running = co_await std::move(looking);
    // An empty optional is an unknown id and fails; a known workload that is not running is a
    // normal reply with "running" false.
    if (!running) co_return failed(std::string(kNotFound));
    json::OJson state = json::OJson::object();
    state["running"] = *running;
    json::OJson reply = json::OJson::object();
    reply["id"] = std::move(id);
    reply["state"] = std::move(state);
    co_return reply;
  }
  if (type == "cmd:docker_logs") {
    auto reading = staging::process_workload_output(host, id);
    std::optional<std::string> output = co_await std::move(reading);
    if (!output) co_return failed(std::string(kNotFound));
    co_return json::OJson(std::move(*output));
  }
  // Only "cmd:docker_wait_exit" gets this far. A missing or null "timeoutMs" takes the default of
  // 600000 ms, ten minutes; an explicit 0 is taken as given.
  std::uint64_t limit_ms = kProcessWaitDefaultMs;
  if (const json::Value* timeout = payload.find("timeoutMs");
      timeout != nullptr && !timeout->is_null()) {
    const std::optional<std::uint64_t> given = timeout->as_u64();
    if (!given) {
      co_return std::unexpected(
          ModuleError::bad_payload("timeoutMs must be an unsigned integer of milliseconds"));
    }
    limit_ms = *given;
  }
  auto waiting = staging::wait_process_exit(host, std::move(id), util::bounded_wait_ms(limit_ms));
  std::expected<std::optional<std::int32_t>, std::string> ended = co_await std::move(waiting);
  if (!ended) co_return failed(std::move(ended.error()));
  json::OJson reply = json::OJson::object();
  // Two levels are unpacked: an error was returned above, and an empty inner optional is a
  // successful reply whose statusCode holds no number, which keeps it distinct from exit code 0.
  reply["statusCode"] = *ended ? json::OJson(**ended) : json::OJson();
  co_return reply;
}

}  // namespace

util::Task<ModuleResult> process_runtime_command(std::string type, json::Value payload,
                                                 std::shared_ptr<core::ModuleContext> context) {
  // Checked before the payload, so an unsupported type is reported as unavailable even when
  // "containerId" is missing as well.
  if (std::ranges::find(kProcessRuntimeTypes, type) == kProcessRuntimeTypes.end()) {
    co_return std::unexpected(
        ModuleError::unavailable(fmt::format("process runtime has no equivalent for {}", type)));
  }
  if (type == "cmd:docker_launch") {
    auto launching = launch(std::move(payload), std::move(context));
    co_return co_await std::move(launching);
  }
  std::optional<std::string> id = string_member(payload, "containerId");
  if (!id) co_return std::unexpected(ModuleError::bad_payload("containerId is required"));
  auto acting =
      on_workload(std::move(type), std::move(*id), std::move(payload), std::move(context));
  co_return co_await std::move(acting);
}

}  // namespace velmora::docker
