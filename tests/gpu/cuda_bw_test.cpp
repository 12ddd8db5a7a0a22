// The copy-bandwidth measurement against the CUDA stand-in library, with scenarios written per
// test and the link readings scripted on the GPU backend double.
#include "gpu/cuda_bw.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/cuda/fake_cuda_probe.hpp"
#include "fakes/scripted_gpu.hpp"
#include "support/test_support.hpp"
#include "util/runtime.hpp"

namespace velmora::gpu {
namespace {

using nlohmann::json;
using testing::fake_cuda_calls;
using testing::fake_cuda_live;
using Link = std::pair<std::uint32_t, std::uint32_t>;

const std::string kFakeCuda = std::string(VLMR_FAKE_CUDA_DIR) + "/libcuda.so.1";

json device(const std::string& bus_id) {
  return {{"uuid", "GPU-3f1c0a2e-7b4d-4c1e-9a00-5e8d2b6c0000"},
          {"busId", bus_id},
          {"smCount", 132},
          {"freeMemory", 80ULL << 30}};
}

// Two CUDA devices, on 3b and 18; copies take no noticeable time.
json two_devices() {
  // The rate is in bytes per second: a copy of 268435456 bytes at 1e15 takes about 0.27
  // microseconds.
  return {{"devices", {device("0000:3b:00.0"), device("0000:18:00.0")}}, {"copyRate", 1e15}};
}

// The hook receives the time really measured and its return value is used in its place. A fixed
// 0.2 s makes each direction come out at exactly 26.8, whatever the speed of the machine.
BandwidthOptions pinned_options() {
  BandwidthOptions options;
  options.library = kFakeCuda;
  options.elapsed = [](std::chrono::duration<double>) {
    return std::chrono::duration<double>(0.2);
  };
  return options;
}

class CudaBandwidth : public ::testing::Test {
 protected:
  // Points the stand-in at `scenario` for the next cuInit.
  void use(const json& scenario) {
    testing::write_text(dir_ / "scenario.json", scenario.dump());
    // `emplace` destroys the previous setting before it makes the new one, so a test can switch
    // scenarios repeatedly without nesting them.
    env_.emplace("FAKE_CUDA_SCENARIO", (dir_ / "scenario.json").string());
  }

  // Checks that device memory, host memory and retained contexts are all back to zero. The counts
  // live in the library, so a leak would also show up in later checks in the same process.
  void expect_nothing_held() {
    EXPECT_EQ(fake_cuda_live(kFakeCuda, "device"), 0u);
    EXPECT_EQ(fake_cuda_live(kFakeCuda, "host"), 0u);
    EXPECT_EQ(fake_cuda_live(kFakeCuda, "contexts"), 0u);
  }

  testing::TempDir dir_;
  // Declared after `dir_` and so destroyed first: the variable is dropped before the directory it
  // points into.
  std::optional<testing::ScopedEnv> env_;
  testing::ScriptedGpuBackend backend_;
};

TEST(NormalizeBusId, FollowsTheSysfsRuleWithoutItsCharacterCheck) {
  // Three-part IDs are trimmed, lowercased and given a four-digit domain: "0000000A" keeps its
  // last four digits and becomes "000a", "A" is padded to "000a", and an empty domain becomes
  // "0000". With any other number of parts the domain is left alone, so "3B:00.0" is only
  // lowercased.
  const std::pair<const char*, const char*> cases[] = {
      {"00000000:3B:00.0", "0000:3b:00.0"},
      {"0000:3b:00.0", "0000:3b:00.0"},
      {"  0000000A:AF:00.1\n", "000a:af:00.1"},
      {"3b:00.0", "3b:00.0"},
      {"3B:00.0", "3b:00.0"},
      {"A:3b:00.0", "000a:3b:00.0"},
      {":3b:00.0", "0000:3b:00.0"},
      {"0001:3b:00.0:extra", "0001:3b:00.0:extra"},
      {"", ""},
  };
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(normalize_bus_id(given), expected) << given;
  }
}

TEST(BandwidthGbps, RoundsToOneDecimalOfTheTimedVolume) {
  // The timed volume is twenty copies of 268435456 bytes, 5368709120 in all. Over 0.2 s that is
  // 26.8435456 GB/s, and over 1 s it is 5.36870912, which rounds up to 5.4.
  EXPECT_DOUBLE_EQ(bandwidth_gbps(0.2), 26.8);  // 26.8435456
  EXPECT_DOUBLE_EQ(bandwidth_gbps(1.0), 5.4);
}

TEST_F(CudaBandwidth, MeasuresTargetsInOrderAndReportsTheOnesCudaCannotSee) {
  use(two_devices());
  backend_.set_pcie_link(0, {Link{4, 8}, std::nullopt, Link{3, 16}});
  // The scenario lists 3b and then 18, so target 2 is CUDA's second device. Targets have to be
  // matched by bus ID, since their indexes do not follow CUDA's order.
  const std::vector<BandwidthTarget> targets{
      {0, "00000000:3B:00.0"}, {1, "00000000:AF:00.0"}, {2, "00000000:18:00.0"}};

  auto results = measure_host_device_bandwidth(targets, backend_, pinned_options());

  ASSERT_TRUE(results.has_value()) << results.error();
  ASSERT_EQ(results->size(), 3u);
  const BandwidthResult& first = (*results)[0];
  EXPECT_EQ(first.index, 0u);
  EXPECT_EQ(first.error, std::nullopt);
  EXPECT_EQ(first.h2d_gbps, 26.8);
  EXPECT_EQ(first.d2h_gbps, 26.8);
  // Highest generation and highest width, each on its own, from the samples that answered.
  EXPECT_EQ(first.link_under_load, (Link{4, 16}));

  const BandwidthResult& unseen = (*results)[1];
  EXPECT_EQ(unseen.index, 1u);
  // The message quotes the bus ID as the caller wrote it, not in its normalized form.
  EXPECT_EQ(unseen.error, "no CUDA device matches PCI 00000000:AF:00.0");
  EXPECT_EQ(unseen.h2d_gbps, std::nullopt);
  EXPECT_EQ(unseen.d2h_gbps, std::nullopt);
  EXPECT_EQ(unseen.link_under_load, std::nullopt);

  const BandwidthResult& last = (*results)[2];
  EXPECT_EQ(last.index, 2u);
  EXPECT_EQ(last.error, std::nullopt);
  EXPECT_EQ(last.h2d_gbps, 26.8);
  // No sample answered for this GPU.
  EXPECT_EQ(last.link_under_load, std::nullopt);

  // Three warm-up copies per direction, each followed by a link sample, and twenty timed ones.
  EXPECT_EQ(backend_.pcie_link_reads(0), 6u);
  // A target that CUDA cannot see is never put under load, so its link is not sampled either.
  EXPECT_EQ(backend_.pcie_link_reads(1), 0u);
  // Two GPUs were measured, each with 3 warm-up and 20 timed copies per direction: 2 * 23 = 46.
  EXPECT_EQ(fake_cuda_calls(kFakeCuda, "cuMemcpyHtoD_v2"), 46u);
  EXPECT_EQ(fake_cuda_calls(kFakeCuda, "cuMemcpyDtoH_v2"), 46u);
  expect_nothing_held();
}

TEST_F(CudaBandwidth, TimesTheCopiesWhenNoElapsedTimeIsInjected) {
  json scenario = two_devices();
  // One copy is 268435456 bytes, so a rate of a thousand times that per second gives one
  // thousandth of a second.
  scenario["copyRate"] = 268435456e3;  // a copy sleeps 1 ms
  use(scenario);
  BandwidthOptions options;
  options.library = kFakeCuda;
  std::vector<double> measured;
  // Records the real duration and returns it unchanged, so the reported bandwidth can be worked
  // out again from the same number.
  options.elapsed = [&measured](std::chrono::duration<double> elapsed) {
    measured.push_back(elapsed.count());
    return elapsed;
  };

  auto results = measure_host_device_bandwidth({{0, "0000:18:00.0"}}, backend_, options);

  ASSERT_TRUE(results.has_value()) << results.error();
  // The hook runs once per direction, host to device first; the warm-up copies do not reach it.
  ASSERT_EQ(measured.size(), 2u);
  for (double seconds : measured) EXPECT_GE(seconds, 0.020);  // twenty sleeps of 1 ms at least
  EXPECT_EQ((*results)[0].h2d_gbps, bandwidth_gbps(measured[0]));
  EXPECT_EQ((*results)[0].d2h_gbps, bandwidth_gbps(measured[1]));
}

TEST_F(CudaBandwidth, NeedsNoErrorStringEntryPoint) {
  use(two_devices());
  BandwidthOptions options = pinned_options();
  options.library = std::string(VLMR_FAKE_CUDA_PARTIAL_DIR) + "/libcuda.so.1";

  auto results = measure_host_device_bandwidth({{0, "0000:3b:00.0"}}, backend_, options);

  ASSERT_TRUE(results.has_value()) << results.error();
  EXPECT_EQ((*results)[0].h2d_gbps, 26.8);
}

// A failure on one GPU is that GPU's error; the next GPU is still measured, and nothing of the
// failed one stays allocated or retained.
TEST_F(CudaBandwidth, AFailedStepReleasesTheGpuAndTheNextOneIsMeasured) {
  struct Case {
    const char* call;
    json rule;
    const char* error;
  };
  // A bare number makes the call fail from the first time on; "after" lets that many calls succeed
  // first. With 3 warm-up copies, "after" 3 fails the first timed copy, and "after" 22 lets 3 + 19
  // through and fails the last of the twenty.
  const Case cases[] = {
      {"cuDevicePrimaryCtxRetain", 101, "cuDevicePrimaryCtxRetain failed (CUresult 101)"},
      {"cuCtxSetCurrent", 201, "cuCtxSetCurrent failed (CUresult 201)"},
      {"cuMemAlloc_v2", 2, "cuMemAlloc failed (CUresult 2)"},
      {"cuMemAllocHost_v2", 2, "cuMemAllocHost failed (CUresult 2)"},
      {"cuMemcpyHtoD_v2", 719, "warmup memcpy failed (CUresult 719)"},
      {"cuMemcpyHtoD_v2", {{"code", 719}, {"after", 3}}, "timed memcpy failed (CUresult 719)"},
      {"cuMemcpyDtoH_v2", 719, "warmup memcpy failed (CUresult 719)"},
      {"cuMemcpyDtoH_v2", {{"code", 719}, {"after", 22}}, "timed memcpy failed (CUresult 719)"},
      {"cuCtxSynchronize", 999, "cuCtxSynchronize failed (CUresult 999)"},
      {"cuCtxSynchronize", {{"code", 999}, {"after", 3}}, "cuCtxSynchronize failed (CUresult 999)"},
  };
  for (const Case& c : cases) {
    // The inner concatenation makes a std::string first, because two C strings cannot be added.
    SCOPED_TRACE(c.call + (" " + c.rule.dump()));
    json scenario = two_devices();
    // The rule sits on the first device alone, so the same call still works for the second GPU.
    scenario["devices"][0]["inject"] = {{c.call, c.rule}};
    use(scenario);

    auto results = measure_host_device_bandwidth({{0, "0000:3b:00.0"}, {1, "0000:18:00.0"}},
                                                 backend_, pinned_options());

    ASSERT_TRUE(results.has_value()) << results.error();
    EXPECT_EQ((*results)[0].error, c.error);
    // Both figures are absent even where the host-to-device copies had finished and only the other
    // direction failed: a GPU with an error reports no partial result.
    EXPECT_EQ((*results)[0].h2d_gbps, std::nullopt);
    EXPECT_EQ((*results)[0].d2h_gbps, std::nullopt);
    EXPECT_EQ((*results)[1].error, std::nullopt);
    EXPECT_EQ((*results)[1].d2h_gbps, 26.8);
    // Checked for every case, so a leak is reported under the rule that caused it.
    expect_nothing_held();
  }
}

TEST_F(CudaBandwidth, ANonPositiveElapsedTimeIsAnError) {
  use(two_devices());
  BandwidthOptions options = pinned_options();
  // Bandwidth is volume divided by time, so a zero duration has to be refused before the division.
  options.elapsed = [](std::chrono::duration<double>) { return std::chrono::duration<double>(0); };

  auto results = measure_host_device_bandwidth({{0, "0000:3b:00.0"}}, backend_, options);

  ASSERT_TRUE(results.has_value()) << results.error();
  EXPECT_EQ((*results)[0].error, "non-positive elapsed time");
  EXPECT_EQ((*results)[0].h2d_gbps, std::nullopt);
  expect_nothing_held();
}

// Failures before any GPU is touched fail the whole measurement.
TEST_F(CudaBandwidth, FailsWholeWhenTheDriverCannotBeUsed) {
  {
    SCOPED_TRACE("no library");
    BandwidthOptions options = pinned_options();
    options.library = dir_.path().string() + "/libcuda.so.1";
    auto results = measure_host_device_bandwidth({{0, "0000:3b:00.0"}}, backend_, options);
    ASSERT_FALSE(results.has_value());
    // The library path appears twice: once in the measurement's own wording and again at the start
    // of the loader's message.
    EXPECT_TRUE(results.error().starts_with("CUDA driver library (" + options.library +
                                            ") not available: " + options.library))
        << results.error();
    EXPECT_TRUE(results.error().ends_with(
        " — the worker needs NVIDIA_DRIVER_CAPABILITIES to include 'compute'"))
        << results.error();
  }
  {
    SCOPED_TRACE("a library without the driver's entry points");
    BandwidthOptions options = pinned_options();
    // This library loads without trouble, so the failure comes from the symbol lookup, which names
    // the first entry point it misses.
    options.library = std::string(VLMR_FAKE_NVML_DIR) + "/libnvidia-ml.so.1";
    auto results = measure_host_device_bandwidth({{0, "0000:3b:00.0"}}, backend_, options);
    ASSERT_FALSE(results.has_value());
    EXPECT_TRUE(results.error().starts_with("libcuda missing cuInit: ")) << results.error();
  }
  {
    SCOPED_TRACE("malformed scenario");
    testing::write_text(dir_ / "malformed.json", R"({"devices": [)");
    // A setting local to this block, so it ends before the next block installs its own scenario.
    testing::ScopedEnv env("FAKE_CUDA_SCENARIO", (dir_ / "malformed.json").string());
    auto results = measure_host_device_bandwidth({{0, "0000:3b:00.0"}}, backend_, pinned_options());
    ASSERT_FALSE(results.has_value());
    EXPECT_EQ(results.error(), "cuInit failed (CUresult 999)");
  }
  {
    SCOPED_TRACE("device count");
    json scenario = two_devices();
    // Placed at the top level and not under a device, because counting devices is not a call on
    // any one of them.
    scenario["inject"] = {{"cuDeviceGetCount", 3}};
    use(scenario);
    auto results = measure_host_device_bandwidth({{0, "0000:3b:00.0"}}, backend_, pinned_options());
    ASSERT_FALSE(results.has_value());
    EXPECT_EQ(results.error(), "cuDeviceGetCount failed");
  }
}

TEST_F(CudaBandwidth, DevicesWhoseBusIdCannotBeReadAreLeftOut) {
  json scenario = two_devices();
  // One unreadable device must not fail the whole call. Its target then gets the same error as a
  // GPU that CUDA does not list, and the other one is measured as usual.
  scenario["devices"][0]["inject"] = {{"cuDeviceGetPCIBusId", 1}};
  use(scenario);

  auto results = measure_host_device_bandwidth({{0, "0000:3b:00.0"}, {1, "0000:18:00.0"}}, backend_,
                                               pinned_options());

  ASSERT_TRUE(results.has_value()) << results.error();
  EXPECT_EQ((*results)[0].error, "no CUDA device matches PCI 0000:3b:00.0");
  EXPECT_EQ((*results)[1].h2d_gbps, 26.8);
}

TEST_F(CudaBandwidth, RunsOnTheBlockingPool) {
  use(two_devices());
  util::Runtime rt(1, 1);
  auto backend = std::make_shared<testing::ScriptedGpuBackend>();
  // Index 3 is the caller's GPU number, used for the link readings. The scenario has only two CUDA
  // devices, so it cannot be CUDA's ordinal.
  backend->set_pcie_link(3, {Link{5, 16}});

  // The awaitable form shares ownership of the backend, where the direct call above borrows a
  // reference.
  auto results =
      rt.block_on(measure_pcie_bandwidth({{3, "00000000:18:00.0"}}, backend, pinned_options()));

  ASSERT_TRUE(results.has_value()) << results.error();
  EXPECT_EQ((*results)[0].h2d_gbps, 26.8);
  EXPECT_EQ((*results)[0].link_under_load, (Link{5, 16}));
  expect_nothing_held();
}

TEST_F(CudaBandwidth, AJobThatThrowsIsAFailedTask) {
  use(two_devices());
  util::Runtime rt(1, 1);
  BandwidthOptions options = pinned_options();
  // The return type is spelled out because a body that only throws would be deduced as void and
  // would not fit the hook.
  options.elapsed = [](std::chrono::duration<double>) -> std::chrono::duration<double> {
    throw std::runtime_error("clock gone");
  };

  auto results = rt.block_on(measure_pcie_bandwidth(
      {{0, "0000:3b:00.0"}}, std::make_shared<testing::ScriptedGpuBackend>(), options));

  // The exception becomes an error value with its text and does not escape from `block_on`.
  ASSERT_FALSE(results.has_value());
  EXPECT_EQ(results.error(), "bandwidth measurement task failed: clock gone");
  // Unwinding still gave everything back.
  expect_nothing_held();
}

}  // namespace
}  // namespace velmora::gpu
