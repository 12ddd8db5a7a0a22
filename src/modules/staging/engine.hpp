// The container runtime's launcher: a launch recipe's engine as a container of the Docker
// Engine, created with the node's fixed settings (published port on the bind address, GPU device
// request, bounded JSON log files, metrics labels, host IPC namespace, the image's own health
// check off), started, and waited for until its health URL answers. A container that does not
// get there is stopped and removed before the failure (with its last log lines) is reported.
//
// Each launch is one task of the runtime and holds no lock while it waits; several may run at
// once for different containers.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "module.hpp"
#include "modules/docker/engine_client.hpp"
#include "modules/staging/launcher.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::staging {

// The removals of engine containers whose launch was abandoned (its task aborted after the
// container may have been created and before the launch answered), which nobody else would ever
// remove. A host service; whoever holds what such an engine used (a benchmark's GPUs) waits for
// them before letting it go. Callable from any thread.
class AbandonedEngines {
 public:
  void add(std::string name, util::TaskHandle<void> removal);
  // Completes once every removal of a container whose name begins with `prefix` has ended
  // (each is bounded by the Engine API's request time limit).
  util::Task<void> removed(std::string prefix);

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, util::TaskHandle<void>>> removals_;  // guarded by mu_
};

// The waits of a container launch; tests shorten them.
struct ContainerLaunchTimes {
  std::chrono::milliseconds health_poll{5'000};
  std::chrono::milliseconds health_request{5'000};
  std::chrono::seconds stop_grace{30};
};

// The "/containers/create" body for `spec`: `bind_ip` is where the port is published,
// `network` the value of BACKEND_DOCKER_NETWORK when set and not empty.
json::OJson engine_create_body(const EngineLaunchSpec& spec, std::string_view bind_ip,
                               const std::optional<std::string>& network);

// Creates, starts and health-checks the engine container. Failures: "create_container: ...",
// "start_container: ..." (removed at once), the port-conflict outcome for a start failure that
// says "address already in use" or "port is already allocated" in any case (removed at once),
// "http client: ...", "engine OOM-killed", "engine exited (code N)" or "engine health check on URL
// timed out after Ns", the last three followed by the container's last 200 log lines when there
// are any; after those the container is stopped and removed. Aborted once it has asked for the
// container, it leaves a forced removal of it (by id, or by name before the id is known) behind
// as a task of the runtime, registered with the context's host's AbandonedEngines.
util::Task<EngineLaunchResult> launch_engine_container(docker::EngineClient client,
                                                       EngineLaunchSpec spec,
                                                       std::shared_ptr<core::ModuleContext> context,
                                                       ContainerLaunchTimes times = {});

class DockerLauncher final : public EngineLauncher {
 public:
  explicit DockerLauncher(docker::EngineClient client, ContainerLaunchTimes times = {})
      : client_(std::move(client)), times_(times) {}
  std::string_view runtime_name() const override { return "docker"; }
  util::Task<EngineLaunchResult> launch(EngineLaunchSpec spec,
                                        std::shared_ptr<core::ModuleContext> context) override {
    return launch_engine_container(client_, std::move(spec), std::move(context), times_);
  }

 private:
  docker::EngineClient client_;
  ContainerLaunchTimes times_;
};

}  // namespace velmora::staging
