/*
 * Carries a launch from checked payload to running container. The work goes in one direction:
 * payload checks, the data directory on the blocking pool, the app's network, then create and
 * start through the Engine. The canonical directory path from place_app_data_directory becomes the
 * source of the container's only bind, so the create body cannot be built before that step
 * succeeds. A failing step ends the launch with one error. Only a container that was created but
 * did not start is taken away again; a directory or network made on the way stays.
 */
#include "modules/apps/launch.hpp"

#include <sys/stat.h>

#include <array>
#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "modules/appcontainer/host_paths.hpp"
#include "modules/apps/commands.hpp"
#include "modules/docker/engine_client.hpp"
#include "modules/docker/watchers.hpp"
#include "modules/host/app_rules.hpp"
#include "modules/manifest.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::apps {
namespace {

namespace fs = std::filesystem;

using docker::EngineAnswer;
using docker::EngineClient;
using docker::EngineResult;

core::ModuleError payload_refused(std::string message) {
  return core::ModuleError::bad_payload(std::move(message));
}

core::ModuleError launch_failed(std::string message) {
  return core::ModuleError::failed(std::move(message));
}

// Matched exactly, case included, because the accepted text goes unchanged into the body as
// RestartPolicy.Name. "on-failure" is sent without a retry count.
constexpr std::array<std::string_view, 4> kRestartPolicies = {"unless-stopped", "always",
                                                              "on-failure", "no"};

// Only the id passes through path_segment. `rest` is appended as it is and so brings its own
// slash: id "abc" with "/start" gives "/containers/abc/start".
std::string container_path(std::string_view id, std::string_view rest = {}) {
  return fmt::format("/containers/{}{}", docker::path_segment(id), rest);
}

// Creates the network unless it exists; a creation that fails is forgiven when the network
// exists afterwards (another launch made it meanwhile).
using Ensured = std::expected<void, core::ModuleError>;

// Any failure of the first inspection leads to the creation attempt, not just an answer that the
// network is missing. When the second inspection fails too, the error reported is the one from the
// creation, which says more than the lookup. An existing network is taken as it is; its settings
// are not compared with network_create_body.
util::Task<Ensured> ensure_network(EngineClient engine, std::string network) {
  const std::string path = "/networks/" + docker::path_segment(network);
  auto inspecting = engine.request("GET", path);
  if (EngineResult<EngineAnswer> found = co_await std::move(inspecting); found) co_return Ensured();
  auto creating = engine.request("POST", "/networks/create", {},
                                 json::dump_compact(network_create_body(network)));
  EngineResult<EngineAnswer> created = co_await std::move(creating);
  if (created) co_return Ensured();
  auto again = engine.request("GET", path);
  if (EngineResult<EngineAnswer> found = co_await std::move(again); found) co_return Ensured();
  co_return std::unexpected(launch_failed(fmt::format("cannot create the network {}: {}", network,
                                                      docker::docker_error_text(created.error()))));
}

}  // namespace

// Pure assembly with no checks of its own: app_launch has already judged the restart policy and
// built `bind` as "source:target". Optional parts are left out rather than sent as null, while
// PortBindings and ExposedPorts are sent even when empty.
json::OJson launch_create_body(const LaunchPayload& launch, std::string_view bind) {
  json::OJson env = json::OJson::array();
  for (const auto& [key, value] : launch.env) env.push_back(fmt::format("{}={}", key, value));

  json::OJson exposed = json::OJson::object();
  json::OJson bindings = json::OJson::object();
  // The container port is the key for both objects. Container port 80 with host port 8080 exposes
  // "80/tcp" and binds it to HostPort "8080", a string as the Engine API expects. A container port
  // alone is exposed but not published, and a host port alone has no effect.
  if (launch.container_port) {
    const std::string port = fmt::format("{}/tcp", *launch.container_port);
    exposed[port] = json::OJson::object();
    if (launch.host_port) {
      json::OJson binding = json::OJson::object();
      binding["HostIp"] = "0.0.0.0";
      binding["HostPort"] = std::to_string(*launch.host_port);
      bindings[port] = json::OJson::array({std::move(binding)});
    }
  }

  json::OJson host = json::OJson::object();
  host["Binds"] = json::OJson::array({std::string(bind)});
  host["PortBindings"] = std::move(bindings);
  json::OJson restart = json::OJson::object();
  restart["Name"] = launch.restart_policy;
  host["RestartPolicy"] = std::move(restart);
  // The network is named twice, here and as the key in EndpointsConfig below, and the two must
  // stay the same name. Without a network neither is sent and the alias is not used.
  if (launch.network) host["NetworkMode"] = *launch.network;
  if (!launch.extra_hosts.empty()) {
    json::OJson extra = json::OJson::array();
    for (const std::string& entry : launch.extra_hosts) extra.push_back(entry);
    host["ExtraHosts"] = std::move(extra);
  }
  // Both limits are strings, the 3 included, because the Engine takes log options as a map of
  // string to string.
  json::OJson log_config = json::OJson::object();
  log_config["max-size"] = "10m";
  log_config["max-file"] = "3";
  json::OJson logs = json::OJson::object();
  logs["Type"] = "json-file";
  logs["Config"] = std::move(log_config);
  host["LogConfig"] = std::move(logs);

  json::OJson body = json::OJson::object();
  body["Image"] = launch.image;
  body["Env"] = std::move(env);
  // An absent command leaves the Cmd key out, whereas an empty list still writes "Cmd": [].
  if (launch.command) {
    json::OJson cmd = json::OJson::array();
    for (const std::string& arg : *launch.command) cmd.push_back(arg);
    body["Cmd"] = std::move(cmd);
  }
  body["ExposedPorts"] = std::move(exposed);
  body["HostConfig"] = std::move(host);
  if (launch.network) {
    json::OJson endpoint = json::OJson::object();
    if (launch.network_alias) endpoint["Aliases"] = json::OJson::array({*launch.network_alias});
    json::OJson endpoints = json::OJson::object();
    endpoints[*launch.network] = std::move(endpoint);
    json::OJson networking = json::OJson::object();
    networking["EndpointsConfig"] = std::move(endpoints);
    body["NetworkingConfig"] = std::move(networking);
  }
  return body;
}

// Every setting is written out, empty and false ones included, and the name is the only part that
// varies between networks.
json::OJson network_create_body(std::string_view network) {
  json::OJson ipam = json::OJson::object();
  ipam["Driver"] = nullptr;
  ipam["Config"] = json::OJson::array();
  ipam["Options"] = nullptr;
  json::OJson body = json::OJson::object();
  body["Name"] = std::string(network);
  body["CheckDuplicate"] = false;
  body["Driver"] = "";
  body["Internal"] = false;
  body["Attachable"] = false;
  body["Ingress"] = false;
  body["IPAM"] = std::move(ipam);
  body["EnableIPv6"] = false;
  body["Options"] = json::OJson::object();
  body["Labels"] = json::OJson::object();
  return body;
}

// `data_subdir` must already have passed check_app_data_subdir, since its prefix is cut off below
// by length alone. The result is reached in three steps: resolve the apps root, create and secure
// the rest through descriptors, then resolve the full path again and compare. With an apps root
// resolving to /mnt/apps and a remainder of "demo", only /mnt/apps/demo is accepted.
std::expected<fs::path, core::ModuleError> place_app_data_directory(const fs::path& data_root,
                                                                    std::string_view data_subdir) {
  const fs::path apps_root = data_root / host::kAppsRootFolder;
  const fs::path dir = data_root / data_subdir;
  const auto cannot_create = [&](const util::IoError& error) {
    return std::unexpected(
        launch_failed(fmt::format("cannot create {}: {}", dir.string(), error.system_message())));
  };
  std::error_code ec;
  // An apps root that already exists is no error here. canonical needs the folder to exist, so it
  // runs only after a successful creation, and the single check of `ec` covers both calls.
  fs::create_directories(apps_root, ec);
  fs::path canonical_root;
  if (!ec) canonical_root = fs::canonical(apps_root, ec);
  if (ec) return cannot_create(util::IoError{ec, {}});
  // This descriptor is the fixed starting point for everything below, so renaming or relinking the
  // apps root path afterwards does not change where the folders are made.
  auto root = util::open_directory(canonical_root);
  if (!root) return cannot_create(root.error());
  const fs::path relative(data_subdir.substr(host::kAppDataPrefix.size()));
  // Missing folders are made as real folders; an existing link, wherever it leads, is refused
  // before anything is secured, so no chmod or bind ever reaches what it names.
  auto opened = util::create_directories_below(root->get(), relative, apps_root);
  if (!opened) {
    // This code is how an open that may not follow links reports meeting one. It gets the refusal
    // text naming where the link leads; other failures, such as a full disk or missing permission,
    // are reported as plain creation errors.
    if (opened.error().code == std::errc::too_many_symbolic_link_levels) {
      return std::unexpected(
          launch_failed(refuse_linked_data_folder("bind", dir, canonical_root, apps_root)));
    }
    return cannot_create(opened.error());
  }
  // The mode is set through the open descriptor and not by path, so it lands on the folder just
  // opened even if its name has been replaced since. It also brings a folder that existed with a
  // wider mode down to 0700.
  if (::fchmod(opened->get(), 0700) != 0) {
    return std::unexpected(launch_failed(fmt::format(
        "cannot secure {}: {}", dir.string(), util::IoError::from_errno({}).system_message())));
  }

  // The directory as the policy and the bind see it: both judge where it resolves now.
  const std::optional<docker::HostPathResolution> resolution =
      docker::resolve_allowed_host_path(dir.string());
  // `resolution` holds three outcomes: no value for an empty path, an error when the host path
  // policy refuses it, or the resolved path. They must be told apart in this order before the
  // double dereference below.
  if (!resolution) return std::unexpected(launch_failed("refusing an empty bind-mount source"));
  if (!*resolution) return std::unexpected(docker::host_path_command_error(resolution->error()));
  const fs::path& canonical = **resolution;
  // Anything but the folder just secured (a link swapped in since) is not bound.
  if (canonical != canonical_root / relative) {
    return std::unexpected(
        launch_failed(refuse_linked_data_folder("bind", dir, canonical_root, apps_root)));
  }
  // The resolved path is returned, not `dir`, so the bind source is the very path that was
  // compared and judged by the policy.
  return canonical;
}

util::Task<core::ModuleResult> app_launch(LaunchPayload payload,
                                          std::shared_ptr<core::ModuleContext> context) {
  if (auto named = host::check_app_container_name(payload.name); !named) {
    co_return std::unexpected(payload_refused(std::move(named.error())));
  }
  if (auto checked = host::check_app_data_subdir(payload.data_subdir); !checked) {
    co_return std::unexpected(payload_refused(std::move(checked.error())));
  }
  // Trimming serves only the emptiness test; the bind below uses the path exactly as the payload
  // gave it.
  if (util::trim_unicode(payload.container_data_path).empty()) {
    co_return std::unexpected(payload_refused("containerDataPath is required"));
  }
  if (std::ranges::find(kRestartPolicies, payload.restart_policy) == kRestartPolicies.end()) {
    co_return std::unexpected(
        payload_refused(fmt::format("unsupported restartPolicy {}", payload.restart_policy)));
  }

  // The lambda runs on another thread, so it copies the manifest path and the subdirectory. The
  // payload itself stays here, since the create body still needs it.
  auto place = [manifest_path = context->manifest_path,
                subdir = payload.data_subdir]() -> std::expected<fs::path, core::ModuleError> {
    auto manifest = core::load_node_manifest(manifest_path);
    if (!manifest) return std::unexpected(launch_failed(std::move(manifest.error())));
    // A dataRoot of nothing but spaces counts as missing. Without this check the apps root would
    // become a relative path and the data would land under the process's working directory.
    const fs::path data_root(util::trim_unicode(manifest->data_root));
    if (data_root.empty()) {
      return std::unexpected(
          launch_failed("the node manifest declares no dataRoot — cannot place the app's data"));
    }
    return place_app_data_directory(data_root, subdir);
  };
  auto placing = util::spawn_blocking(std::move(place));
  std::expected<fs::path, core::ModuleError> placed = co_await std::move(placing);
  if (!placed) co_return std::unexpected(std::move(placed.error()));
  const std::string body = json::dump_compact(launch_create_body(
      payload, fmt::format("{}:{}", placed->string(), payload.container_data_path)));

  auto engine = docker::engine_access(*context->host).open(*context);
  if (!engine) co_return std::unexpected(launch_failed(std::move(engine.error())));
  if (payload.network) {
    // The network name must follow the same rule as a container name, and is checked before it
    // becomes part of an Engine path.
    if (auto named = host::check_app_container_name(*payload.network); !named) {
      co_return std::unexpected(payload_refused(std::move(named.error())));
    }
    auto ensuring = ensure_network(*engine, *payload.network);
    if (auto ensured = co_await std::move(ensuring); !ensured) {
      co_return std::unexpected(std::move(ensured.error()));
    }
  }

  // The container's name travels as a query parameter, because the create body has no field for
  // it.
  auto creating =
      engine->request_json("POST", "/containers/create", {{"name", payload.name}}, body);
  EngineResult<json::Value> created = co_await std::move(creating);
  if (!created) {
    co_return std::unexpected(
        launch_failed("create_container: " + docker::docker_error_text(created.error())));
  }
  const json::Value* id_value = created->find("Id");
  // A missing, non-string or empty Id is refused here, since an empty one would turn the start
  // request into "/containers//start".
  if (id_value == nullptr || id_value->if_string() == nullptr || id_value->if_string()->empty()) {
    co_return std::unexpected(
        launch_failed("create_container: the engine's answer holds no container id"));
  }
  const std::string id = *id_value->if_string();

  auto starting = engine->request("POST", container_path(id, "/start"));
  EngineResult<EngineAnswer> started = co_await std::move(starting);
  if (!started) {
    // The start error is turned into text before the removal is sent. The removal's own result is
    // dropped, so the caller learns why the start failed and not how the cleanup went.
    const std::string text = docker::docker_error_text(started.error());
    // A container that never ran is not left behind for the next launch to collide with.
    auto removing = engine->request("DELETE", container_path(id),
                                    {{"v", "false"}, {"force", "true"}, {"link", "false"}});
    (void)co_await std::move(removing);
    // Two wordings can mean a taken port, and lowercasing makes the match independent of case.
    // With host port 8080, "Port is already allocated" becomes "host port 8080 is already in use";
    // other start errors keep their full text.
    const std::string lowered = util::to_lower_ascii(text);
    if (lowered.find("address already in use") != std::string::npos ||
        lowered.find("port is already allocated") != std::string::npos) {
      co_return std::unexpected(launch_failed(
          fmt::format("host port {} is already in use", payload.host_port.value_or(0))));
    }
    co_return std::unexpected(launch_failed("start_container: " + text));
  }
  json::OJson answer = json::OJson::object();
  answer["containerId"] = id;
  co_return answer;
}

}  // namespace velmora::apps
