// "cmd:launch_recipe": the controller's order to start one inference engine on chosen GPUs of this
// node serving one model. The launch checks the recipe, stages the model into the primary cache
// (one writer per model at a time, like a stage operation), makes the engine image available (or
// checks the node's baked digest in the process runtime), turns the recipe into the engine's
// arguments and environment, picks a free host port and starts the engine through the node's
// engine runtime, retrying on a host-port conflict, then registers the engine for the traffic
// gate and the metrics scrape and asks it which model name it serves.
//
// One task of the command; it holds no lock while the engine starts. Several launches may run at
// once: the port probe and the runtime's bind are not atomic, which the conflict retry covers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "module.hpp"
#include "modules/staging/engine.hpp"
#include "modules/staging/launch_recipe.hpp"
#include "util/task.hpp"

namespace velmora::staging {

inline constexpr std::uint16_t kFirstEnginePort = 8001;
inline constexpr int kLaunchAttempts = 21;
inline constexpr std::uint16_t kPortScanSpan = 1000;

// The launch's fixed values, a host service; tests shorten the waits.
struct LaunchSettings {
  std::uint16_t first_port = kFirstEnginePort;
  std::chrono::seconds health_wait{600};
  std::chrono::milliseconds served_model_timeout{5000};
  ContainerLaunchTimes container_times;
};

// The first port from `first` on (below min(first + 1000, 65535)) that probe_free_host_port
// finds free; none when there is none.
std::optional<std::uint16_t> find_free_host_port(std::uint16_t first);

// The engine's bind of the primary cache, "H:C", once the node's host path policy allows H (a
// blank H is not checked): its refusal text otherwise. Blocks on the file system.
std::expected<std::string, std::string> cache_bind(const std::string& host_root,
                                                   const std::string& container_root);

// The served model name in a "/v1/models" answer body: "data"[0]."id" when "data" is a non-empty
// array whose first element has a text "id"; none otherwise (not JSON included).
std::optional<std::string> served_model_name(std::string_view body);

// The whole launch; the answer is {"workloadId", "dockerContainerId", "apiPort",
// "servedModelName", "engineHost"}. Refusals of the recipe itself (its failure patterns, a model
// id with control characters) are bad payloads; every other failure is a plain failure with its
// text.
util::Task<core::ModuleResult> run_launch_recipe(LaunchRecipePayload payload,
                                                 std::shared_ptr<core::ModuleContext> context);

}  // namespace velmora::staging
