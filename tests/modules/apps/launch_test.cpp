#include "modules/apps/launch.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::apps {
namespace {

using json::OJson;

LaunchPayload base_launch() {
  LaunchPayload launch;
  launch.name = "vlmr-app-wiki";
  launch.image = "reg/wiki:1";
  launch.data_subdir = "apps/wiki";
  launch.container_data_path = " /data ";
  launch.env = {{"B", "2"}, {"A", "1"}};
  launch.restart_policy = "unless-stopped";
  return launch;
}

TEST(AppLaunchBody, CarriesOnlyWhatThePayloadGives) {
  const OJson plain = launch_create_body(base_launch(), "/srv/data/apps/wiki: /data ");
  EXPECT_EQ(plain, OJson::parse(R"({
    "Image": "reg/wiki:1",
    "Env": ["A=1", "B=2"],
    "ExposedPorts": {},
    "HostConfig": {
      "Binds": ["/srv/data/apps/wiki: /data "],
      "PortBindings": {},
      "RestartPolicy": {"Name": "unless-stopped"},
      "LogConfig": {"Type": "json-file", "Config": {"max-size": "10m", "max-file": "3"}}
    }
  })"));

  LaunchPayload full = base_launch();
  full.host_port = 8080;
  full.container_port = 80;
  full.network = "vlmr-app-net";
  full.network_alias = "wiki";
  full.extra_hosts = {"host.docker.internal:host-gateway"};
  full.command = std::vector<std::string>{"serve", "--port", "80"};
  const OJson body = launch_create_body(full, "/d:/data");
  EXPECT_EQ(body["Cmd"], OJson::parse(R"(["serve","--port","80"])"));
  EXPECT_EQ(body["ExposedPorts"], OJson::parse(R"({"80/tcp":{}})"));
  EXPECT_EQ(body["HostConfig"]["PortBindings"],
            OJson::parse(R"({"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"}]})"));
  EXPECT_EQ(body["HostConfig"]["NetworkMode"], "vlmr-app-net");
  EXPECT_EQ(body["HostConfig"]["ExtraHosts"],
            OJson::parse(R"(["host.docker.internal:host-gateway"])"));
  EXPECT_EQ(body["NetworkingConfig"],
            OJson::parse(R"({"EndpointsConfig":{"vlmr-app-net":{"Aliases":["wiki"]}}})"));

  struct Case {
    const char* what;
    std::optional<std::uint16_t> host_port;
    std::optional<std::uint16_t> container_port;
    const char* exposed;
  };
  const std::vector<Case> cases = {
      {"host port alone publishes nothing", 8080, std::nullopt, "{}"},
      {"container port alone is exposed only", std::nullopt, 80, R"({"80/tcp":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LaunchPayload launch = base_launch();
    launch.host_port = c.host_port;
    launch.container_port = c.container_port;
    const OJson got = launch_create_body(launch, "/d:/data");
    EXPECT_EQ(got["ExposedPorts"], OJson::parse(c.exposed));
    EXPECT_EQ(got["HostConfig"]["PortBindings"], OJson::object());
  }

  LaunchPayload bare_network = base_launch();
  bare_network.network = "vlmr-app-net";
  bare_network.command = std::vector<std::string>{};
  const OJson no_alias = launch_create_body(bare_network, "/d:/data");
  EXPECT_EQ(no_alias["NetworkingConfig"],
            OJson::parse(R"({"EndpointsConfig":{"vlmr-app-net":{}}})"));
  EXPECT_EQ(no_alias["Cmd"], OJson::array());
}

TEST(AppLaunchBody, NetworkCreationUsesTheEngineDefaults) {
  EXPECT_EQ(network_create_body("vlmr-app-net"), OJson::parse(R"({
    "Name": "vlmr-app-net", "CheckDuplicate": false, "Driver": "", "Internal": false,
    "Attachable": false, "Ingress": false,
    "IPAM": {"Driver": null, "Config": [], "Options": null},
    "EnableIPv6": false, "Options": {}, "Labels": {}
  })"));
}

}  // namespace
}  // namespace velmora::apps
