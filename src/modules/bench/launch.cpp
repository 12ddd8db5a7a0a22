/*
 * Turns a benchmark request into the JSON that asks for an engine launch, and the launch's answer
 * into the address the harness is pointed at. The engine's part is built by a helper and nested in
 * the payload. On the way back the answer is checked before it becomes an EngineEndpoint, from
 * which the base URL is formatted. No state is kept between the calls.
 */
#include "modules/bench/launch.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace velmora::bench {
namespace {

json::OJson engine_json(const EnginePayload& engine) {
  json::OJson out = json::OJson::object();
  out["name"] = json::or_null(engine.name);
  out["dockerImage"] = engine.docker_image;
  out["argsMap"] = json::or_null(engine.args_map);
  out["processCommand"] = json::or_null(engine.process_command);
  out["healthCheck"] = json::or_null(engine.health_check);
  json::OJson patterns = json::OJson::array();
  for (const staging::FailurePattern& pattern : engine.failure_patterns) {
    patterns.push_back(json::to_json(pattern));
  }
  out["failurePatterns"] = std::move(patterns);
  out["source"] = engine.source;
  return out;
}

}  // namespace

json::OJson launch_recipe_payload(const RunBenchmarkPayload& request,
                                  std::span<const std::int64_t> gpu_ids) {
  // Members come out in the order they are assigned, so moving a line changes the payload's text.
  json::OJson out = json::OJson::object();
  // Only the first run names the launch: recipe 7 with runs of benchmarks 12 and 13 gives
  // "bench-infer-7-12".
  out["name"] =
      fmt::format("bench-infer-{}-{}", request.recipe_id, request.runs.front().benchmark_id);
  out["gpuIds"] = json::OJson(std::vector<std::int64_t>(gpu_ids.begin(), gpu_ids.end()));
  out["engine"] = engine_json(request.engine);
  out["model"] = request.model.object;
  out["recipeParams"] = json::to_json(request.recipe_params);
  out["fixedArgs"] = json::or_null(request.fixed_args);
  json::OJson actions = json::OJson::array();
  for (const staging::EnginePolicyAction& action : request.engine_actions) {
    actions.push_back(json::to_json(action));
  }
  out["engineActions"] = std::move(actions);
  out["vram"] = request.vram;
  out["hfToken"] = json::or_null(request.hf_token);
  return out;
}

std::optional<EngineEndpoint> engine_endpoint_of(const json::OJson& answer) {
  if (!answer.is_object()) return std::nullopt;
  const auto id = answer.find("dockerContainerId");
  const auto port = answer.find("apiPort");
  // The end checks come first because an end iterator must not be dereferenced. A port given as
  // "8000" or 8000.0 is refused, not converted.
  if (id == answer.end() || !id->is_string() || port == answer.end() ||
      !port->is_number_integer()) {
    return std::nullopt;
  }
  // Nothing answers on port 0 or on an empty id; a port beyond 16 bits would be cut to another.
  const std::int64_t port_value = port->is_number_unsigned()
                                      ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                            port->get<std::uint64_t>(), 1u << 20))
                                      : port->get<std::int64_t>();
  // An unsigned port was capped at 1048576, so a huge one cannot turn negative and still fails
  // here. Unchecked, 70000 would be cast to 4464.
  if (id->get_ref<const std::string&>().empty() || port_value <= 0 ||
      port_value > std::numeric_limits<std::uint16_t>::max()) {
    return std::nullopt;
  }
  EngineEndpoint endpoint{id->get<std::string>(), static_cast<std::uint16_t>(port_value)};
  // A missing or non-string host does not fail the launch: the endpoint keeps its default.
  if (const auto host = answer.find("engineHost"); host != answer.end() && host->is_string()) {
    endpoint.host = host->get<std::string>();
  }
  return endpoint;
}

std::string engine_base_url(const EngineEndpoint& engine) {
  return fmt::format("http://{}:{}", engine.host, engine.api_port);
}

}  // namespace velmora::bench
