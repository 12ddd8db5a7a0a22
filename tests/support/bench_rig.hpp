// What the tests that run the benchmark pipeline share: a folder with the signed fake harness,
// this machine's bench settings kept out of the environment, the harness's script, and engine
// containers on the test dockerd.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "modules/bench/pipeline.hpp"
#include "support/test_support.hpp"

namespace velmora::bench {

class BenchRig {
 public:
  static constexpr std::string_view kEngineImage = "vlmr-test/bench-engine:1";
  static constexpr std::string_view kDockerApi = "1.41";

  // Puts the fake harness, signed with the tests' key, in `root`/harness; the runs stage their
  // copies in `root`/stage. Only when BenchSigningKey has no error.
  explicit BenchRig(std::filesystem::path root);

  // The pipeline on the rig's harness, with short pauses and the periodic report an hour away (a
  // run's start is left to it, so the phases a test sees are the pipeline's own).
  BenchPipelineSettings settings() const;

  // The Engine API the pipeline talks to: the test dockerd (with the engine image loaded), or a
  // socket of the test's own.
  void use_dockerd();
  void use_engine_socket(const std::filesystem::path& socket);

  // What every harness of the test does (see tests/fakes/bench_harness).
  void script(const nlohmann::json& steps);

  // Starts an engine on dockerd as a launch would: one line of output, ends at the stop's SIGTERM.
  static std::string start_engine();

  // Fails the test for anything left in the stage folder or in `state_dir`.
  void expect_no_run_files(const std::filesystem::path& state_dir) const;
  static void expect_containers_gone(const std::vector<std::string>& ids);

 private:
  std::filesystem::path root_;
  testing::ScopedEnv bin_{"VLMR_BENCH_BIN", std::nullopt};
  testing::ScopedEnv dir_{"VLMR_BENCH_DIR", std::nullopt};
  testing::ScopedEnv sig_{"VLMR_BENCH_SIG", std::nullopt};
  testing::ScopedEnv exec_dir_{"VLMR_BENCH_EXEC_DIR", std::nullopt};
  testing::ScopedEnv probe_{"VLMR_BENCH_PCIE_PROBE", "0"};
  std::optional<testing::ScopedEnv> docker_host_;
  std::optional<testing::ScopedEnv> script_env_;
};

}  // namespace velmora::bench
