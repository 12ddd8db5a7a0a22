// The docker module: the controller's inference-engine containers on this node, through the
// Docker Engine API, or through the process runtime when the node runs engines as supervised
// processes.
//
// One module per controller session. Its engine state is settled once, in contribute() (before
// the registration is sent and before any command can arrive): the runtime, the Engine client
// and the ping decide the status detail and whether a client is held, for the whole session.
// When the engine comes back later, a new session builds a new module.
//
// Every command runs under its worker time-out (the whole command, every Engine request and wait
// inside it); when it fires, the command is abandoned and its pending request dropped.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "module.hpp"
#include "module/command_table.hpp"
#include "modules/docker/engine_client.hpp"
#include "modules/docker/watchers.hpp"
#include "modules/docker/forward.hpp"
#include "util/binder.hpp"

namespace velmora::core {
class ModuleHost;
}

namespace velmora::docker {

class LogStreams;

inline constexpr std::string_view kDockerModuleName = "docker";
inline constexpr std::array<std::string_view, 12> kDockerCommands = {
    "cmd:docker_launch",    "cmd:docker_start",    "cmd:docker_restart", "cmd:docker_stop",
    "cmd:docker_remove",    "cmd:docker_inspect",  "cmd:docker_logs",    "cmd:docker_wait_exit",
    "cmd:log_stream_start", "cmd:log_stream_stop", "cmd:health_check",   "cmd:http_forward"};

inline constexpr std::string_view kProcessRuntimeDetail =
    "process runtime compatibility commands available";
inline constexpr std::string_view kSocketReachableDetail = "docker socket reachable";

// The worker time-out of a command of the module's list; none for any other type.
std::optional<std::chrono::milliseconds> worker_timeout_of(std::string_view type);

// Seams of the module, provided as a host service by tests (production: the defaults).
struct DockerOptions {
  std::string api_version = std::string(kEngineApiVersion);
  std::chrono::steady_clock::duration request_timeout = kEngineRequestTimeout;
  // The worker time-out of a command; default worker_timeout_of.
  std::function<std::optional<std::chrono::milliseconds>(std::string_view type)> timeout_of;
  // How long "cmd:docker_wait_exit" sleeps between two inspections.
  std::chrono::milliseconds wait_poll{2000};
  // The periods of the background watchers.
  WatcherTimes watchers;
  // How long a log stream gathers output before it sends a chunk.
  std::chrono::milliseconds log_flush_period{500};
  // "cmd:health_check": the bound of each request and the pause between two of them.
  HealthTiming health;
};

// ---- payload records (camelCase keys; unknown keys ignored; the array form is accepted) ------

struct LaunchPayload {
  std::string image;
  std::string name;
  std::optional<std::vector<std::uint32_t>> gpu_ids;
  std::map<std::string, std::uint16_t> ports;  // container port key ("8000/tcp") -> host port
  std::map<std::string, std::string> env;
  std::optional<std::string> command;
  std::optional<std::string> network_mode;
};

struct StopPayload {
  std::string container_id;
  bool force = false;
};

struct RemovePayload {
  std::string container_id;
  bool force = false;
};

struct ContainerRefPayload {
  std::string container_id;
};

struct LogsPayload {
  std::string container_id;
  std::uint64_t tail = 0;
};

struct WaitExitPayload {
  std::string container_id;
  std::uint64_t timeout_ms = 0;
};

struct LogStreamStartPayload {
  std::string container_id;
  std::string stream_id;
  std::uint64_t tail = 0;
};

struct LogStreamStopPayload {
  std::string stream_id;
};

struct HealthCheckPayload {
  std::uint16_t port = 0;
  std::string path;
  std::uint64_t timeout_ms = 0;
};

struct HttpForwardPayload {
  std::string url;
  std::string method;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;
};

// The Engine create body of a launch (without the name, which goes in the query).
json::OJson launch_create_body(const LaunchPayload& payload, std::string_view bind_ip,
                               const std::optional<std::string>& backend_network);

// Where an inspected container is reached, from its "NetworkSettings": the "IPAddress" of the
// `preferred_network` endpoint of `networks` (the "Networks" object, or null) when it has one,
// else that of any endpoint with an address, else `top_level_address`; none when all are empty.
std::optional<std::string> container_ip_address(const json::Value* networks,
                                                std::string_view top_level_address,
                                                std::optional<std::string_view> preferred_network);

// The inspect answer as the controller sees it: running, exitCode, oomKilled, status and, with a
// health record, healthStatus.
json::OJson inspect_result(const json::Value& engine_answer);

class DockerModule final : public core::Module {
 public:
  explicit DockerModule(DockerOptions options = {});

  std::string_view name() const override { return kDockerModuleName; }
  std::span<const std::string_view> commands() const override { return kDockerCommands; }
  util::Task<core::ModuleResult> handle(
      std::string type, json::Value payload,
      std::shared_ptr<core::ModuleContext> context) const override;
  core::ModuleStatus status(const core::ModuleContext& context) const override;
  // Settles the engine state (runtime, client, ping) and adds the capabilities: "docker" when a
  // client is held; "engineRuntime" "process" in the process runtime with a command configured,
  // "docker" in the Docker runtime with a client.
  util::Task<void> contribute(core::RegistrationContributions& registration,
                              std::shared_ptr<core::ModuleContext> context) const override;
  // The availability watcher, and the events watcher when a client is held: without an engine
  // there are no events to follow, and once the engine answers the session is replaced.
  std::vector<util::TaskHandle<void>> start(
      std::shared_ptr<core::ModuleContext> context) const override;

  // The client held, if any (after contribute()).
  std::optional<EngineClient> client() const;

 private:
  struct Engine {
    bool process_runtime = false;
    std::optional<EngineClient> client;
    std::string detail;
  };

  util::Task<core::ModuleResult> route(std::string type, json::Value payload,
                                       std::shared_ptr<core::ModuleContext> context) const;
  std::shared_ptr<const Engine> engine() const;

  DockerOptions options_;
  // From VLMR_HTTP_FORWARD_ALLOWED_HOSTS, read when the module is built.
  std::shared_ptr<const std::vector<ForwardTarget>> forward_targets_;
  core::CommandTable engine_commands_;
  std::shared_ptr<LogStreams> log_streams_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<const Engine> engine_;  // guarded by mu_; set by contribute()
};

// The module's factory; its seams come from the host's DockerOptions service when provided.
std::unique_ptr<core::Module> make_docker_module(core::ModuleHost& host);

}  // namespace velmora::docker

template <>
struct velmora::json::Record<velmora::docker::LaunchPayload> {
  using T = velmora::docker::LaunchPayload;
  static constexpr std::string_view kName = "LaunchPayload";
  static constexpr auto kFields = std::make_tuple(
      field("image", &T::image), field("name", &T::name), field("gpuIds", &T::gpu_ids),
      field("ports", &T::ports, kDefault), field("env", &T::env, kDefault),
      field("command", &T::command), field("networkMode", &T::network_mode));
};

template <>
struct velmora::json::Record<velmora::docker::StopPayload> {
  using T = velmora::docker::StopPayload;
  static constexpr std::string_view kName = "StopPayload";
  static constexpr auto kFields =
      std::make_tuple(field("containerId", &T::container_id), field("force", &T::force, kDefault));
};

template <>
struct velmora::json::Record<velmora::docker::RemovePayload> {
  using T = velmora::docker::RemovePayload;
  static constexpr std::string_view kName = "RemovePayload";
  static constexpr auto kFields =
      std::make_tuple(field("containerId", &T::container_id), field("force", &T::force, kDefault));
};

template <>
struct velmora::json::Record<velmora::docker::ContainerRefPayload> {
  using T = velmora::docker::ContainerRefPayload;
  static constexpr std::string_view kName = "ContainerRefPayload";
  static constexpr auto kFields = std::make_tuple(field("containerId", &T::container_id));
};

template <>
struct velmora::json::Record<velmora::docker::LogsPayload> {
  using T = velmora::docker::LogsPayload;
  static constexpr std::string_view kName = "LogsPayload";
  static constexpr auto kFields =
      std::make_tuple(field("containerId", &T::container_id), field("tail", &T::tail));
};

template <>
struct velmora::json::Record<velmora::docker::WaitExitPayload> {
  using T = velmora::docker::WaitExitPayload;
  static constexpr std::string_view kName = "WaitExitPayload";
  static constexpr auto kFields =
      std::make_tuple(field("containerId", &T::container_id), field("timeoutMs", &T::timeout_ms));
};

template <>
struct velmora::json::Record<velmora::docker::LogStreamStartPayload> {
  using T = velmora::docker::LogStreamStartPayload;
  static constexpr std::string_view kName = "LogStreamStartPayload";
  static constexpr auto kFields =
      std::make_tuple(field("containerId", &T::container_id), field("streamId", &T::stream_id),
                      field("tail", &T::tail));
};

template <>
struct velmora::json::Record<velmora::docker::LogStreamStopPayload> {
  using T = velmora::docker::LogStreamStopPayload;
  static constexpr std::string_view kName = "LogStreamStopPayload";
  static constexpr auto kFields = std::make_tuple(field("streamId", &T::stream_id));
};

template <>
struct velmora::json::Record<velmora::docker::HealthCheckPayload> {
  using T = velmora::docker::HealthCheckPayload;
  static constexpr std::string_view kName = "HealthCheckPayload";
  static constexpr auto kFields = std::make_tuple(field("port", &T::port), field("path", &T::path),
                                                  field("timeoutMs", &T::timeout_ms));
};

template <>
struct velmora::json::Record<velmora::docker::HttpForwardPayload> {
  using T = velmora::docker::HttpForwardPayload;
  static constexpr std::string_view kName = "HttpForwardPayload";
  static constexpr auto kFields =
      std::make_tuple(field("url", &T::url), field("method", &T::method),
                      field("headers", &T::headers, kDefault), field("body", &T::body));
};
