// The CUDA test rig: the burn launch sizing, and the rig's opening, memory passes and releasing
// against the stand-in driver library.
#include "modules/gpu_reintegration/cuda/rig.hpp"

#include <cctype>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/cuda/fake_cuda_probe.hpp"
#include "support/test_support.hpp"

namespace velmora::gpu::cuda_rig_tests {
namespace {

struct IterationCase {
  std::uint32_t iterations;
  double launch_seconds;
  std::uint32_t next;
};

TEST(CudaRigBurnSizing, AimsAtFiftyMillisecondsWithinTheFactorAndCountBounds) {
  const IterationCase cases[] = {
      {256, 0.05, 256},
      {256, 0.1, 128},
      {256, 0.025, 512},
      // The factor stays within [1/4, 4] however far the launch was off.
      {256, 1.0, 64},
      {256, 0.001, 1024},
      {256, 0.0, 1024},
      {256, -1.0, 1024},
      {256, std::numeric_limits<double>::quiet_NaN(), 1024},
      // Halves round away from zero.
      {3, 0.1, 2},
      {5, 0.1, 3},
      {2, 0.2, 1},
      // Never below one turn nor above the cap.
      {1, 10.0, 1},
      {1, 0.0, 4},
      {2000000, 0.0, 4194304},
      {4194304, 0.0, 4194304},
      {4194304, 1.0, 1048576},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} iterations in {} s", c.iterations, c.launch_seconds));
    EXPECT_EQ(next_burn_iterations(c.iterations, c.launch_seconds), c.next);
  }
}

TEST(CudaRigUuid, BytesReadAsTheDriversGroupedLowerCaseForm) {
  CUuuid uuid{};
  for (int i = 0; i < 16; ++i) uuid.bytes[i] = static_cast<char>(0xF0 - i * 0x0F);
  EXPECT_EQ(cuda_uuid_text(uuid), "GPU-f0e1d2c3-b4a5-9687-7869-5a4b3c2d1e0f");
}

using Json = nlohmann::json;

constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr std::uint64_t kGiB = 1ULL << 30;
constexpr const char* kGpu0 = "GPU-3f1c0a2e-7b4d-4c1e-9a00-5e8d2b6c0000";
constexpr const char* kGpu1 = "GPU-3f1c1a2e-7b4d-4c1e-9a10-5e8d2b6c0001";

std::string fake_library() { return std::string(VLMR_FAKE_CUDA_DIR) + "/libcuda.so.1"; }
std::string partial_library() { return std::string(VLMR_FAKE_CUDA_PARTIAL_DIR) + "/libcuda.so.1"; }

Json gpu(const char* uuid, std::uint64_t free_bytes, int sm_count = 4) {
  return {{"uuid", uuid},
          {"busId", "0000:3b:00.0"},
          {"smCount", sm_count},
          {"freeMemory", free_bytes},
          {"totalMemory", 80 * kGiB}};
}

// One GPU (kGpu0) with `free_bytes` free, plus the scenario keys in `extra`.
Json one_gpu(std::uint64_t free_bytes, const Json& extra = Json::object(), int sm_count = 4) {
  Json scenario = {{"devices", Json::array({gpu(kGpu0, free_bytes, sm_count)})}};
  scenario.update(extra);
  return scenario;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

using RigResult = std::expected<std::unique_ptr<CudaTestRig>, std::string>;

// Each test loads the stand-in driver through cells of its own, so that their cuInit reads the
// test's scenario, and ends with nothing that a rig acquired still held in the stand-in.
class CudaRigTest : public ::testing::Test {
 protected:
  CudaDriverCell& driver(const Json& scenario, const std::string& library = fake_library()) {
    velmora::testing::write_text(scenario_path_, scenario.dump());
    cells_.push_back(std::make_unique<CudaDriverCell>(library));
    return *cells_.back();
  }

  RigResult open(const Json& scenario, std::string_view uuid = kGpu0, bool burn_in = false,
                 const std::string& library = fake_library()) {
    return open_cuda_rig(driver(scenario, library), uuid, burn_in);
  }

  static unsigned long long calls(const char* name, const std::string& library = fake_library()) {
    return velmora::testing::fake_cuda_calls(library, name);
  }
  static unsigned long long live_device_memory() {
    return velmora::testing::fake_cuda_live(fake_library(), "device");
  }

  void TearDown() override {
    for (const auto& library : {fake_library(), partial_library()}) {
      EXPECT_EQ(velmora::testing::fake_cuda_live(library), 0u) << library;
    }
  }

  velmora::testing::TempDir dir_;
  std::filesystem::path scenario_path_ = dir_ / "scenario.json";
  velmora::testing::ScopedEnv scenario_env_{"FAKE_CUDA_SCENARIO", scenario_path_.string()};
  std::vector<std::unique_ptr<CudaDriverCell>> cells_;
};

TEST_F(CudaRigTest, FindsTheGpuByUuidInEitherCaseAndPassesOverDevicesItCannotRead) {
  Json two = {{"devices", Json::array({gpu(kGpu0, 2 * kGiB), gpu(kGpu1, 10 * kGiB)})}};
  {
    auto rig = open(two, upper(kGpu1));
    ASSERT_TRUE(rig) << rig.error();
    EXPECT_EQ((*rig)->tested_bytes(), 9 * kGiB + 512 * kMiB);
  }
  {
    auto rig = open(two, kGpu0);
    ASSERT_TRUE(rig) << rig.error();
    EXPECT_EQ((*rig)->tested_bytes(), 1536 * kMiB);
  }
  EXPECT_EQ(open(two, "GPU-00000000-0000-0000-0000-000000000000").error(),
            "no CUDA device matches GPU-00000000-0000-0000-0000-000000000000");

  two["devices"][0]["inject"] = {{"cuDeviceGetUuid_v2", 101}};
  EXPECT_EQ(open(two, kGpu0).error(), fmt::format("no CUDA device matches {}", kGpu0));
  auto rig = open(two, kGpu1);
  EXPECT_TRUE(rig) << rig.error();
}

TEST_F(CudaRigTest, TortureTakesAllFreeMemoryButHalfAGibibyteInChunksOfAtMostOne) {
  struct Case {
    std::uint64_t free_bytes;
    std::uint64_t tested;
    unsigned long long chunks;
  };
  const Case cases[] = {
      {576 * kMiB, 64 * kMiB, 1},
      // Only whole MiB are tested.
      {600 * kMiB + kMiB - 1, 88 * kMiB, 1},
      // A remainder under 64 MiB is left alone.
      {(512 + 1024 + 63) * kMiB, 1024 * kMiB, 1},
      {10 * kGiB, 9 * kGiB + 512 * kMiB, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.free_bytes);
    auto rig = open(one_gpu(c.free_bytes));
    ASSERT_TRUE(rig) << rig.error();
    EXPECT_EQ((*rig)->tested_bytes(), c.tested);
    // Each chunk, the burn buffer and the mismatch counter; no allocation failed.
    EXPECT_EQ(live_device_memory(), c.chunks + 2);
    EXPECT_EQ(calls("cuMemAlloc_v2"), c.chunks + 2);
  }
}

TEST_F(CudaRigTest, TortureRefusesAGpuWithLessThan576MiBFree) {
  for (std::uint64_t free_bytes : {575 * kMiB, 576 * kMiB - 1}) {
    EXPECT_EQ(open(one_gpu(free_bytes)).error(), "only 575 MiB of VRAM free — too little to test");
  }
  EXPECT_EQ(open(one_gpu(0)).error(), "only 0 MiB of VRAM free — too little to test");
}

TEST_F(CudaRigTest, FailedAllocationsHalveTheChunkDownTo64MiB) {
  {
    auto rig = open(one_gpu(10 * kGiB, {{"allocFailAbove", 100 * kMiB}}));
    ASSERT_TRUE(rig) << rig.error();
    EXPECT_EQ((*rig)->tested_bytes(), 9 * kGiB + 512 * kMiB);
    EXPECT_EQ(live_device_memory(), 152u + 2);
    // 1 GiB, 512, 256 and 128 MiB failed once each; the chunk never grows back.
    EXPECT_EQ(calls("cuMemAlloc_v2"), 4u + 152 + 2);
  }
  {
    // 100 MiB to test: 100 MiB fails at every chunk size down to 64 MiB, which fits.
    auto rig = open(one_gpu(612 * kMiB, {{"allocFailAbove", 64 * kMiB}}));
    ASSERT_TRUE(rig) << rig.error();
    EXPECT_EQ((*rig)->tested_bytes(), 64 * kMiB);
  }
  // Nothing fits: the last failure is the answer, after one try at 64 MiB.
  EXPECT_EQ(open(one_gpu(10 * kGiB, {{"allocFailAbove", 63 * kMiB}})).error(),
            "cuMemAlloc failed (CUresult 2: out of memory)");
  EXPECT_EQ(calls("cuMemAlloc_v2"), 2u + 5);
}

TEST_F(CudaRigTest, BurnInRigHoldsOnlyItsSmallBuffersUpToTheCap) {
  {
    auto rig = open(one_gpu(10 * kGiB, Json::object(), 32767), kGpu0, true);
    ASSERT_TRUE(rig) << rig.error();
    EXPECT_EQ((*rig)->tested_bytes(), 0u);
    EXPECT_EQ(live_device_memory(), 2u);
    EXPECT_EQ(calls("cuMemGetInfo_v2"), 0u);
  }
  EXPECT_EQ(open(one_gpu(10 * kGiB, Json::object(), 32768), kGpu0, true).error(),
            "burn-in buffers exceed GPU_BURN_IN_VRAM_MIB");
  // The cap is the burn-in's; a torture rig of such a GPU opens.
  auto torture = open(one_gpu(10 * kGiB, Json::object(), 32768));
  EXPECT_TRUE(torture) << torture.error();
}

TEST_F(CudaRigTest, JitFailureCarriesTheCompilersLogTrimmed) {
  const Json failure = {
      {"jitFailure", {{"code", 218}, {"log", "\n  ptxas error: line 7: bad  \n"}}}};
  EXPECT_EQ(open(one_gpu(10 * kGiB, failure)).error(),
            "cuModuleLoadDataEx failed (CUresult 218: a PTX JIT compilation failed) / ptxas "
            "error: line 7: bad");
  // Without a log the separator stays: the text keeps one shape.
  const Json silent = {{"jitFailure", {{"code", 218}}}};
  EXPECT_EQ(open(one_gpu(10 * kGiB, silent)).error(),
            "cuModuleLoadDataEx failed (CUresult 218: a PTX JIT compilation failed) / ");
}

TEST_F(CudaRigTest, EveryFailedStepOfTheOpeningReleasesWhatWasAcquired) {
  struct Case {
    const char* entry;
    Json result;
    std::string text;
  };
  const Case cases[] = {
      {"cuDeviceGetCount", 3, "cuDeviceGetCount failed (CUresult 3: initialization error)"},
      {"cuDevicePrimaryCtxRetain", 101,
       "cuDevicePrimaryCtxRetain failed (CUresult 101: invalid device ordinal)"},
      {"cuCtxSetCurrent", 201, "cuCtxSetCurrent failed (CUresult 201: invalid device context)"},
      {"cuModuleGetFunction", 500,
       "cuModuleGetFunction failed (CUresult 500: named symbol not found)"},
      {"cuDeviceGetAttribute", 1, "cuDeviceGetAttribute failed (CUresult 1: invalid argument)"},
      {"cuMemAlloc_v2", 2, "cuMemAlloc failed (CUresult 2: out of memory)"},
      // The burn buffer is held when the counter's allocation fails.
      {"cuMemAlloc_v2",
       {{"code", 2}, {"after", 1}},
       "cuMemAlloc failed (CUresult 2: out of memory)"},
      {"cuMemGetInfo_v2", 1, "cuMemGetInfo failed (CUresult 1: invalid argument)"},
      // The limits are a wish: a driver that refuses them still gets its rig.
      {"cuCtxSetLimit", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.entry, c.result.dump()));
    auto rig = open(one_gpu(10 * kGiB, {{"inject", {{c.entry, c.result}}}}));
    EXPECT_EQ(rig ? "" : rig.error(), c.text);
    rig = RigResult();
    EXPECT_EQ(velmora::testing::fake_cuda_live(fake_library()), 0u);
  }
}

TEST_F(CudaRigTest, MemoryPassesCountExactlyTheWordsThatReadBackWrong) {
  // Two chunks (1 GiB and 512 MiB), so every pass covers a second base.
  const std::pair<std::uint32_t, std::uint32_t> passes[] = {
      {0, 0x00000000}, {0, 0xFFFFFFFF}, {0, 0xAAAAAAAA},
      {0, 0x55555555}, {1, 0x00000000}, {1, 0xFFFFFFFF},
  };
  for (unsigned long long flips : {0, 3}) {
    auto rig = open(one_gpu(2 * kGiB, {{"bitFlips", flips}}));
    ASSERT_TRUE(rig) << rig.error();
    ASSERT_EQ((*rig)->tested_bytes(), 1536 * kMiB);
    for (const auto& [mode, pattern] : passes) {
      SCOPED_TRACE(fmt::format("{} flips, mode {} pattern {:#x}", flips, mode, pattern));
      auto mismatches = (*rig)->memory_pass(mode, pattern);
      ASSERT_TRUE(mismatches) << mismatches.error();
      EXPECT_EQ(*mismatches, 2 * flips);
    }
  }
}

TEST_F(CudaRigTest, RigOperationsAnswerTheFailedCallsText) {
  struct Case {
    const char* entry;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {"cuMemsetD32_v2", 1, "cuMemsetD32 failed (CUresult 1: invalid argument)"},
      {"cuLaunchKernel", 719, "cuLaunchKernel failed (CUresult 719: unspecified launch failure)"},
      {"cuCtxSynchronize", 719,
       "cuCtxSynchronize failed (CUresult 719: unspecified launch failure)"},
      {"cuMemcpyDtoH_v2", 1, "cuMemcpyDtoH failed (CUresult 1: invalid argument)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto rig = open(one_gpu(10 * kGiB, {{"inject", {{c.entry, c.code}}}}));
    ASSERT_TRUE(rig) << rig.error();
    auto pass = (*rig)->memory_pass(1, 0);
    EXPECT_EQ(pass ? "" : pass.error(), c.text);
  }
  // A burn stops at its first failure, however long it was asked to run.
  for (const auto& c : {cases[1], cases[2]}) {
    SCOPED_TRACE(c.entry);
    auto rig = open(one_gpu(10 * kGiB, {{"inject", {{c.entry, c.code}}}}), kGpu0, true);
    ASSERT_TRUE(rig) << rig.error();
    auto burn = (*rig)->burn_for(std::chrono::hours(1));
    EXPECT_EQ(burn ? "" : burn.error(), c.text);
  }
  // The launch covering the whole burn grid fits the burn buffer: only the synchronisation failed.
  EXPECT_EQ(calls("cuLaunchKernel"), 1u);
}

TEST_F(CudaRigTest, AFailedDriverLoadIsKeptAndNotRetried) {
  const std::filesystem::path library = dir_ / "libcuda.so.1";
  CudaDriverCell& missing = driver(one_gpu(10 * kGiB), library.string());
  const auto first = open_cuda_rig(missing, kGpu0, true);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with(
      fmt::format("CUDA driver library ({}) not available: ", library.string())))
      << first.error();
  EXPECT_TRUE(first.error().ends_with(
      " — the worker needs NVIDIA_DRIVER_CAPABILITIES to include 'compute'"));
  std::filesystem::create_symlink(fake_library(), library);
  EXPECT_EQ(open_cuda_rig(missing, kGpu0, true).error(), first.error());

  // A malformed scenario fails cuInit; the cell keeps that even once the scenario is mended.
  CudaDriverCell& malformed = driver({{"devices", "none"}});
  EXPECT_EQ(open_cuda_rig(malformed, kGpu0, true).error(), "cuInit failed (CUresult 999)");
  velmora::testing::write_text(scenario_path_, one_gpu(10 * kGiB).dump());
  EXPECT_EQ(open_cuda_rig(malformed, kGpu0, true).error(), "cuInit failed (CUresult 999)");
  EXPECT_EQ(calls("cuInit"), 1u) << "no cuInit since the failed one";
  auto fresh = open_cuda_rig(driver(one_gpu(10 * kGiB)), kGpu0, true);
  EXPECT_TRUE(fresh) << fresh.error();
}

TEST_F(CudaRigTest, OlderDriverWithoutUuidV2OrErrorTextsStillServes) {
  {
    auto rig = open(one_gpu(10 * kGiB), upper(kGpu0), false, partial_library());
    ASSERT_TRUE(rig) << rig.error();
    EXPECT_EQ((*rig)->tested_bytes(), 9 * kGiB + 512 * kMiB);
    EXPECT_EQ(calls("cuDeviceGetUuid", partial_library()), 1u);
  }
  EXPECT_EQ(open(one_gpu(10 * kGiB, {{"jitFailure", {{"code", 218}, {"log", "bad"}}}}), kGpu0,
                 false, partial_library())
                .error(),
            "cuModuleLoadDataEx failed (CUresult 218) / bad");
  EXPECT_EQ(open(one_gpu(10 * kGiB, {{"inject", {{"cuDeviceGetAttribute", 1}}}}), kGpu0, false,
                 partial_library())
                .error(),
            "cuDeviceGetAttribute failed (CUresult 1)");
}

}  // namespace
}  // namespace velmora::gpu::cuda_rig_tests
