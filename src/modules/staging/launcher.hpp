// How a launch recipe starts its engine without knowing the node's engine runtime: the recipe
// launcher builds an EngineLaunchSpec and hands it to the EngineLauncher of the runtime, a
// supervised process group (ProcessLauncher, runtime.hpp) or a container (DockerLauncher,
// engine.hpp). A launcher either returns an engine that answers its health URL, or leaves nothing
// of the attempt running and says why.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "module.hpp"
#include "util/task.hpp"

namespace velmora::staging {

struct EngineLaunchSpec {
  std::string name;          // container name; the process runtime keeps it in its record only
  std::string engine;        // engine family ("vllm", "sglang")
  std::string engine_image;  // the image reference the recipe names
  // The image the launch runs; the process runtime requires it to be the node's baked digest.
  std::string image;
  std::vector<std::uint64_t> gpu_ids;
  std::vector<std::string> env;         // NAME=VALUE
  std::vector<std::string> args;        // engine arguments from the recipe's argument mapping
  std::vector<std::string> entrypoint;  // container launch only
  std::string bind;                     // container launch only: "host:container[:mode]"
  std::string health_path;              // appended to "http://host:port" as it is
  std::chrono::nanoseconds health_timeout{0};
  // The engine's host port. The process launcher does not pass it on: `args` carry it.
  std::uint16_t port = 0;
};

struct EngineLaunchOutcome {
  std::string workload_id;  // the container id, or "process-<pid>"
  std::string engine_host;  // where the engine's API answers
};

// A failed launch: the text the recipe launcher reports and a kind number that travels with it
// (the process runtime's state-file, serialisation and spawn failures carry 10, 0 and 6).
struct LaunchError {
  std::string message;
  std::uint8_t kind = 0;
};

// The container runtime found the host port taken while starting the engine: the recipe launcher
// picks another port and tries again. Nothing of the attempt is left behind.
struct PortConflict {};

struct EngineLaunchError {
  bool port_conflict = false;
  LaunchError failure;  // empty for a port conflict

  static EngineLaunchError failed(std::string message, std::uint8_t kind = 0) {
    return EngineLaunchError{false, LaunchError{std::move(message), kind}};
  }
  static EngineLaunchError conflict() { return EngineLaunchError{true, {}}; }
};

using EngineLaunchResult = std::expected<EngineLaunchOutcome, EngineLaunchError>;

// One launcher per launch, used from one task of the runtime.
class EngineLauncher {
 public:
  virtual ~EngineLauncher() = default;
  // "docker" or "process".
  virtual std::string_view runtime_name() const = 0;
  // `context` is the session's: launched workloads report their later exit through it.
  virtual util::Task<EngineLaunchResult> launch(EngineLaunchSpec spec,
                                                std::shared_ptr<core::ModuleContext> context) = 0;
};

// The GPU indices in decimal joined with "," ("" for none): CUDA_VISIBLE_DEVICES of an engine
// process and the gpu-ids label of an engine container.
std::string gpu_list_text(const std::vector<std::uint64_t>& gpu_ids);

// Whether one GET of `url` (an engine's health URL) is answered with a status from 200 to 299
// within `limit`. Any other answer or failure is false.
util::Task<bool> engine_answers_health(std::string url, std::chrono::milliseconds limit);

}  // namespace velmora::staging
