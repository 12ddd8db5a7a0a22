// The host module in a running worker, as the controller reaches it: browsing the node's folders
// and creating one within the fixed node path policy.
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/test_controller.hpp"
#include "run/worker_run.hpp"
#include "support/test_support.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

// Starts an enrolled worker in a temporary folder, sends it host commands through the test
// controller and checks each JSON reply, for mkdir also the disk. One worker serves all four
// commands in turn, so a refusal must not stop it answering the next. At the end it must exit with
// status 0.
TEST(HostRun, TheControllerBrowsesAndCreatesFoldersWithinThePolicy) {
  NodeLockFile lock;
  TempDir dir;
  TestController controller(dir / "controller");
  RunningWorker worker;
  ASSERT_EQ(start_enrolled_worker(controller, worker_env(dir.path()), dir / "worker.log", worker),
            "");
  auto command = [&](std::string_view type, const OJson& payload) {
    return command_reply(controller, worker, type, payload);
  };

  // Canonical first, because the replies are compared as strings and a symlink in the temporary
  // path would make them differ. The tree itself is appended afterwards, as fs::canonical needs an
  // existing path.
  const fs::path tree = fs::canonical(dir.path()) / "tree";
  fs::create_directories(tree / "models");
  const OJson listed = command("cmd:host_browse", {{"path", tree.string()}});
  ASSERT_EQ(listed["success"], true) << listed.dump();
  EXPECT_EQ(listed["data"]["verdict"], "selectable");
  // Asserted, not just expected, since the next check indexes element 0.
  ASSERT_EQ(listed["data"]["dirs"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["data"]["dirs"][0]["path"], (tree / "models").string());

  const OJson etc = command("cmd:host_browse", {{"path", "/etc"}});
  EXPECT_EQ(etc["data"]["error"], "\"/etc\" is at or under the system directory /etc")
      << etc.dump();

  // Neither "new" nor "cache" exists yet, so the command has to create the missing parent as well.
  const fs::path wanted = tree / "new" / "cache";
  const OJson made = command("cmd:host_mkdir", {{"path", wanted.string()}});
  EXPECT_EQ(made["data"], OJson({{"ok", true}, {"path", wanted.string()}, {"exists", true}}))
      << made.dump();
  EXPECT_TRUE(fs::is_directory(wanted));
  const OJson refused = command("cmd:host_mkdir", {{"path", "/var"}});
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(refused["error"], "Browse to a specific subdirectory before selecting a cache folder.");

  const int stopped = stop_tied_child(std::exchange(worker.pid, -1));
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << stopped << "\n"
                                                               << read_text(worker.log);
}

}  // namespace
}  // namespace velmora::testing
