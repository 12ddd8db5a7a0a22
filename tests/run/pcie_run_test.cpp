// The PCIe module in a running worker that loads its GPU libraries as a node would: NVML and the
// CUDA driver through the dynamic loader, here the test stand-ins through LD_LIBRARY_PATH. Each
// run takes the node lock at its fixed path and puts back what it found there.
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

const std::string kFakeNvmlDir = VLMR_FAKE_NVML_DIR;
const std::string kEightGpus = std::string(VLMR_NVML_SCENARIOS_DIR) + "/eight-gpus.json";
// 20 copies of 256 MiB in 0.2 s.
constexpr double kCopyRate = 20.0 * 268435456 / 0.2;

// One worker run against the test controller.
struct PcieRun {
  // Only prepares the run; start() launches the worker, so a test can still write files into dir
  // in between. Both initialisers read dir, which must therefore stay declared before controller
  // and env.
  explicit PcieRun(const std::vector<std::string>& extra_env)
      : controller(dir / "controller"), env(worker_env(dir.path(), extra_env)) {}

  // Starts the worker; empty on success.
  std::string start() { return start_enrolled_worker(controller, env, dir / "worker.log", worker); }

  OJson command(std::string_view type, const OJson& payload = OJson::object()) {
    return command_reply(controller, worker, type, payload);
  }

  // The worker's exit status after a stop request.
  int stop() { return stop_tied_child(std::exchange(worker.pid, -1)); }

  // Declared first so that it is destroyed last, after the worker and the controller.
  NodeLockFile lock;
  TempDir dir;
  TestController controller;
  std::vector<std::string> env;
  RunningWorker worker;
};

// Returns a copy of the named module's entry, or JSON null when there is none, which makes the
// caller's comparison fail instead of throwing.
OJson module_status(const OJson& host_status, std::string_view name) {
  for (const OJson& module : host_status["data"]["modules"]) {
    if (module["name"] == name) return module;
  }
  return nullptr;
}

TEST(PcieRun, WithNvmlButNoCudaDriverTheModuleSaysWhatIsMissingAndKeepsServing) {
  PcieRun run({"LD_LIBRARY_PATH=" + kFakeNvmlDir, "FAKE_NVML_SCENARIO=" + kEightGpus});
  ASSERT_EQ(run.start(), "");

  // The module still counts as available and still names libcuda; the missing driver shows only in
  // the bandwidth reply below.
  EXPECT_EQ(module_status(run.command("cmd:host_status"), "pcie"),
            OJson({{"name", "pcie"},
                   {"available", true},
                   {"detail", "aer read; bandwidth in-process (libcuda)"}}));

  // The stand-in's GPUs have no device under this machine's sysfs.
  const OJson aer = run.command("cmd:pcie_aer");
  ASSERT_EQ(aer["success"], true) << aer.dump();
  ASSERT_EQ(aer["data"]["gpus"].size(), 8u) << aer.dump();
  EXPECT_EQ(aer["data"]["gpus"][0],
            OJson({{"index", 0}, {"bdf", "0000:18:00.0"}, {"available", true}, {"exists", false}}));
  // Looks each address up in the machine's own sysfs, where the worker reads too.
  for (const OJson& gpu : aer["data"]["gpus"]) {
    EXPECT_EQ(gpu["available"], true) << gpu.dump();
    EXPECT_EQ(gpu["exists"],
              fs::exists(fs::path("/sys/bus/pci/devices") / gpu["bdf"].get<std::string>()))
        << gpu.dump();
  }

  const OJson bandwidth = run.command("cmd:pcie_bandwidth");
  ASSERT_EQ(bandwidth["success"], true) << bandwidth.dump();
  EXPECT_EQ(bandwidth["data"]["image"], "");
  EXPECT_EQ(bandwidth["data"]["results"], OJson::array());
  // The default gives an empty string when there is no error field, so the text checks fail
  // readably instead of throwing.
  const std::string error = bandwidth["data"].value("error", "");
  EXPECT_TRUE(error.starts_with("CUDA driver library (libcuda.so.1) not available: ")) << error;
  EXPECT_TRUE(
      error.ends_with(" — the worker needs NVIDIA_DRIVER_CAPABILITIES to include 'compute'"))
      << error;
  // The dynamic loader's own message has to be carried through, between the fixed beginning and
  // ending checked above.
  EXPECT_NE(error.find("libcuda.so.1: cannot open shared object file"), std::string::npos) << error;

  // Still serving, and stopping cleanly.
  EXPECT_EQ(run.command("cmd:pcie_aer")["success"], true);
  const int stopped = run.stop();
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << stopped << "\n"
                                                               << read_text(run.worker.log);
}

TEST(PcieRun, WithoutNvmlBandwidthNamesTheTelemetryFailure) {
  PcieRun run({});
  ASSERT_EQ(run.start(), "");
  const OJson bandwidth = run.command("cmd:pcie_bandwidth", OJson{{"gpuIds", {0}}});
  ASSERT_EQ(bandwidth["success"], true) << bandwidth.dump();
  EXPECT_EQ(bandwidth["data"]["image"], "");
  EXPECT_EQ(bandwidth["data"]["results"], OJson::array());
  const std::string error = bandwidth["data"].value("error", "");
  EXPECT_TRUE(
      error.starts_with("GPU telemetry unavailable, cannot measure bandwidth: NVML init "
                        "failed: "))
      << error;
  EXPECT_EQ(module_status(run.command("cmd:host_status"), "pcie")["available"], true);
}

// Three GPUs seen by NVML, of which the second uses 2048 MiB and the third is not visible to the
// CUDA driver, which sees the first two.
struct BothFakes {
  // Cuts the eight-GPU scenario down to its first three entries, changes the second one's memory
  // use and writes the result for NVML. The CUDA scenario keeps its two GPUs and gets the copy
  // rate that bounds the measured bandwidth.
  BothFakes() {
    OJson nvml = OJson::parse(read_text(kEightGpus));
    nvml["gpus"].erase(nvml["gpus"].begin() + 3, nvml["gpus"].end());
    // In bytes: 2048 * 1048576 = 2147483648, one more than a 32-bit int can hold, hence the ull.
    // This is the GPU whose result must carry under_load.
    nvml["gpus"][1]["memory"]["used"] = 2048ull * 1048576;
    write_text(dir / "nvml.json", nvml.dump());
    // Kept so that the test can take the expected link generation and width from the same data the
    // worker sees.
    gpus = nvml["gpus"];
    OJson cuda = OJson::parse(read_text(std::string(VLMR_CUDA_SCENARIOS_DIR) + "/two-gpus.json"));
    cuda["copyRate"] = kCopyRate;
    write_text(dir / "cuda.json", cuda.dump());
  }
  // Both folders go into one LD_LIBRARY_PATH value, separated by a colon. The scenario paths point
  // into dir, so this object has to outlive the worker that uses them.
  std::vector<std::string> env() const {
    return {"LD_LIBRARY_PATH=" + kFakeNvmlDir + ":" + std::string(VLMR_FAKE_CUDA_DIR),
            "FAKE_NVML_SCENARIO=" + (dir / "nvml.json").string(),
            "FAKE_CUDA_SCENARIO=" + (dir / "cuda.json").string()};
  }

  TempDir dir;
  OJson gpus;
};

TEST(PcieRun, WithBothLibrariesBandwidthIsMeasuredPerGpu) {
  BothFakes fakes;
  PcieRun run(fakes.env());
  ASSERT_EQ(run.start(), "");

  // Without gpuIds every GPU that NVML reports is covered, including the third, which CUDA cannot
  // see.
  const OJson all = run.command("cmd:pcie_bandwidth");
  ASSERT_EQ(all["success"], true) << all.dump();
  const OJson& data = all["data"];
  EXPECT_EQ(data["image"], "in-process (libcuda)");
  EXPECT_EQ(data["isolated"], false);
  EXPECT_FALSE(data.contains("error")) << data.dump();
  ASSERT_EQ(data["results"].size(), 3u) << data.dump();
  // Covers only the first two results; the third holds an error in place of rates.
  for (std::size_t i = 0; i < 2; ++i) {
    const OJson& result = data["results"][i];
    EXPECT_EQ(result["gpu"], i);
    // The copies sleep at least their share of 0.2 s, so the rate never exceeds 26.8 GB/s.
    for (const char* direction : {"h2d_gbps", "d2h_gbps"}) {
      ASSERT_TRUE(result[direction].is_number()) << result.dump();
      EXPECT_GT(result[direction].get<double>(), 0) << result.dump();
      EXPECT_LE(result[direction].get<double>(), 26.8) << result.dump();
    }
    EXPECT_EQ(result["link_gen_under_load"], fakes.gpus[i]["pcie"]["gen"]) << result.dump();
    EXPECT_EQ(result["link_width_under_load"], fakes.gpus[i]["pcie"]["width"]) << result.dump();
    EXPECT_FALSE(result.contains("error")) << result.dump();
  }
  // The field is left out for an idle GPU, not set to false.
  EXPECT_FALSE(data["results"][0].contains("under_load"));
  EXPECT_EQ(data["results"][1]["under_load"], true);
  // A GPU without a CUDA match fails in its own entry, while the reply as a whole has no error
  // field.
  EXPECT_EQ(data["results"][2],
            OJson({{"gpu", 2}, {"error", "no CUDA device matches PCI 00000000:3a:00.0"}}))
      << data.dump();

  // The "x" is not a GPU index and is skipped without an error, so the list gives one result, for
  // GPU 1.
  const OJson one = run.command("cmd:pcie_bandwidth", OJson{{"gpuIds", {"x", 1}}});
  ASSERT_EQ(one["data"]["results"].size(), 1u) << one.dump();
  EXPECT_EQ(one["data"]["results"][0]["gpu"], 1);
  EXPECT_EQ(one["data"]["isolated"], false);

  // No GPU has index 99, so nothing is measured and the reply carries an error of its own. Here
  // isolated is true, while both replies that measured the busy GPU 1 have it false.
  const OJson none = run.command("cmd:pcie_bandwidth", OJson{{"gpuIds", {99}}});
  EXPECT_EQ(none["data"], OJson({{"image", "in-process (libcuda)"},
                                 {"results", OJson::array()},
                                 {"isolated", true},
                                 {"error", "no GPU produced a bandwidth measurement"}}));

  // The value is a raw wait status, so WIFEXITED is tested before WEXITSTATUS; a worker ended by a
  // signal fails the check.
  const int stopped = run.stop();
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << stopped << "\n"
                                                               << read_text(run.worker.log);
}

}  // namespace
}  // namespace velmora::testing
