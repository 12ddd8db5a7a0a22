// The staging module in a running worker, answering the test controller over its WebSocket: one
// worker run for all cases, to keep the suite short. The run takes the node lock at its fixed
// path and puts back what it found there.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/test_controller.hpp"
#include "support/nginx_peer.hpp"
#include "support/test_support.hpp"
#include "run/worker_run.hpp"
#include "util/sha256.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;

// A three-file model served by nginx under /files/stage-run/, each file planned with a peer source
// first and an upstream source second, as "cmd:stage_resources" carries it.
OJson planned_stage(const NginxPeer& nginx, const std::string& revision) {
  // The relative paths do triple duty: they name the file under nginx's directory, become
  // `relPath` in the plan, and later locate the copy in the worker's snapshot. The set covers a
  // tiny file, one in a subdirectory, and one of 3 * 1048576 + 5 = 3145733 bytes, which is not a
  // whole number of MiB.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"config.json", "{\"architectures\":[\"X\"]}"},
      {"tokenizer/tokenizer.json", std::string(70000, 't')},
      {"model.safetensors", std::string(3 * 1048576 + 5, 'm')},
  };
  OJson planned = OJson::array();
  for (const auto& [path, bytes] : files) {
    const fs::path served = nginx.dir() / "www" / "stage-run" / path;
    // "tokenizer/tokenizer.json" needs its "tokenizer" directory before it can be written.
    fs::create_directories(served.parent_path());
    write_text(served, bytes);
    // Size and digest come from the same bytes that were just written, so the plan agrees with
    // what nginx serves. The peer source carries a base URL ending in a slash, with the path left
    // to `relPath`, while the upstream source carries the full URL of the file.
    planned.push_back(OJson{
        {"relPath", path},
        {"sizeBytes", bytes.size()},
        {"integrity", {{"algorithm", "sha256"}, {"digest", util::sha256_hex(bytes)}}},
        {"sources", OJson::array({OJson{{"kind", "peer"},
                                        {"baseUrl", nginx.url("/files/stage-run/")},
                                        {"grant", "grant-1"}},
                                  OJson{{"kind", "upstream"},
                                        {"url", nginx.url("/files/stage-run/" + path)}}})},
    });
  }
  // The test finds its activity frames by the id "op-plan" and its cache directory by the
  // repository name, so changing either here means changing the checks too.
  return OJson{
      {"operationId", "op-plan"},
      {"model",
       {{"hfRepo", "org/planned"},
        {"source", "hf"},
        {"downloadable", true},
        {"revision", revision}}},
      {"targetStorage", "primary"},
      {"sourcePlan", {{"files", std::move(planned)}}},
  };
}

// Folds the three outcomes into one string, so that a single EXPECT_EQ covers them and prints
// which one happened. A reply without a "success" field counts as a success, and a failure without
// an "error" field gives the empty string.
std::string error_of(const std::optional<OJson>& reply) {
  if (!reply) return "<no reply>";
  return (*reply).value("success", true) ? "<succeeded>" : (*reply).value("error", std::string());
}

TEST(StagingRun, TheControllerReachesTheStagingModuleOfARunningWorker) {
  NginxPeer& nginx = NginxPeer::instance();
  // An nginx error ends the test here, whereas a skip reason, looked at further down, only leaves
  // out the plan case.
  ASSERT_FALSE(nginx.error()) << *nginx.error();
  // Locals are destroyed in reverse order, so when an ASSERT returns early the worker is killed
  // first, then the controller and the directory go, and the lock file is put back last.
  NodeLockFile lock;
  TempDir dir;
  TestController controller(dir / "controller");
  const fs::path cache = dir / "model-cache";
  const std::vector<std::string> env = worker_env(dir.path());
  const fs::path log = dir / "worker.log";
  RunningWorker worker;
  const std::string started = start_enrolled_worker(controller, env, log, worker);
  ASSERT_EQ(started, "");

  const std::string status_id = controller.ws_command(0, "cmd:host_status");
  const std::optional<OJson> status = controller.wait_ws_reply(0, status_id);
  ASSERT_TRUE(status) << read_text(log);
  // Stays null when no module is called "staging", which makes the comparison below fail and print
  // the whole status.
  OJson staging;
  for (const OJson& module : (*status)["data"]["modules"]) {
    if (module["name"] == "staging") staging = module;
  }
  // ordered_json compares objects with their key order, so name, available and detail must arrive
  // in this order.
  EXPECT_EQ(staging, OJson({{"name", "staging"},
                            {"available", true},
                            {"detail", "cache ready: " + cache.string()}}))
      << status->dump();

  const std::string extend_id = controller.ws_command(
      0, "cmd:extend_stage_sources", OJson{{"operationId", "op-1"}, {"sources", OJson::array()}});
  EXPECT_EQ(error_of(controller.wait_ws_reply(0, extend_id)),
            "not implemented: cmd:extend_stage_sources");

  // Both refused requests below share this model, so each differs from an acceptable one in a
  // single point: the first lacks `operationId`, the second spells the storage "Primary".
  const OJson model = {{"hfRepo", "org/name"}, {"source", "hf"}, {"downloadable", true}};
  const std::string unnamed_id = controller.ws_command(
      0, "cmd:stage_resources", OJson{{"model", model}, {"targetStorage", "primary"}});
  EXPECT_EQ(error_of(controller.wait_ws_reply(0, unnamed_id)),
            "bad payload: missing field `operationId`");
  // Asked after a refused stage request, so the empty list also shows that the refusal left no
  // operation behind.
  const std::string list_id = controller.ws_command(0, "cmd:list_stage_operations");
  const std::optional<OJson> listed = controller.wait_ws_reply(0, list_id);
  ASSERT_TRUE(listed) << read_text(log);
  EXPECT_EQ((*listed)["success"], true) << listed->dump();
  EXPECT_EQ((*listed)["data"], OJson::parse(R"({"operations":[]})"));

  const std::string capital_id = controller.ws_command(
      0, "cmd:stage_resources",
      OJson{{"model", model}, {"targetStorage", "Primary"}, {"operationId", "op-2"}});
  EXPECT_EQ(error_of(controller.wait_ws_reply(0, capital_id)),
            "bad payload: unknown variant `Primary`, expected `primary` or `shared`");

  if (nginx.skip_reason()) {
    std::cout << "plan staging case skipped: " << *nginx.skip_reason() << "\n";
  } else {
    // Forty hex digits, the form of a full commit hash; the same string must come back as the
    // content of refs/main and as the name of the snapshot directory.
    const std::string revision = "89abcdef0123456789abcdef0123456789abcdef";
    const std::string plan_id =
        controller.ws_command(0, "cmd:stage_resources", planned_stage(nginx, revision));
    const std::optional<OJson> planned = controller.wait_ws_reply(0, plan_id, 60s);
    ASSERT_TRUE(planned) << read_text(log);
    EXPECT_EQ((*planned)["data"], OJson({{"staged", true}})) << planned->dump();

    // The slash of "org/planned" turns into "--" in the directory name, after the prefix
    // "models--".
    const fs::path repo = cache / "hub" / "models--org--planned";
    std::string main_ref = read_text(repo / "refs" / "main");
    // Trailing whitespace is dropped, so refs/main passes with or without a final newline. The
    // cast matters because std::isspace is undefined for negative char values.
    while (!main_ref.empty() && std::isspace(static_cast<unsigned char>(main_ref.back()))) {
      main_ref.pop_back();
    }
    EXPECT_EQ(main_ref, revision);
    for (const std::string path :
         {"config.json", "tokenizer/tokenizer.json", "model.safetensors"}) {
      EXPECT_EQ(read_text(repo / "snapshots" / revision / path),
                read_text(nginx.dir() / "www" / "stage-run" / path))
          << path;
    }
    // The suffix is appended to the string, not joined as a path, so the marker is a sibling of
    // the repository directory: "models--org--planned.vlmr.lock". Its source must be "peer", the
    // kind listed first for each file in the plan.
    const OJson marker = OJson::parse(read_text(repo.string() + ".vlmr.lock"), nullptr, false);
    EXPECT_EQ(marker["source"], "peer") << marker.dump();
    const fs::path staging_area = cache / "hub" / ".staging-tmp";
    std::size_t staged_files = 0;
    // The iterator's constructor throws on a missing directory, and a missing staging area is as
    // good as an empty one here. Leftover directories are tolerated; only other entries count.
    if (fs::exists(staging_area)) {
      for (const auto& entry : fs::recursive_directory_iterator(staging_area)) {
        if (!entry.is_directory()) ++staged_files;
      }
    }
    EXPECT_EQ(staged_files, 0u);

    // Long enough for the hub watcher to have reported the new repository, were it not
    // registered as being written while it was staged.
    std::this_thread::sleep_for(4s);
    std::optional<OJson> last_activity;
    bool models_event = false;
    // Later frames overwrite earlier ones, so `last_activity` ends as the final state reported for
    // "op-plan". The type is tested before the payload is read, so frames of other types need no
    // payload.
    for (const OJson& frame : controller.ws_frames(0)) {
      const std::string type = frame.is_object() ? frame.value("type", std::string()) : "";
      if (type == "worker:models_event") models_event = true;
      if (type == "worker:activity" && frame["payload"].value("operationId", "") == "op-plan") {
        last_activity = frame["payload"]["activity"];
      }
    }
    // Two different kinds of nothing: an empty optional means no activity frame ever came, while a
    // JSON null inside it means the last frame cleared the activity. The test wants the second.
    ASSERT_TRUE(last_activity);
    EXPECT_TRUE(last_activity->is_null()) << last_activity->dump();
    EXPECT_FALSE(models_event);
  }

  // The pid is set to -1 before the stop, so that RunningWorker's destructor does not signal or
  // wait for a process that has already been dealt with.
  const int stopped = stop_tied_child(std::exchange(worker.pid, -1));
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << stopped << "\n" << read_text(log);
}

}  // namespace
}  // namespace velmora::testing
