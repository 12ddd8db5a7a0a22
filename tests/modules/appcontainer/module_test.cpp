/*
 * Drives the app container module through its commands and its status, mostly up to the point
 * where docker would be called. The fixture tests send commands through the kit, or call the
 * module directly where its own refusal matters, and rewrite the manifest file between steps
 * because the answers depend on it. The last test runs a whole apply against a scripted docker. It
 * cancels the waiting command in the middle of the apply and then reads the recorded docker calls
 * to see that the work went on.
 */
#include "modules/appcontainer/module.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "module/command_table.hpp"
#include "module/self_update_service.hpp"
#include "modules/cache/roots.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"

namespace velmora::docker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ModuleKit;
using testing::ScopedEnv;

// The whole reply to a refused command. Tests compare it entire, so an extra field would fail them
// too.
json::OJson failure(const std::string& error) {
  return json::OJson{{"requestId", "r1"}, {"success", false}, {"error", error}};
}

// Gives the module a cache path and a docker program that both lie in the kit's own folder. The
// services are provided in SetUp, before a test body sends its first command. No manifest is
// written here, so a test starts as a node without an app container.
class AppContainerModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache::CacheEnvironment env;
    env.cache_host_path = (kit_.dir() / "cache").string();
    kit_.host().provide(std::make_shared<cache::CacheEnvironment>(env));
    // Whatever docker the machine has is never reached by these tests: every command here is
    // refused or answered before its first docker call.
    AppContainerOptions options;
    options.docker.program = (kit_.dir() / "no-docker-here").string();
    kit_.host().provide(std::make_shared<AppContainerOptions>(options));
  }

  const fs::path& manifest_path() { return kit_.context()->manifest_path; }

  // Finds the module by name in the registry and asks it for its status in the kit's context. If
  // it is not registered, the failure is recorded and a default status returned, so the caller's
  // own expectations still run.
  core::ModuleStatus status() {
    for (const auto& module : kit_.registry()->modules()) {
      if (module->name() == kAppContainerModuleName) return module->status(*kit_.context());
    }
    ADD_FAILURE() << "no appcontainer module";
    return {};
  }

  ModuleKit kit_;
  // Keeps an engine runtime set in the machine's environment from deciding these tests; with the
  // process runtime the commands would be refused.
  ScopedEnv runtime_{"VLMR_ENGINE_RUNTIME", nullptr};
};

TEST_F(AppContainerModuleTest, StatusFollowsTheManifestAndTheEngineRuntime) {
  EXPECT_EQ(status().detail, "inert (no app container in manifest)");
  EXPECT_TRUE(status().available);
  // A manifest with an empty image counts as having no app container, just like the absent file
  // before it. The status follows each rewrite of the file, so it is not remembered from the first
  // call.
  testing::write_text(manifest_path(), R"({"image":"","dataRoot":"/data"})");
  EXPECT_EQ(status().detail, "inert (no app container in manifest)");
  testing::write_text(manifest_path(), R"({"image":"reg/app:1","dataRoot":"/data"})");
  EXPECT_EQ(status().detail, "app container configured");
  EXPECT_TRUE(status().available);

  // The value is written with a capital letter and still recognised. The manifest goes on naming
  // an app, so the change to unavailable comes from the runtime alone.
  ScopedEnv process("VLMR_ENGINE_RUNTIME", "Process");
  EXPECT_FALSE(status().available);
  EXPECT_EQ(status().detail, "host application controls unavailable in process runtime");
  // Sent through the kit, the command is refused with the status detail behind a "capability
  // unavailable" prefix; the direct calls below get the module's own wording.
  EXPECT_EQ(kit_.command("cmd:host_apply"),
            failure("capability unavailable: appcontainer — host application controls "
                    "unavailable in process runtime"));
  // The module's own refusal, for a caller that does not ask the status first.
  AppContainerModule module{AppContainerOptions{}};
  for (const char* type :
       {"cmd:host_apply", "cmd:host_update", "cmd:host_prefetch", "cmd:host_manifest"}) {
    // The payload is null, yet the prefetch and the manifest command do not complain about an
    // absent image or patch: the runtime is checked before the payload.
    auto refused = kit_.rt().block_on(module.handle(type, json::Value(), kit_.context()));
    ASSERT_FALSE(refused) << type;
    EXPECT_EQ(refused.error().to_string(),
              "host application and self-update unavailable in process runtime")
        << type;
  }
}

TEST_F(AppContainerModuleTest, RefusesWhatItCannotDoInTheControllersWords) {
  struct Case {
    const char* type;
    const char* payload;
    std::string error;
  };
  const std::string no_app = "no app container in manifest (this node runs GPU workloads only)";
  // No manifest exists yet. The prefetch names a usable image and is refused all the same, because
  // the app container is looked for first. A null snapshotDatabase is treated like an absent one:
  // both updates get as far as the self-update answer.
  const std::vector<Case> without_app = {
      {"cmd:host_apply", "{}", no_app},
      {"cmd:host_prefetch", R"({"image":"reg/app:2"})", no_app},
      // Without a self-update service the host cannot update the worker.
      {"cmd:host_update", "{}", std::string(kWorkerSelfUpdateUnavailable)},
      {"cmd:host_update", R"({"snapshotDatabase":null})",
       std::string(kWorkerSelfUpdateUnavailable)},
  };
  for (const Case& c : without_app) {
    EXPECT_EQ(kit_.command_text(c.type, c.payload), failure(c.error)) << c.type << c.payload;
  }
  // With an app in the manifest the same commands get past the refusals above and reach the checks
  // of their payload.
  testing::write_text(manifest_path(), R"({"image":"reg/app:1","dataRoot":"/data"})");
  // The rejected value is printed as JSON, so the string keeps its quotes ("yes") and the number
  // has none (1). An absent, an empty and a non-string image share one message, and an array is no
  // more a patch than nothing at all.
  const std::vector<Case> bad_payloads = {
      {"cmd:host_update", R"({"snapshotDatabase":"yes"})",
       R"(cmd:host_update snapshotDatabase must be a boolean, not "yes")"},
      {"cmd:host_update", R"({"snapshotDatabase":1})",
       "cmd:host_update snapshotDatabase must be a boolean, not 1"},
      {"cmd:host_prefetch", "{}", "cmd:host_prefetch requires an image"},
      {"cmd:host_prefetch", R"({"image":""})", "cmd:host_prefetch requires an image"},
      {"cmd:host_prefetch", R"({"image":7})", "cmd:host_prefetch requires an image"},
      {"cmd:host_prefetch", R"({"image":"--help"})",
       R"(refusing image "--help": it begins with "-" and docker would read it as an option)"},
      {"cmd:host_manifest", "{}", "cmd:host_manifest requires a 'patch' object"},
      {"cmd:host_manifest", R"({"patch":[1]})", "cmd:host_manifest requires a 'patch' object"},
  };
  for (const Case& c : bad_payloads) {
    EXPECT_EQ(kit_.command_text(c.type, c.payload), failure(c.error)) << c.type << c.payload;
  }
  AppContainerModule module{AppContainerOptions{}};
  // Called directly, so that the answer to a command the module does not own comes from the module
  // itself.
  auto refused = kit_.rt().block_on(module.handle("cmd:host_led", json::Value(), kit_.context()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "appcontainer owns no command cmd:host_led");
}

TEST_F(AppContainerModuleTest, PersistsAControllerPatchOfTheManifest) {
  testing::write_text(manifest_path(), R"({"image":"reg/app:1","dataRoot":"/data"})");
  json::OJson reply = kit_.command_text("cmd:host_manifest", R"({"patch":{"cluster":"blue"}})");
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["data"]["ok"], true);
  EXPECT_EQ(reply["data"]["manifest"]["cluster"], "blue");
  // Read back from the file: the reply alone would only show that the patch was merged in memory.
  auto stored = core::load_manifest(manifest_path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->cluster, "blue");
}

TEST_F(AppContainerModuleTest, WithoutAnAppContainerAnUpdateIsTheWorkersOwnSelfUpdate) {
  // The contexts the self-update service was called with: its size tells how often, its entries
  // for which node.
  std::vector<std::shared_ptr<core::ModuleContext>> asked;
  // Installs a service that notes its caller and gives the fixed answer. The answer is captured by
  // copy because provide returns before the command runs, while asked is captured by reference so
  // the test can read it.
  auto provide = [&](core::ModuleResult answer) {
    kit_.host().provide(std::make_shared<core::WorkerSelfUpdateService>(
        core::WorkerSelfUpdateService{[&asked, answer](std::shared_ptr<core::ModuleContext> c) {
          asked.push_back(std::move(c));
          return core::CommandTable::ready(answer);
        }}));
  };
  // A successful answer of the service, expected back unchanged as the reply's data.
  const json::OJson restart = {{"ok", true},
                               {"handover", false},
                               {"restart", true},
                               {"version", "20260101000000-" + std::string(40, 'a')}};
  struct Case {
    const char* manifest;  // none: no manifest file
    core::ModuleResult answer;
    json::OJson reply;
  };
  // Both manifests mean "no app container": one file is absent, the other has an image of a single
  // blank. The first case passes on a success and the second an error, whose text becomes the
  // plain failure.
  const std::vector<Case> cases = {
      {nullptr, restart, json::OJson{{"requestId", "r1"}, {"success", true}, {"data", restart}}},
      {R"({"image":" ","dataRoot":"/data"})",
       std::unexpected(core::ModuleError::failed("signed worker build B is not the requested V")),
       failure("signed worker build B is not the requested V")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest ? c.manifest : "no manifest");
    // Removed first, so that a case without a manifest does not find the one of an earlier case.
    // Removing an absent file is no error.
    fs::remove(manifest_path());
    if (c.manifest != nullptr) testing::write_text(manifest_path(), c.manifest);
    asked.clear();
    provide(c.answer);
    EXPECT_EQ(kit_.command("cmd:host_update"), c.reply);
    // Asserted, because the next line reads the first entry.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]->manifest_path, manifest_path());
  }
  // A node with an app container updates the app, never the worker.
  testing::write_text(manifest_path(), R"({"image":"--help","dataRoot":"/data"})");
  asked.clear();
  EXPECT_EQ(kit_.command("cmd:host_update"),
            failure("refusing image \"--help\": it begins with \"-\" and docker would read it "
                    "as an option"));
  EXPECT_TRUE(asked.empty());
}

// An apply belongs to the node: the end of the session that asked for it stops the wait for its
// answer, never the apply. Its `docker create` is held here until the test lets it go.
TEST(AppContainerNodeWork, ASessionEndDropsTheAnswerAndTheApplyRunsToItsEnd) {
  ModuleKit kit;
  const fs::path record = kit.dir() / "calls";
  const fs::path started = kit.dir() / "create-started";
  const fs::path release = kit.dir() / "create-release";
  fs::create_directories(record);
  ScopedEnv record_env("FAKE_DOCKER_RECORD", record.string());
  ScopedEnv rules_env("FAKE_DOCKER_RULES", (kit.dir() / "rules").string());
  // The fake's rules, a call pattern and its answer parted by a tab. Image inspects answer with an
  // empty list, the inspect of vlmr-app describes a running container, and other calls succeed
  // without output.
  testing::write_text(kit.dir() / "rules",
                      "image inspect *\tok []\n"
                      "inspect --type container vlmr-app\tok "
                      R"([{"State":{"Status":"running","Running":true},)"
                      R"("Config":{"Image":"vlmr-test/app:1"}}])"
                      "\n*\tok\n");
  // On a create the script first makes the started file, which tells the test that the apply has
  // got that far, and then polls for the release file. The exec hands the unchanged arguments to
  // the fake and makes its exit status the script's own.
  const fs::path holding_docker = kit.dir() / "docker";
  // Holds `docker create` until the release file appears, then hands every call to the fake.
  testing::write_text(holding_docker,
                      fmt::format(R"(#!/bin/bash
if [[ "$1" == create ]]; then
  : > '{}'
  while [[ ! -e '{}' ]]; do sleep 0.02; done
fi
exec {} "$@"
)",
                                  started.string(), release.string(),
                                  std::string(VLMR_SOURCE_DIR) + "/tests/fakes/docker_cli/docker"));
  // The module runs this file as its docker program, so it needs the execute permission.
  fs::permissions(holding_docker, fs::perms::owner_all);
  // Each call the fake docker recorded, its arguments joined by spaces.
  auto recorded = [&record] {
    std::vector<std::string> calls;
    // The files are numbered from 1 without gaps, so the first absent number ends the list.
    for (int n = 1; fs::exists(record / (std::to_string(n) + ".args")); ++n) {
      std::string args = testing::read_text(record / (std::to_string(n) + ".args"));
      // Each argument ends with a NUL byte. "rm", "-f", "x" are first turned into "rm -f x " and
      // then lose the blank left by the last NUL.
      std::replace(args.begin(), args.end(), '\0', ' ');
      if (!args.empty()) args.pop_back();
      calls.push_back(std::move(args));
    }
    return calls;
  };

  core::Manifest manifest;
  manifest.image = "vlmr-test/app:1";
  manifest.container_name = "vlmr-app";
  manifest.gpus = std::string("none");
  manifest.restart_policy = "no";
  manifest.data_root = (kit.dir() / "data").string();
  ASSERT_TRUE(core::write_manifest(manifest, kit.context()->manifest_path));
  // The apply mounts this folder into the container at the same path, as the expected create call
  // below shows.
  kit.context()->runtime_dir = kit.dir() / "run";
  AppContainerOptions options;
  options.docker.program = holding_docker.string();
  // Short times, because the apply probes the started container before it finishes.
  options.probe.window = 100ms;
  options.probe.interval = 20ms;
  const AppContainerModule module(options);

  // This task stands for the session's wait. Aborting it must not reach the apply that it started.
  auto command = util::spawn(kit.rt().executor(),
                             module.handle("cmd:host_apply", json::Value(), kit.context()));
  // The abort has to fall into the middle of the apply. Without this wait it could come before the
  // apply had begun, and the test would show nothing.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(started); }, 30s));
  command.abort();
  // The bound only keeps a broken build from hanging the suite: the abort waits for nothing.
  const bool ended = testing::eventually([&] { return command.is_finished(); }, 10s);
  // Taken before the release. The fake records a create only once the script lets it through, so a
  // list without one proves that the command ended while the create was still held.
  const std::vector<std::string> before_release = recorded();
  const bool still_held =
      std::none_of(before_release.begin(), before_release.end(),
                   [](const std::string& c) { return c.starts_with("create"); });
  // Written before the assertions that may end the test, since the script would otherwise poll for
  // this file without end.
  testing::write_text(release, "");
  ASSERT_TRUE(ended) << "the session end waited for the apply";
  auto joined = kit.rt().block_on(command.join());
  ASSERT_FALSE(joined);
  // The waiter gets a cancellation, not a result of the apply.
  EXPECT_TRUE(joined.error().is_cancelled());
  EXPECT_TRUE(still_held);

  // The node gate counts work that belongs to the node. The record is complete only when that
  // count is back at zero.
  ASSERT_TRUE(testing::eventually([&] { return kit.host().node_gate().running() == 0; }, 30s));
  // Only the calls that change containers, in order. Leftovers of earlier applies are removed, the
  // running container is renamed to free its name, and the new one is created while the old still
  // runs. Then the old one is stopped, the new one started, and the old one removed at the very
  // end, after the probe has accepted its successor.
  std::vector<std::string> lifecycle;
  for (const std::string& call : recorded()) {
    if (!call.starts_with("inspect") && !call.starts_with("image")) lifecycle.push_back(call);
  }
  // The create went through once let go, and the apply finished: the previous container was
  // stopped (host networking) and removed, never given its name back.
  EXPECT_EQ(lifecycle,
            (std::vector<std::string>{
                "rm -f vlmr-app-old", "rm -f vlmr-app-failed", "rename vlmr-app vlmr-app-old",
                "create --name vlmr-app --network host -v "
                "/var/run/docker.sock:/var/run/docker.sock -v " +
                    (kit.dir() / "run").string() + ":" + (kit.dir() / "run").string() + " -v " +
                    manifest.data_root + ":" + manifest.data_root + " vlmr-test/app:1",
                "stop vlmr-app-old", "start vlmr-app", "rm -f vlmr-app-old"}));
}

}  // namespace
}  // namespace velmora::docker
