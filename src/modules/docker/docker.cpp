/*
 * Carries out container commands through the Docker Engine's HTTP API and finds the engine
 * containers that are already running. contribute() opens and pings the engine, then swaps in a
 * new immutable Engine snapshot under a mutex. Commands, status() and start() each take the
 * current snapshot, so a later swap does not disturb them. handle() puts a time limit around
 * route(), which passes a command to the process runtime or to the table filled by the
 * constructor. contribute() has to run before start(), because the events watcher is started only
 * when a client is already held.
 */
#include "modules/docker/docker.hpp"

#include <algorithm>
#include <charconv>
#include <expected>
#include <utility>

#include <fmt/format.h>

#include "config.hpp"
#include "engine_metrics.hpp"
#include "gpu/workloads.hpp"
#include "module/host.hpp"
#include "modules/docker/capabilities.hpp"
#include "modules/docker/logs.hpp"
#include "modules/docker/process_commands.hpp"
#include "modules/staging/engine_env.hpp"
#include "modules/traffic/traffic.hpp"
#include "util/arith.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmora::docker {
namespace {

using namespace std::chrono_literals;
using core::ModuleError;
using core::ModuleResult;

constexpr std::string_view kLogTarget = "gpu_velmora_worker::modules::docker";

struct CommandTimeout {
  std::string_view type;
  std::chrono::milliseconds limit;
};

// Each limit covers a whole command with all its engine requests: the create and the start of one
// launch share the 120 seconds.
constexpr std::array<CommandTimeout, 12> kWorkerTimeouts = {{
    {"cmd:docker_launch", 120s},
    {"cmd:docker_start", 60s},
    {"cmd:docker_restart", 60s},
    {"cmd:docker_stop", 60s},
    {"cmd:docker_remove", 30s},
    {"cmd:docker_inspect", 15s},
    {"cmd:docker_logs", 15s},
    {"cmd:docker_wait_exit", 610s},
    {"cmd:log_stream_start", 15s},
    {"cmd:log_stream_stop", 15s},
    {"cmd:health_check", 610s},
    {"cmd:http_forward", 300s},
}};

// The step names the engine call that failed, which matters for commands that make several.
ModuleError engine_failed(std::string_view step, const EngineError& error) {
  return ModuleError::failed(fmt::format("{}: {}", step, docker_error_text(error)));
}

ModuleError no_client() { return ModuleError::unavailable(std::string(kDockerModuleName)); }

// Only the id goes through path_segment; rest is appended unchanged, so callers pass finished path
// text such as "/json".
std::string container_path(std::string_view id, std::string_view rest = {}) {
  return fmt::format("/containers/{}{}", path_segment(id), rest);
}

std::string bool_text(bool value) { return value ? "true" : "false"; }

// A null object gives null, so lookups can be nested: member(member(&inspected, "Config"),
// "Labels") is null as soon as one level is missing.
const json::Value* member(const json::Value* object, std::string_view key) {
  return object == nullptr ? nullptr : object->find(key);
}

// ---- engine containers left by an earlier worker ---------------------------------------------

constexpr std::string_view kEngineLabel = "com.gpu-velmora.engine-metrics.engine";
constexpr std::string_view kImageLabel = "com.gpu-velmora.engine-metrics.image";
constexpr std::string_view kPortLabel = "com.gpu-velmora.engine-metrics.port";
constexpr std::string_view kGpuIdsLabel = "com.gpu-velmora.engine-metrics.gpu-ids";

// Takes the whole text or nothing: "8080" gives 8080, while "", "80a", "0" and "70000", which
// overflows 16 bits, give none.
std::optional<std::uint16_t> port_number(std::string_view text) {
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port == 0) return std::nullopt;
  return port;
}

// Empty text is a valid empty list, but an empty item is an error: "0,2" gives 0 and 2, while
// "0,,2" and "0," give none.
std::optional<std::vector<std::uint32_t>> gpu_list(std::string_view text) {
  std::vector<std::uint32_t> ids;
  if (text.empty()) return ids;
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    // For the last item comma is npos; npos - start is still at least the remaining length, so
    // substr takes the rest of the text.
    const std::string_view item = text.substr(start, comma - start);
    std::uint32_t id = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), id);
    if (item.empty() || ec != std::errc() || end != item.data() + item.size()) return std::nullopt;
    ids.push_back(id);
    if (comma == std::string_view::npos) return ids;
    start = comma + 1;
  }
}

void warn_public_bindings(std::string_view container_id, const json::Value& inspected) {
  // The bindings the container was created with: the engine reports them whether or not its
  // network could apply them.
  const json::Value* ports = member(member(&inspected, "HostConfig"), "PortBindings");
  // Nothing is reported for a container without port bindings.
  if (ports == nullptr || ports->if_object() == nullptr) return;
  for (const json::Member& port : *ports->if_object()) {
    const auto* bindings = port.value.if_array();
    if (bindings == nullptr) continue;
    for (const json::Value& binding : *bindings) {
      const json::Value* ip = binding.find("HostIp");
      // Only a binding that names this address literally is reported. It is a warning per binding;
      // the container is left as it is.
      if (ip == nullptr || ip->if_string() == nullptr || *ip->if_string() != "0.0.0.0") continue;
      const json::Value* host_port = binding.find("HostPort");
      log::warn(kLogTarget, "engine still bound to 0.0.0.0 — relaunch to secure (F18)",
                {{"container_id", std::string(container_id.substr(0, 12))},
                 {"port", host_port != nullptr && host_port->if_string() ? *host_port->if_string()
                                                                         : port.key}});
    }
  }
}

// The address at which the engine container is reached, chosen as the container launcher
// chooses it; loopback when the inspection names none.
std::string engine_host_of(const json::Value& inspected) {
  const json::Value* settings = member(&inspected, "NetworkSettings");
  const json::Value* top_level = member(settings, "IPAddress");
  const std::optional<std::string> preferred = core::env_string("BACKEND_DOCKER_NETWORK");
  std::optional<std::string_view> preferred_network;
  // A variable that is set but empty counts as no preference. The view points into preferred,
  // which lives until the function returns.
  if (preferred && !preferred->empty()) preferred_network = *preferred;
  return container_ip_address(member(settings, "Networks"),
                              top_level != nullptr && top_level->if_string() != nullptr
                                  ? *top_level->if_string()
                                  : std::string_view(),
                              preferred_network)
      .value_or("127.0.0.1");
}

// The metrics target the inspected container describes: the four labels, a port, a GPU list and
// an image of a known engine release; none otherwise.
std::optional<metrics::EngineMetricsTarget> metrics_target_of(std::string_view container_id,
                                                              const json::Value& inspected) {
  const json::Value* labels = member(member(&inspected, "Config"), "Labels");
  // Null stands for a label that is missing or not text, so the check below covers both cases.
  auto label = [&](std::string_view key) -> const std::string* {
    const json::Value* value = member(labels, key);
    return value == nullptr ? nullptr : value->if_string();
  };
  const std::string* engine = label(kEngineLabel);
  const std::string* image = label(kImageLabel);
  const std::string* port_text = label(kPortLabel);
  const std::string* gpus_text = label(kGpuIdsLabel);
  if (engine == nullptr || image == nullptr || port_text == nullptr || gpus_text == nullptr) {
    return std::nullopt;
  }
  const std::optional<std::uint16_t> port = port_number(*port_text);
  std::optional<std::vector<std::uint32_t>> gpus = gpu_list(*gpus_text);
  const std::optional<metrics::EngineRelease> release =
      metrics::known_engine_release(*engine, *image);
  // One unreadable label rejects the whole target. An empty GPU list passes, because the test is
  // whether the list could be read and not whether it has entries.
  if (!port || !gpus || !release) return std::nullopt;
  return metrics::EngineMetricsTarget{std::string(container_id), engine_host_of(inspected),
                                      std::move(*gpus), *port, *release};
}

// The engine containers an earlier worker left running: as metrics targets (known releases
// only), and as the relay's routes (any engine with a port label).
struct FoundEngines {
  // Keyed by container id, whereas the routes below are keyed by port.
  metrics::EngineMetrics::Targets targets;
  traffic::WorkloadTable routes;
};

// The route of an engine container: its port label and where it answers.
std::optional<std::pair<std::uint16_t, traffic::InferenceWorkload>> route_of(
    std::string_view container_id, const json::Value& inspected) {
  const json::Value* port_text = member(member(member(&inspected, "Config"), "Labels"), kPortLabel);
  if (port_text == nullptr || port_text->if_string() == nullptr) return std::nullopt;
  // The number in the label becomes the key of the route, so a label that cannot be read gives no
  // route at all.
  const std::optional<std::uint16_t> port = port_number(*port_text->if_string());
  if (!port) return std::nullopt;
  return std::make_pair(
      *port, traffic::InferenceWorkload{std::string(container_id), engine_host_of(inspected)});
}

// Works as far as it can: a failed listing gives an empty result, and a container that cannot be
// inspected, for example because it has just gone, is skipped. The caller therefore has no error
// to handle.
util::Task<FoundEngines> find_engine_containers(EngineClient client) {
  FoundEngines found;
  // Without the "all" parameter the Docker Engine lists running containers only.
  auto listing = client.request_json("GET", "/containers/json");
  EngineResult<json::Value> listed = co_await std::move(listing);
  if (!listed) {
    log::warn(kLogTarget, "engine container discovery failed",
              {{"error", docker_error_text(listed.error())}});
    co_return found;
  }
  const auto* containers = listed->if_array();
  if (containers == nullptr) co_return found;
  for (const json::Value& container : *containers) {
    const json::Value* names = container.find("Names");
    const json::Value* id = container.find("Id");
    if (names == nullptr || names->if_array() == nullptr || names->if_array()->empty() ||
        id == nullptr || id->if_string() == nullptr) {
      continue;
    }
    const std::string* first_name = names->if_array()->front().if_string();
    // Only the first name decides whether the container is one of the managed ones; the others are
    // passed over before the extra inspect request.
    if (first_name == nullptr || !staging::is_managed_container_name(*first_name)) continue;
    auto inspecting = client.request_json("GET", container_path(*id->if_string(), "/json"));
    EngineResult<json::Value> inspected = co_await std::move(inspecting);
    if (!inspected) continue;
    warn_public_bindings(*id->if_string(), *inspected);
    if (auto target = metrics_target_of(*id->if_string(), *inspected)) {
      // The key is copied first because the target that holds it is moved into the map in the same
      // call.
      std::string key = target->workload_id;
      found.targets.insert_or_assign(std::move(key), std::move(*target));
    }
    if (auto route = route_of(*id->if_string(), *inspected)) {
      // If two containers carry the same port label, the one later in the listing keeps the route.
      found.routes.insert_or_assign(route->first, std::move(route->second));
    }
  }
  co_return found;
}

}  // namespace

// None means that handle() runs the command without a time limit.
std::optional<std::chrono::milliseconds> worker_timeout_of(std::string_view type) {
  for (const CommandTimeout& entry : kWorkerTimeouts) {
    if (entry.type == type) return entry.limit;
  }
  return std::nullopt;
}

// Builds the JSON body for the engine's create request from the payload and the two arguments
// alone; it reads no environment itself.
json::OJson launch_create_body(const LaunchPayload& payload, std::string_view bind_ip,
                               const std::optional<std::string>& backend_network) {
  // With host networking, HostConfig holds nothing but the network mode: the port bindings, the
  // device request and the backend network belong to the other branch.
  const bool host_network = payload.network_mode == "host";
  json::OJson body = json::OJson::object();
  body["Image"] = payload.image;
  // Without a command, Cmd is left out and the image's own default applies. The text is split into
  // arguments at whitespace, so "serve --port 80" becomes three.
  if (payload.command && !payload.command->empty()) {
    body["Cmd"] = util::split_unicode_whitespace(*payload.command);
  }
  json::OJson env = json::OJson::array();
  for (const auto& [key, value] : payload.env) env.push_back(key + "=" + value);
  body["Env"] = std::move(env);
  json::OJson host_config = json::OJson::object();
  if (host_network) {
    host_config["NetworkMode"] = "host";
  } else {
    if (!payload.ports.empty()) {
      json::OJson exposed = json::OJson::object();
      json::OJson bindings = json::OJson::object();
      for (const auto& [port, host_port] : payload.ports) {
        // The Docker API writes the set of exposed ports as an object whose values are empty
        // objects.
        exposed[port] = json::OJson::object();
        json::OJson binding = json::OJson::object();
        binding["HostIp"] = std::string(bind_ip);
        // The API wants the host port as text. Port "8000/tcp" with host port 18000 becomes the
        // key "8000/tcp" with a list of one binding whose HostPort is "18000".
        binding["HostPort"] = std::to_string(host_port);
        bindings[port] = json::OJson::array({std::move(binding)});
      }
      body["ExposedPorts"] = std::move(exposed);
      host_config["PortBindings"] = std::move(bindings);
    }
    if (payload.gpu_ids && !payload.gpu_ids->empty()) {
      json::OJson ids = json::OJson::array();
      // Device ids are text as well: GPUs 0 and 2 are sent as "0" and "2".
      for (std::uint32_t id : *payload.gpu_ids) ids.push_back(std::to_string(id));
      json::OJson request = json::OJson::object();
      request["DeviceIDs"] = std::move(ids);
      // The API takes a list of alternatives, each a list of capabilities that must all be
      // present, hence the two levels for the single "gpu".
      request["Capabilities"] = json::OJson::array({json::OJson::array({"gpu"})});
      host_config["DeviceRequests"] = json::OJson::array({std::move(request)});
    }
    // Without a backend network the key is left out and the engine attaches the container to its
    // default network.
    if (backend_network) host_config["NetworkMode"] = *backend_network;
  }
  body["HostConfig"] = std::move(host_config);
  return body;
}

// Tries the preferred network, then the first network with an address in the order the inspection
// holds them, then the top-level address. An empty address counts as missing at each stage, so a
// preferred network that has not assigned one yet does not end the search.
std::optional<std::string> container_ip_address(const json::Value* networks,
                                                std::string_view top_level_address,
                                                std::optional<std::string_view> preferred_network) {
  // A missing endpoint, a missing key and a value that is not text all become "", which leaves the
  // callers one case to test.
  auto address_of = [](const json::Value* endpoint) -> std::string {
    const json::Value* address = member(endpoint, "IPAddress");
    return address != nullptr && address->if_string() != nullptr ? *address->if_string() : "";
  };
  if (preferred_network) {
    if (std::string address = address_of(member(networks, *preferred_network)); !address.empty()) {
      return address;
    }
  }
  if (networks != nullptr && networks->if_object() != nullptr) {
    for (const json::Member& network : *networks->if_object()) {
      if (std::string address = address_of(&network.value); !address.empty()) return address;
    }
  }
  if (!top_level_address.empty()) return std::string(top_level_address);
  return std::nullopt;
}

// Reduces the engine's inspection to the fields the controller gets. A field the engine left out
// takes a fixed value: false, 0 or "". Both the inspect command and the exit wait use this result.
json::OJson inspect_result(const json::Value& engine_answer) {
  const json::Value* state = engine_answer.find("State");
  auto flag = [&](std::string_view key) {
    const json::Value* value = member(state, key);
    return value != nullptr && value->if_bool() != nullptr && *value->if_bool();
  };
  json::OJson result = json::OJson::object();
  result["running"] = flag("Running");
  const json::Value* exit_code = member(state, "ExitCode");
  result["exitCode"] = exit_code != nullptr ? exit_code->as_i64().value_or(0) : 0;
  result["oomKilled"] = flag("OOMKilled");
  const json::Value* status = member(state, "Status");
  result["status"] = status != nullptr && status->if_string() ? *status->if_string() : "";
  const json::Value* health_status = member(member(state, "Health"), "Status");
  // A container without a health check has no such state, and healthStatus is then absent instead
  // of empty.
  if (health_status != nullptr && health_status->if_string() != nullptr) {
    result["healthStatus"] = *health_status->if_string();
  }
  return result;
}

// Fills the command table once for the module's lifetime. The forward targets are read from the
// environment here, so a changed variable takes effect with the next module object. The engine
// starts without a client, and contribute() replaces it.
DockerModule::DockerModule(DockerOptions options)
    : options_(std::move(options)),
      forward_targets_(std::make_shared<const std::vector<ForwardTarget>>(
          parse_forward_targets(core::env_string("VLMR_HTTP_FORWARD_ALLOWED_HOSTS").value_or("")))),
      log_streams_(std::make_shared<LogStreams>(options_.log_flush_period)),
      engine_(std::make_shared<const Engine>(
          Engine{staging::configured_engine_runtime() == staging::EngineRuntime::kProcess,
                 std::nullopt, "docker socket unavailable: not checked yet"})) {
  using Context = std::shared_ptr<core::ModuleContext>;
  // Wraps a handler that needs the Docker Engine. The wrapper copies body, but a coroutine lambda
  // reads its captures from its closure and not from its own frame, so the closure has to outlive
  // the tasks it starts.
  auto with_client = [this](auto body) {
    return [this, body](auto payload, Context context) -> util::Task<ModuleResult> {
      // The snapshot is taken when the command arrives, and body gets its own copy of the client.
      // A command in flight thus keeps its client when contribute() swaps the engine.
      std::shared_ptr<const Engine> engine = this->engine();
      if (!engine->client) return core::CommandTable::ready(std::unexpected(no_client()));
      return body(*engine->client, std::move(payload), std::move(context));
    };
  };

  engine_commands_.on<LaunchPayload>(
      "cmd:docker_launch", with_client([](EngineClient client, LaunchPayload payload,
                                          Context context) -> util::Task<ModuleResult> {
        // The bind address and the network are read from the environment at each launch, not once
        // at construction.
        const json::OJson body = launch_create_body(payload, staging::engine_bind_ip_from_env(),
                                                    core::env_string("BACKEND_DOCKER_NETWORK"));
        auto creating = client.request_json("POST", "/containers/create", {{"name", payload.name}},
                                            json::dump_compact(body));
        EngineResult<json::Value> created = co_await std::move(creating);
        if (!created) co_return std::unexpected(engine_failed("create_container", created.error()));
        const json::Value* id_value = created->find("Id");
        // Without an id the container can be neither started nor removed, so the launch ends here.
        if (id_value == nullptr || id_value->if_string() == nullptr) {
          co_return std::unexpected(
              ModuleError::failed("create_container: the engine's answer holds no container id"));
        }
        const std::string id = *id_value->if_string();
        // The id is known only from here on, and the registration is in place before the container
        // is started.
        if (payload.gpu_ids && !payload.gpu_ids->empty()) {
          context->host->service_or_default<gpu::GpuWorkloadRegistry>()->register_gpu_workload(
              id, *payload.gpu_ids, false);
        }
        auto starting = client.request("POST", container_path(id, "/start"));
        EngineResult<EngineAnswer> started = co_await std::move(starting);
        if (!started) {
          // Leave nothing behind; the start's error is the one worth reporting.
          auto removing = client.request("DELETE", container_path(id), {{"force", "true"}});
          (void)co_await std::move(removing);
          co_return std::unexpected(engine_failed("start_container", started.error()));
        }
        // The answer is the bare container id as a JSON string, not an object.
        co_return json::OJson(id);
      }));

  // Registers a command that is a single engine request with an empty answer on success. step is a
  // view that the stored handler keeps, so callers must pass a literal; method, rest and query are
  // copied.
  auto one_request = [&](std::string_view type, std::string_view step, std::string method,
                         std::string rest, Query query) {
    engine_commands_.on<ContainerRefPayload>(
        type,
        with_client([step, method, rest, query](EngineClient client, ContainerRefPayload payload,
                                                Context) -> util::Task<ModuleResult> {
          auto sending = client.request(method, container_path(payload.container_id, rest), query);
          EngineResult<EngineAnswer> answer = co_await std::move(sending);
          if (!answer) co_return std::unexpected(engine_failed(step, answer.error()));
          co_return json::OJson();
        }));
  };
  one_request("cmd:docker_start", "start_container", "POST", "/start", {});
  // The engine gives the container 30 seconds to stop before it kills it, which fits inside the 60
  // seconds this command may take.
  one_request("cmd:docker_restart", "restart_container", "POST", "/restart", {{"t", "30"}});

  engine_commands_.on<StopPayload>(
      "cmd:docker_stop", with_client([](EngineClient client, StopPayload payload,
                                        Context) -> util::Task<ModuleResult> {
        const std::string_view step = payload.force ? "kill_container" : "stop_container";
        // The engine's kill request sends SIGKILL by default and waits for nothing, while stop
        // allows the container 30 seconds first. The step text follows the choice, so an error
        // names the request that was sent.
        auto sending = payload.force
                           ? client.request("POST", container_path(payload.container_id, "/kill"))
                           : client.request("POST", container_path(payload.container_id, "/stop"),
                                            {{"t", "30"}});
        EngineResult<EngineAnswer> answer = co_await std::move(sending);
        if (!answer) co_return std::unexpected(engine_failed(step, answer.error()));
        co_return json::OJson();
      }));

  engine_commands_.on<RemovePayload>(
      "cmd:docker_remove", with_client([](EngineClient client, RemovePayload payload,
                                          Context) -> util::Task<ModuleResult> {
        // force also removes a running container. With "v" false, its anonymous volumes are kept.
        auto sending = client.request(
            "DELETE", container_path(payload.container_id),
            {{"force", bool_text(payload.force)}, {"v", "false"}, {"link", "false"}});
        EngineResult<EngineAnswer> answer = co_await std::move(sending);
        if (answer) co_return json::OJson();
        const EngineError& error = answer.error();
        // Gone already, or on its way out: either way the container is not there to remove.
        if (error.is_status(404) ||
            (error.is_status(409) &&
             error.message.find("already in progress") != std::string::npos)) {
          // The same answer as for a real removal, so the controller can repeat the command
          // without getting an error.
          co_return json::OJson();
        }
        co_return std::unexpected(engine_failed("remove_container", error));
      }));

  engine_commands_.on<ContainerRefPayload>(
      "cmd:docker_inspect", with_client([](EngineClient client, ContainerRefPayload payload,
                                           Context) -> util::Task<ModuleResult> {
        auto sending = client.request_json("GET", container_path(payload.container_id, "/json"));
        EngineResult<json::Value> answer = co_await std::move(sending);
        if (!answer) co_return std::unexpected(engine_failed("inspect_container", answer.error()));
        co_return inspect_result(*answer);
      }));

  engine_commands_.on<LogsPayload>(
      "cmd:docker_logs", with_client([](EngineClient client, LogsPayload payload, Context) {
        return read_container_log(std::move(client), std::move(payload));
      }));

  engine_commands_.on<WaitExitPayload>(
      "cmd:docker_wait_exit",
      with_client([poll = options_.wait_poll](EngineClient client, WaitExitPayload payload,
                                              Context) -> util::Task<ModuleResult> {
        // A fixed point in time, so the time spent on inspect requests counts against the caller's
        // timeout too.
        const auto deadline =
            std::chrono::steady_clock::now() + util::bounded_wait_ms(payload.timeout_ms);
        for (;;) {
          auto sending = client.request_json("GET", container_path(payload.container_id, "/json"));
          EngineResult<json::Value> answer = co_await std::move(sending);
          // A failed inspection ends the wait with an error, which includes the case that the
          // container is removed meanwhile.
          if (!answer) {
            co_return std::unexpected(engine_failed("inspect_container", answer.error()));
          }
          const json::OJson state = inspect_result(*answer);
          // Tested before the deadline, so a container that has already exited is reported even
          // when the timeout is 0.
          if (!state["running"].get<bool>()) {
            json::OJson result = json::OJson::object();
            result["exitCode"] = state["exitCode"];
            co_return result;
          }
          if (std::chrono::steady_clock::now() >= deadline) {
            co_return std::unexpected(
                ModuleError::failed(fmt::format("container {} did not exit within {}ms",
                                                payload.container_id, payload.timeout_ms)));
          }
          // The pause is not shortened to fit the deadline. With a poll of 1 second and a timeout
          // of 2500 ms, the inspections fall at about 0, 1, 2 and 3 seconds, and the failure comes
          // at the last one.
          auto sleeping = util::sleep_for(poll);
          co_await std::move(sleeping);
        }
      }));

  engine_commands_.on<LogStreamStartPayload>(
      "cmd:log_stream_start",
      with_client([streams = log_streams_](EngineClient client, LogStreamStartPayload payload,
                                           Context context) {
        // Fetched before the call below, because context is moved into it.
        core::Gate& gate = context->host->gate(kDockerModuleName);
        std::expected<void, ModuleError> started =
            streams->start(std::move(client), std::move(payload), std::move(context), gate);
        if (!started) return core::CommandTable::ready(std::unexpected(std::move(started.error())));
        json::OJson reply = json::OJson::object();
        reply["started"] = true;
        return core::CommandTable::ready(std::move(reply));
      }));
  // Registered without with_client, so a stream can be stopped when no engine client is held. The
  // answer tells what stop() returned for this stream id.
  engine_commands_.on<LogStreamStopPayload>(
      "cmd:log_stream_stop", [streams = log_streams_](LogStreamStopPayload payload, Context) {
        json::OJson reply = json::OJson::object();
        reply["stopped"] = streams->stop(payload.stream_id);
        return core::CommandTable::ready(std::move(reply));
      });
  // Health checks and HTTP forwarding do without the engine client as well, so they also run when
  // Docker is unreachable.
  engine_commands_.on<HealthCheckPayload>(
      "cmd:health_check", [timing = options_.health](HealthCheckPayload payload, Context) {
        return health_check(std::move(payload), timing);
      });
  engine_commands_.on<HttpForwardPayload>(
      "cmd:http_forward", [targets = forward_targets_](HttpForwardPayload payload, Context) {
        return http_forward(std::move(payload), targets);
      });
}

// The lock covers only the copy of the pointer. The snapshot behind it is const, so callers read
// it without the lock and keep it alive while they use it.
std::shared_ptr<const DockerModule::Engine> DockerModule::engine() const {
  std::lock_guard lock(mu_);
  return engine_;
}

std::optional<EngineClient> DockerModule::client() const { return engine()->client; }

// The module counts as available with a client or in the process runtime, where no Docker Engine
// is needed.
core::ModuleStatus DockerModule::status(const core::ModuleContext&) const {
  std::shared_ptr<const Engine> engine = this->engine();
  return core::ModuleStatus{kDockerModuleName,
                            engine->client.has_value() || engine->process_runtime, engine->detail};
}

// Runs a command under its time limit. A timeout_of function in the options replaces the built-in
// table completely: where it gives none, the command is unlimited and the table is not asked.
util::Task<core::ModuleResult> DockerModule::handle(
    std::string type, json::Value payload, std::shared_ptr<core::ModuleContext> context) const {
  const std::optional<std::chrono::milliseconds> limit =
      options_.timeout_of ? options_.timeout_of(type) : worker_timeout_of(type);
  // type is copied here because the timeout message below still needs it.
  util::Task<ModuleResult> work = route(type, std::move(payload), std::move(context));
  if (!limit) co_return co_await std::move(work);
  auto bounded = util::with_timeout(*limit, std::move(work));
  std::optional<ModuleResult> outcome = co_await std::move(bounded);
  // Nothing is rolled back at this point. A stop that takes too long gives "cmd:docker_stop
  // exceeded worker timeout of 60000ms".
  if (!outcome) {
    co_return std::unexpected(ModuleError::failed(
        fmt::format("{} exceeded worker timeout of {}ms", type, limit->count())));
  }
  co_return std::move(*outcome);
}

util::Task<core::ModuleResult> DockerModule::route(
    std::string type, json::Value payload, std::shared_ptr<core::ModuleContext> context) const {
  std::shared_ptr<const Engine> engine = this->engine();
  // In the process runtime all types with this prefix go to the other handler, even with a Docker
  // client held. Other types still reach the table, so starting a log stream needs a client there
  // while a health check does not.
  if (engine->process_runtime && type.starts_with("cmd:docker_")) {
    auto handling =
        process_runtime_command(std::move(type), std::move(payload), std::move(context));
    co_return co_await std::move(handling);
  }
  // Checked before the table, so a type outside the module's list gets an error that names it.
  if (std::ranges::find(kDockerCommands, type) == kDockerCommands.end()) {
    co_return std::unexpected(ModuleError::failed("docker owns no command " + type));
  }
  auto handling = engine_commands_.handle(type, std::move(payload), std::move(context));
  co_return co_await std::move(handling);
}

// Does not fail when Docker is unreachable: the worker registers without a client, and the reason
// goes into the status detail. registration is held by reference across suspensions, so the caller
// must keep it alive until the task has finished.
util::Task<void> DockerModule::contribute(core::RegistrationContributions& registration,
                                          std::shared_ptr<core::ModuleContext> context) const {
  // Filled in privately and only then published as const, so readers never see a half-built
  // engine.
  auto engine = std::make_shared<Engine>();
  engine->process_runtime =
      staging::configured_engine_runtime() == staging::EngineRuntime::kProcess;
  std::expected<EngineClient, std::string> opened =
      context->docker_socket.empty()
          ? connect_docker(options_.api_version, options_.request_timeout)
          : open_docker_socket(context->docker_socket, options_.api_version,
                               options_.request_timeout);
  if (!opened) {
    engine->detail = opened.error();
  } else {
    auto pinging = opened->ping();
    EngineResult<void> pinged = co_await std::move(pinging);
    if (pinged) {
      // The client is stored only after a successful ping, so holding one means that the engine
      // has answered at least once.
      engine->client = std::move(*opened);
      engine->detail = kSocketReachableDetail;
    } else {
      engine->detail = "docker ping failed: " + docker_error_text(pinged.error());
    }
  }
  // Replaces whichever text was set above, including a connection error. A client that answered is
  // still kept and used for the listing below.
  if (engine->process_runtime) engine->detail = kProcessRuntimeDetail;
  // Copied before the engine is moved away, so the steps below need neither the lock nor the
  // shared snapshot.
  const std::optional<EngineClient> client = engine->client;
  {
    // The scope releases the mutex before the next co_await.
    std::lock_guard lock(mu_);
    engine_ = std::move(engine);
  }
  add_soft_capabilities(registration, client.has_value());
  // Every connection start rebuilds the targets from the containers found now; without the
  // Docker Engine none are found.
  FoundEngines found;
  if (client) {
    auto finding = find_engine_containers(*client);
    found = co_await std::move(finding);
  }
  // The set is replaced even when it is empty, so targets from an earlier connection disappear
  // when no client could be opened.
  context->host->service_or_default<metrics::EngineMetrics>()->replace_targets(
      std::move(found.targets));
  // A launch enters its engine in the relay's routes of its own process only, so a worker that
  // was restarted, updated in place or handed the node over would answer "no such engine route"
  // for every engine still running. The running containers are the truth: they are added (never
  // removed here, so a launch that ends beside this listing keeps its entry; the events watcher
  // forgets engines that stop).
  const std::shared_ptr<traffic::TrafficState> traffic =
      traffic::init_traffic_state(*context->host);
  for (auto& [port, workload] : found.routes) {
    traffic::insert_inference_workload(*traffic, port, std::move(workload));
  }
}

// The availability watcher runs with or without a client and is handed the access settings as
// well. The events watcher needs an open client, so it is left out when contribute() could not
// open one.
std::vector<util::TaskHandle<void>> DockerModule::start(
    std::shared_ptr<core::ModuleContext> context) const {
  const std::shared_ptr<const Engine> engine = this->engine();
  std::vector<util::TaskHandle<void>> tasks;
  tasks.push_back(util::spawn(
      watch_docker_availability(engine->client, context,
                                EngineAccess{options_.api_version, options_.request_timeout},
                                options_.watchers),
      "docker availability watcher"));
  if (engine->client) {
    tasks.push_back(util::spawn(watch_docker_events(*engine->client, context, options_.watchers),
                                "docker events watcher"));
  }
  return tasks;
}

std::unique_ptr<core::Module> make_docker_module(core::ModuleHost& host) {
  std::shared_ptr<DockerOptions> options = host.service<DockerOptions>();
  // The options are copied, so a later change to the host's service does not reach this module.
  return std::make_unique<DockerModule>(options ? *options : DockerOptions{});
}

}  // namespace velmora::docker
