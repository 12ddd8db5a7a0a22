/*
 * Drives the registry module through its two commands, the switch and the staging of an image, and
 * reads back the reply, the status line and the images events it sent. Scenarios a real daemon
 * cannot be made to give run against a fake Engine with fixed answers; the others need a real
 * dockerd, containerd or registry. A successful pull, or switching on, is followed by an image
 * list from which the event is built. A failed command must leave no event behind.
 */
#include "modules/registry/registry.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_engine.hpp"
#include "fakes/scripted_http.hpp"
#include "modules/registry/containerd.hpp"
#include "modules/registry/images.hpp"
#include "modules/registry/references.hpp"
#include "support/engine_peers.hpp"
#include "support/containerd_peer.hpp"
#include "support/module_kit.hpp"
#include "support/registry_peer.hpp"
#include "support/test_support.hpp"
#include "util/sha256.hpp"

namespace velmora::docker {
namespace {

using namespace std::chrono_literals;
using testing::EnginePeer;
using testing::EngineReply;
using testing::FakeEngine;
using testing::ModuleKit;
using testing::RegistryPeer;
using testing::ScopedEnv;
using testing::TempDir;

const std::string kRegistryModuleReadable = "containerd namespace moby is readable";

// The production catalogue's registry module against the Engine at `socket`.
struct RegistryKit {
  // Options and socket are put in place here, before a test can send the first command through the
  // kit.
  explicit RegistryKit(const std::filesystem::path& socket, RegistryOptions options = {}) {
    kit.host().provide(std::make_shared<RegistryOptions>(std::move(options)));
    kit.context()->docker_socket = socket;
  }

  // Finds the module by a command it owns, so the tests need no access to its class. The pointer
  // is used unchecked: a catalogue without an owner for this command would break every test here.
  const core::Module& module() { return *kit.registry()->owner_of("cmd:registry_config"); }
  std::string status() { return module().status(*kit.context()).detail; }

  json::OJson run(std::string type, std::string_view payload) {
    return kit.command_text(std::move(type), payload);
  }

  // Gives the images events among the messages sent and drops the others. Events read once must
  // not come back: the upstream test reads one event, then expects none after two failed pulls.
  std::vector<core::WsMessage> images_events() {
    std::vector<core::WsMessage> events;
    for (auto& message : kit.sent()) {
      if (message.type == kImagesEventType) events.push_back(std::move(message));
    }
    return events;
  }

  ModuleKit kit;
};

// A reply without "error" gives an empty text, so a success cannot pass for an expected refusal.
std::string error_of(const json::OJson& reply) { return reply.value("error", std::string()); }

// Pins the API version to 1.41, the one the raw requests to dockerd in these tests also use. The
// fake Engine's tests leave the default, which is why their paths begin with /v1.45. Without an
// argument the store check stays empty.
RegistryOptions for_dockerd(ContainerdStoreCheck store = {}) {
  RegistryOptions options;
  options.api_version = "1.41";
  options.containerd_store = std::move(store);
  return options;
}

// Stands in for the store check where dockerd keeps its images elsewhere but the switch must still
// go on. The coroutine lambda captures nothing, so it does not depend on the lambda object
// outliving the task.
ContainerdStoreCheck store_readable() {
  return [](EngineClient) -> util::Task<std::expected<std::string, std::string>> {
    co_return kRegistryModuleReadable;
  };
}

std::vector<std::string> refs_of(const core::WsMessage& event) {
  std::vector<std::string> refs;
  for (const auto& image : event.payload["images"]) refs.push_back(image["ref"]);
  return refs;
}

// ---- without an Engine ----------------------------------------------------------------------

TEST(RegistryModule, RefusesPayloadsAndTypesItDoesNotOwn) {
  TempDir dir;
  // Nothing creates this socket, so a command that needs the Engine fails to connect, while
  // payload checks and switching off still give their own answers.
  RegistryKit kit(dir / "absent.sock");
  EXPECT_EQ(kit.status(), "LAN image registry disabled");
  EXPECT_TRUE(kit.module().status(*kit.kit.context()).available);
  // The text "true" is not taken for a boolean, and null counts the same as a missing member.
  for (std::string_view payload : {R"({"enabled":"true"})", R"({})", R"({"enabled":null})"}) {
    EXPECT_EQ(error_of(kit.run("cmd:registry_config", payload)), "enabled is required") << payload;
  }
  // An image of blanks alone is refused like a missing one or a number.
  for (std::string_view payload : {R"({"image":" \t\n"})", R"({})", R"({"image":7})"}) {
    EXPECT_EQ(error_of(kit.run("cmd:stage_engine_image", payload)), "image is required") << payload;
  }
  const json::OJson off = json::OJson::parse(
      R"({"enabled":false,"ready":false,"detail":"LAN image registry disabled"})");
  // Switching off twice gives the same answer, though the switch was never on.
  EXPECT_EQ(kit.run("cmd:registry_config", R"({"enabled":false})")["data"], off);
  EXPECT_EQ(kit.run("cmd:registry_config", R"({"enabled":false})")["data"], off);
  // No Engine to ask: the switch stays off.
  EXPECT_EQ(error_of(kit.run("cmd:registry_config", R"({"enabled":true})")), kNotOnContainerdStore);
  // rfind with position 0 looks just at the start of the text, so this is a test for the prefix;
  // the rest is the connection's own error.
  EXPECT_EQ(error_of(kit.run("cmd:stage_engine_image", R"({"image":"app"})")).rfind("docker: ", 0),
            0u);
  // Calling the module itself shows the error it gives for a command it does not own.
  auto handled =
      kit.kit.rt().block_on(kit.module().handle("cmd:elsewhere", json::Value(), kit.kit.context()));
  ASSERT_FALSE(handled.has_value());
  EXPECT_EQ(handled.error().to_string(), "registry owns no command cmd:elsewhere");
  EXPECT_TRUE(kit.images_events().empty());
}

// ---- answers dockerd cannot give ------------------------------------------------------------

// A fake Engine (one per scenario: its rules cannot be replaced) and the module against it.
struct FakeEngineKit {
  explicit FakeEngineKit(std::string_view name) : engine(dir / (std::string(name) + ".sock")) {}

  // The order of these members matters: they are built from the top down, the engine puts its
  // socket in dir and the kit takes that socket's path. On the way out the kit goes first and the
  // directory last.
  TempDir dir;
  FakeEngine engine;
  RegistryKit kit{engine.socket()};
};

// Makes each item a chunk of its own, ended by CRLF as in the Engine's progress stream.
EngineReply pull_stream(std::vector<std::string> items) {
  for (auto& item : items) item += "\r\n";
  return EngineReply::chunked(std::move(items), 0ms);
}

TEST(RegistryModule, OddEngineAnswersGiveNoStoreAndNoEvent) {
  // The number runs on through both loops, so the fakes are named info0 to info3 and then list4 to
  // list6.
  int n = 0;
  // A missing member, a text in place of the list, a pair whose value is no text beside entries
  // that are no pairs, and an array as the whole body: each must read as an Engine without the
  // containerd store, not as a fault.
  for (const char* info : {R"({})", R"({"DriverStatus":"io.containerd.snapshotter.v1"})",
                           R"({"DriverStatus":[["driver-type",7],"x",null]})", R"([1])"}) {
    SCOPED_TRACE(info);
    FakeEngineKit fake(fmt::format("info{}", n++));
    fake.engine.on("GET", "/v1.45/info", EngineReply::json(200, info));
    EXPECT_EQ(error_of(fake.kit.run("cmd:registry_config", R"({"enabled":true})")),
              kNotOnContainerdStore);
    EXPECT_EQ(fake.kit.status(), "LAN image registry disabled");
    // While the switch is off the registration leaves the value out; it does not say false.
    EXPECT_FALSE(fake.kit.kit.contribute().containerd_image_store.has_value());
  }

  // A pull that succeeds, followed by image lists the event cannot be built from.
  for (const char* list : {R"({"message":"no"})", R"([7])", "garbage"}) {
    SCOPED_TRACE(list);
    FakeEngineKit fake(fmt::format("list{}", n++));
    fake.engine.on("POST", "/v1.45/images/create",
                   pull_stream({R"({"status":"Pulling"})", R"({"status":"Done"})"}), true);
    fake.engine.on("GET", "/v1.45/images/json", EngineReply::json(200, list));
    // The stage reports the pull alone: an image list that cannot be read costs the event, not the
    // success.
    EXPECT_EQ(fake.kit.run("cmd:stage_engine_image", R"({"image":"app"})")["data"],
              json::OJson::parse(R"({"ok":true})"));
    EXPECT_TRUE(fake.kit.images_events().empty());
    const auto requests = fake.engine.requests();
    // Exactly two requests, the pull and then the list. "app" was sent in its canonical form, with
    // the slashes of the name encoded as %2F and the tag in a parameter of its own.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target,
              "/v1.45/images/create?fromImage=" + std::string(kDefaultRegistryHost) +
                  "%2Flibrary%2Fapp&tag=latest");
    EXPECT_EQ(requests[1].target, "/v1.45/images/json");
  }
}

TEST(RegistryModule, ThePullsFirstErrorFailsTheStage) {
  // The first item with an error decides, so "later" is not reported. Inside one item "error" goes
  // before errorDetail.message, which is used when "error" is absent. A stream that ends in the
  // middle of a JSON object is an error too, even though no item named one.
  const struct {
    EngineReply reply;
    std::string error;
  } cases[] = {
      {pull_stream({R"({"status":"Pulling"})", R"({"errorDetail":{"message":"disk full"}})",
                    R"({"error":"later"})"}),
       "pull app: disk full"},
      {pull_stream({R"({"error":"denied","errorDetail":{"message":"detail"}})"}),
       "pull app: denied"},
      {EngineReply::chunked({R"({"status":"Pulli)"}, 0ms), "pull app: progress stream cut short"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FakeEngineKit fake(fmt::format("pull{}", n++));
    fake.engine.on("POST", "/v1.45/images/create", c.reply, true);
    // The list could be had, so a missing event below is due to the failed pull and not to the
    // list.
    fake.engine.on("GET", "/v1.45/images/json", EngineReply::json(200, "[]"));
    EXPECT_EQ(error_of(fake.kit.run("cmd:stage_engine_image", R"({"image":"app"})")), c.error);
    EXPECT_TRUE(fake.kit.images_events().empty());
  }
}

// No engine here keeps its images in containerd: a fake "/info" says so, and the store check
// itself (the default one, through VLMR_CONTAINERD_SOCKET) reaches the real containerd.
TEST(RegistryModuleContainerd, SwitchOnWithAnEngineOnTheContainerdStore) {
  testing::ContainerdPeer& containerd = testing::ContainerdPeer::instance();
  VLMR_REQUIRE_CONTAINERD(containerd);
  // Set before the kit exists, so that the default store check finds the real containerd's socket.
  ScopedEnv socket("VLMR_CONTAINERD_SOCKET", containerd.socket().string());
  FakeEngineKit fake("store");
  // The pair of driver-type and io.containerd.snapshotter.v1 is what the module looks for in
  // DriverStatus; the odd answers of the earlier test have no such pair.
  fake.engine.on("GET", "/v1.45/info",
                 EngineReply::json(200, R"({"Driver":"overlayfs","DriverStatus":[["driver-type",)"
                                        R"("io.containerd.snapshotter.v1"]]})"),
                 true);
  fake.engine.on("GET", "/v1.45/images/json",
                 EngineReply::json(200, R"([{"Id":"sha256:1","RepoTags":["app:1"],"Size":10}])"),
                 true);
  const json::OJson on = fake.kit.run("cmd:registry_config", R"({"enabled":true})");
  EXPECT_EQ(on["data"],
            json::OJson::parse(fmt::format(R"({{"enabled":true,"ready":true,"detail":"{}"}})",
                                           kRegistryModuleReadable)))
      << on.dump();
  EXPECT_EQ(fake.kit.status(), "LAN image registry enabled");
  // Switching on sends the event by itself, with no stage command before it.
  const auto events = fake.kit.images_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(refs_of(events[0]), std::vector<std::string>{"app:1"});
  // value_or turns a missing value into false, so this fails both when the value is absent and
  // when it is false.
  EXPECT_TRUE(fake.kit.kit.contribute().containerd_image_store.value_or(false));
}

// ---- against the real dockerd ---------------------------------------------------------------

TEST(RegistryModuleDockerd, SwitchOnNeedsTheContainerdStore) {
  EnginePeer& peer = EnginePeer::docker();
  VLMR_REQUIRE_ENGINE(peer);
  RegistryKit kit(peer.socket(), for_dockerd());
  // The message is written out here, while the fake Engine's tests compare with the constant, so a
  // changed wording is noticed.
  EXPECT_EQ(error_of(kit.run("cmd:registry_config", R"({"enabled":true})")),
            "Docker is not using the containerd image store");
  EXPECT_EQ(kit.status(), "LAN image registry disabled");
  EXPECT_TRUE(kit.images_events().empty());
  const core::RegistrationContributions registration = kit.kit.contribute();
  EXPECT_FALSE(registration.containerd_image_store.has_value());
  // The event type is registered even while the switch is off.
  ASSERT_EQ(registration.events.size(), 1u);
  EXPECT_EQ(registration.events[0].type, kImagesEventType);
}

TEST(RegistryModuleDockerd, SwitchOnSendsTheImagesUpToTheLimit) {
  EnginePeer& peer = EnginePeer::docker();
  VLMR_REQUIRE_ENGINE(peer);
  // An image no other test has, so that its 300 names go with it at the end: they would crowd the
  // images of later tests of the process out of their own capped events.
  const std::string id = testing::load_test_image(
      peer, {.name = "vlmr-test/many:0",
             .cmd = {"true"},
             .own_layer = "RegistryModuleDockerd.SwitchOnSendsTheImagesUpToTheLimit"});
  // Removes the image however the test ends, also when an ASSERT returns early. An exception
  // leaving a destructor would end the whole process, so it becomes a test failure. Declared after
  // peer and id, the guard is destroyed before the objects it refers to.
  struct Forget {
    EnginePeer& peer;
    const std::string& id;
    ~Forget() {
      try {
        testing::forget_image(peer, id);
      } catch (const std::runtime_error& e) {
        ADD_FAILURE() << e.what();
      }
    }
  } forget{peer, id};
  // Tag 0 came with the load and this adds 1 to 299: 300 names for one image, 44 above the event's
  // limit of 256.
  for (int i = 1; i < 300; ++i) {
    ASSERT_EQ(testing::engine_request(
                  peer, "POST",
                  fmt::format("/v1.41/images/vlmr-test/many:0/tag?repo=vlmr-test/many&tag={}", i))
                  .status,
              201u);
  }
  RegistryKit kit(peer.socket(), for_dockerd(store_readable()));
  const json::OJson on = kit.run("cmd:registry_config", R"({"enabled":true})");
  EXPECT_EQ(on["data"],
            json::OJson::parse(fmt::format(R"({{"enabled":true,"ready":true,"detail":"{}"}})",
                                           kRegistryModuleReadable)));
  EXPECT_EQ(kit.status(), "LAN image registry enabled");
  auto events = kit.images_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["nodeId"], "n1");
  ASSERT_EQ(events[0].payload["images"].size(), 256u);
  EXPECT_EQ(events[0].payload["truncated"], true);
  // Tests run before this one in the same process may have left images in the engine, listed
  // among these: only this test's own are known.
  std::size_t own = 0;
  // Which names survive the cut is not fixed, so at least one of the test's own must be there,
  // each with the id of the loaded image.
  for (const auto& image : events[0].payload["images"]) {
    if (!image["ref"].get<std::string>().starts_with("vlmr-test/many:")) continue;
    ++own;
    EXPECT_EQ(image["imageId"], id);
  }
  EXPECT_GT(own, 0u);
  EXPECT_TRUE(kit.kit.contribute().containerd_image_store.value_or(false));

  EXPECT_EQ(kit.run("cmd:registry_config", R"({"enabled":false})")["data"]["enabled"], false);
  EXPECT_EQ(kit.status(), "LAN image registry disabled");
}

TEST(RegistryModuleDockerd, StagesFromAnUpstreamRegistry) {
  EnginePeer& peer = EnginePeer::docker();
  VLMR_REQUIRE_ENGINE(peer);
  RegistryPeer& registry = RegistryPeer::for_docker();
  VLMR_REQUIRE_REGISTRY(registry);
  // A layer of its own, which each pull below must fetch again.
  const std::string local = testing::load_test_image(
      peer, {.name = "vlmr-test/staged:1",
             .cmd = {"true"},
             .own_layer = "RegistryModuleDockerd.StagesFromAnUpstreamRegistry"});
  const std::string repo = registry.host() + "/staged";
  const std::string image = repo + ":v1";
  // The image gets the registry's name, is pushed there and then forgotten locally, so that the
  // stage below has to fetch it from the registry.
  ASSERT_EQ(testing::engine_request(peer, "POST",
                                    "/v1.41/images/vlmr-test/staged:1/tag?repo=" + repo + "&tag=v1")
                .status,
            201u);
  const auto pushed =
      testing::engine_request(peer, "POST", "/v1.41/images/" + repo + "/push?tag=v1", "{}");
  ASSERT_EQ(pushed.status, 200u);
  // A push answers 200 before it has done its work and reports a later failure inside the body, so
  // the status alone proves nothing.
  ASSERT_EQ(pushed.body.find("\"error\""), std::string::npos) << pushed.body;
  testing::forget_image(peer, local);

  RegistryKit kit(peer.socket(), for_dockerd());
  const json::OJson staged = kit.run("cmd:stage_engine_image", R"({"image":")" + image + "\"}");
  EXPECT_EQ(staged["data"], json::OJson::parse(R"({"ok":true})")) << staged.dump();
  auto events = kit.images_events();
  ASSERT_EQ(events.size(), 1u);
  const auto refs = refs_of(events[0]);
  // The engine may hold images of other tests too, so the staged one is searched for instead of
  // comparing the whole list.
  EXPECT_NE(std::find(refs.begin(), refs.end(), image), refs.end());
  for (const auto& entry : events[0].payload["images"]) {
    if (entry["ref"] == image) {
      EXPECT_EQ(entry["manifestDigest"].get<std::string>().rfind("sha256:", 0), 0u);
    }
  }

  const std::string missing = registry.host() + "/absent:v1";
  // The registry's wording is left open here; the error must begin with the image as the caller
  // wrote it.
  EXPECT_EQ(error_of(kit.run("cmd:stage_engine_image", R"({"image":")" + missing + "\"}"))
                .rfind("pull " + missing + ": ", 0),
            0u);

  // Forgetting the image makes the engine fetch the layer again, and removing the blob leaves the
  // registry a manifest that names a layer it no longer has. The pull therefore gets past the
  // manifest and fails on the layer.
  testing::forget_image(peer, local);
  std::filesystem::remove(registry.top_layer_blob("staged", "v1"));
  const std::string broken =
      error_of(kit.run("cmd:stage_engine_image", R"({"image":")" + image + "\"}"));
  EXPECT_EQ(broken, "pull " + image + ": unknown blob");
  EXPECT_TRUE(kit.images_events().empty());
}

// The Engine reports nothing while a layer stalls and has no bound of its own on it: a registry
// that stops in the middle of the layer is met with the pull's stall limit.
TEST(RegistryModuleDockerd, APullThatStallsInTheMiddleOfALayerEndsNamingTheImage) {
  EnginePeer& peer = EnginePeer::docker();
  VLMR_REQUIRE_ENGINE(peer);
  testing::ScriptedHttp registry(testing::engine_network_namespace(peer));
  // 4 MiB of one letter. It is no gzip archive, but the download stops half way, so nothing gets
  // to unpack it.
  const std::string layer(4 << 20, 'L');
  const std::string layer_digest = "sha256:" + util::sha256_hex(layer);
  const std::string config =
      nlohmann::json{{"architecture", "amd64"},
                     {"os", "linux"},
                     {"config", nlohmann::json::object()},
                     {"rootfs", {{"type", "layers"}, {"diff_ids", {layer_digest}}}}}
          .dump();
  const std::string config_digest = "sha256:" + util::sha256_hex(config);
  // Sizes and digests are taken from the very strings served below, so the engine finds manifest
  // and config consistent and goes on to the layer. The additional braces around the layer make
  // "layers" an array of one object.
  const std::string manifest = nlohmann::json{
      {"schemaVersion", 2},
      {"mediaType", "application/vnd.docker.distribution.manifest.v2+json"},
      {"config",
       {{"mediaType", "application/vnd.docker.container.image.v1+json"},
        {"size", config.size()},
        {"digest", config_digest}}},
      {"layers",
       {{{"mediaType", "application/vnd.docker.image.rootfs.diff.tar.gzip"},
         {"size", layer.size()},
         {"digest",
          layer_digest}}}}}.dump();
  const std::string manifest_digest = "sha256:" + util::sha256_hex(manifest);
  const std::string layer_path = "/v2/stalled/blobs/" + layer_digest;
  registry.serve("/v2/", "{}");
  registry.serve("/v2/stalled/blobs/" + config_digest, config);
  registry.serve(layer_path, layer);
  // The engine asks for the tag's digest, then for the manifest by digest.
  for (const std::string& path :
       {std::string("/v2/stalled/manifests/v1"), "/v2/stalled/manifests/" + manifest_digest}) {
    registry.serve(path, manifest);
    // Docker-Content-Digest tells the engine which digest the tag stands for, and the content type
    // tells it how to read the manifest.
    registry.script(path,
                    std::vector<testing::ScriptedAnswer>(
                        4, testing::ScriptedAnswer{
                               .headers = {{"Content-Type",
                                            "application/vnd.docker.distribution.manifest.v2+json"},
                                           {"Docker-Content-Digest", manifest_digest}}}));
  }
  // The layer stops after 2 MiB for ten minutes, far beyond the limit of 3 s set below, so it is
  // the module's limit that ends the pull.
  registry.script(layer_path, {testing::ScriptedAnswer{.stall_after = layer.size() / 2,
                                                       .stall = std::chrono::minutes(10)}});

  RegistryOptions options = for_dockerd();
  options.pull_stall_limit = 3s;
  RegistryKit kit(peer.socket(), options);
  const std::string image = fmt::format("127.0.0.1:{}/stalled:v1", registry.port());
  const json::OJson reply =
      kit.run("cmd:stage_engine_image", nlohmann::json{{"image", image}}.dump());
  EXPECT_EQ(error_of(reply), "pull " + image + ": no progress for 3s") << reply.dump();
  // The pull had reached the layer: the stall came in its middle.
  EXPECT_GE(registry.requests(layer_path).size(), 1u);
  EXPECT_TRUE(kit.images_events().empty());
}

}  // namespace
}  // namespace velmora::docker
