#include "modules/apps/launch.hpp"

#include <fmt/format.h>

namespace velmora::apps {

json::OJson launch_create_body(const LaunchPayload& launch, std::string_view bind) {
  json::OJson env = json::OJson::array();
  for (const auto& [key, value] : launch.env) env.push_back(fmt::format("{}={}", key, value));

  json::OJson exposed = json::OJson::object();
  json::OJson bindings = json::OJson::object();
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
  if (launch.network) host["NetworkMode"] = *launch.network;
  if (!launch.extra_hosts.empty()) {
    json::OJson extra = json::OJson::array();
    for (const std::string& entry : launch.extra_hosts) extra.push_back(entry);
    host["ExtraHosts"] = std::move(extra);
  }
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

}  // namespace velmora::apps
