#include "modules/appcontainer/module.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/cache/roots.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"

namespace velmora::docker {
namespace {

namespace fs = std::filesystem;
using testing::ModuleKit;
using testing::ScopedEnv;

json::OJson failure(const std::string& error) {
  return json::OJson{{"requestId", "r1"}, {"success", false}, {"error", error}};
}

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

  core::ModuleStatus status() {
    for (const auto& module : kit_.registry()->modules()) {
      if (module->name() == kAppContainerModuleName) return module->status(*kit_.context());
    }
    ADD_FAILURE() << "no appcontainer module";
    return {};
  }

  ModuleKit kit_;
  ScopedEnv runtime_{"VLMR_ENGINE_RUNTIME", nullptr};
};

TEST_F(AppContainerModuleTest, StatusFollowsTheManifestAndTheEngineRuntime) {
  EXPECT_EQ(status().detail, "inert (no app container in manifest)");
  EXPECT_TRUE(status().available);
  testing::write_text(manifest_path(), R"({"image":"","dataRoot":"/data"})");
  EXPECT_EQ(status().detail, "inert (no app container in manifest)");
  testing::write_text(manifest_path(), R"({"image":"reg/app:1","dataRoot":"/data"})");
  EXPECT_EQ(status().detail, "app container configured");
  EXPECT_TRUE(status().available);

  ScopedEnv process("VLMR_ENGINE_RUNTIME", "Process");
  EXPECT_FALSE(status().available);
  EXPECT_EQ(status().detail, "host application controls unavailable in process runtime");
  EXPECT_EQ(kit_.command("cmd:host_apply"),
            failure("capability unavailable: appcontainer — host application controls "
                    "unavailable in process runtime"));
  // The module's own refusal, for a caller that does not ask the status first.
  AppContainerModule module{AppContainerOptions{}};
  for (const char* type :
       {"cmd:host_apply", "cmd:host_update", "cmd:host_prefetch", "cmd:host_manifest"}) {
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
  const std::vector<Case> without_app = {
      {"cmd:host_apply", "{}", no_app},
      {"cmd:host_prefetch", R"({"image":"reg/app:2"})", no_app},
      {"cmd:host_update", "{}", "worker self-update is not in this build"},
      {"cmd:host_update", R"({"snapshotDatabase":null})",
       "worker self-update is not in this build"},
  };
  for (const Case& c : without_app) {
    EXPECT_EQ(kit_.command_text(c.type, c.payload), failure(c.error)) << c.type << c.payload;
  }
  testing::write_text(manifest_path(), R"({"image":"reg/app:1","dataRoot":"/data"})");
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
  auto stored = core::load_manifest(manifest_path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->cluster, "blue");
}

}  // namespace
}  // namespace velmora::docker
