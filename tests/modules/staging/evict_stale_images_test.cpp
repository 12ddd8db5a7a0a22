// "cmd:evict_stale" with only its image day count, through the staging module's dispatch.
#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_engine.hpp"
#include "modules/appcontainer/image_use.hpp"
#include "modules/docker/watchers.hpp"
#include "modules/registry/images.hpp"
#include "support/engine_peers.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace velmora::staging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EngineKind;
using testing::EnginePeer;
using testing::EngineReply;
using testing::FakeEngine;
using testing::ModuleKit;
using testing::ScopedEnv;
using testing::TempDir;

// A reply without "success" counts as succeeded, and the marker text then makes an assertion on
// the error message fail readably.
std::string evict_stale_images_error_of(const json::OJson& reply) {
  return reply.value("success", true) ? "<succeeded>" : reply.value("error", std::string());
}

bool sent_images_event(ModuleKit& kit) {
  for (const auto& message : kit.sent()) {
    if (message.type == docker::kImagesEventType) return true;
  }
  return false;
}

// Image ids with or without their "sha256:" prefix.
bool same_id(std::string_view a, std::string_view b) {
  // Both "sha256:ab" and "ab" become "ab", so ids compare equal whichever form the load or the
  // listing used.
  auto bare = [](std::string_view id) { return id.starts_with("sha256:") ? id.substr(7) : id; };
  return bare(a) == bare(b);
}

// The whole "data" object is compared with this, so an extra or absent key fails the test as well
// as a wrong number.
const json::OJson kNothingRemoved = json::OJson::parse(R"({"removed":0,"freedBytes":0})");

// ---- against the real engines -------------------------------------------------------------

class EvictStaleImages : public ::testing::TestWithParam<EngineKind> {
 protected:
  EnginePeer& peer() {
    return GetParam() == EngineKind::docker ? EnginePeer::docker() : EnginePeer::podman();
  }

  void SetUp() override {
    VLMR_REQUIRE_ENGINE(peer());
    // The same API version that the fixture's own requests carry in their paths.
    kit_.host().provide(std::make_shared<docker::EngineAccess>(docker::EngineAccess{"1.41", 30s}));
    kit_.context()->docker_socket = peer().socket();
  }

  void TearDown() override {
    // Containers go before the images they were made from. Replies are ignored, because a test may
    // already have evicted some of these images.
    for (const std::string& id : containers_) {
      testing::engine_request(peer(), "DELETE", "/v1.41/containers/" + id + "?force=true");
    }
    for (const std::string& id : ids_) {
      testing::engine_request(peer(), "DELETE", "/v1.41/images/" + id + "?force=true");
    }
  }

  // Loads an image of this test, with an id no other image has; returns the id.
  std::string load(std::string_view what, std::optional<std::string> created = std::nullopt,
                   std::string_view variant = "") {
    // Repository names are lower case; a parameterised test's name holds "/".
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A name ending in "/Dockerd" ends in "-dockerd" here, so the two engine runs also get
    // different repository names.
    for (char& c : test) c = std::isalnum(static_cast<unsigned char>(c)) ? std::tolower(c) : '-';
    const std::string name = fmt::format("vlmr-evict/{}-{}:1", test, what);
    // The environment entry makes the image config, and with it the id, unique. Two loads with the
    // same `what` but different variants share a name and differ in id, so the second takes the
    // tag away from the first.
    testing::ImageSpec spec{name, {"true"}, {fmt::format("VLMR_IMAGE={}{}", name, variant)}, {}};
    spec.created = std::move(created);
    std::string id = testing::load_test_image(peer(), spec);
    ids_.insert(id);
    return id;
  }

  nlohmann::json images() {
    return testing::engine_request(peer(), "GET", "/v1.41/images/json").json();
  }

  // The engine's listing entry of the image (null when it is gone).
  nlohmann::json listed(const std::string& id) {
    for (nlohmann::json& image : images()) {
      if (same_id(image["Id"].get<std::string>(), id)) return image;
    }
    return nullptr;
  }

  // The image's first tag as the engine lists it (the engine may have completed the name).
  std::string tag_of(const std::string& id) {
    const nlohmann::json image = listed(id);
    // An image that lost its tag ends up here. Throwing stops the test before an empty tag could
    // be used for a marker or a container.
    if (image.is_null() || !image["RepoTags"].is_array() || image["RepoTags"].empty()) {
      throw std::runtime_error("no tag listed for " + id);
    }
    return image["RepoTags"][0].get<std::string>();
  }

  fs::path marker(const std::string& tag) {
    return docker::image_use_marker_path(kit_.context()->runtime_dir, tag);
  }

  // A use marker of `tag` that was last written `age` ago.
  void mark_used(const std::string& tag, std::chrono::hours age) {
    // The marker has to exist before its time can be set back, and recording a use afterwards
    // would make it fresh again. The file's modification time is what counts as the last use.
    docker::record_image_use(kit_.context()->runtime_dir, tag);
    fs::last_write_time(marker(tag), fs::file_time_type::clock::now() - age);
  }

  // The images of other tests (every test image is old) are marked used now, so the sweep
  // judges only this test's own.
  void spare_other_images() {
    for (const nlohmann::json& image : images()) {
      const std::string id = image["Id"].get<std::string>();
      // This test's images are left as they are, so each is judged by the state the test gave it.
      // Images without a tag list have nothing to mark.
      if (std::ranges::any_of(ids_, [&](const std::string& mine) { return same_id(mine, id); }) ||
          !image["RepoTags"].is_array()) {
        continue;
      }
      // Marks each tag, so it does not matter which of them the sweep looks at.
      for (const auto& tag : image["RepoTags"]) {
        docker::record_image_use(kit_.context()->runtime_dir, tag.get<std::string>());
      }
    }
  }

  // A container of the image that has run and exited.
  void run_to_exit(const std::string& image) {
    // The ASSERT macros only leave this function, so a caller has to wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    const nlohmann::json body = {
        {"Image", image}, {"Cmd", {"true"}}, {"HostConfig", {{"NetworkMode", "none"}}}};
    auto created = testing::engine_request(peer(), "POST", "/v1.41/containers/create", body.dump());
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string id = created.json()["Id"].get<std::string>();
    // Noted before the start request, so TearDown removes the container even if starting it fails.
    containers_.push_back(id);
    const auto started =
        testing::engine_request(peer(), "POST", "/v1.41/containers/" + id + "/start");
    ASSERT_EQ(started.status, 204u) << started.body;
    // Returns once the container has exited. It is not removed, and that stopped container is what
    // should keep its image.
    const auto waited =
        testing::engine_request(peer(), "POST", "/v1.41/containers/" + id + "/wait");
    ASSERT_EQ(waited.status, 200u) << waited.body;
  }

  json::OJson evict(std::string_view payload) {
    return kit_.command_text("cmd:evict_stale", payload);
  }

  ModuleKit kit_;
  // Serves both the cleanup and spare_other_images, which must leave these ids unmarked.
  std::set<std::string> ids_;
  std::vector<std::string> containers_;
};

// Now, as an image config's "created".
std::string created_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  // The text takes 20 characters and a terminator, well within the buffer. The literal Z is right
  // because gmtime_r fills in UTC.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// With a cut-off of one day, two images go: "old" and "marked", both last used 72 hours ago.
// "fresh" has no marker and stays for its creation time, "stopped" for its container, the first
// "retagged" for having no tag, and the second for its marker of one hour ago.
TEST_P(EvictStaleImages, RemovesOnlyTaggedImagesNobodyUsedSinceTheCutOff) {
  const std::string old_id = load("old");
  const std::string marked_id = load("marked", created_now());
  const std::string fresh_id = load("fresh", created_now());
  const std::string stopped_id = load("stopped");
  // The next load reuses this name, which leaves this image without a tag.
  const std::string dangling_id = load("retagged", std::nullopt, "-first");
  const std::string recent_id = load("retagged", std::nullopt, "-second");
  ASSERT_NE(dangling_id, recent_id);
  ASSERT_NO_FATAL_FAILURE(run_to_exit(tag_of(stopped_id)));

  // Tags are read now because the marker checks at the end need them after the images are gone.
  const std::string old_tag = tag_of(old_id);
  const std::string marked_tag = tag_of(marked_id);
  const std::string recent_tag = tag_of(recent_id);
  mark_used(old_tag, 72h);
  mark_used(marked_tag, 72h);  // the marker, not the newer creation time, is its last use
  mark_used(recent_tag, 1h);
  // Sizes must be taken before the sweep, since listed() returns null for a removed image.
  const std::uint64_t freed =
      listed(old_id)["Size"].get<std::uint64_t>() + listed(marked_id)["Size"].get<std::uint64_t>();
  // Has to follow the loads, because it tells this test's images by ids_. Without it, old images
  // of other tests would be swept too and the exact count of 2 would not hold.
  spare_other_images();

  const json::OJson reply = evict(R"({"imagesOlderThanDays":1})");
  ASSERT_TRUE(reply.value("success", false)) << reply.dump();
  EXPECT_EQ(reply["data"], (json::OJson{{"removed", 2}, {"freedBytes", freed}}));

  EXPECT_TRUE(listed(old_id).is_null());
  EXPECT_TRUE(listed(marked_id).is_null());
  for (const std::string& kept : {fresh_id, stopped_id, dangling_id, recent_id}) {
    EXPECT_FALSE(listed(kept).is_null()) << kept << " was removed";
  }
  // A marker goes together with its image, while that of a kept image stays.
  EXPECT_FALSE(fs::exists(marker(old_tag)));
  EXPECT_FALSE(fs::exists(marker(marked_tag)));
  EXPECT_TRUE(fs::exists(marker(recent_tag)));
  EXPECT_TRUE(sent_images_event(kit_));
}

TEST_P(EvictStaleImages, NothingIsSweptWithoutADayCountOrWithTheProcessRuntime) {
  const std::string idle_id = load("idle");
  spare_other_images();
  // The first three payloads ask for no image sweep. The last one does ask, and only the "process"
  // runtime holds it back.
  struct Case {
    const char* payload;
    const char* runtime;
  };
  const Case cases[] = {
      {R"({})", nullptr},
      {R"({"imagesOlderThanDays":0})", nullptr},
      {R"({"imagesOlderThanDays":0,"modelsOlderThanDays":0})", nullptr},
      {R"({"imagesOlderThanDays":1})", "process"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    ScopedEnv runtime("VLMR_ENGINE_RUNTIME", c.runtime);
    const json::OJson reply = evict(c.payload);
    EXPECT_EQ(reply["data"], kNothingRemoved) << reply.dump();
    EXPECT_FALSE(listed(idle_id).is_null());
  }
  EXPECT_FALSE(sent_images_event(kit_));

  // The same image goes once the sweep runs on the engine.
  ScopedEnv runtime("VLMR_ENGINE_RUNTIME", nullptr);
  // Shows that the idle image could be evicted all along, so the cases above kept it because of
  // their payload or runtime and not because it was too new or in use.
  EXPECT_EQ(evict(R"({"imagesOlderThanDays":1})")["data"]["removed"], 1);
  EXPECT_TRUE(listed(idle_id).is_null());
}

INSTANTIATE_TEST_SUITE_P(Engines, EvictStaleImages,
                         ::testing::Values(EngineKind::docker, EngineKind::podman),
                         [](const auto& info) {
                           // The suffix becomes part of the test name, from which load() builds
                           // repository names.
                           return info.param == EngineKind::docker ? "Dockerd" : "Podman";
                         });

// ---- what only a scripted engine shows ----------------------------------------------------

class ScriptedImageSweep : public ::testing::Test {
 protected:
  // dir_ is declared before engine_, so the directory exists when the socket is created in it.
  // Changing the order of the members would break this.
  ScriptedImageSweep() : engine_(dir_ / "engine.sock") {
    kit_.context()->docker_socket = engine_.socket();
  }

  // Keeps the order of the recorded requests and their raw, still encoded targets, so comparing
  // the result checks both.
  std::vector<std::string> targets(std::string_view method) const {
    std::vector<std::string> out;
    for (const auto& request : engine_.requests()) {
      if (request.method == method) out.push_back(request.target);
    }
    return out;
  }

  ScopedEnv runtime_{"VLMR_ENGINE_RUNTIME", nullptr};
  TempDir dir_;
  FakeEngine engine_;
  ModuleKit kit_;
};

TEST_F(ScriptedImageSweep, ImagesGoByTheirFirstRealTagWithoutOptionsAndFailuresOnlyWarn) {
  // k1 refers to its image by tag and carries an ImageID that matches nothing listed, while k2
  // matches by id. A container must protect its image either way.
  engine_.on("GET", "/v1.45/containers/json?all=true", EngineReply::json(200, R"([
      {"Id":"k1","Image":"team/by-ref:1","ImageID":"sha256:other"},
      {"Id":"k2","Image":"sha256:c","ImageID":"sha256:c"}])"));
  // Created 0 is the epoch, older than the cut-off, so age spares none of these. c is in use by
  // id, d through its second tag, and n and m have no real tag. That leaves a, b and e to be
  // tried.
  engine_.on("GET", "/v1.45/images/json", EngineReply::json(200, R"([
      {"Id":"sha256:a","RepoTags":["<none>:<none>","team/a:1","team/a:2"],"Created":0,"Size":-5},
      {"Id":"sha256:b","RepoTags":["team/b:1"],"Created":0,"Size":100},
      {"Id":"sha256:c","RepoTags":["team/c:1"],"Created":0,"Size":7},
      {"Id":"sha256:d","RepoTags":["team/d:1","team/by-ref:1"],"Created":0,"Size":7},
      {"Id":"sha256:n","RepoTags":["<none>:<none>"],"Created":0,"Size":7},
      {"Id":"sha256:m","RepoTags":null,"Created":0,"Size":7},
      {"Id":"sha256:e","RepoTags":["team/e:1"],"Created":0,"Size":30}])"));
  // This route answers for the image paths below it, and b gets a conflict of its own on the next
  // line.
  engine_.on("DELETE", "/v1.45/images/", EngineReply::json(200, R"([{"Untagged":"x"}])"), true);
  engine_.on("DELETE", "/v1.45/images/team%2Fb%3A1",
             EngineReply::json(409, R"({"message":"image is being used"})"));
  log::CaptureLogs logs;
  const json::OJson reply = kit_.command_text("cmd:evict_stale", R"({"imagesOlderThanDays":1})");
  // a and e are removed. The size of -5 counts as 0, so the freed total is 0 + 30, and b adds
  // nothing because its removal failed.
  EXPECT_EQ(reply["data"], json::OJson::parse(R"({"removed":2,"freedBytes":30})")) << reply.dump();
  // %2F and %3A are the encoded "/" and ":". The targets carry no query, so no force is requested
  // and the engine can refuse an image in use. e comes after b, which shows that one refusal does
  // not end the sweep.
  EXPECT_EQ(targets("DELETE"),
            (std::vector<std::string>{"/v1.45/images/team%2Fa%3A1", "/v1.45/images/team%2Fb%3A1",
                                      "/v1.45/images/team%2Fe%3A1"}));
  const auto failed = logs.find("could not remove image");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, log::Level::Warn);
  EXPECT_EQ(*failed->field("image"), "team/b:1");
  EXPECT_TRUE(logs.contains("removed an unused engine image"));
  EXPECT_TRUE(sent_images_event(kit_));
}

TEST_F(ScriptedImageSweep, ListingFailuresRemoveNothingAndTheCommandSucceeds) {
  struct Case {
    const char* label;
    EngineReply containers;
    EngineReply images;
    const char* warning;
  };
  // The first case lists an image old enough to go, so only the failed container listing protects
  // it: without that list the sweep cannot know what is in use. The last case answers 200 with an
  // object where an array is expected.
  const Case cases[] = {
      {"containers", EngineReply::json(500, R"({"message":"down"})"),
       EngineReply::json(200, R"([{"Id":"sha256:a","RepoTags":["team/a:1"],"Created":0}])"),
       "cannot list containers for the age sweep — removing nothing"},
      {"images", EngineReply::json(200, "[]"), EngineReply::json(500, R"({"message":"down"})"),
       "cannot list images for the age sweep"},
      {"images not a list", EngineReply::json(200, "[]"), EngineReply::json(200, "{}"),
       "cannot list images for the age sweep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The index in the array names the socket (0.sock, 1.sock, 2.sock), so each case has its own
    // engine and its own request record.
    FakeEngine engine(dir_ / fmt::format("{}.sock", &c - cases));
    engine.on("GET", "/v1.45/containers/json?all=true", c.containers);
    engine.on("GET", "/v1.45/images/json", c.images);
    // Deletes would succeed here, so a wrong one shows up in the recorded requests and the removed
    // count.
    engine.on("DELETE", "/v1.45/images/", EngineReply::json(200, "[]"), true);
    // A new kit starts without sent messages, so an event from one case cannot be taken for
    // another's.
    ModuleKit kit;
    kit.context()->docker_socket = engine.socket();
    log::CaptureLogs logs;
    const json::OJson reply = kit.command_text("cmd:evict_stale", R"({"imagesOlderThanDays":1})");
    EXPECT_EQ(reply["data"], kNothingRemoved) << reply.dump();
    const auto warning = logs.find(c.warning);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level, log::Level::Warn);
    for (const auto& request : engine.requests()) EXPECT_NE(request.method, "DELETE");
    EXPECT_FALSE(sent_images_event(kit));
  }
}

TEST_F(ScriptedImageSweep, AbsentOrZeroDayCountsTouchNothing) {
  for (const char* payload : {R"({})", R"({"imagesOlderThanDays":0,"modelsOlderThanDays":0})"}) {
    SCOPED_TRACE(payload);
    const json::OJson reply = kit_.command_text("cmd:evict_stale", payload);
    EXPECT_EQ(reply["data"], kNothingRemoved) << reply.dump();
  }
  // Not even a listing is requested: the day count is checked before the engine is contacted.
  EXPECT_TRUE(engine_.requests().empty());
}

TEST_F(ScriptedImageSweep, WithoutAnEngineTheCommandFails) {
  // Nothing listens at this path. Unlike a failed listing, which still gives a successful reply
  // with zero counts, an engine that cannot be reached fails the whole command.
  kit_.context()->docker_socket = dir_ / "missing.sock";
  const std::string error = evict_stale_images_error_of(
      kit_.command_text("cmd:evict_stale", R"({"imagesOlderThanDays":1})"));
  // Only the prefix is fixed, and the full error is printed if it does not match.
  EXPECT_TRUE(error.starts_with("docker socket unavailable: ")) << error;
}

}  // namespace
}  // namespace velmora::staging
