/*
 * Runs the staging module in a kit whose primary cache points to a temporary folder, and checks
 * command routing, refused payloads, the inference pressure answers and the status text.
 * command_text sends a command by way of the registry, while StagingKit::handle calls the module
 * directly and so reaches types that are not routed to it. The cache folder is absent at the
 * start, and some tests check that it stays absent. The status tests change the disk between
 * requests while keeping the same kit.
 */
#include "modules/staging/mod.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "modules/cache/roots.hpp"
#include "modules/cache/scan.hpp"
#include "modules/manifest.hpp"
#include "modules/traffic/traffic.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"

namespace velmora::staging {
namespace {

namespace fs = std::filesystem;
using testing::ModuleKit;

// Holds the fields a model record needs to be accepted, so a row that splices it in fails for the
// reason under test and not because of the model.
constexpr std::string_view kStagedModel =
    R"({"hfRepo":"org/name","source":"hf","downloadable":true})";

// A reply without a "success" field counts as succeeded. The marker in angle brackets cannot be
// mistaken for an error text, so an unexpected success shows clearly in a failed comparison.
std::string error_of(const json::OJson& reply) {
  return reply.value("success", true) ? "<succeeded>" : reply.value("error", std::string());
}

// The production catalogue with the primary cache at `cache_dir` (absent until a test makes it).
struct StagingKit : ModuleKit {
  // The ModuleKit base and cache_dir are both initialised before this body runs, so dir() and the
  // path can be used here even though cache_dir is declared last.
  StagingKit() {
    cache::CacheEnvironment env;
    env.cache_host_path = cache_dir.string();
    host().provide(std::make_shared<cache::CacheEnvironment>(env));
    // The scan looks at the kit's folders only, never at the host's own caches.
    host().provide(std::make_shared<cache::CacheScanCandidates>(
        cache::CacheScanCandidates{.fixed = {}, .home = dir() / "home", .env = [](const char*) {
                                     // Reports every variable as unset, so the environment of the
                                     // machine running the tests cannot add folders to the scan.
                                     return std::optional<std::string>();
                                   }}));
  }

  // Finds the module through one command it is known to own. The pointer is used without a check,
  // so that command has to stay in the catalogue.
  const core::Module& module() { return *registry()->owner_of("cmd:stage_resources"); }

  // Skips the registry and returns the module's own result. A payload that is not JSON fails the
  // test, but the call still goes on with a default value in its place.
  core::ModuleResult handle(std::string type, std::string_view payload) {
    auto parsed = json::parse(payload);
    EXPECT_TRUE(parsed.has_value()) << payload;
    auto task =
        module().handle(std::move(type), parsed ? std::move(*parsed) : json::Value(), context());
    return rt().block_on(std::move(task));
  }

  // The module is expected to call itself available even when the cache folder is missing or
  // unreadable; only the detail text tells these states apart.
  std::string status() {
    const core::ModuleStatus status = module().status(*context());
    EXPECT_EQ(status.name, "staging");
    EXPECT_TRUE(status.available);
    return status.detail;
  }

  const fs::path cache_dir = dir() / "cache";
};

TEST(StagingModule, OwnsItsEighteenCommandsAndEveryOneIsRoutedToIt) {
  StagingKit kit;
  const core::Module& module = kit.module();
  EXPECT_EQ(module.name(), "staging");
  const std::vector<std::string_view> expected = {
      "cmd:stage_resources",      "cmd:cancel_stage_resources",    "cmd:list_stage_operations",
      "cmd:update_stage_limits",  "cmd:update_inference_pressure", "cmd:launch_recipe",
      "cmd:refresh_cache_status", "cmd:describe_model_files",      "cmd:probe_origin",
      "cmd:scan_model_caches",    "cmd:list_unowned_models",       "cmd:delete_unowned_model",
      "cmd:delete_cached_model",  "cmd:delete_cached_model_files", "cmd:delete_origin_model",
      "cmd:evict_stale",          "cmd:seed_model_to_origin",      "cmd:pull_inventory"};
  // The comparison covers the order as well as the names, so moving a command in the module's list
  // also means changing the list above.
  EXPECT_EQ(std::vector<std::string_view>(module.commands().begin(), module.commands().end()),
            expected);
  for (std::string_view type : expected) {
    // Compares addresses, so the owner has to be this very module object and not another one with
    // the same name.
    EXPECT_EQ(kit.registry()->owner_of(type), &module) << type;
    // An empty object binds no record here, so nothing is started.
    const std::string error = error_of(kit.command_text(std::string(type), "{}"));
    // Other errors, such as a payload that does not fit, are acceptable here. The two prefixes
    // would mean that the command never reached working code.
    EXPECT_FALSE(error.starts_with("not implemented")) << type << ": " << error;
    EXPECT_FALSE(error.starts_with("capability unavailable")) << type << ": " << error;
  }
}

TEST(StagingModule, ExtendingSourcesIsHandledButNeverRoutedHere) {
  StagingKit kit;
  // The payload is complete, so the error comes from the missing route and not from the record.
  EXPECT_EQ(error_of(kit.command_text("cmd:extend_stage_sources",
                                      R"({"operationId":"op-1","sources":[]})")),
            "not implemented: cmd:extend_stage_sources");
  // Called directly, the payload is read as the extend record (which requires its sources).
  const core::ModuleResult direct =
      kit.handle("cmd:extend_stage_sources", R"({"operationId":"op-1"})");
  ASSERT_FALSE(direct.has_value());
  // An error about a missing field shows that the module knew the type and tried to read its
  // record; an unknown type would give "staging owns no command" instead.
  EXPECT_EQ(direct.error().to_string(), "bad payload: missing field `sources`");
}

TEST(StagingModule, TypesOutsideItsListAreNotItsOwn) {
  StagingKit kit;
  // Matching is exact: other letter case, a missing "cmd:" prefix, commands from outside the list
  // and the empty string are all refused. For the empty string the error simply ends after the
  // space.
  for (std::string_view type : {"cmd:Stage_resources", "cmd:STAGE_RESOURCES", "cmd:host_status",
                                "cmd:docker_logs", "stage_resources", ""}) {
    const core::ModuleResult handled = kit.handle(std::string(type), "{}");
    ASSERT_FALSE(handled.has_value()) << type;
    EXPECT_EQ(handled.error().kind(), core::ModuleError::Kind::Failed) << type;
    EXPECT_EQ(handled.error().to_string(), "staging owns no command " + std::string(type));
  }
}

TEST(StagingModule, PayloadsThatDoNotFitAreRefusedBeforeAnythingIsRegistered) {
  StagingKit kit;
  struct Case {
    std::string type;
    std::string payload;
    std::string error;
  };
  const std::string model(kStagedModel);
  // Each row breaks one thing in its record. Variant names are case sensitive, so "Primary" is
  // refused, and 4.0 is refused for an integer field although its value is whole.
  const std::vector<Case> cases = {
      {"cmd:stage_resources", R"({"model":)" + model + R"(,"targetStorage":"primary"})",
       "bad payload: missing field `operationId`"},
      {"cmd:stage_resources",
       R"({"model":)" + model + R"(,"targetStorage":"Primary","operationId":"op-1"})",
       "bad payload: unknown variant `Primary`, expected `primary` or `shared`"},
      {"cmd:stage_resources",
       R"({"model":{"hfRepo":"org/name","source":"hf"},"targetStorage":"primary",)"
       R"("operationId":"op-1"})",
       "bad payload: missing field `downloadable`"},
      {"cmd:cancel_stage_resources", R"({"targetStorage":"primary"})",
       "bad payload: missing field `operationId`"},
      {"cmd:update_stage_limits", R"({"operationId":"op-1","maxConnections":4.0})",
       "bad payload: invalid type: floating point `4.0`, expected u64"},
      {"cmd:update_inference_pressure", R"({"mode":"strict"})",
       "bad payload: missing field `active`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(kit.command_text(c.type, c.payload)), c.error) << c.type << " " << c.payload;
  }
  // This command takes no record, so even a bare JSON string is accepted and ignored. The empty
  // list shows that the refused stage requests left no operation behind.
  const json::OJson listed = kit.command_text("cmd:list_stage_operations", R"("ignored")");
  EXPECT_EQ(listed["success"], true) << listed.dump();
  EXPECT_EQ(listed["data"], json::OJson::parse(R"({"operations":[]})"));
  // The refusals must also come before the cache folder is made.
  EXPECT_FALSE(fs::exists(kit.cache_dir));
}

TEST(StagingModule, InferencePressureAnswersWhatItPutsInForce) {
  StagingKit kit;
  // The state is taken from the same host the module runs on, so the gate read below is the one
  // the command changes.
  const std::shared_ptr<traffic::TrafficState> state = traffic::init_traffic_state(kit.host());
  struct Case {
    std::string payload;
    std::string answer;
    traffic::GateState gate;
  };
  // Throttling needs the exact mode name and a floor above zero. With 1048576 the gate becomes
  // Cap{1048576}; with a missing floor, a floor of 0 or the spelling "Throttled" the answer turns
  // to strict with a null floor and the gate holds. When active is false, mode and floor are
  // echoed as given and the gate has no cap. Unknown fields such as "note" are ignored.
  const std::vector<Case> cases = {
      {R"({"active":true,"mode":"throttled"})",
       R"({"active":true,"mode":"strict","floorBytesPerSecond":null})", traffic::Hold{}},
      {R"({"active":true,"mode":"throttled","floorBytesPerSecond":1048576,"note":[1]})",
       R"({"active":true,"mode":"throttled","floorBytesPerSecond":1048576})",
       traffic::Cap{1048576}},
      {R"({"active":true,"mode":"throttled","floorBytesPerSecond":0})",
       R"({"active":true,"mode":"strict","floorBytesPerSecond":null})", traffic::Hold{}},
      {R"({"active":true,"mode":"Throttled","floorBytesPerSecond":9})",
       R"({"active":true,"mode":"strict","floorBytesPerSecond":null})", traffic::Hold{}},
      {R"({"active":false,"mode":"throttled","floorBytesPerSecond":9})",
       R"({"active":false,"mode":"throttled","floorBytesPerSecond":9})", traffic::NoCap{}},
  };
  // The rows run against one kit, so each must fully replace the state of the one before. The last
  // row also shows that a hold is lifted again.
  for (const Case& c : cases) {
    const json::OJson reply = kit.command_text("cmd:update_inference_pressure", c.payload);
    EXPECT_EQ(reply["success"], true) << c.payload << " " << reply.dump();
    EXPECT_EQ(reply["data"], json::OJson::parse(c.answer)) << c.payload;
    // Checks the gate as well as the reply, since a right answer alone would not prove that the
    // setting took effect.
    EXPECT_EQ(traffic::traffic_gate_state(*state), c.gate) << c.payload;
  }
}

TEST(StagingModule, StatusLooksAtThePrimaryCacheAtEveryRequestWithoutMakingIt) {
  StagingKit kit;
  const std::string path = kit.cache_dir.string();
  EXPECT_EQ(kit.status(), "primary cache dir missing: " + path);
  // Resolving the roots for a status must not bring the folder (back) into being.
  EXPECT_FALSE(fs::exists(kit.cache_dir));

  // Creating the hub folder also creates the cache folder above it, which is the path the status
  // names.
  fs::create_directories(kit.cache_dir / "hub");
  EXPECT_EQ(kit.status(), "cache ready: " + path);

  // Deleted while the worker runs: the next request says so.
  fs::remove_all(kit.cache_dir);
  EXPECT_EQ(kit.status(), "primary cache dir missing: " + path);
  EXPECT_FALSE(fs::exists(kit.cache_dir));

  // The path now exists but is a plain file, which has to be told apart from a missing folder.
  testing::write_text(kit.cache_dir, "not a directory");
  EXPECT_EQ(kit.status(), "primary cache dir not readable: " + path);
}

TEST(StagingModule, StatusFollowsAManifestCacheDiskThatIsPrimary) {
  StagingKit kit;
  // The default root is made on purpose. If the module fell back to it, the status would say it is
  // ready with this path, and the checks below would fail.
  fs::create_directories(kit.cache_dir);
  const fs::path disk = kit.dir() / "disk";
  fs::create_directories(disk);
  core::Manifest manifest;
  manifest.cache_disks = {core::CacheDisk{.host_path = disk.string()}};
  // The manifest is written after the kit was built, so the status has to pick it up at the time
  // of the request.
  ASSERT_TRUE(core::write_manifest(manifest, kit.context()->manifest_path).has_value());
  EXPECT_EQ(kit.status(), "cache ready: " + disk.string());

  // The disk stays the primary root when it goes away: the default root does not stand in.
  fs::remove_all(disk);
  // The default root still exists at this point, yet the status must keep naming the missing disk.
  EXPECT_EQ(kit.status(), "primary cache dir missing: " + disk.string());
  testing::write_text(disk, "not a directory");
  EXPECT_EQ(kit.status(), "primary cache dir not readable: " + disk.string());
}

}  // namespace
}  // namespace velmora::staging
