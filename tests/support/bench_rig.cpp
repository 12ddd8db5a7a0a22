/*
 * Sets up what a benchmark pipeline test needs: a signed fake harness on disk, settings that point
 * at it, and an engine chosen through DOCKER_HOST. The constructor places the harness under the
 * rig's root, and settings() hands out the same directories and signing key. Tests then pick an
 * engine, may script the harness, and finish with the two expect methods, which look for leftover
 * files and containers.
 */
#include "support/bench_rig.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include "support/bench_signing.hpp"
#include "support/engine_peers.hpp"

namespace velmora::bench {

using namespace std::chrono_literals;

namespace {

// A shell as the container's first process would ignore SIGTERM and make every clean-up wait out
// the grace period.
constexpr const char* kRigEngineScript = "trap 'exit 0' TERM; echo engine up; sleep 300 & wait";

}  // namespace

BenchRig::BenchRig(std::filesystem::path root) : root_(std::move(root)) {
  bench_put_signed(root_ / "harness" / std::string(kHarnessName),
                   testing::read_text(testing::fake_program("bench_harness")), kBenchFloor);
}

BenchPipelineSettings BenchRig::settings() const {
  BenchPipelineSettings s;
  // The root is captured by value, so the settings stay usable without the rig.
  s.harness = [root = root_](const std::filesystem::path& state_dir) {
    HarnessInputs in;
    in.public_key = BenchSigningKey::get().public_key();
    in.floor_build_id = kBenchFloor;
    in.state_dir = state_dir;
    in.first_stage_dir = root / "stage";
    in.default_harness_dir = root / "harness";
    return in;
  };
  s.docker_api = std::string(kDockerApi);
  s.settle = 10ms;
  s.watch_interval = 50ms;
  s.progress_period = 1h;
  return s;
}

void BenchRig::use_dockerd() {
  // A static local is initialised once per process, so the image is loaded on the first call only,
  // however many rigs follow.
  static const bool loaded = [] {
    testing::load_test_image(testing::EnginePeer::docker(),
                             {std::string(kEngineImage), {"sleep", "300"}, {}, {}});
    return true;
  }();
  (void)loaded;
  // Shares `docker_host_` with use_engine_socket(), so the later of the two calls decides.
  docker_host_.emplace("DOCKER_HOST", "unix://" + testing::EnginePeer::docker().socket());
}

void BenchRig::use_engine_socket(const std::filesystem::path& socket) {
  docker_host_.emplace("DOCKER_HOST", "unix://" + socket.string());
}

void BenchRig::script(const nlohmann::json& steps) {
  // The file name is fixed, so a second script replaces the first.
  testing::write_text(root_ / "script.json", steps.dump());
  script_env_.emplace("FAKE_BENCH_HARNESS_SCRIPT", (root_ / "script.json").string());
}

// Talks to the daemon directly, not through DOCKER_HOST, and does not load the image itself;
// use_dockerd() does that. The returned id is the form expect_containers_gone() takes.
std::string BenchRig::start_engine() {
  const testing::EnginePeer& docker = testing::EnginePeer::docker();
  const std::string id =
      testing::engine_json(docker, "POST", "/containers/create",
                           nlohmann::json{{"Image", kEngineImage},
                                          {"Cmd", {"sh", "-c", kRigEngineScript}},
                                          {"HostConfig", {{"NetworkMode", "none"}}}}
                               .dump())["Id"]
          .get<std::string>();
  testing::engine_json(docker, "POST", "/containers/" + id + "/start");
  return id;
}

void BenchRig::expect_no_run_files(const std::filesystem::path& state_dir) const {
  for (const auto& dir : {state_dir, root_ / "stage"}) {
    // A directory that was never created passes, and iterating it would throw.
    if (!std::filesystem::exists(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      ADD_FAILURE() << "left behind: " << entry.path();
    }
  }
}

void BenchRig::expect_containers_gone(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    // Only 404 passes: a container that is stopped but not removed can still be inspected and
    // would answer 200.
    EXPECT_EQ(
        testing::engine_request(testing::EnginePeer::docker(), "GET",
                                "/v" + std::string(kDockerApi) + "/containers/" + id + "/json")
            .status,
        404u)
        << id;
  }
}

}  // namespace velmora::bench
