// The apps commands against the test dockerd and a registry beside it.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "module/host.hpp"
#include "modules/appcontainer/image_use.hpp"
#include "modules/apps/apps.hpp"
#include "modules/docker/watchers.hpp"
#include "modules/registry/images.hpp"
#include "support/engine_peers.hpp"
#include "support/module_kit.hpp"
#include "support/registry_peer.hpp"
#include "support/test_support.hpp"
#include "util/fs.hpp"

namespace velmora::apps {
namespace {

namespace fs = std::filesystem;
using json::OJson;
using testing::EnginePeer;
using testing::RegistryPeer;

// The production apps module against the test engine.
class AppsEngineKit {
 public:
  // Sets up what a launch needs before any command runs: the engine's socket, the API version that
  // the raw requests in these tests also use, and a manifest whose data root lies in the kit's
  // temporary directory. The data folder is created here, but the folders of single apps are not.
  explicit AppsEngineKit(const EnginePeer& peer) {
    kit_.context()->docker_socket = peer.socket();
    kit_.host().provide(std::make_shared<docker::EngineAccess>(
        docker::EngineAccess{"1.41", std::chrono::seconds(120)}));
    data_ = kit_.dir().path() / "data";
    fs::create_directories(data_);
    testing::write_text(kit_.context()->manifest_path,
                        R"({"image":"","dataRoot":")" + data_.string() + R"("})");
  }

  // The command's data, or its error text.
  OJson run(std::string_view type, const OJson& payload) {
    OJson reply = kit_.command_text(std::string(type), payload.dump());
    // A missing reply becomes a string, so it reads as an error text and never as data.
    if (reply.is_null()) return "no reply";
    return reply["success"] == true ? reply["data"] : reply["error"];
  }

  // The images events sent since the last call.
  std::size_t images_events() {
    // Call it after each pull. Messages not yet collected would otherwise be counted with those of
    // the next step.
    std::size_t count = 0;
    for (const core::WsMessage& message : kit_.sent()) {
      if (message.type == docker::kImagesEventType) ++count;
    }
    return count;
  }

  // The path depends on the text of the reference, so one image pulled by tag and by digest has
  // two markers.
  fs::path marker(std::string_view image) {
    return docker::image_use_marker_path(kit_.context()->runtime_dir, image);
  }
  const fs::path& data() const { return data_; }

 private:
  testing::ModuleKit kit_;
  fs::path data_;
};

// Lets an expected error be compared as plain text. If the command succeeded unexpectedly, the
// dumped object appears in the failure message instead.
std::string text_of(const OJson& answer) {
  return answer.is_string() ? answer.get<std::string>() : answer.dump();
}

TEST(AppsDockerd, PullsByTagAndByDigestAndNamesTheImageWhenTheStreamFails) {
  EnginePeer& peer = EnginePeer::docker();
  VLMR_REQUIRE_ENGINE(peer);
  RegistryPeer& registry = RegistryPeer::for_docker();
  VLMR_REQUIRE_REGISTRY(registry);
  // An image with a layer of its own, which each pull below must fetch again.
  const std::string image = testing::load_test_image(
      peer, {.name = "vlmr-test/app-pull:1", .cmd = {"true"}, .own_layer = "AppsDockerd.PullsByTag"});
  const std::string digest =
      testing::push_test_image(peer, registry, "vlmr-test/app-pull:1", "app-pull", "v1");
  const std::string repo = registry.host() + "/app-pull";
  // Loading and pushing left the image in the engine. It has to go, or the pull would find its
  // layers already there.
  testing::forget_image(peer, image);

  AppsEngineKit kit(peer);
  EXPECT_EQ(text_of(kit.run(kAppPullCommand, {{"image", "  "}})), "bad payload: image is required");

  const std::string by_tag = repo + ":v1";
  // The reference is sent with a blank on each side, but the marker is looked up under the bare
  // one, so trimming must come before both the pull and the marker.
  EXPECT_EQ(kit.run(kAppPullCommand, {{"image", " " + by_tag + " "}}),
            OJson::parse(R"({"ok":true})"));
  EXPECT_TRUE(fs::exists(kit.marker(by_tag)));
  // This count also covers the blank reference refused earlier, which must have sent no event.
  EXPECT_EQ(kit.images_events(), 1u);

  // Forgotten again so that the pull by digest has to fetch the layer and does not merely succeed
  // on the copy that the tag brought in.
  testing::forget_image(peer, image);
  const std::string by_digest = repo + "@" + digest;
  EXPECT_EQ(kit.run(kAppPullCommand, {{"image", by_digest}}), OJson::parse(R"({"ok":true})"));
  EXPECT_TRUE(fs::exists(kit.marker(by_digest)));
  EXPECT_EQ(kit.images_events(), 1u);
  // Asks the engine itself, which confirms that the image is known under the digest that the push
  // returned.
  const auto pulled = testing::engine_json(peer, "GET", "/images/" + by_digest + "/json");
  EXPECT_EQ(pulled["RepoDigests"][0], by_digest);

  // A layer the registry lost: the Engine's error item ends the pull.
  testing::forget_image(peer, image);
  // The first pull by this tag left a marker. Without removing it, the check that a failed pull
  // writes none would find the old one.
  fs::remove(kit.marker(by_tag));
  // Only the layer's blob is deleted. The registry still knows the tag, so the pull begins and
  // then breaks off on the layer, which is the failure wanted here.
  fs::remove(registry.top_layer_blob("app-pull", "v1"));
  EXPECT_EQ(text_of(kit.run(kAppPullCommand, {{"image", by_tag}})),
            "pull " + by_tag + ": unknown blob");
  EXPECT_FALSE(fs::exists(kit.marker(by_tag)));
  EXPECT_EQ(kit.images_events(), 0u);
}

// A port held by a listener of this test in the engine's network namespace, where the engine
// publishes ports.
struct HeldEnginePort {
  explicit HeldEnginePort(const EnginePeer& peer) {
    // A socket stays in the network namespace where it was created, so the listener goes on
    // holding the port there after this call has returned.
    testing::in_network_of(peer, [&] {
      fd = util::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      socklen_t len = sizeof sa;
      // The zeroed address means any interface and port 0, so the kernel picks a free port and
      // getsockname reads back which one. Listening on all interfaces makes it clash with a
      // container port published on 0.0.0.0.
      if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
          ::listen(fd.get(), 8) != 0 ||
          ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        throw std::runtime_error("cannot listen in the engine's namespace");
      }
      port = ntohs(sa.sin_port);
    });
  }
  util::UniqueFd fd;
  std::uint16_t port = 0;
};

TEST(AppsDockerd, LaunchesOnItsNetworkAndLeavesNothingOfAContainerThatCouldNotStart) {
  EnginePeer& peer = EnginePeer::docker();
  VLMR_REQUIRE_ENGINE(peer);
  testing::load_test_image(peer, {"vlmr-test/app-launch:1", {"sleep", "600"}, {}, {}});
  AppsEngineKit kit(peer);
  std::uint16_t free_port = 0;
  {
    // The listener closes at the end of this block, which leaves a port number that was just free
    // in the engine's namespace for the launch to publish.
    HeldEnginePort probe(peer);
    free_port = probe.port;
  }

  OJson launch =
      OJson::parse(R"({"name":"vlmr-app-wiki","image":"vlmr-test/app-launch:1",)"
                   R"("containerPort":80,"network":"vlmr-app-net","networkAlias":"wiki",)"
                   R"("dataSubdir":"apps/wiki","containerDataPath":"/app data",)"
                   R"("env":{"B":"2","A":"1"},"extraHosts":["db.local:10.1.2.3"],)"
                   R"("restartPolicy":"on-failure","command":["sleep","601"]})");
  launch["hostPort"] = free_port;
  const OJson started = kit.run(kAppLaunchCommand, launch);
  // A failed launch answers with a string, for which contains is false, so the test stops here and
  // prints the error.
  ASSERT_TRUE(started.contains("containerId")) << started.dump();
  const std::string id = started["containerId"].get<std::string>();
  const auto inspected = testing::engine_json(peer, "GET", "/containers/" + id + "/json");
  // The engine reports container names with a leading slash.
  EXPECT_EQ(inspected["Name"], "/vlmr-app-wiki");
  EXPECT_TRUE(inspected["State"]["Running"].get<bool>());
  const auto& env = inspected["Config"]["Env"];
  // The payload lists B before A, yet A must come first in the container. Only the relative order
  // is checked, because the image may bring variables of its own.
  const auto a = std::find(env.begin(), env.end(), "A=1");
  const auto b = std::find(env.begin(), env.end(), "B=2");
  ASSERT_NE(a, env.end());
  ASSERT_NE(b, env.end());
  EXPECT_LT(a - env.begin(), b - env.begin());
  // The image was built with "sleep 600", so 601 shows that the payload's command replaced it.
  EXPECT_EQ(inspected["Config"]["Cmd"], nlohmann::json::parse(R"(["sleep","601"])"));
  const auto& host = inspected["HostConfig"];
  // The test never creates this folder, and canonical throws on a missing path, so the launch must
  // have brought it into being. The container path contains a space on purpose, to show that it
  // arrives whole.
  EXPECT_EQ(
      host["Binds"],
      nlohmann::json::array({fs::canonical(kit.data() / "apps" / "wiki").string() + ":/app data"}));
  EXPECT_EQ(host["PortBindings"],
            nlohmann::json::parse(R"({"80/tcp":[{"HostIp":"0.0.0.0","HostPort":")" +
                                  std::to_string(free_port) + R"("}]})"));
  EXPECT_EQ(host["RestartPolicy"]["Name"], "on-failure");
  EXPECT_EQ(
      host["LogConfig"],
      nlohmann::json::parse(R"({"Type":"json-file","Config":{"max-file":"3","max-size":"10m"}})"));
  EXPECT_EQ(host["ExtraHosts"], nlohmann::json::parse(R"(["db.local:10.1.2.3"])"));
  EXPECT_EQ(host["NetworkMode"], "vlmr-app-net");
  // Searched rather than compared as a whole, since the engine may add aliases of its own.
  const auto& aliases = inspected["NetworkSettings"]["Networks"]["vlmr-app-net"]["Aliases"];
  EXPECT_NE(std::find(aliases.begin(), aliases.end(), "wiki"), aliases.end()) << aliases.dump();

  // The same name again is the engine's conflict.
  const std::string again = text_of(kit.run(kAppLaunchCommand, launch));
  // The first container also holds the host port, but the name clash is reported instead: it
  // arises when the container is created, while ports are bound only at start.
  EXPECT_TRUE(again.starts_with("create_container: ")) << again;
  EXPECT_NE(again.find("already in use"), std::string::npos) << again;

  // The network exists now: a second app joins it.
  OJson second = OJson::parse(R"({"name":"vlmr-app-notes","image":"vlmr-test/app-launch:1",)"
                              R"("network":"vlmr-app-net","dataSubdir":"apps/notes",)"
                              R"("containerDataPath":"/data","env":{},"extraHosts":[],)"
                              R"("restartPolicy":"no"})");
  // This payload has no ports, alias or command, so it also shows that those fields may be left
  // out.
  EXPECT_TRUE(kit.run(kAppLaunchCommand, second).contains("containerId"));

  HeldEnginePort held(peer);
  // A copy of the second app with a new name, so that the taken port is the only thing that can
  // stop it.
  OJson blocked = second;
  blocked["name"] = "vlmr-app-blocked";
  blocked["containerPort"] = 80;
  blocked["hostPort"] = held.port;
  EXPECT_EQ(text_of(kit.run(kAppLaunchCommand, blocked)),
            "host port " + std::to_string(held.port) + " is already in use");
  // The port clash appears at start, when the container already exists. A 404 proves that it was
  // removed again, leaving the name free for another attempt.
  EXPECT_EQ(testing::engine_request(peer, "GET", "/v1.41/containers/vlmr-app-blocked/json").status,
            404u);

  // Removal answers what the engine did, never failing.
  EXPECT_EQ(kit.run(kAppNetworkRemoveCommand, {{"network", "vlmr-app-unknown"}}),
            OJson::parse(R"({"removed":false})"));
  // Two running containers are still attached, so the engine declines to delete the network, and
  // that comes back as false and not as an error.
  EXPECT_EQ(kit.run(kAppNetworkRemoveCommand, {{"network", "vlmr-app-net"}}),
            OJson::parse(R"({"removed":false})"));
  // Forced, because both containers are still running. Once they are gone the network has no
  // members and the same command succeeds.
  for (const char* name : {"vlmr-app-wiki", "vlmr-app-notes"}) {
    testing::engine_request(peer, "DELETE",
                            std::string("/v1.41/containers/") + name + "?force=true");
  }
  EXPECT_EQ(kit.run(kAppNetworkRemoveCommand, {{"network", "vlmr-app-net"}}),
            OJson::parse(R"({"removed":true})"));
}

}  // namespace
}  // namespace velmora::apps
