/*
 * Turns a launch spec into a running container through Docker Engine API requests: create,
 * register its GPUs, start, find its address, then poll the health URL until it answers or there
 * is a reason to stop. The outcome is the container id and host, a port conflict, or a failure
 * text. A guard object lives in the launch coroutine's frame from before the create request, and
 * its destructor spawns a forced removal unless the launch has settled. Those removals are
 * collected in a host service that another task can wait on by name prefix, so a caller can tell
 * when abandoned containers are gone.
 */
#include "modules/staging/engine.hpp"

#include <cstdint>
#include <expected>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config.hpp"
#include "gpu/workloads.hpp"
#include "module/host.hpp"
#include "modules/docker/docker.hpp"
#include "modules/docker/logs.hpp"
#include "modules/staging/engine_env.hpp"
#include "util/curl.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

namespace velmora::staging {
namespace {

using docker::EngineAnswer;
using docker::EngineResult;

constexpr std::size_t kLogTailLines = 200;

// The id is passed through path_segment, but `rest` is appended as it stands, so it must bring its
// own leading slash, as in "/json".
std::string container_path(std::string_view id, std::string_view rest = {}) {
  return fmt::format("/containers/{}{}", docker::path_segment(id), rest);
}

// A variable set to an empty string counts as unset, so callers need to test only whether there is
// a value.
std::optional<std::string> backend_network() {
  std::optional<std::string> network = core::env_string("BACKEND_DOCKER_NETWORK");
  if (network && network->empty()) return std::nullopt;
  return network;
}

// Accepts a null object so that lookups can be chained without a check at each level; a missing
// parent simply yields null again.
const json::Value* member(const json::Value* object, std::string_view key) {
  return object == nullptr ? nullptr : object->find(key);
}

// A missing object, a missing key and a value that is not a boolean all read as false.
bool flag(const json::Value* object, std::string_view key) {
  const json::Value* value = member(object, key);
  return value != nullptr && value->if_bool() != nullptr && *value->if_bool();
}

std::string text_of(const json::Value* value) {
  return value != nullptr && value->if_string() != nullptr ? *value->if_string() : std::string();
}

// Why an inspected container no longer counts as starting up; none while it runs.
std::optional<std::string> stopped_reason(const json::Value& inspected) {
  // The order matters: an OOM kill also leaves an exit code, so it is tested first to give the
  // more telling reason. If "State" is absent, both flags read false and the code falls back to 0,
  // giving "engine exited (code 0)".
  const json::Value* state = inspected.find("State");
  if (flag(state, "Running")) return std::nullopt;
  if (flag(state, "OOMKilled")) return "engine OOM-killed";
  const json::Value* code = member(state, "ExitCode");
  return fmt::format("engine exited (code {})",
                     code != nullptr ? code->as_i64().value_or(0) : std::int64_t{0});
}

// Where the engine answers: the container's address (on the backend network first), else
// loopback, where its port is published.
util::Task<std::string> engine_host(docker::EngineClient client, std::string id,
                                    std::optional<std::string> network) {
  auto inspecting = client.request_json("GET", container_path(id, "/json"));
  EngineResult<json::Value> inspected = co_await std::move(inspecting);
  // A failed inspection does not fail the launch; the health polling that follows decides whether
  // loopback works.
  if (!inspected) co_return "127.0.0.1";
  const json::Value* settings = inspected->find("NetworkSettings");
  std::optional<std::string_view> preferred;
  if (network) preferred = *network;
  std::optional<std::string> address = docker::container_ip_address(
      member(settings, "Networks"), text_of(member(settings, "IPAddress")), preferred);
  co_return address.value_or("127.0.0.1");
}

// Waits until the engine answers its health URL: none then, else why it never will.
util::Task<std::optional<std::string>> wait_healthy(docker::EngineClient client, std::string id,
                                                    std::string url,
                                                    std::chrono::nanoseconds health_timeout,
                                                    ContainerLaunchTimes times) {
  // The deadline is tested after a poll, so even a zero timeout gets one attempt. With a 12 s
  // timeout, 5 s pauses and requests that fail at once, polls fall at 0, 5, 10 and 15 s; the last
  // one ends the wait, and the message still says 12s.
  const auto deadline = std::chrono::steady_clock::now() + health_timeout;
  for (;;) {
    auto inspecting = client.request_json("GET", container_path(id, "/json"));
    EngineResult<json::Value> inspected = co_await std::move(inspecting);
    // An inspection that fails tells nothing about the engine: the health URL decides this pass.
    if (inspected) {
      // Ends the wait at once for a dead container instead of polling a URL nobody serves until
      // the deadline.
      if (std::optional<std::string> reason = stopped_reason(*inspected)) co_return reason;
    }
    auto polling = engine_answers_health(url, times.health_request);
    if (co_await std::move(polling)) co_return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return fmt::format(
          "engine health check on {} timed out after {}s", url,
          std::chrono::duration_cast<std::chrono::seconds>(health_timeout).count());
    }
    auto pausing = util::sleep_for(times.health_poll);
    co_await std::move(pausing);
  }
}

// The failure of a container that was started but never became healthy: its last log lines go
// with the reason, and the container goes before the failure is reported.
util::Task<EngineLaunchResult> give_up(docker::EngineClient client, std::string id,
                                       std::string reason, ContainerLaunchTimes times) {
  // The log has to be read before the removal below, because Docker deletes a container's log
  // files along with it.
  auto reading = docker::read_container_log(client, docker::LogsPayload{id, kLogTailLines});
  core::ModuleResult log = co_await std::move(reading);
  // Docker gives the engine `t` seconds to exit before it kills it. The answer is ignored, since
  // the forced DELETE that follows also removes a container that is still running.
  auto stopping = client.request("POST", container_path(id, "/stop"),
                                 {{"t", std::to_string(times.stop_grace.count())}});
  (void)co_await std::move(stopping);
  auto removing = client.request("DELETE", container_path(id), {{"force", "true"}});
  (void)co_await std::move(removing);
  // An unreadable or blank log leaves the reason as it was, without an empty log heading. `tail`
  // is a view into `log`, which must therefore outlive the append.
  if (log && log->is_string()) {
    const std::string& text = log->get_ref<const std::string&>();
    if (std::string_view tail = util::trim_unicode(text); !tail.empty()) {
      reason += "\n--- engine logs (tail) ---\n";
      reason += tail;
    }
  }
  co_return std::unexpected(EngineLaunchError::failed(std::move(reason)));
}

// Takes its arguments by value because it runs as a task of its own after the launch's frame is
// gone. Nobody is left to receive an error, so the answer is dropped.
util::Task<void> remove_abandoned(docker::EngineClient client, std::string id_or_name) {
  auto removing = client.request("DELETE", container_path(id_or_name), {{"force", "true"}});
  (void)co_await std::move(removing);
}

// Armed from the moment the container is asked for until the launch has either handed it over or
// removed it itself: a launch dropped at any await in between would otherwise leave a running
// engine on GPUs that the launch's caller then gives back.
class AbandonedLaunch {
 public:
  AbandonedLaunch(docker::EngineClient client, std::string name,
                  std::shared_ptr<core::ModuleHost> host)
      : client_(std::move(client)), name_(std::move(name)), host_(std::move(host)) {}
  // A copy would be armed as well, and its destructor would remove a container that the original
  // had already handed over.
  AbandonedLaunch(const AbandonedLaunch&) = delete;
  AbandonedLaunch& operator=(const AbandonedLaunch&) = delete;
  ~AbandonedLaunch() {
    // A destructor cannot await, so the removal becomes a spawned task, which needs a current
    // runtime. Without a host the task still runs, but nobody can wait for it through
    // AbandonedEngines.
    if (!armed_ || util::Runtime::current() == nullptr) return;
    util::TaskHandle<void> removal = util::spawn(
        remove_abandoned(client_, id_.empty() ? name_ : id_), "abandoned engine removal");
    if (host_) host_->service_or_default<AbandonedEngines>()->add(name_, std::move(removal));
  }

  // From here on the removal goes by id; until then `id_` is empty and the destructor uses the
  // name.
  void created(std::string id) { id_ = std::move(id); }
  void settled() { armed_ = false; }

 private:
  docker::EngineClient client_;
  std::string name_;
  std::shared_ptr<core::ModuleHost> host_;
  std::string id_;
  bool armed_ = true;
};

}  // namespace

void AbandonedEngines::add(std::string name, util::TaskHandle<void> removal) {
  std::lock_guard lock(mu_);
  // Finished removals are dropped on each add, so the list does not grow with every launch
  // abandoned over the life of the host.
  std::erase_if(removals_, [](const auto& entry) { return entry.second.is_finished(); });
  removals_.emplace_back(std::move(name), std::move(removal));
}

// Waits for the removals registered when it is called; one added later is not covered, so the
// launch must already have been dropped. Matching is by plain prefix: "job-1" also matches
// "job-10", and an empty prefix matches every entry.
util::Task<void> AbandonedEngines::removed(std::string prefix) {
  std::vector<util::TaskHandle<void>> pending;
  {
    // Handles are copied under the lock and joined after it is released, so the mutex is not held
    // across an await and add() is not blocked meanwhile.
    std::lock_guard lock(mu_);
    for (const auto& [name, removal] : removals_) {
      if (name.starts_with(prefix)) pending.push_back(removal);
    }
  }
  for (const util::TaskHandle<void>& removal : pending) {
    auto joining = removal.join();
    (void)co_await std::move(joining);
  }
}

json::OJson engine_create_body(const EngineLaunchSpec& spec, std::string_view bind_ip,
                               const std::optional<std::string>& network) {
  // Docker keys ports as number and protocol, so port 8000 gives "8000/tcp". The same key must
  // appear in ExposedPorts and PortBindings.
  const std::string port_key = fmt::format("{}/tcp", spec.port);
  json::OJson body = json::OJson::object();
  body["Image"] = spec.image;
  body["Env"] = spec.env;
  // Left out when empty, so that the image's own command and entrypoint stay in force.
  if (!spec.args.empty()) body["Cmd"] = spec.args;
  if (!spec.entrypoint.empty()) body["Entrypoint"] = spec.entrypoint;
  json::OJson exposed = json::OJson::object();
  exposed[port_key] = json::OJson::object();
  body["ExposedPorts"] = std::move(exposed);

  json::OJson labels = json::OJson::object();
  labels["com.gpu-velmora.engine-metrics.engine"] = spec.engine;
  labels["com.gpu-velmora.engine-metrics.image"] = spec.engine_image;
  labels["com.gpu-velmora.engine-metrics.gpu-ids"] = gpu_list_text(spec.gpu_ids);
  labels["com.gpu-velmora.engine-metrics.port"] = std::to_string(spec.port);
  body["Labels"] = std::move(labels);

  json::OJson healthcheck = json::OJson::object();
  healthcheck["Test"] = json::OJson::array({"NONE"});
  body["Healthcheck"] = std::move(healthcheck);

  json::OJson host_config = json::OJson::object();
  json::OJson binding = json::OJson::object();
  binding["HostIp"] = std::string(bind_ip);
  // The host port equals the container port, so one port number fits the health URL whether it
  // goes to the container's address or to loopback.
  binding["HostPort"] = std::to_string(spec.port);
  json::OJson bindings = json::OJson::object();
  bindings[port_key] = json::OJson::array({std::move(binding)});
  host_config["PortBindings"] = std::move(bindings);
  if (!spec.gpu_ids.empty()) {
    json::OJson ids = json::OJson::array();
    // Docker expects device ids as strings: GPUs 0 and 2 become ["0", "2"]. Count stays 0 because
    // the ids already make the selection, and Docker rejects a request that sets both.
    for (std::uint64_t id : spec.gpu_ids) ids.push_back(std::to_string(id));
    json::OJson request = json::OJson::object();
    request["Driver"] = "";
    request["Count"] = 0;
    request["DeviceIDs"] = std::move(ids);
    // A list of lists: Docker reads the outer level as alternatives and the inner one as
    // capabilities needed together.
    request["Capabilities"] = json::OJson::array({json::OJson::array({"gpu"})});
    request["Options"] = json::OJson::object();
    host_config["DeviceRequests"] = json::OJson::array({std::move(request)});
  }
  json::OJson log_options = json::OJson::object();
  // Three rotated files of 10 MB each cap a container's logs at about 30 MB.
  log_options["max-size"] = "10m";
  log_options["max-file"] = "3";
  json::OJson log_config = json::OJson::object();
  log_config["Type"] = "json-file";
  log_config["Config"] = std::move(log_options);
  host_config["LogConfig"] = std::move(log_config);
  host_config["Binds"] = json::OJson::array({spec.bind});
  if (network) host_config["NetworkMode"] = *network;
  host_config["IpcMode"] = "host";
  body["HostConfig"] = std::move(host_config);
  return body;
}

util::Task<EngineLaunchResult> launch_engine_container(docker::EngineClient client,
                                                       EngineLaunchSpec spec,
                                                       std::shared_ptr<core::ModuleContext> context,
                                                       ContainerLaunchTimes times) {
  const std::optional<std::string> network = backend_network();
  const json::OJson body = engine_create_body(spec, engine_bind_ip_from_env(), network);
  // Must exist before the create request is sent: if the task is dropped while awaiting the
  // answer, Docker may have made the container already, and its name is then the one handle on it.
  AbandonedLaunch abandoned(client, spec.name, context != nullptr ? context->host : nullptr);
  auto creating = client.request_json("POST", "/containers/create", {{"name", spec.name}},
                                      json::dump_compact(body));
  EngineResult<json::Value> created = co_await std::move(creating);
  if (!created) {
    // Disarmed because the create was refused. With a name already in use, a removal by name would
    // hit the other container that holds it.
    abandoned.settled();
    co_return std::unexpected(EngineLaunchError::failed(
        "create_container: " + docker::docker_error_text(created.error())));
  }
  const std::string id = text_of(created->find("Id"));
  if (!id.empty()) abandoned.created(id);
  // Returns with the guard still armed and no id recorded, so the container is removed by name.
  if (id.empty()) {
    co_return std::unexpected(
        EngineLaunchError::failed("create_container: the engine's answer holds no container id"));
  }

  // Registered before the start request, so the workload is already known if the container dies as
  // soon as it runs.
  if (!spec.gpu_ids.empty() && context != nullptr && context->host != nullptr) {
    // The events watcher ends this workload when the container dies or is removed.
    std::vector<std::uint32_t> gpus;
    for (std::uint64_t gpu : spec.gpu_ids) {
      if (gpu <= std::numeric_limits<std::uint32_t>::max()) {
        gpus.push_back(static_cast<std::uint32_t>(gpu));
      }
    }
    context->host->service_or_default<gpu::GpuWorkloadRegistry>()->register_gpu_workload(
        id, std::move(gpus), false);
  }

  auto starting = client.request("POST", container_path(id, "/start"));
  EngineResult<EngineAnswer> started = co_await std::move(starting);
  if (!started) {
    auto removing = client.request("DELETE", container_path(id), {{"force", "true"}});
    (void)co_await std::move(removing);
    // Disarmed after the removal has been awaited, so a launch dropped during that request still
    // leaves a removal behind.
    abandoned.settled();
    const std::string text = docker::docker_error_text(started.error());
    const std::string lowered = util::to_lower_ascii(text);
    if (lowered.find("address already in use") != std::string::npos ||
        lowered.find("port is already allocated") != std::string::npos) {
      co_return std::unexpected(EngineLaunchError::conflict());
    }
    co_return std::unexpected(EngineLaunchError::failed("start_container: " + text));
  }

  auto finding = engine_host(client, id, network);
  std::string host = co_await std::move(finding);
  const std::string url = fmt::format("http://{}:{}{}", host, spec.port, spec.health_path);
  std::optional<std::string> reason;
  // A URL that cannot be parsed would never answer, so polling is skipped; the container is
  // already running, though, and goes through the same clean-up as a failed health check.
  if (std::expected<util::CurlUrl, std::string> parsed = util::CurlUrl::parse(url); !parsed) {
    reason = "http client: " + parsed.error();
  } else {
    auto waiting = wait_healthy(client, id, url, spec.health_timeout, times);
    reason = co_await std::move(waiting);
  }
  if (reason) {
    auto giving_up = give_up(std::move(client), id, std::move(*reason), times);
    EngineLaunchResult given_up = co_await std::move(giving_up);
    // The guard stays armed throughout give_up, which can take the whole stop grace; a launch
    // dropped in that time still gets its container removed.
    abandoned.settled();
    co_return given_up;
  }
  // From here the running container belongs to the caller, and the guard's destructor leaves it
  // alone.
  abandoned.settled();
  co_return EngineLaunchOutcome{id, std::move(host)};
}

}  // namespace velmora::staging
