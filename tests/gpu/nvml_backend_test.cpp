// The NVML backend against the stand-in library, driven by scenario files written per test.
#include "gpu/nvml_backend.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gpu/backend.hpp"
#include "support/test_support.hpp"

namespace velmora::gpu {
namespace {

using nlohmann::json;

constexpr std::uint64_t kGiB = 1ULL << 30;

// The index is added to 0x10 and printed in hex: bus_id(3) is "00000000:13:00.0". NVLink scenarios
// use these strings to point one GPU at another.
std::string bus_id(int index) { return fmt::format("00000000:{:02X}:00.0", 0x10 + index); }
// Meant for single-digit indices: uuid(3) is "GPU-00000003".
std::string uuid(int index) { return fmt::format("GPU-0000000{}", index); }

// A GPU that answers every query the all-or-nothing paths need; tests add or remove keys.
json gpu(int index) {
  // Used and free add up to the total, but the odd 12345 bytes make both fall between whole MiB,
  // so rounding shows. The two power limits differ so that a test can see which one was read.
  return {
      {"name", "Test GPU"},
      {"uuid", uuid(index)},
      {"busId", bus_id(index)},
      {"memory", {{"total", 80 * kGiB}, {"used", 2 * kGiB + 12345}, {"free", 78 * kGiB - 12345}}},
      {"utilization", {{"gpu", 40}, {"memory", 20}}},
      {"temperature", 51},
      {"powerUsage", 250456},
      {"enforcedPowerLimit", 700000},
      {"powerManagementLimit", 650000},
  };
}

// A final newline adds no empty line, and empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Without a space, find gives npos and the whole line is returned.
std::string first_word(const std::string& line) { return line.substr(0, line.find(' ')); }

// The environment points at fixed paths inside dir_, so a test changes the scenario by rewriting
// the file and opening a new backend.
class NvmlBackendTest : public ::testing::Test {
 protected:
  // Writes the scenario and opens the stand-in library from `dir` on it.
  std::shared_ptr<GpuBackend> open(const json& gpus, const json& returns = json::array(),
                                   const std::string& dir = VLMR_FAKE_NVML_DIR) {
    // `returns` injects NVML codes by function and, optionally, by GPU and call number; left out,
    // every call answers from `gpus`.
    json scenario = {{"driverVersion", "550.54.15"}, {"gpus", gpus}, {"returns", returns}};
    velmora::testing::write_text(scenario_path_, scenario.dump());
    return open_gpu_backend(dir + "/libnvidia-ml.so.1");
  }

  // The calls made since the last look, one line each.
  std::vector<std::string> take_call_log() {
    // A missing file means no calls were made. Removing it after reading starts the next look from
    // nothing, which works because the library creates the log again at its next call.
    auto lines = std::filesystem::exists(call_log_)
                     ? lines_of(velmora::testing::read_text(call_log_))
                     : std::vector<std::string>{};
    std::filesystem::remove(call_log_);
    return lines;
  }

  // Unlike the call log this one is not consumed: it grows over all backends a test opens, so
  // tests compare either the whole of it or its last line.
  std::vector<std::string> write_log() const {
    return std::filesystem::exists(write_log_) ? lines_of(velmora::testing::read_text(write_log_))
                                               : std::vector<std::string>{};
  }

  static bool root() { return geteuid() == 0; }

  // The members below are built from dir_, so it has to stay first. The variables are set last,
  // but still before a test body can open the library.
  velmora::testing::TempDir dir_;
  std::filesystem::path scenario_path_ = dir_ / "scenario.json";
  std::filesystem::path call_log_ = dir_ / "calls.log";
  std::filesystem::path write_log_ = dir_ / "writes.log";
  velmora::testing::ScopedEnv scenario_env_{"FAKE_NVML_SCENARIO", scenario_path_.string()};
  velmora::testing::ScopedEnv call_env_{"FAKE_NVML_CALL_LOG", call_log_.string()};
  velmora::testing::ScopedEnv write_env_{"FAKE_NVML_WRITE_LOG", write_log_.string()};
};

// Operations that return a result carry the reason as their error, while those that return an
// optional can only answer nullopt. The text must be the same everywhere, so that a caller sees
// the cause whichever call it makes.
void expect_every_operation_fails(const GpuBackend& backend, const std::string& text) {
  const std::vector<std::uint32_t> indices{0};
  EXPECT_EQ(backend.init_failure(), text);
  EXPECT_FALSE(backend.available());
  EXPECT_EQ(backend.backend_vendor(), "nvidia");
  EXPECT_EQ(backend.count_gpus().error(), text);
  EXPECT_EQ(backend.read_driver_version(), std::nullopt);
  EXPECT_EQ(backend.sample_gpus().error(), text);
  EXPECT_EQ(backend.list_gpus().error(), text);
  EXPECT_EQ(backend.read_throttle_reasons(indices).error(), text);
  EXPECT_EQ(backend.read_gpu_health(indices).error(), text);
  EXPECT_EQ(backend.list_compute_processes(uuid(0)).error(), text);
  EXPECT_EQ(backend.sample_thermals(uuid(0)).error(), text);
  EXPECT_EQ(backend.read_gpu_details().error(), text);
  EXPECT_EQ(backend.read_power_clock_state(0), std::nullopt);
  EXPECT_EQ(backend.read_pcie_link(0), std::nullopt);
  EXPECT_EQ(backend.set_persistence_mode(0, true).error(), text);
  EXPECT_EQ(backend.lock_gpu_clocks(0, 1200, 1200).error(), text);
  EXPECT_EQ(backend.reset_gpu_locked_clocks(0).error(), text);
  EXPECT_EQ(backend.set_power_limit(0, 300).error(), text);
}

TEST_F(NvmlBackendTest, MissingLibraryFailsEveryOperationWithTheLoaderText) {
  // The directory does not exist, so loading fails before any NVML call. The loader's message is
  // not fixed, so only the prefix and the library name are checked.
  auto backend = open_gpu_backend((dir_ / "no-such-dir" / "libnvidia-ml.so.1").string());
  ASSERT_TRUE(backend->init_failure());
  const std::string text = *backend->init_failure();
  EXPECT_TRUE(text.starts_with("NVML init failed: ")) << text;
  EXPECT_NE(text.find("libnvidia-ml.so.1"), std::string::npos) << text;
  expect_every_operation_fails(*backend, text);

  // A backend built from a given text must behave like one whose library failed to load, and must
  // not add a second prefix.
  expect_every_operation_fails(*GpuBackend::unavailable("NVML init failed: kept"),
                               "NVML init failed: kept");
}

// Here the library loads but nvmlInit fails, so the text after the prefix is NVML's own wording
// for the return code.
TEST_F(NvmlBackendTest, InitFailuresKeepNvmlsText) {
  struct Case {
    const char* scenario;  // null: no scenario file at all
    const char* text;
  };
  const Case cases[] = {
      {nullptr, "NVML init failed: Driver Not Loaded"},
      {"{\"gpus\": [", "NVML init failed: Unknown Error"},
      {R"({"gpus": 3})", "NVML init failed: Unknown Error"},
      {R"({"initReturn": 18, "gpus": []})",
       "NVML init failed: RM has detected an NVML/RM version mismatch"},
  };
  for (const auto& c : cases) {
    // Removing the file first keeps the null case from finding a leftover scenario; removing a
    // file that is not there is no error.
    std::filesystem::remove(scenario_path_);
    if (c.scenario) velmora::testing::write_text(scenario_path_, c.scenario);
    auto backend = open_gpu_backend(std::string(VLMR_FAKE_NVML_DIR) + "/libnvidia-ml.so.1");
    EXPECT_EQ(backend->init_failure(), c.text) << (c.scenario ? c.scenario : "no scenario");
    EXPECT_EQ(backend->count_gpus().error(), c.text);
  }
}

// Zero GPUs is a working state, not a failure: lists come back empty, and only calls that name a
// GPU fail.
TEST_F(NvmlBackendTest, NodeWithoutGpus) {
  auto backend = open(json::array());
  // The message is evaluated only when the assertion fails, so init_failure() is dereferenced only
  // where it should hold a text. The `.error()` messages in later tests rely on the same.
  ASSERT_TRUE(backend->available()) << *backend->init_failure();
  EXPECT_EQ(backend->count_gpus(), 0U);
  EXPECT_EQ(backend->read_driver_version(), "550.54.15");
  EXPECT_TRUE(backend->sample_gpus()->empty());
  EXPECT_TRUE(backend->list_gpus()->empty());
  EXPECT_TRUE(backend->read_gpu_details()->empty());
  EXPECT_TRUE(backend->read_throttle_reasons({})->empty());
  EXPECT_EQ(backend->read_power_clock_state(0), std::nullopt);
  // Index 0 is already out of range here, and a UUID that matches nothing gives a different error.
  EXPECT_EQ(backend->set_power_limit(0, 300).error(), "Invalid Argument");
  EXPECT_EQ(backend->list_compute_processes(uuid(0)).error(), "Not Found");
}

TEST_F(NvmlBackendTest, CountFailureAndMissingDriverVersion) {
  // Neither rule names a GPU or a call, so both functions fail each time they are called.
  auto backend = open(json::array({gpu(0)}),
                      json::array({{{"function", "nvmlDeviceGetCount_v2"}, {"code", 15}},
                                   {{"function", "nvmlSystemGetDriverVersion"}, {"code", 3}}}));
  // A failed count gets its own prefix, whereas a failed per-GPU query passes on NVML's bare text.
  // The driver version is optional and turns into nullopt.
  EXPECT_EQ(backend->count_gpus().error(), "NVML device_count failed: GPU is lost");
  EXPECT_EQ(backend->sample_gpus().error(), "NVML device_count failed: GPU is lost");
  EXPECT_EQ(backend->read_driver_version(), std::nullopt);
}

TEST_F(NvmlBackendTest, SampleGpusConvertsAndFallsBack) {
  // Without a name the backend uses "NVIDIA GPU", and without an enforced limit it takes the
  // management limit, 650000 mW or 650 W.
  json bare = gpu(1);
  bare.erase("name");
  bare.erase("enforcedPowerLimit");
  // Only this GPU has an SM clock, so the two samples cover the value being present and absent.
  json clocked = gpu(0);
  clocked["clocks"] = {{"sm", 1755}};
  auto backend = open(json::array({clocked, bare}));
  auto samples = backend->sample_gpus();
  ASSERT_TRUE(samples) << samples.error();
  ASSERT_EQ(samples->size(), 2U);
  const GpuSample& first = (*samples)[0];
  EXPECT_EQ(first.index, 0U);
  EXPECT_EQ(first.name, "Test GPU");
  // Sizes are whole MiB: 80 GiB is 80 * 1024 = 81920.
  EXPECT_EQ(first.vram_total, 81920U);
  EXPECT_EQ(first.vram_used, 2048U);  // the 12345 bytes beyond are dropped
  // 78 GiB is 79872 MiB, and 12345 bytes less truncates to 79871. Used and free therefore add up
  // to 81919, one short of the total.
  EXPECT_EQ(first.vram_free, 79871U);
  EXPECT_DOUBLE_EQ(first.utilization, 40);
  EXPECT_DOUBLE_EQ(first.utilization_memory, 20);
  EXPECT_DOUBLE_EQ(first.temperature, 51);
  // NVML reports milliwatts, so 250456 becomes 250.456 W with the fraction kept.
  EXPECT_DOUBLE_EQ(first.power_draw, 250.456);
  EXPECT_DOUBLE_EQ(first.power_limit, 700);
  EXPECT_EQ(first.clock_sm_mhz, 1755U);
  // sample_gpus() leaves these two fields unset.
  EXPECT_FALSE(first.throttle_reasons);
  EXPECT_FALSE(first.ours);

  const GpuSample& second = (*samples)[1];
  EXPECT_EQ(second.index, 1U);
  EXPECT_EQ(second.name, "NVIDIA GPU");
  EXPECT_DOUBLE_EQ(second.power_limit, 650);
  EXPECT_EQ(second.clock_sm_mhz, std::nullopt);
}

TEST_F(NvmlBackendTest, SampleGpusIsAllOrNothing) {
  // GPU 0 would read correctly, but one lost GPU makes the whole sample an error, so callers do
  // not get a shorter list.
  auto backend = open(
      json::array({gpu(0), gpu(1)}),
      json::array({{{"function", "nvmlDeviceGetUtilizationRates"}, {"gpu", 1}, {"code", 15}}}));
  EXPECT_EQ(backend->sample_gpus().error(), "GPU is lost");

  // With both limits gone the fallback has nothing left to read. A limit is therefore required,
  // unlike the name or the SM clock.
  json no_limits = gpu(0);
  no_limits.erase("enforcedPowerLimit");
  no_limits.erase("powerManagementLimit");
  EXPECT_EQ(open(json::array({no_limits}))->sample_gpus().error(), "Not Supported");
}

TEST_F(NvmlBackendTest, SampleGpusCallOrder) {
  json card = gpu(0);
  // Taking the enforced limit away forces the fallback, so that its query appears in the sequence
  // too.
  card.erase("enforcedPowerLimit");
  auto backend = open(json::array({card}));
  // Throws away the calls made while opening, so that only those of sample_gpus() are compared.
  take_call_log();
  ASSERT_TRUE(backend->sample_gpus());
  std::vector<std::string> names;
  for (const auto& line : take_call_log()) {
    // The memory query may go through the process-wide handle before the backend's own.
    if (!names.empty() && names.back() == first_word(line) &&
        first_word(line) == "nvmlDeviceGetMemoryInfo_v2") {
      // Folds a repeat of the memory query directly after itself into one entry; any other
      // repeated call still fails the comparison.
      continue;
    }
    names.push_back(first_word(line));
  }
  // The required values come first, then the two that may be missing, the SM clock and the name.
  const std::vector<std::string> expected{
      "nvmlDeviceGetCount_v2",           "nvmlDeviceGetHandleByIndex_v2",
      "nvmlDeviceGetMemoryInfo_v2",      "nvmlDeviceGetUtilizationRates",
      "nvmlDeviceGetTemperature",        "nvmlDeviceGetPowerUsage",
      "nvmlDeviceGetEnforcedPowerLimit", "nvmlDeviceGetPowerManagementLimit",
      "nvmlDeviceGetClockInfo",          "nvmlDeviceGetName",
  };
  EXPECT_EQ(names, expected);
}

TEST_F(NvmlBackendTest, ListGpusKeepsEntriesWithMissingValues) {
  json full = gpu(0);
  full["computeCapability"] = {{"major", 9}, {"minor", 0}};
  full["maxClocks"] = {{"sm", 1980}};
  // 700049 mW is 700.049 W, which has to come back as exactly 700.0 below.
  full["powerConstraints"] = {{"min", 200000}, {"max", 700049}};
  json mig_without_uuid = gpu(1);
  // A MIG device without a UUID must still be listed, and with its parent, because the parent is
  // found through its own handle.
  mig_without_uuid.erase("uuid");
  mig_without_uuid["migParent"] = 0;
  json mig_orphan = gpu(2);
  mig_orphan["migParent"] = 0;
  // 42505273344 bytes are about 39.586 GiB, which rounds to 39.6; cutting off after one decimal
  // would give 39.5.
  mig_orphan["memory"]["total"] = 42505273344ULL;
  // The rule makes the parent lookup fail for GPU 2 alone, so that entry loses its parent UUID but
  // is still reported as "mig".
  auto backend = open(json::array({full, mig_without_uuid, mig_orphan}),
                      json::array({{{"function", "nvmlDeviceGetDeviceHandleFromMigDeviceHandle"},
                                    {"gpu", 2},
                                    {"code", 3}}}));
  auto entries = backend->list_gpus();
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 3U);

  const GpuInventoryEntry& physical = (*entries)[0];
  EXPECT_EQ(physical.index, 0U);
  EXPECT_EQ(physical.name, "Test GPU");
  EXPECT_EQ(physical.kind, "physical");
  EXPECT_EQ(physical.pci_bus_id, bus_id(0));
  EXPECT_EQ(physical.gpu_uuid, uuid(0));
  EXPECT_EQ(physical.parent_gpu_uuid, std::nullopt);
  EXPECT_DOUBLE_EQ(physical.vram_gb, 80.0);
  EXPECT_EQ(physical.vendor, "nvidia");
  EXPECT_EQ(physical.compute_capability, "9.0");
  EXPECT_EQ(physical.clock_max_mhz, 1980U);
  EXPECT_EQ(physical.power_max_limit_w, 700.0);
  EXPECT_TRUE(physical.nvlink_peers.empty());

  const GpuInventoryEntry& mig = (*entries)[1];
  EXPECT_EQ(mig.index, 1U);
  EXPECT_EQ(mig.kind, "mig");
  EXPECT_EQ(mig.gpu_uuid, std::nullopt);
  EXPECT_EQ(mig.parent_gpu_uuid, uuid(0));
  // The scenario has no such values for this GPU, and each one turns into nullopt without dropping
  // the entry.
  EXPECT_EQ(mig.compute_capability, std::nullopt);
  EXPECT_EQ(mig.clock_max_mhz, std::nullopt);
  EXPECT_EQ(mig.power_max_limit_w, std::nullopt);

  const GpuInventoryEntry& orphan = (*entries)[2];
  EXPECT_EQ(orphan.kind, "mig");
  EXPECT_EQ(orphan.gpu_uuid, uuid(2));
  EXPECT_EQ(orphan.parent_gpu_uuid, std::nullopt);
  EXPECT_DOUBLE_EQ(orphan.vram_gb, 39.6);
}

TEST_F(NvmlBackendTest, ThrottleReasonsAndHealthFollowTheGivenIndices) {
  json throttled = gpu(1);
  // 0x104 is 0x100 + 0x4, two separate reasons; the names are expected from the lowest bit up.
  throttled["throttleReasons"] = 0x104;
  throttled["clocks"] = {{"sm", 1410}};
  throttled["ecc"] = {{"corrected", 7}, {"uncorrected", 1}};
  throttled["retiredPages"] = {{"singleBit", 3}, {"doubleBit", 2}};
  throttled["retiredPagesPending"] = true;
  throttled["pcieReplayCounter"] = 42;
  auto backend = open(json::array({gpu(0), throttled}));

  // Deliberately not ascending: results must follow the order of the request, so entry 0 describes
  // GPU 1.
  const std::vector<std::uint32_t> indices{1, 0};
  auto states = backend->read_throttle_reasons(indices);
  ASSERT_TRUE(states) << states.error();
  ASSERT_EQ(states->size(), 2U);
  EXPECT_EQ((*states)[0].index, 1U);
  EXPECT_EQ((*states)[0].reasons,
            (std::vector<std::string>{"sw_power_cap", "display_clock_setting"}));
  EXPECT_EQ((*states)[0].clock_sm_mhz, 1410U);
  EXPECT_EQ((*states)[1].index, 0U);
  // GPU 0 gives no throttle value, which reads as an empty list and not as an error.
  EXPECT_TRUE((*states)[1].reasons.empty());
  EXPECT_EQ((*states)[1].clock_sm_mhz, std::nullopt);
  EXPECT_GT((*states)[0].sampled_at, 0);
  // One timestamp is taken for the whole call, so the entries can be compared as a single
  // snapshot.
  EXPECT_EQ((*states)[0].sampled_at, (*states)[1].sampled_at);

  auto health = backend->read_gpu_health(indices);
  ASSERT_TRUE(health) << health.error();
  ASSERT_EQ(health->size(), 2U);
  const GpuHealthCounters& counted = (*health)[0];
  EXPECT_EQ(counted.index, 1U);
  EXPECT_EQ(counted.ecc_corrected_aggregate, 7U);
  EXPECT_EQ(counted.ecc_uncorrected_aggregate, 1U);
  EXPECT_EQ(counted.retired_pages_single_bit, 3U);
  EXPECT_EQ(counted.retired_pages_double_bit, 2U);
  EXPECT_EQ(counted.retired_pages_pending, true);
  EXPECT_EQ(counted.pcie_replay_counter, 42U);
  // GPU 0 has none of the counters, so its entry must equal a default one with just index and time
  // filled in. A counter reported as 0 instead of unset would fail here if the default is unset.
  GpuHealthCounters bare;
  bare.index = 0;
  bare.sampled_at = counted.sampled_at;
  EXPECT_EQ((*health)[1], bare);

  // GPU 0 exists and 5 does not: a single bad index fails the whole request.
  const std::vector<std::uint32_t> beyond{0, 5};
  EXPECT_EQ(backend->read_throttle_reasons(beyond).error(), "Invalid Argument");
  EXPECT_EQ(backend->read_gpu_health(beyond).error(), "Invalid Argument");
}

TEST_F(NvmlBackendTest, ThermalSampleMemoryTemperature) {
  struct Case {
    std::optional<json> field;  // "memoryTemperature"; none: the key is absent
    std::optional<double> expected;
  };
  // The type tag says which member of the value union to read, so each tag gets its own number.
  // Zero, negative values, an unknown tag and a field with its own error code all mean that there
  // is no reading.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {json{{"type", "double"}, {"value", 85.5}}, 85.5},
      {json{{"type", "uint"}, {"value", 80}}, 80.0},
      {json{{"type", "ulong"}, {"value", 81}}, 81.0},
      {json{{"type", "ulonglong"}, {"value", 82}}, 82.0},
      {json{{"type", "slonglong"}, {"value", 83}}, 83.0},
      {json{{"type", "sint"}, {"value", 84}}, 84.0},
      {json{{"type", "uint"}, {"value", 0}}, std::nullopt},
      {json{{"type", "sint"}, {"value", -5}}, std::nullopt},
      {json{{"type", 9}, {"value", 86}}, std::nullopt},
      {json{{"type", "uint"}, {"value", 86}, {"return", 3}}, std::nullopt},
  };
  for (const auto& c : cases) {
    json card = gpu(0);
    // Thermal samples pass the bits on as they are, while read_throttle_reasons() turns them into
    // names.
    card["throttleReasons"] = 0x9;
    if (c.field) card["memoryTemperature"] = *c.field;
    auto backend = open(json::array({card}));
    auto sample = backend->sample_thermals(uuid(0));
    ASSERT_TRUE(sample) << sample.error();
    const std::string label = c.field ? c.field->dump() : "absent";
    EXPECT_EQ(sample->memory_temperature, c.expected) << label;
    EXPECT_DOUBLE_EQ(sample->temperature, 51) << label;
    EXPECT_DOUBLE_EQ(sample->power_draw, 250.456) << label;
    EXPECT_EQ(sample->throttle_bits, 0x9U) << label;
  }
}

TEST_F(NvmlBackendTest, ThermalSampleFailures) {
  json no_power = gpu(1);
  no_power.erase("powerUsage");
  // Memory temperature and throttle bits are optional. A failed throttle query gives 0, the same
  // value as no throttling, while missing power fails the sample.
  auto backend =
      open(json::array({gpu(0), no_power}),
           json::array({{{"function", "nvmlDeviceGetFieldValues"}, {"code", 3}},
                        {{"function", "nvmlDeviceGetCurrentClocksThrottleReasons"}, {"code", 3}}}));
  auto sample = backend->sample_thermals(uuid(0));
  ASSERT_TRUE(sample) << sample.error();
  EXPECT_EQ(sample->memory_temperature, std::nullopt);
  EXPECT_EQ(sample->throttle_bits, 0U);
  EXPECT_EQ(backend->sample_thermals(uuid(1)).error(), "Not Supported");
  EXPECT_EQ(backend->sample_thermals("GPU-unknown").error(), "Not Found");
}

TEST_F(NvmlBackendTest, NvlinkScanStopsAtAFailedLinkAndKeepsEarlierPeers) {
  // Without a remote bus id the key is left out, so that link can be up while its far end cannot
  // be read.
  auto link = [](int state, std::optional<std::string> remote) {
    json l = {{"state", state}};
    if (remote) l["remoteBusId"] = *remote;
    return l;
  };
  json gpus = json::array({gpu(0), gpu(1), gpu(2), gpu(3), gpu(4)});
  // GPU 0 links in turn to GPU 2, itself, GPU 1, GPU 3 and GPU 4. Its own bus id must not become a
  // peer, and the peers must come out sorted.
  gpus[0]["nvlinks"] = json::array({link(1, bus_id(2)), link(1, bus_id(0)), link(1, bus_id(1)),
                                    link(1, bus_id(3)), link(1, bus_id(4))});
  // For GPU 1 a link that is down, one to an unknown bus and one without a far end are passed
  // over, and the two links to GPU 0 count once. State 7 at link 5 ends the scan, so GPU 4 behind
  // link 6 is not found.
  gpus[1]["nvlinks"] =
      json::array({link(0, bus_id(3)), link(1, "00000000:99:00.0"), link(1, std::nullopt),
                   link(1, bus_id(0)), link(1, bus_id(0)), link(7, bus_id(2)), link(1, bus_id(4))});
  // Link 3 of GPU 0 fails on the first scan only.
  auto backend =
      open(gpus,
           json::array(
               {{{"function", "nvmlDeviceGetNvLinkState"}, {"gpu", 0}, {"call", 4}, {"code", 3}}}));
  auto entries = backend->list_gpus();
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 5U);
  // Links 0 to 2 use up three state queries and the fourth, for link 3, fails. GPUs 2 and 1 are
  // kept, and link 4 is not reached.
  EXPECT_EQ((*entries)[0].nvlink_peers, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ((*entries)[1].nvlink_peers, (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE((*entries)[2].nvlink_peers.empty());

  // The next scan gets past link 3.
  auto details = backend->read_gpu_details();
  ASSERT_TRUE(details) << details.error();
  // The failing rule matched only the fourth query, which is used up by now, so this scan sees all
  // four peers.
  EXPECT_EQ((*details)[0].interconnect_peers, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(backend->read_power_clock_state(0)->nvlink_present, true);
  // No links at all reads as a definite false and not as an unknown.
  EXPECT_EQ(backend->read_power_clock_state(2)->nvlink_present, false);
}

TEST_F(NvmlBackendTest, ComputeProcesses) {
  struct Case {
    json pids;  // null: the key is absent
    std::vector<std::uint32_t> expected;
    std::vector<std::string> counts_asked;  // the incoming *infoCount of each query
  };
  // Without processes the first query, with no room, already succeeds. With three it fails for
  // lack of space, and the second query offers room for 8, more than the 3 needed.
  const Case cases[] = {
      {nullptr, {}, {"0"}},
      {json::array({303, 101, 202}), {303, 101, 202}, {"0", "8"}},
  };
  for (const auto& c : cases) {
    json card = gpu(0);
    if (!c.pids.is_null()) card["computePids"] = c.pids;
    auto backend = open(json::array({card}));
    // Drops the calls made while opening the backend.
    take_call_log();
    auto pids = backend->list_compute_processes(uuid(0));
    ASSERT_TRUE(pids) << pids.error();
    // The pids keep the order in which NVML lists them; they are not sorted.
    EXPECT_EQ(*pids, c.expected) << c.pids.dump();
    std::vector<std::string> counts;
    for (const auto& line : take_call_log()) {
      if (first_word(line) == "nvmlDeviceGetComputeRunningProcesses_v3") {
        // The last word of the log line is the count passed in, not the one returned.
        counts.push_back(line.substr(line.rfind(' ') + 1));
      }
    }
    EXPECT_EQ(counts, c.counts_asked) << c.pids.dump();
  }

  // An error other than a short buffer is passed on and does not read as an empty list.
  auto failing =
      open(json::array({gpu(0)}),
           json::array({{{"function", "nvmlDeviceGetComputeRunningProcesses_v3"}, {"code", 15}}}));
  EXPECT_EQ(failing->list_compute_processes(uuid(0)).error(), "GPU is lost");
}

TEST_F(NvmlBackendTest, PowerLimitWriteIsReadBack) {
  if (!root()) GTEST_SKIP() << "NVML writes need root";
  struct Case {
    std::uint32_t watts;
    std::optional<std::uint64_t> enforced_mw;  // "enforcesAfterPowerWrite"
    std::optional<std::string> error;
  };
  // The limit read back is rounded to whole watts and then compared: 299 and 302 are close enough
  // to 300, while 297 and 303 are not. 302499 and 302500 mW sit on either side of the rounding
  // step.
  const Case cases[] = {
      {300, std::nullopt, std::nullopt},
      {300, 299000, std::nullopt},
      {300, 302499, std::nullopt},  // rounds to 302 W
      {300, 297000, "write accepted but the card enforces 297 W, not 300 W"},
      {300, 302500, "write accepted but the card enforces 303 W, not 300 W"},
  };
  for (const auto& c : cases) {
    json card = gpu(0);
    if (c.enforced_mw) card["enforcesAfterPowerWrite"] = *c.enforced_mw;
    // The backend is a temporary that is released at the end of this statement, before the next
    // case rewrites the scenario.
    auto written = open(json::array({card}))->set_power_limit(0, c.watts);
    if (c.error) {
      EXPECT_EQ(written.error(), *c.error);
    } else {
      EXPECT_TRUE(written) << written.error();
    }
  }
  // Watts go out as milliwatts, so 300 is written as 300000.
  EXPECT_EQ(write_log().back(), "nvmlDeviceSetPowerManagementLimit 0 300000");

  // 5,000,000 W would be 5,000,000,000 mW, more than 32 bits can hold. The request must stop at
  // 4294967295, since wrapping around would write 705032704; only the logged value matters here,
  // so the result is ignored.
  auto backend = open(json::array({gpu(0)}));
  (void)backend->set_power_limit(0, 5'000'000);
  EXPECT_EQ(write_log().back(), "nvmlDeviceSetPowerManagementLimit 0 4294967295");
}

TEST_F(NvmlBackendTest, PowerLimitFailures) {
  // The refusal is injected, so this half gives the same answer with or without root and comes
  // before the skip.
  auto refused =
      open(json::array({gpu(0)}),
           json::array({{{"function", "nvmlDeviceSetPowerManagementLimit"}, {"code", 4}}}));
  EXPECT_EQ(refused->set_power_limit(0, 300).error(), "Insufficient Permissions");

  if (!root()) GTEST_SKIP() << "NVML writes need root";
  // Both ways of reading the limit back fail, with different codes. The error names the second,
  // "GPU is lost", and says that the write itself was accepted.
  auto unreadable =
      open(json::array({gpu(0)}),
           json::array({{{"function", "nvmlDeviceGetEnforcedPowerLimit"}, {"code", 3}},
                        {{"function", "nvmlDeviceGetPowerManagementLimit"}, {"code", 15}}}));
  EXPECT_EQ(unreadable->set_power_limit(0, 300).error(),
            "write accepted but the limit could not be read back: GPU is lost");
}

TEST_F(NvmlBackendTest, LockedClocksAsReportedInPowerClockState) {
  if (!root()) GTEST_SKIP() << "NVML writes need root";
  json with_application = gpu(1);
  with_application["applicationsClocks"] = {{"graphics", 1410}, {"memory", 1215}};
  // Only the first lock and the first reset on GPU 0 are refused, so the same calls succeed when
  // they are repeated.
  auto backend = open(
      json::array({gpu(0), with_application}),
      json::array(
          {{{"function", "nvmlDeviceSetGpuLockedClocks"}, {"gpu", 0}, {"call", 1}, {"code", 4}},
           {{"function", "nvmlDeviceResetGpuLockedClocks"},
            {"gpu", 0},
            {"call", 1},
            {"code", 4}}}));
  // Dereferences the state, so it may be used only with an index that exists.
  auto locked_sm = [&](std::uint32_t index) {
    return backend->read_power_clock_state(index)->sm_clock_locked_mhz;
  };

  EXPECT_EQ(backend->lock_gpu_clocks(0, 1200, 1200).error(), "Insufficient Permissions");
  // A refused lock must not be recorded. The scenario for GPU 0 reports no locked clock, so a
  // value seen here can only come from the backend's own record.
  EXPECT_EQ(locked_sm(0), std::nullopt);
  // The card accepts a range, but 0 to 1500 names no single frequency, so no locked clock is
  // reported; equal bounds do give one.
  EXPECT_TRUE(backend->lock_gpu_clocks(0, 0, 1500));
  EXPECT_EQ(locked_sm(0), std::nullopt);
  EXPECT_TRUE(backend->lock_gpu_clocks(0, 1200, 1200));
  EXPECT_EQ(locked_sm(0), 1200U);
  // A refused reset keeps the record: the card is still locked.
  EXPECT_EQ(backend->reset_gpu_locked_clocks(0).error(), "Insufficient Permissions");
  EXPECT_EQ(locked_sm(0), 1200U);
  EXPECT_TRUE(backend->reset_gpu_locked_clocks(0));
  EXPECT_EQ(locked_sm(0), std::nullopt);

  // GPU 1 reports application clocks, and these win over the recorded 1200: graphics gives the SM
  // value and memory the memory value.
  EXPECT_TRUE(backend->lock_gpu_clocks(1, 1200, 1200));
  auto state = backend->read_power_clock_state(1);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->sm_clock_locked_mhz, 1410U);
  EXPECT_EQ(state->mem_clock_locked_mhz, 1215U);
  EXPECT_EQ(state->driver_version, "550.54.15");
  EXPECT_DOUBLE_EQ(state->power_limit_w, 700.0);

  EXPECT_TRUE(backend->set_persistence_mode(1, true));
  // The refused lock and the refused reset are logged as well, so each appears once more than it
  // took effect.
  const std::vector<std::string> expected{
      "nvmlDeviceSetGpuLockedClocks 0 1200 1200", "nvmlDeviceSetGpuLockedClocks 0 0 1500",
      "nvmlDeviceSetGpuLockedClocks 0 1200 1200", "nvmlDeviceResetGpuLockedClocks 0",
      "nvmlDeviceResetGpuLockedClocks 0",         "nvmlDeviceSetGpuLockedClocks 1 1200 1200",
      "nvmlDeviceSetPersistenceMode 1 1",
  };
  EXPECT_EQ(write_log(), expected);
}

TEST_F(NvmlBackendTest, PcieLink) {
  json linked = gpu(0);
  linked["pcie"] = {{"gen", 4}, {"genMax", 5}, {"width", 8}, {"widthMax", 16}};
  auto backend = open(json::array({linked, gpu(1)}));
  // The pair is the current generation and width, not the maximum of 5 and 16.
  EXPECT_EQ(backend->read_pcie_link(0), (std::pair<std::uint32_t, std::uint32_t>{4, 8}));
  // A GPU without PCIe values and, below, an index past the end both give nullopt; this call
  // cannot tell them apart.
  EXPECT_EQ(backend->read_pcie_link(1), std::nullopt);
  EXPECT_EQ(backend->read_pcie_link(2), std::nullopt);
}

TEST_F(NvmlBackendTest, MissingEntryPointsFailOnlyTheirValues) {
  // Gives the card values behind the entry points the partial build lacks, so a missing value
  // later is due to the library and not to the scenario.
  json card = gpu(0);
  card["fanSpeed"] = 30;
  card["pcie"] = {{"gen", 4}, {"genMax", 5}, {"width", 8}, {"widthMax", 16}};
  card["retiredPages"] = {{"singleBit", 3}, {"doubleBit", 2}};
  auto full = open(json::array({card}));
  auto details = full->read_gpu_details();
  ASSERT_TRUE(details) << details.error();
  EXPECT_EQ((*details)[0].fan_speed, 30U);
  // Releases the full build's backend before the partial one is opened.
  full.reset();

  auto partial = open(json::array({card}), json::array(), VLMR_FAKE_NVML_PARTIAL_DIR);
  ASSERT_TRUE(partial->available()) << *partial->init_failure();
  details = partial->read_gpu_details();
  ASSERT_TRUE(details) << details.error();
  // The partial build has no nvmlDeviceGetFanSpeed_v2. Only that value is lost, as the PCIe width
  // of the same card shows.
  EXPECT_EQ((*details)[0].fan_speed, std::nullopt);
  EXPECT_EQ((*details)[0].pcie_width_max, "16");
  const std::vector<std::uint32_t> first{0};
  auto health = partial->read_gpu_health(first);
  ASSERT_TRUE(health) << health.error();
  // The _v2 page query is missing here too, but the older entry point gives the same counts, so
  // nothing is lost.
  EXPECT_EQ((*health)[0].retired_pages_single_bit, 3U);
  EXPECT_EQ((*health)[0].retired_pages_double_bit, 2U);
}

TEST_F(NvmlBackendTest, GpuDetailsDefaultsWhenQueriesFail) {
  // Memory is left in place because it is the one value read_gpu_details() cannot do without here.
  json bare = gpu(0);
  bare.erase("name");
  bare.erase("busId");
  bare.erase("utilization");
  bare.erase("temperature");
  bare.erase("powerUsage");
  bare.erase("enforcedPowerLimit");
  bare.erase("powerManagementLimit");
  auto backend = open(json::array({bare}));
  auto details = backend->read_gpu_details();
  ASSERT_TRUE(details) << details.error();
  // Starts from the defaults and fills in only the name and memory, so the comparison also fails
  // if a failed query leaves something else behind.
  GpuDetails expected;
  expected.name = "NVIDIA GPU";
  expected.vram_total = 81920;
  expected.vram_used = 2048;
  expected.vram_free = 79871;
  expected.vram_physical_gb = 80;
  ASSERT_EQ(details->size(), 1U);
  EXPECT_EQ((*details)[0], expected);

  // Without memory both calls fail as a whole, so no entry with a made-up size is returned.
  auto failing = open(json::array({gpu(0), gpu(1)}),
                      json::array({{{"function", "nvmlDeviceGetMemoryInfo_v2"}, {"code", 15}}}));
  EXPECT_EQ(failing->read_gpu_details().error(), "GPU is lost");
  EXPECT_EQ(failing->list_gpus().error(), "GPU is lost");
}

TEST_F(NvmlBackendTest, EightGpuScenario) {
  // Overrides the fixture's scenario path for this test. The library is opened directly because
  // open() would write a scenario of its own.
  velmora::testing::ScopedEnv scenario("FAKE_NVML_SCENARIO",
                                       std::string(VLMR_NVML_SCENARIOS_DIR) + "/eight-gpus.json");
  auto backend = open_gpu_backend(std::string(VLMR_FAKE_NVML_DIR) + "/libnvidia-ml.so.1");
  auto details = backend->read_gpu_details();
  ASSERT_TRUE(details) << details.error();
  ASSERT_EQ(details->size(), 8U);
  std::vector<std::string> bus_ids;
  for (std::uint32_t i = 0; i < 8; ++i) {
    const GpuDetails& d = (*details)[i];
    EXPECT_EQ(d.index, i);
    EXPECT_EQ(d.name, "NVIDIA H100 80GB HBM3");
    EXPECT_EQ(d.vram_total, 81920U);
    EXPECT_DOUBLE_EQ(d.vram_physical_gb, 80);
    EXPECT_DOUBLE_EQ(d.power_min_limit, 200);
    EXPECT_DOUBLE_EQ(d.power_max_limit, 700);
    EXPECT_DOUBLE_EQ(d.power_limit, 700);
    EXPECT_FALSE(d.serial.empty());
    EXPECT_FALSE(d.compute_capability.empty());
    EXPECT_TRUE(d.fan_speed);
    // Every GPU must be linked to the seven others but not to itself, in ascending order: for GPU
    // 2 that is 0, 1, 3, 4, 5, 6, 7.
    std::vector<std::uint32_t> others;
    for (std::uint32_t j = 0; j < 8; ++j) {
      if (j != i) others.push_back(j);
    }
    EXPECT_EQ(d.interconnect_peers, others) << "GPU " << i;
    bus_ids.push_back(d.pci_bus_id);
  }
  // std::unique only drops equal neighbours, so the ids are sorted first. An unchanged end means
  // that all eight differ.
  std::sort(bus_ids.begin(), bus_ids.end());
  EXPECT_EQ(std::unique(bus_ids.begin(), bus_ids.end()), bus_ids.end());

  auto entries = backend->list_gpus();
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 8U);
  // The inventory must find the same peers as the details did.
  EXPECT_EQ((*entries)[7].nvlink_peers, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  auto state = backend->read_power_clock_state(3);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->driver_version, "550.54.15");
  EXPECT_TRUE(state->nvlink_present);
  EXPECT_DOUBLE_EQ(state->power_max_limit_w, 700);
}

}  // namespace
}  // namespace velmora::gpu
