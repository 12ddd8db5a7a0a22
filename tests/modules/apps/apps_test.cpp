/*
 * Runs the companion app commands through the module kit with no container engine behind them.
 * Payloads go in as JSON text and come back as either data or an error string, so the tests can
 * tell a payload that was refused from one that was accepted and then failed to reach the engine.
 * The purge command needs no engine, so it is exercised fully on a temporary tree, with the data
 * root read from a manifest that the tests write. Much of the weight lies on symbolic links, which
 * must never steer a purge to a directory other than the one named.
 */
#include "modules/apps/apps.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "modules/apps/commands.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"

namespace velmora::apps {
namespace {

namespace fs = std::filesystem;
using json::OJson;

// Folds a reply into one value: the data on success, the error otherwise. Callers rely on errors
// being JSON strings while successful data is an object. A missing reply becomes a string too, so
// it fails a comparison with readable text.
OJson run(testing::ModuleKit& kit, std::string_view type, std::string_view payload) {
  OJson reply = kit.command_text(std::string(type), payload);
  if (reply.is_null()) return "no reply";
  return reply["success"] == true ? reply["data"] : reply["error"];
}

// A kit whose Engine socket does not exist, so a command that got past its payload says so.
class AppsTest : public ::testing::Test {
 protected:
  AppsTest() { kit_.context()->docker_socket = kit_.dir() / "no-docker.sock"; }

  // The path is pasted into the JSON without escaping, so it must hold no quotes or backslashes.
  void write_manifest(std::string_view data_root) {
    testing::write_text(kit_.context()->manifest_path,
                        R"({"image":"","dataRoot":")" + std::string(data_root) + R"("})");
  }

  testing::ModuleKit kit_;
};

TEST_F(AppsTest, ModuleIsAlwaysAvailableAndOwnsItsFiveCommands) {
  const core::Module* module = kit_.registry()->owner_of(kAppPullCommand);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->name(), "apps");
  const std::vector<std::string_view> commands(module->commands().begin(),
                                               module->commands().end());
  // Compared as a sequence, so the order in which the module lists its commands matters as well as
  // the set.
  EXPECT_EQ(commands,
            (std::vector<std::string_view>{"cmd:app_preflight", "cmd:app_pull", "cmd:app_launch",
                                           "cmd:app_network_remove", "cmd:app_purge_data"}));
  const core::ModuleStatus status = module->status(*kit_.context());
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.detail, "companion application containers");
  EXPECT_TRUE(module->start(kit_.context()).empty());

  // Dispatch never routes another type here; handed one anyway, the table answers it.
  EXPECT_EQ(kit_.registry()->owner_of("cmd:app_list"), nullptr);
  // Calls the module directly, past the registry's routing, since that is the only way for this
  // type to reach its handler.
  const core::ModuleResult other = kit_.rt().block_on(
      module->handle("cmd:app_list", json::from_ordered(OJson::object()), kit_.context()));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), "unsupported command: cmd:app_list");
}

TEST_F(AppsTest, PayloadsBindWithTheRecordsTexts) {
  struct Case {
    std::string_view type;
    std::string payload;
    std::string error;  // what the command answers; a prefix when it ends in "..."
  };
  // Reaching the socket proves that the payload was bound and passed its checks. What follows the
  // colon is left open by the dots.
  const std::string no_engine = "docker socket unavailable: ...";
  // Payloads may come as objects or as arrays of fields in order, and both forms must report
  // errors in the same style. An array has to supply enough elements: four for a preflight of
  // seven is refused by length, whereas an object is refused by naming the first field it lacks.
  // Ports are 16 bits wide, so 65536, one past the largest, fails just as 70000 and -1 do. Some
  // payloads bind but break a later rule, such as a blank image or a dataSubdir outside apps/, and
  // these carry the same "bad payload" prefix.
  const std::vector<Case> cases = {
      {kAppPullCommand, R"({})", "bad payload: missing field `image`"},
      {kAppPullCommand, R"({"image":"a","image":"b"})", "bad payload: duplicate field `image`"},
      {kAppPullCommand, R"({"image":5})",
       "bad payload: invalid type: integer `5`, expected a string"},
      {kAppPullCommand, R"("x")",
       "bad payload: invalid type: string \"x\", expected struct PullPayload"},
      {kAppPullCommand, R"(null)", "bad payload: invalid type: null, expected struct PullPayload"},
      {kAppPullCommand, R"([])",
       "bad payload: invalid length 0, expected struct PullPayload with 1 element"},
      {kAppPullCommand, R"(["a","b"])",
       "bad payload: invalid length 2, expected fewer elements in array"},
      {kAppPullCommand, R"({"image":"  "})", "bad payload: image is required"},
      // Bound from the array form and from an object with a key that is no field.
      {kAppPullCommand, R"(["reg/app:1"])", no_engine},
      {kAppPullCommand, R"({"image":"reg/app:1","extra":1})", no_engine},
      {kAppPurgeDataCommand, R"([])",
       "bad payload: invalid length 0, expected struct PurgePayload with 1 element"},
      {kAppPurgeDataCommand, R"({"dataSubdir":"apps/"})",
       "bad payload: invalid dataSubdir: expected a canonical relative path"},
      {kAppPurgeDataCommand, R"({"dataSubdir":"data/x"})",
       "bad payload: invalid dataSubdir data/x: expected a path under apps/"},
      {kAppNetworkRemoveCommand, R"([])",
       "bad payload: invalid length 0, expected struct NetworkPayload with 1 element"},
      {kAppNetworkRemoveCommand, R"({"network":"/vlmr-app-"})",
       "bad payload: refusing to launch /vlmr-app-: a companion app container must be named "
       "vlmr-app-<slug>"},
      {kAppNetworkRemoveCommand, R"({"network":"vlmr-app-net"})", no_engine},
      {kAppPreflightCommand, R"(["apps/x",80,1,1])",
       "bad payload: invalid length 4, expected struct PreflightPayload with 7 elements"},
      {kAppPreflightCommand,
       R"({"dataSubdir":"apps/x","hostPort":70000,"minFreeBytes":1,"minMemoryBytes":1,)"
       R"("proxyBaseUrl":"http://x"})",
       "bad payload: invalid value: integer `70000`, expected u16"},
      {kAppPreflightCommand,
       R"({"dataSubdir":"apps/x","hostPort":-1,"minFreeBytes":1,"minMemoryBytes":1,)"
       R"("proxyBaseUrl":"http://x"})",
       "bad payload: invalid value: integer `-1`, expected u16"},
      {kAppPreflightCommand, R"({"dataSubdir":"apps/x","hostPort":80,"minFreeBytes":1})",
       "bad payload: missing field `minMemoryBytes`"},
      {kAppLaunchCommand, R"(["vlmr-app-x","img",null,null,null,null,"apps/x","/data",{},[]])",
       "bad payload: invalid length 10, expected struct LaunchPayload with 12 elements"},
      {kAppLaunchCommand, R"(["vlmr-app-x","img"])",
       "bad payload: invalid length 2, expected struct LaunchPayload with 12 elements"},
      {kAppLaunchCommand,
       R"({"name":"vlmr-app-x","image":"i","hostPort":65536,"dataSubdir":"apps/x",)"
       R"("containerDataPath":"/d","env":{},"extraHosts":[],"restartPolicy":"no"})",
       "bad payload: invalid value: integer `65536`, expected u16"},
      {kAppLaunchCommand,
       R"({"name":"vlmr-app-x","image":"i","dataSubdir":"apps/x",)"
       R"("containerDataPath":"/d","env":{"A":1},"extraHosts":[],"restartPolicy":"no"})",
       "bad payload: invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.payload);
    const OJson answer = run(kit_, c.type, c.payload);
    // Every case here ends in an error, so an object would mean that a command had succeeded
    // without an engine.
    ASSERT_TRUE(answer.is_string()) << answer.dump();
    const std::string text = answer.get<std::string>();
    // Dropping the three dots leaves "docker socket unavailable: " as the prefix to match. Any
    // other text must match in full.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
  }
}

// A data root with an apps folder and a directory outside it that links may point at.
class AppsPurgeTest : public AppsTest {
 protected:
  // The "keep" folder is a canary: it sits outside the data root, and a purge that followed a link
  // there would delete it.
  void SetUp() override {
    data_ = kit_.dir() / "data";
    outside_ = kit_.dir() / "outside";
    fs::create_directories(data_ / "apps");
    fs::create_directories(outside_ / "keep");
    write_manifest(data_.string());
  }
  OJson purge(std::string_view subdir) {
    return run(kit_, kAppPurgeDataCommand, R"({"dataSubdir":")" + std::string(subdir) + R"("})");
  }
  fs::path data_;
  fs::path outside_;
};

TEST_F(AppsPurgeTest, RemovesOnlyDirectoriesBelowTheAppsRoot) {
  // Purging something that is not there is a success that reports removed as false, so repeating a
  // purge does no harm.
  EXPECT_EQ(purge("apps/missing"), OJson::parse(R"({"ok":true,"removed":false})"));

  fs::create_directories(data_ / "apps" / "wiki" / "db");
  testing::write_text(data_ / "apps" / "wiki" / "db" / "f", "f");
  // A link deep inside the purged tree must be deleted as a link. Descending through it would
  // empty the outside folder.
  fs::create_directory_symlink(outside_, data_ / "apps" / "wiki" / "db" / "to-outside");
  EXPECT_EQ(purge("apps/wiki"), OJson::parse(R"({"ok":true,"removed":true})"));
  // Checked with symlink_status, which does not follow links, so a dangling link left behind would
  // still count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "apps" / "wiki")));
  EXPECT_TRUE(fs::is_directory(outside_ / "keep"));

  // Despite the folder rule in the name, a plain file directly under apps is removed too. By the
  // next purge it is gone, so the path below it has nothing to remove.
  testing::write_text(data_ / "apps" / "notes", "not a folder");
  EXPECT_EQ(purge("apps/notes"), OJson::parse(R"({"ok":true,"removed":true})"));
  EXPECT_EQ(purge("apps/notes/db"), OJson::parse(R"({"ok":true,"removed":false})"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "apps" / "notes")));
}

TEST_F(AppsPurgeTest, APlantedLinkIsRemovedItselfAndNeverLeadsThePurgeElsewhere) {
  const fs::path apps = data_ / "apps";
  const fs::path system = kit_.dir() / "system";  // stands in for a tree such as /etc
  fs::create_directories(apps / "other" / "keep");
  fs::create_directories(apps / "wiki");
  fs::create_directories(system / "keep");
  // Some refusals print the resolved path and others the path as named, so the expected texts need
  // both forms in case the temporary directory itself lies behind a link.
  const std::string root = fs::canonical(apps).string();
  // Run after each case. Again the links are not followed, so a directory replaced by a link to a
  // directory would fail.
  const auto everything_else_stays = [&] {
    for (const fs::path& dir :
         {apps / "other" / "keep", apps / "wiki", outside_ / "keep", system / "keep"}) {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir))) << dir;
    }
  };

  // An object as the answer means that the link was removed, and a string means that the purge was
  // refused.
  struct Case {
    std::string subdir;
    fs::path link;  // below the apps root
    fs::path target;
    OJson answer;
  };
  const OJson removed = OJson::parse(R"({"ok":true,"removed":true})");
  // The outcome depends on where the link sits in the path. As the last component it is removed
  // itself, wherever it points. Earlier in the path it would redirect the purge, so it is refused,
  // and the text depends on where the path lands. Relative targets start from the link's own
  // folder: wiki/x pointing at "../.." is the data folder, so apps/wiki/x/keep becomes data/keep,
  // outside the root, while apps/wiki/x/apps becomes the apps root itself. With "../other" the
  // path stays inside the root but reaches another app's folder.
  const std::vector<Case> cases = {
      {"apps/wiki/db", "wiki/db", "../other", removed},
      {"apps/wiki/db", "wiki/db", "..", removed},
      {"apps/wiki/db", "wiki/db", system, removed},
      {"apps/root-link", "root-link", apps, removed},
      {"apps/away", "away", outside_, removed},
      // A link on the way would make the purge reach what it names.
      {"apps/wiki/x/keep", "wiki/x", "../other",
       "refusing to purge " + (apps / "wiki/x/keep").string() + ": a symbolic link leads it to " +
           root + "/other/keep"},
      {"apps/wiki/x/keep", "wiki/x", "../..",
       "refusing to purge " + fs::canonical(data_).string() + "/keep: it resolves outside " +
           apps.string()},
      {"apps/wiki/x/apps", "wiki/x", "../..",
       "refusing to purge " + (apps / "wiki/x/apps").string() +
           ": it resolves to the whole apps data root"},
      {"apps/away/keep", "away", outside_,
       "refusing to purge " + fs::canonical(outside_).string() + "/keep: it resolves outside " +
           apps.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subdir + " through " + c.target.string());
    const fs::path link = apps / c.link;
    fs::create_directory_symlink(c.target, link);
    EXPECT_EQ(purge(c.subdir), c.answer);
    // The link must be gone exactly when the purge succeeded, and still in place after a refusal.
    EXPECT_EQ(fs::is_symlink(link), !c.answer.is_object());
    // Removes the link alone, never its target, and does nothing if the purge already took it. The
    // next case can then plant its own link under the same name.
    fs::remove(link);
    everything_else_stays();
  }

  // An apps root that is itself a link is the operator's choice: the purge goes through it.
  const fs::path elsewhere = kit_.dir() / "elsewhere" / "apps";
  fs::create_directories(elsewhere / "wiki" / "db");
  const fs::path linked_data = kit_.dir() / "linked-data";
  fs::create_directories(linked_data);
  fs::create_directory_symlink(elsewhere, linked_data / "apps");
  // Rewriting the manifest is enough to move the data root, because the next purge goes by the new
  // file.
  write_manifest(linked_data.string());
  EXPECT_EQ(purge("apps/wiki"), removed);
  EXPECT_FALSE(fs::exists(elsewhere / "wiki"));
  // The folder behind the linked root has to survive, with just the app below it removed.
  EXPECT_TRUE(fs::is_directory(elsewhere));
}

TEST_F(AppsPurgeTest, NeedsAReadableManifestWithADataRoot) {
  // A data root made of blanks counts as none. Were it taken as a path, the purge would work on a
  // folder nobody configured.
  write_manifest("  ");
  EXPECT_EQ(purge("apps/x"), "the node manifest declares no dataRoot — nothing to purge");
  fs::remove(kit_.context()->manifest_path);
  const OJson unreadable = purge("apps/x");
  // Only the start of the message is fixed, since the rest describes the cause of the failed read.
  ASSERT_TRUE(unreadable.is_string());
  EXPECT_TRUE(unreadable.get<std::string>().starts_with("cannot read manifest: "))
      << unreadable.dump();
}

}  // namespace
}  // namespace velmora::apps
