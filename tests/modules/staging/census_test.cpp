/*
 * Checks how the text of running engine containers is collected and used to decide whether a
 * cached model is in use. The census lists containers, inspects the managed ones and turns the
 * command and environment of each into one string, in which repository names are then searched. A
 * census that cannot be completed is an error and not a shorter list, because a missing entry
 * would make a model look unused. Pure functions are tested with tables, the engine calls with a
 * scripted engine on a socket, and the choice of running containers once more against a real
 * Docker daemon.
 */
#include "modules/staging/census.hpp"

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_engine.hpp"
#include "modules/cache/eviction.hpp"
#include "modules/docker/engine_client.hpp"
#include "modules/docker/watchers.hpp"
#include "support/engine_peers.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace velmora::staging {
namespace {

using namespace std::chrono_literals;
using testing::engine_json;
using testing::EnginePeer;
using testing::EngineReply;
using testing::FakeEngine;
using testing::ModuleKit;
using testing::ScopedEnv;
using testing::TempDir;

// Throwing lets the test framework report a broken fixture as a failure of the running test, with
// the offending text in the message.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  if (!value) throw std::runtime_error("bad test JSON: " + std::string(text));
  return std::move(*value);
}

// The separator belongs to the environment: a list, even an empty one, adds a space in front,
// while null or an absent key adds nothing. That is why {"Cmd":["serve"],"Env":[]} gives "serve "
// and an environment without a command starts with a space.
TEST(CensusText, CommandThenEnvironmentJoinedBySpaces) {
  struct Case {
    const char* config;
    const char* text;
  };
  const Case cases[] = {
      {R"({"Cmd":["vllm","serve","org/a"]})", "vllm serve org/a"},
      {R"({"Cmd":["vllm","serve"],"Env":["A=1","B=two words"]})", "vllm serve A=1 B=two words"},
      {R"({"Cmd":null,"Env":["HF_MODEL=org/a"]})", " HF_MODEL=org/a"},
      {R"({"Env":["HF_MODEL=org/a"]})", " HF_MODEL=org/a"},
      {R"({"Cmd":["serve"],"Env":[]})", "serve "},
      {R"({})", ""},
      {R"({"Cmd":null,"Env":null})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(container_census_text(parsed(c.config)), c.text);
  }
}

// Either spelling counts for either function: the id Org/Name is also found as models--Org--Name,
// and a cache entry is also found by its repository id. Matching substrings errs towards in use,
// as with Org/Names, which protects Org/Name as well.
TEST(CensusInUse, RepositoryIdAndHubDirectoryNameAreCaseSensitiveSubstrings) {
  struct Case {
    const char* census_text;
    bool in_use;
  };
  const Case cases[] = {
      {"vllm serve org/name --port 8000", false},
      {"vllm serve models--org--name", false},
      {"vllm serve Org/Name --port 8000", true},
      {" HF_MODEL_DIR=/hub/models--Org--Name/snapshots/abc", true},
      {"vllm serve Org/Names", true},  // a substring test, not a word test
      {"", false},
  };
  const cache::CacheEntry entry{.name = "models--Org--Name", .path = "/hub/models--Org--Name"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.census_text);
    // The unrelated first element shows that a match in a later element is enough.
    const std::vector<std::string> census = {"unrelated text", c.census_text};
    EXPECT_EQ(cache::repo_in_reference_list("Org/Name", census), c.in_use);
    EXPECT_EQ(cache::entry_in_use(entry, census), c.in_use);
  }
  // With nothing running, nothing is in use.
  EXPECT_FALSE(cache::repo_in_reference_list("Org/Name", cache::WorkloadCensus{}));
  EXPECT_FALSE(cache::entry_in_use(entry, cache::WorkloadCensus{}));
}

// ---- what only a scripted engine shows ----------------------------------------------------

class ScriptedCensus : public ::testing::Test {
 protected:
  // A fresh engine per case: the listing, then each container's inspection.
  FakeEngine& engine(std::string listing,
                     std::vector<std::pair<std::string, EngineReply>> inspections = {}) {
    // Each engine gets its own socket name from the count so far: e0.sock, e1.sock and so on. The
    // vector holds pointers, so the reference returned below stays valid when more engines are
    // added.
    auto& e = engines_.emplace_back(
        std::make_unique<FakeEngine>(dir_ / fmt::format("e{}.sock", engines_.size())));
    e->on("GET", "/v1.45/containers/json", EngineReply::json(200, std::move(listing)));
    for (auto& [id, reply] : inspections) {
      e->on("GET", "/v1.45/containers/" + id + "/json", std::move(reply));
    }
    return *e;
  }

  // Runs the census to its end on the kit's runtime and hands back either the list or the error
  // text.
  std::expected<WorkloadCensus, std::string> census(const FakeEngine& e) {
    return kit_.rt().block_on(census_running_engines(docker::EngineClient(e.socket())));
  }

  // Declared before the engines and so destroyed after them: the sockets live in this directory.
  TempDir dir_;
  ModuleKit kit_;
  std::vector<std::unique_ptr<FakeEngine>> engines_;
};

// A container is managed if one of its names starts with a known prefix once the leading slashes
// are gone, so //recipe-a counts and /my-infer-llama does not. Containers without names or without
// an id are passed over as long as they are unmanaged. A 404 on inspection means that the
// container has ended since the listing, which is not an error.
TEST_F(ScriptedCensus, ManagedContainersAreInspectedInListingOrderAndVanishedOnesSkipped) {
  FakeEngine& e = engine(R"([
      {"Id":"gone","Names":["/infer-gone"]},
      {"Id":"a","Names":["//recipe-a"]},
      {"Id":"x","Names":["/my-infer-llama"]},
      {"Id":"y"},
      {"Names":["/not-ours-either"]},
      {"Id":"b","Names":["/bench-infer-b","/infer-alias"]},
      {"Id":"c","Names":["/engine-test-c"]}])",
                         {{"gone", EngineReply::json(404, R"({"message":"No such container"})")},
                          {"a", EngineReply::json(200, R"({"Config":{"Cmd":["serve","org/a"]}})")},
                          {"b", EngineReply::json(200, R"({"Config":{"Env":["M=org/b"]}})")},
                          {"c", EngineReply::json(200, R"({"Config":{}})")}});
  const auto taken = census(e);
  ASSERT_TRUE(taken) << taken.error();
  // Three entries from four managed containers: gone is left out, while c, whose config is empty,
  // still contributes an empty string.
  EXPECT_EQ(*taken, (WorkloadCensus{"serve org/a", " M=org/b", ""}));

  // The requests show what the result cannot: which containers were inspected, and in which order.
  std::vector<std::string> targets;
  for (const auto& request : e.requests()) targets.push_back(request.target);
  // The engine's default listing: running containers only. Unmanaged ones are never inspected.
  EXPECT_EQ(targets,
            (std::vector<std::string>{"/v1.45/containers/json", "/v1.45/containers/gone/json",
                                      "/v1.45/containers/a/json", "/v1.45/containers/b/json",
                                      "/v1.45/containers/c/json"}));
}

TEST_F(ScriptedCensus, EmptyOrUnmanagedListingsGiveAnEmptyCensus) {
  // The second listing has an unmanaged name and an empty list of names. No inspection is scripted
  // for either, as none is expected.
  for (const char* listing : {"[]", R"([{"Id":"x","Names":["/app"]},{"Id":"y","Names":[]}])"}) {
    SCOPED_TRACE(listing);
    const auto taken = census(engine(listing));
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_TRUE(taken->empty());
  }
}

// Apart from a container that has vanished, a managed container that cannot be read fails the
// whole census. An id that is missing or empty fails it as well, since there is nothing to inspect
// by.
TEST_F(ScriptedCensus, FailuresNameTheContainerAndWhatWentWrong) {
  struct Case {
    const char* label;
    std::string listing;
    std::optional<EngineReply> inspection;  // of container "c1"
    std::string error_prefix;
    // Left empty where the prefix says enough; an empty string is found in any text, so that check
    // then passes by itself.
    std::string error_part;  // also in the error
  };
  const std::string one = R"([{"Id":"c1","Names":["/infer-one"]}])";
  const Case cases[] = {
      {"managed without id", R"([{"Names":["/infer-one"]}])", std::nullopt,
       "a running managed container has no id", ""},
      {"managed with an empty id", R"([{"Id":"","Names":["/infer-one"]}])", std::nullopt,
       "a running managed container has no id", ""},
      {"inspection fails", one, EngineReply::json(500, R"({"message":"engine broke"})"),
       "cannot inspect running container c1: ", "engine broke"},
      {"no config", one, EngineReply::json(200, R"({"Id":"c1","State":{}})"),
       "running container c1 has no config", ""},
      {"null config", one, EngineReply::json(200, R"({"Id":"c1","Config":null})"),
       "running container c1 has no config", ""},
      {"listing is not a list", R"({"message":"odd"})", std::nullopt,
       "cannot list running containers: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::pair<std::string, EngineReply>> inspections;
    // Cases that must fail before an inspection have none to offer.
    if (c.inspection) inspections.emplace_back("c1", *c.inspection);
    const auto taken = census(engine(c.listing, std::move(inspections)));
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().starts_with(c.error_prefix)) << taken.error();
    EXPECT_NE(taken.error().find(c.error_part), std::string::npos) << taken.error();
  }

  // Built by hand because the fixture's engine() answers the listing with status 200, and here the
  // listing itself has to fail.
  FakeEngine failing(dir_ / "failing.sock");
  failing.on("GET", "/v1.45/containers/json", EngineReply::json(500, R"({"message":"down"})"));
  const auto taken = census(failing);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().starts_with("cannot list running containers: ")) << taken.error();
  EXPECT_NE(taken.error().find("down"), std::string::npos) << taken.error();
}

// How a deletion and a staging take their census, whatever the engine does.
class CensusChoice : public ::testing::Test {
 protected:
  // Points the context at an engine. It has to run before for_deletion or for_staging, which take
  // the context as it is when called.
  void use_socket(const std::filesystem::path& socket) { kit_.context()->docker_socket = socket; }

  // A deletion gets an error text, so that it can refuse and say why.
  std::expected<WorkloadCensus, std::string> for_deletion() {
    return kit_.rt().block_on(census_for_deletion(kit_.context()));
  }
  // A staging gets no error, only an empty optional that tells it to skip eviction; the reason
  // goes to the log. The repository passed here is the one the warning names.
  std::optional<WorkloadCensus> for_staging() {
    return kit_.rt().block_on(census_for_staging(kit_.context(), "org/a"));
  }

  TempDir dir_;
  ModuleKit kit_;
};

TEST_F(CensusChoice, WithoutAnEngineADeletionFailsAndAStagingSkipsEviction) {
  // Keeps a runtime set in the surrounding environment from changing the result, since the process
  // runtime would not use the socket at all.
  ScopedEnv runtime("VLMR_ENGINE_RUNTIME", nullptr);
  use_socket(dir_ / "missing.sock");
  const auto deletion = for_deletion();
  ASSERT_FALSE(deletion);
  EXPECT_TRUE(deletion.error().starts_with("docker socket unavailable: ")) << deletion.error();

  // Capturing starts after the deletion, so the log lines checked below come from the staging.
  log::CaptureLogs logs;
  EXPECT_FALSE(for_staging());
  const auto warning = logs.find("runtime inventory unavailable — skipping cache eviction");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->level, log::Level::Warn);
  EXPECT_EQ(*warning->field("repo"), "org/a");
  // An engine that cannot be reached is told apart from one that answers with a failure: the
  // second warning belongs to the latter alone.
  EXPECT_FALSE(logs.contains("workload census failed"));
}

// The engine is reachable but its listing fails. The deletion error then begins by saying that
// nothing was deleted and goes on with the cause, and the staging logs the cause in a warning of
// its own before the general one about eviction.
TEST_F(CensusChoice, AFailedCensusDeletesNothingAndSkipsEviction) {
  ScopedEnv runtime("VLMR_ENGINE_RUNTIME", nullptr);
  FakeEngine engine(dir_ / "engine.sock");
  engine.on("GET", "/v1.45/containers/json", EngineReply::json(500, R"({"message":"down"})"));
  use_socket(engine.socket());
  const auto deletion = for_deletion();
  ASSERT_FALSE(deletion);
  EXPECT_TRUE(deletion.error().starts_with(
      "workload census unavailable, nothing deleted: cannot list running containers: "))
      << deletion.error();
  EXPECT_NE(deletion.error().find("down"), std::string::npos) << deletion.error();

  log::CaptureLogs logs;
  EXPECT_FALSE(for_staging());
  const auto failed = logs.find("workload census failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, log::Level::Warn);
  // The engine's own message has to survive into the log field, as it is the one clue to the
  // cause.
  EXPECT_NE(failed->field("error")->get<std::string>().find("down"), std::string::npos);
  EXPECT_TRUE(logs.contains("runtime inventory unavailable — skipping cache eviction"));
}

TEST_F(CensusChoice, AWorkingEngineGivesTheSameCensusToBoth) {
  ScopedEnv runtime("VLMR_ENGINE_RUNTIME", nullptr);
  FakeEngine engine(dir_ / "engine.sock");
  engine.on("GET", "/v1.45/containers/json",
            EngineReply::json(200, R"([{"Id":"a","Names":["/infer-a"]}])"));
  engine.on("GET", "/v1.45/containers/a/json",
            EngineReply::json(200, R"({"Config":{"Cmd":["serve","org/a"]}})"));
  use_socket(engine.socket());
  const auto deletion = for_deletion();
  ASSERT_TRUE(deletion) << deletion.error();
  EXPECT_EQ(*deletion, WorkloadCensus{"serve org/a"});
  // The optional must hold a value: an empty one would mean that eviction is skipped.
  EXPECT_EQ(for_staging(), std::optional(WorkloadCensus{"serve org/a"}));
}

// With engines run as processes there are no containers to count, so a missing socket is no
// obstacle.
TEST_F(CensusChoice, TheProcessRuntimeNeedsNoEngine) {
  ScopedEnv runtime("VLMR_ENGINE_RUNTIME", "process");
  use_socket(dir_ / "missing.sock");
  log::CaptureLogs logs;
  const auto deletion = for_deletion();
  ASSERT_TRUE(deletion) << deletion.error();
  EXPECT_TRUE(deletion->empty());
  const std::optional<WorkloadCensus> staging = for_staging();
  // Present but empty is a different answer from absent: nothing is in use and eviction may go
  // ahead, whereas an absent census stops it.
  ASSERT_TRUE(staging);
  EXPECT_TRUE(staging->empty());
  EXPECT_FALSE(logs.contains("runtime inventory unavailable — skipping cache eviction"));
}

// ---- against the real dockerd -------------------------------------------------------------

void remove_container(const EnginePeer& peer, const std::string& name) {
  // force removes a container that is still running. The reply is not looked at, so calling this
  // for a name that does not exist is fine.
  testing::engine_request(peer, "DELETE", "/v1.41/containers/" + name + "?force=true");
}

// Creates the container and starts it; with `wait_exit` it has also exited on return.
std::string run_container(const EnginePeer& peer, const std::string& name,
                          std::vector<std::string> cmd, std::vector<std::string> env,
                          bool wait_exit = false) {
  // The names are fixed, and creating a container under a name already taken would fail.
  remove_container(peer, name);  // left by an earlier run of this process
  const nlohmann::json body = {{"Image", "vlmr-census/sleeper:1"},
                               {"Cmd", std::move(cmd)},
                               {"Env", std::move(env)},
                               {"HostConfig", {{"NetworkMode", "none"}}}};
  // Creating only prepares the container. The id from the reply is used for the calls that follow.
  const std::string id =
      engine_json(peer, "POST", "/containers/create?name=" + name, body.dump())["Id"]
          .get<std::string>();
  engine_json(peer, "POST", "/containers/" + id + "/start");
  // This request returns once the container has stopped, and at once if it already has, so a
  // command as short as true causes no race.
  if (wait_exit) engine_json(peer, "POST", "/containers/" + id + "/wait");
  return id;
}

TEST(CensusDockerd, OnlyRunningManagedContainersAreCounted) {
  EnginePeer& peer = EnginePeer::docker();
  VLMR_REQUIRE_ENGINE(peer);
  ScopedEnv runtime("VLMR_ENGINE_RUNTIME", nullptr);
  testing::load_test_image(peer, {"vlmr-census/sleeper:1", {"sleep", "300"}, {}, {}});
  // Words after the script of sh -c become its positional parameters. models--org--a therefore
  // appears in the container's command without changing what runs, and each container can carry
  // its own model name.
  run_container(peer, "infer-llama", {"sh", "-c", "exec sleep 300", "models--org--a"},
                {"SERVED=org/a"});
  run_container(peer, "my-infer-llama", {"sh", "-c", "exec sleep 300", "models--org--b"}, {});
  // Has a managed name but has exited before the census is taken, so org/c must not show up.
  run_container(peer, "infer-stopped", {"sh", "-c", "true", "models--org--c"}, {}, true);

  ModuleKit kit;
  // Sets API version 1.41, the one the helper requests here use, in place of the 1.45 that the
  // scripted engines answer to.
  kit.host().provide(std::make_shared<docker::EngineAccess>(docker::EngineAccess{"1.41", 30s}));
  kit.context()->docker_socket = peer.socket();
  const auto census = kit.rt().block_on(census_for_deletion(kit.context()));
  ASSERT_TRUE(census) << census.error();
  // The container's own environment comes first, then what it takes from the image.
  EXPECT_NE(
      std::ranges::find(*census, "sh -c exec sleep 300 models--org--a SERVED=org/a PATH=/bin"),
      census->end())
      << nlohmann::json(*census).dump();
  // Each container names a different repository, so these three checks show which were counted:
  // the running managed one, but not the one with infer- in the middle of its name and not the
  // stopped one.
  EXPECT_TRUE(cache::repo_in_reference_list("org/a", *census));
  EXPECT_FALSE(cache::repo_in_reference_list("org/b", *census)) << nlohmann::json(*census).dump();
  EXPECT_FALSE(cache::repo_in_reference_list("org/c", *census)) << nlohmann::json(*census).dump();

  // The stopped container has to be removed too, as exiting does not delete it.
  for (const char* name : {"infer-llama", "my-infer-llama", "infer-stopped"}) {
    remove_container(peer, name);
  }
}

}  // namespace
}  // namespace velmora::staging
