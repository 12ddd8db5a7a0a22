// The model_import module in a running worker, as the controller reaches it: its status among
// the modules, and the probe of a folder of the node.
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/test_controller.hpp"
#include "modules/cache/roots.hpp"
#include "modules/manifest.hpp"
#include "modules/model_import/probe.hpp"
#include "run/worker_run.hpp"
#include "support/hub_repos.hpp"
#include "support/test_support.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

// Runs an enrolled worker, checks how it lists the import module, then has it probe a small model
// repository written for the test. The expected probe reply is not spelled out: the test calls the
// same analysis library directly on the same folder and compares the two results as JSON. A path
// containing ".." must be refused, and the worker must then stop with status 0.
TEST(ModelImportRun, TheControllerProbesAFolderOfTheNode) {
  NodeLockFile lock;
  TempDir dir;
  TestController controller(dir / "controller");
  RunningWorker worker;
  ASSERT_EQ(start_enrolled_worker(controller, worker_env(dir.path()), dir / "worker.log", worker),
            "");
  auto command = [&](std::string_view type, const OJson& payload) {
    return command_reply(controller, worker, type, payload);
  };

  const OJson status = command("cmd:host_status", OJson::object());
  // Stays null if the module is not listed, so the comparison below fails and prints the whole
  // status.
  OJson entry;
  for (const OJson& module : status["data"]["modules"]) {
    if (module["name"] == "model_import") entry = module;
  }
  EXPECT_EQ(entry, OJson({{"name", "model_import"},
                          {"available", true},
                          {"detail", "local model-folder import available"}}))
      << status.dump();

  // Beside the worker's cache, not in it: an operator's own download folder.
  const fs::path repo = write_hub_repo(
      dir / "downloads", "org/tiny",
      {{"config.json", R"({"hidden_size":8})"}, {"model.safetensors", std::string(64, 'w')}});
  // If no manifest can be loaded the optional stays empty, and the analysis runs without one.
  const fs::path manifest_path = dir / "manifest.json";
  std::optional<core::Manifest> manifest;
  if (auto loaded = core::load_node_manifest(manifest_path)) manifest = std::move(*loaded);
  cache::CacheEnvironment environment;
  environment.cache_host_path = (dir / "model-cache").string();
  const model_import::ImportCacheConfig config{std::move(manifest), manifest_path, environment};
  auto analysis =
      model_import::analyse_import_source(repo.native(), config, model_import::ImportCancelCheck{});
  ASSERT_TRUE(analysis) << analysis.error();

  const OJson probed = command("cmd:probe_model_folder", {{"path", repo.native()}});
  ASSERT_EQ(probed["success"], true) << probed.dump();
  // An ordered_json object compares its keys in sequence, so the order of the fields counts here
  // as well as their values.
  EXPECT_EQ(probed["data"], OJson(model_import::probe_response_json(analysis->response)));

  // The / operator of fs::path does not normalise, so the ".." reaches the worker as written.
  const OJson refused = command("cmd:probe_model_folder", {{"path", (repo / "..").native()}});
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(refused["error"], "bad payload: path traversal ('..') is not allowed");

  // Leaves -1 in worker.pid, so the pid of a stopped child is not kept there.
  const int stopped = stop_tied_child(std::exchange(worker.pid, -1));
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << stopped << "\n"
                                                               << read_text(worker.log);
}

}  // namespace
}  // namespace velmora::testing
