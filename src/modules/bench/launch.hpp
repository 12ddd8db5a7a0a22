// The benchmark's side of the engine launch: the "cmd:launch_recipe" payload built from a
// benchmark request, and the engine's address read from the staging module's answer. Pure
// functions: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "modules/bench/payloads.hpp"
#include "util/json.hpp"

namespace velmora::bench {

inline constexpr std::string_view kLaunchRecipeCommand = "cmd:launch_recipe";
inline constexpr std::string_view kDefaultEngineHost = "127.0.0.1";
inline constexpr std::string_view kMissingEndpointError =
    "engine launch returned no container id / port";

// The payload of the session's launch, members in order: "name" ("bench-infer-{recipeId}-
// {first run's benchmarkId}"), "gpuIds", "engine" (the request's engine with every member,
// absent ones null, each failure pattern as {"id","failure_class","pattern"}), "model",
// "recipeParams", "fixedArgs", "engineActions" (tagged objects), "vram", "hfToken". `request`
// holds at least one run.
json::OJson launch_recipe_payload(const RunBenchmarkPayload& request,
                                  std::span<const std::int64_t> gpu_ids);

// Where the launched engine answers.
struct EngineEndpoint {
  std::string container_id;
  std::uint16_t api_port = 0;
  std::string host = std::string(kDefaultEngineHost);

  friend bool operator==(const EngineEndpoint&, const EngineEndpoint&) = default;
};

// The launch answer's "dockerContainerId" (a non-empty string) and "apiPort" (an unsigned integer
// from 1 to 65535); "engineHost" when it is a string, else kDefaultEngineHost. None without a
// usable id or port: the runs then fail with kMissingEndpointError.
std::optional<EngineEndpoint> engine_endpoint_of(const json::OJson& answer);

// "http://{host}:{port}", the job's "baseUrl".
std::string engine_base_url(const EngineEndpoint& engine);

}  // namespace velmora::bench
