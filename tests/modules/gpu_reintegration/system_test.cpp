// The product's ReintegrationSystem over the stand-in NVML and CUDA libraries, the process's
// workload registry and an Xid journal: a GPU named in another case than NVML spells it is still
// found everywhere, and a short torture test runs through the real rig end to end.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/cuda/fake_cuda_probe.hpp"
#include "gpu/backend.hpp"
#include "gpu/workloads.hpp"
#include "module/outbound.hpp"
#include "modules/gpu_reintegration/logic.hpp"
#include "support/test_support.hpp"
#include "xid_journal.hpp"

namespace velmora::gpu {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

constexpr const char* kSystemGpu0 = "GPU-3f1c0a2e-7b4d-4c1e-9a00-5e8d2b6c0000";
// The same UUID as kSystemGpu0 except for the case of its hex letters; an exact string comparison
// of the two fails.
constexpr const char* kSystemGpu0Upper = "GPU-3F1C0A2E-7B4D-4C1E-9A00-5E8D2B6C0000";
constexpr const char* kSystemGpu1 = "GPU-3f1c1a2e-7b4d-4c1e-9a10-5e8d2b6c0001";
// 64 bits wide because 10 of these, 10,737,418,240 bytes, do not fit in 32 bits.
constexpr std::uint64_t kSystemGiB = 1ULL << 30;

std::string cuda_library() { return std::string(VLMR_FAKE_CUDA_DIR) + "/libcuda.so.1"; }

// Two GPUs as NVML reports them, the first spelled in upper case and, with `busy`, computed on by
// process 4242; and the CUDA driver's view of the same two, 10 GiB free each.
class ProductionSystemTest : public ::testing::Test {
 protected:
  // Edits copies of the shared scenario files, so the originals stay untouched. Entries of
  // `cuda_extra` land at the top level of the CUDA scenario.
  void write_scenarios(bool busy, const Json& cuda_extra = Json::object()) {
    Json nvml = Json::parse(
        velmora::testing::read_text(std::string(VLMR_NVML_SCENARIOS_DIR) + "/eight-gpus.json"));
    // Keeps entries 0 and 1. The position in this list is the GPU index that the registry checks
    // below expect.
    nvml["gpus"].erase(nvml["gpus"].begin() + 2, nvml["gpus"].end());
    nvml["gpus"][0]["uuid"] = kSystemGpu0Upper;
    // Together with retiredPagesPending this is what the first test reads back as EccCounters{1,
    // 3, true}.
    nvml["gpus"][0]["ecc"] = {{"corrected", 1}, {"uncorrected", 3}};
    nvml["gpus"][0]["retiredPagesPending"] = true;
    nvml["gpus"][0]["temperature"] = 67;
    // The braces make a JSON array with one element, not a bare number.
    if (busy) nvml["gpus"][0]["computePids"] = {4242};
    nvml["gpus"][1]["uuid"] = kSystemGpu1;
    velmora::testing::write_text(nvml_path_, nvml.dump());

    Json cuda = Json::parse(
        velmora::testing::read_text(std::string(VLMR_CUDA_SCENARIOS_DIR) + "/two-gpus.json"));
    // The expected detail texts say 9.5 GiB tested, so they depend on this figure.
    for (Json& device : cuda["devices"]) device["freeMemory"] = 10 * kSystemGiB;
    // The merge is shallow and comes last: a "devices" key in `cuda_extra` would replace the whole
    // array, free memory included.
    cuda.update(cuda_extra);
    velmora::testing::write_text(cuda_path_, cuda.dump());
  }

  std::shared_ptr<ReintegrationSystem> open_system() {
    backend_ = open_gpu_backend(std::string(VLMR_FAKE_NVML_DIR) + "/libnvidia-ml.so.1");
    return make_reintegration_system(backend_, journal_, workloads_, cuda_);
  }

  // Runs after the test body's locals are gone, the system and any rig it held among them, but
  // before the fixture's members are destroyed.
  void TearDown() override { EXPECT_EQ(velmora::testing::fake_cuda_live(cuda_library()), 0u); }

  // Declaration order matters: the paths are built from dir_ and the variables from the paths.
  // Destruction goes the other way, so the directory outlives everything that refers to it.
  velmora::testing::TempDir dir_;
  std::filesystem::path nvml_path_ = dir_ / "nvml.json";
  std::filesystem::path cuda_path_ = dir_ / "cuda.json";
  velmora::testing::ScopedEnv nvml_env_{"FAKE_NVML_SCENARIO", nvml_path_.string()};
  velmora::testing::ScopedEnv cuda_env_{"FAKE_CUDA_SCENARIO", cuda_path_.string()};
  std::shared_ptr<GpuBackend> backend_;
  std::shared_ptr<XidJournalState> journal_ = std::make_shared<XidJournalState>("boot-1");
  std::shared_ptr<GpuWorkloadRegistry> workloads_ = std::make_shared<GpuWorkloadRegistry>();
  CudaDriverCell cuda_{cuda_library()};
};

TEST_F(ProductionSystemTest, FindsTheGpuWhateverTheCaseAndAsksNvmlAndTheJournalInItsSpelling) {
  write_scenarios(/*busy=*/true);
  std::shared_ptr<ReintegrationSystem> system = open_system();

  auto processes = system->list_gpu_processes(kSystemGpu0);
  ASSERT_TRUE(processes) << processes.error();
  EXPECT_EQ(*processes, std::vector<std::uint32_t>{4242});
  auto thermals = system->sample_gpu_thermals(kSystemGpu0);
  ASSERT_TRUE(thermals) << thermals.error();
  EXPECT_EQ(thermals->temperature, 67);
  EXPECT_EQ(system->read_ecc_counters(kSystemGpu0), (EccCounters{1, 3, true}));
  // An unknown GPU answers nullopt, not zero counters, which would look like a healthy GPU.
  EXPECT_EQ(system->read_ecc_counters("GPU-unknown"), std::nullopt);
  EXPECT_EQ(system->driver_version(), "550.54.15");
  EXPECT_EQ(system->current_boot_id(), "boot-1");

  const std::string upper = kSystemGpu0Upper;
  // Events are stored under the upper-case spelling and queried with the lower-case one, so a
  // lookup that passed the caller's spelling on unchanged would find none.
  journal_->open_coverage(std::vector<std::string>{upper}, 1000);
  journal_->record_event(upper, 79, 1500);
  journal_->record_event(upper, 48, 2500);
  // The window 1000 to 2000 takes in the event at 1500 and leaves out the one at 2500. Widening it
  // to 3000 adds code 48 after 79: the order follows time, not the code's value.
  EXPECT_EQ(system->xid_codes_between(kSystemGpu0, 1000, 2000), std::vector<std::uint32_t>{79});
  EXPECT_EQ(system->xid_codes_between(kSystemGpu0, 1000, 3000),
            (std::vector<std::uint32_t>{79, 48}));
  EXPECT_TRUE(system->xid_codes_between(kSystemGpu1, 1000, 3000).empty());

  // Only other workloads hold a GPU; a UUID of no GPU is never held and registers nothing.
  system->set_reintegration_workload(kSystemGpu0, "vlmr-reintegration-torture-x-0", true);
  EXPECT_FALSE(system->gpu_held_by_workload(kSystemGpu0));
  std::optional<GpuWorkload> test = workloads_->find("vlmr-reintegration-torture-x-0");
  ASSERT_TRUE(test);
  EXPECT_EQ(test->gpus, std::vector<std::uint32_t>{0});
  EXPECT_TRUE(test->self_tracked);
  EXPECT_FALSE(test->ended_at);
  // Ending a workload keeps its entry in the registry and fills in ended_at, so find still returns
  // it.
  system->set_reintegration_workload(kSystemGpu0, "vlmr-reintegration-torture-x-0", false);
  EXPECT_TRUE(workloads_->find("vlmr-reintegration-torture-x-0")->ended_at);
  // Index 1 is kSystemGpu1. The last argument is false here, unlike the self-tracked entry of a
  // reintegration test, so this one counts as holding the GPU.
  workloads_->register_gpu_workload("engine", {1}, false);
  EXPECT_TRUE(system->gpu_held_by_workload(kSystemGpu1));
  EXPECT_FALSE(system->gpu_held_by_workload("GPU-unknown"));
  system->set_reintegration_workload("GPU-unknown", "vlmr-reintegration-burn-in-u-1", true);
  EXPECT_FALSE(workloads_->find("vlmr-reintegration-burn-in-u-1"));
}

// `result` stays empty when the run sent no result event, so tests assert on it before reading the
// payload.
struct ShortRun {
  std::optional<core::WsMessage> result;
  std::vector<core::WsMessage> progress;
};

// Runs the torture test on the calling thread with a cancel flag that is never set, then sorts the
// queued messages by type, keeping progress in the order it was sent.
ShortRun run_one_second(ReintegrationSystem& system, const std::string& gpu, TortureGpuSet& gpus) {
  auto [sender, receiver] = core::make_outbound_channel();
  const std::atomic<bool> cancel{false};
  // Entered up front so that a test can tell afterwards that the run itself took the GPU out of
  // the set.
  gpus.insert(gpu);
  run_torture_test(gpu, 1, cancel, "vlmr-reintegration-torture-" + gpu + "-0", system, gpus,
                   TestEvents{"n1", sender});
  ShortRun run;
  // try_recv takes what is already queued, which is enough because the run has returned by now.
  while (std::optional<core::WsMessage> message = receiver.try_recv()) {
    if (message->type == kTortureResultEvent)
      run.result = std::move(message);
    else
      run.progress.push_back(std::move(*message));
  }
  return run;
}

TEST_F(ProductionSystemTest, AShortTortureRunsThroughTheDriverAndReleasesEverything) {
  write_scenarios(/*busy=*/false);
  std::shared_ptr<ReintegrationSystem> system = open_system();
  TortureGpuSet gpus;

  ShortRun passed = run_one_second(*system, kSystemGpu1, gpus);
  ASSERT_TRUE(passed.result);
  const OJson& result = passed.result->payload;
  EXPECT_EQ(result["nodeId"], "n1");
  EXPECT_EQ(result["passed"], true) << result.dump();
  EXPECT_TRUE(result["failure"].is_null());
  const std::string detail = result["detail"];
  // Only the ends of the text are compared, since the number of passes that fit into a second
  // varies with the machine.
  EXPECT_TRUE(detail.starts_with("9.5 GiB tested over ")) << detail;
  EXPECT_TRUE(detail.ends_with(" memory pass(es), then sustained compute")) << detail;
  EXPECT_EQ(result["bootId"], "boot-1");
  EXPECT_EQ(result["driverVersion"], "550.54.15");
  EXPECT_FALSE(gpus.contains(kSystemGpu1));
  ASSERT_FALSE(passed.progress.empty());
  EXPECT_EQ(passed.progress.front().payload["phase"], "memory");
  EXPECT_EQ(passed.progress.back().payload["phase"], "compute");
  std::optional<GpuWorkload> workload =
      workloads_->find(std::string("vlmr-reintegration-torture-") + kSystemGpu1 + "-0");
  ASSERT_TRUE(workload);
  EXPECT_EQ(workload->gpus, std::vector<std::uint32_t>{1});
  EXPECT_TRUE(workload->ended_at);
}

TEST_F(ProductionSystemTest, FlippedWordsInTheDriverFailTheRunAtTheFirstPass) {
  // bitFlips goes into the CUDA scenario alone; the NVML side is the same as in the passing run.
  write_scenarios(/*busy=*/false, {{"bitFlips", 1}});
  std::shared_ptr<ReintegrationSystem> system = open_system();
  TortureGpuSet gpus;

  ShortRun flipped = run_one_second(*system, kSystemGpu1, gpus);
  ASSERT_TRUE(flipped.result);
  const OJson& result = flipped.result->payload;
  EXPECT_EQ(result["passed"], false);
  EXPECT_EQ(result["failure"], "pattern_mismatch");
  EXPECT_TRUE(
      result["detail"].get<std::string>().ends_with(" memory word(s) read back wrong over 9.5 GiB"))
      << result.dump();
  // Checks for more than zero rather than an exact count, just as the detail check above leaves
  // the number of words open.
  EXPECT_GT(result["patternErrors"].get<std::uint64_t>(), 0u);
}

}  // namespace
}  // namespace velmora::gpu
