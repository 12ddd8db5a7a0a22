/*
 * Checks how AER error counters and PCIe bandwidth are read and reported per GPU, from a single
 * counter file up to the replies of the module's two commands. Well-formed inventory addresses
 * have an eight-digit domain; the report rewrites them to sysfs names and looks for counter files
 * in a temporary tree. Bandwidth requests go from payload to indices, from indices to targets, and
 * from targets to a measurement coroutine. The module tests share a kit whose scripted measurement
 * records what it was asked, while the last test runs the module's own measurement. Many
 * expectations compare compact JSON text, so key order matters as well as values.
 */
#include "modules/pcie/pcie.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/scripted_gpu.hpp"
#include "modules/pcie/aer.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"

namespace velmora::pcie {
namespace {

using testing::ScriptedGpuBackend;

// A nullopt address models a GPU that reports none. Malformed addresses pass through unchanged, so
// that the report has to sort them out.
gpu::GpuInventoryEntry inventory_entry(std::uint32_t index, std::optional<std::string> bus_id) {
  gpu::GpuInventoryEntry entry;
  entry.index = index;
  entry.kind = "physical";
  entry.pci_bus_id = std::move(bus_id);
  return entry;
}

// A sysfs devices directory of its own: devices are directories, counter files are written
// into them.
struct SysfsTree {
  // Creates the devices directory too on first use. A GPU whose address was never passed here has
  // no sysfs entry, which the reports show as "exists":false.
  std::filesystem::path device(const std::string& bdf) {
    std::filesystem::create_directories(dir / bdf);
    return dir / bdf;
  }
  testing::TempDir temp;
  // Built from temp, so temp must stay declared first: members are initialised in declaration
  // order.
  std::filesystem::path dir = temp / "devices";
};

// ---- counter files ----------------------------------------------------------------------------

TEST(AerCounterFile, EveryParsedLineCountsTowardsTheTotalAndOnlyNonZeroOnesAreDetailed) {
  struct Case {
    const char* what;
    const char* text;
    const char* object;
  };
  // The kernel's own total line is summed like any other, so RxErr 2 and TOTAL_ERR_COR 2 give 4. A
  // value must be plain digits: "two", "-1", "3x", "+4" and a missing value each drop their line,
  // while a third token is ignored. 18446744073709551616 is one more than 64 bits hold, so that
  // line is dropped; a sum that would pass the maximum stays at 18446744073709551615 instead.
  const Case cases[] = {
      {"kernel layout", "RxErr 2\nBadTLP 0\nTOTAL_ERR_COR 2\n",
       R"({"available":true,"total":4,"details":{"RxErr":2,"TOTAL_ERR_COR":2}})"},
      {"empty", "", R"({"available":true,"total":0,"details":{}})"},
      {"lines without a number",
       "RxErr two\nBadTLP -1\nBadDLLP 3x\nTimeout\n\n   \nRollover +4\nUndefined 1\n",
       R"({"available":true,"total":1,"details":{"Undefined":1}})"},
      {"tabs, blanks and a third token", "\t RxErr\t\t5 extra\r\nBadTLP 1",
       R"({"available":true,"total":6,"details":{"RxErr":5,"BadTLP":1}})"},
      {"out of range", "RxErr 18446744073709551616\n",
       R"({"available":true,"total":0,"details":{}})"},
      {"the total saturates", "A 18446744073709551615\nB 1\n",
       R"({"available":true,"total":18446744073709551615,)"
       R"("details":{"A":18446744073709551615,"B":1}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::dump_compact(aer_counter_object(parse_aer_counters(c.text))), c.object)
        << c.what;
  }
  // No counters at all differs from an empty file, which is available with a total of 0.
  EXPECT_EQ(json::dump_compact(aer_counter_object(std::nullopt)), R"({"available":false})");
}

TEST(AerCounterFile, AFileThatCannotBeReadIsNoCounters) {
  testing::TempDir dir;
  testing::write_text(dir / "aer_dev_fatal", "Undefined 0\n");
  // Parsing keeps the zero entry; zeros are left out only when aer_counter_object builds the
  // details.
  EXPECT_EQ(read_aer_counter_file(dir / "aer_dev_fatal"), (AerCounters{{"Undefined", 0}}));
  EXPECT_EQ(read_aer_counter_file(dir / "missing"), std::nullopt);
  // A directory exists as a path but yields no text, so it must give nullopt and not an empty,
  // available set of counters.
  EXPECT_EQ(read_aer_counter_file(dir.path()), std::nullopt);
}

// ---- the report -------------------------------------------------------------------------------

TEST(PcieAerReport, DescribesEveryGpuWhateverItsAddressAndDevice) {
  SysfsTree sysfs;
  const std::filesystem::path present = sysfs.device("0000:3b:00.0");
  testing::write_text(present / "aer_dev_correctable", "RxErr 2\nBadTLP 0\nTOTAL_ERR_COR 2\n");
  testing::write_text(present / "aer_dev_nonfatal", "Undefined 0\nTOTAL_ERR_NONFATAL 0\n");
  // No fatal file: that counter alone is unavailable.
  ScriptedGpuBackend gpu;
  // Entries 0 and 1 are well formed: "00000000:3B:00.0" becomes "0000:3b:00.0", with the domain
  // cut to four digits and the letters lowered. Entry 2 has no address. Entry 3 ends in a
  // character no address has, and entry 4 lacks the domain; both are reported without a bdf. Entry
  // 5 has only permitted characters but the wrong shape, so it keeps its rewritten bdf and gains
  // an error.
  gpu.set_inventory(std::vector{
      inventory_entry(0, "00000000:3B:00.0"),
      inventory_entry(1, "00000000:AF:00.0"),
      inventory_entry(2, std::nullopt),
      inventory_entry(3, "00000000:3B:00.0;"),
      inventory_entry(4, "3b:00.0"),
      inventory_entry(5, "00000000:3B:00.0:00:00.0"),
  });

  // GPU 1 shows that "available" speaks of the address and "exists" of the sysfs directory: its
  // address is usable, but no directory was made for it.
  EXPECT_EQ(json::dump_compact(read_pcie_aer(gpu, sysfs.dir)),
            R"({"available":true,"gpus":[)"
            R"({"index":0,"bdf":"0000:3b:00.0","available":true,"exists":true,)"
            R"("correctable":{"available":true,"total":4,"details":{"RxErr":2,"TOTAL_ERR_COR":2}},)"
            R"("nonfatal":{"available":true,"total":0,"details":{}},)"
            R"("fatal":{"available":false}},)"
            R"({"index":1,"bdf":"0000:af:00.0","available":true,"exists":false},)"
            R"({"index":2,"available":false},)"
            R"({"index":3,"available":false},)"
            R"({"index":4,"available":false},)"
            R"({"index":5,"bdf":"0000:3b:00.0:00:00.0","available":true,"exists":false,)"
            R"("error":"invalid PCI address"}]})");
}

TEST(PcieAerReport, AFailedGpuListIsAnEmptyReport) {
  ScriptedGpuBackend gpu;
  // The failure text does not appear in the report, and the report still calls itself available.
  gpu.set_inventory(std::unexpected(std::string("NVML init failed: gone")));
  EXPECT_EQ(json::dump_compact(read_pcie_aer(gpu, "/nonexistent")),
            R"({"available":true,"gpus":[]})");
}

TEST(AerTotals, SumTheRequestedExistingDevicesPerKind) {
  SysfsTree sysfs;
  const std::filesystem::path first = sysfs.device("0000:3b:00.0");
  testing::write_text(first / "aer_dev_correctable", "RxErr 2\nTOTAL_ERR_COR 2\n");
  testing::write_text(first / "aer_dev_fatal", "TOTAL_ERR_FATAL 0\n");
  const std::filesystem::path second = sysfs.device("0000:af:00.0");
  // The two lines sum to 6000000000, more than 32 bits hold, so the per-kind total has to stop at
  // 4294967295 and not wrap round.
  testing::write_text(second / "aer_dev_correctable",
                      "RxErr 3000000000\nTOTAL_ERR_COR 3000000000\n");
  ScriptedGpuBackend gpu;
  gpu.set_inventory(std::vector{inventory_entry(0, "00000000:3B:00.0"),
                                inventory_entry(1, "00000000:AF:00.0"),
                                inventory_entry(2, "00000000:D8:00.0")});

  const std::uint64_t all[] = {0, 1};
  const std::uint64_t first_only[] = {0};
  const std::uint64_t missing_only[] = {2};
  const std::uint64_t absent[] = {7};
  // An empty selection means every GPU. GPU 2 has no directory and is skipped without spoiling the
  // sum. No device has a nonfatal file, so that kind is nullopt; one device has a fatal file with
  // a zero, so that kind is 0.
  EXPECT_EQ(sum_gpu_aer_counters(gpu, {}, sysfs.dir), (AerTotals{4294967295u, std::nullopt, 0}));
  EXPECT_EQ(sum_gpu_aer_counters(gpu, all, sysfs.dir), (AerTotals{4294967295u, std::nullopt, 0}));
  EXPECT_EQ(sum_gpu_aer_counters(gpu, first_only, sysfs.dir), (AerTotals{4, std::nullopt, 0}));
  // GPU 2 is in the inventory but has no directory, and index 7 is not in the inventory. With no
  // existing device left there are no totals at all, not totals of zero.
  EXPECT_EQ(sum_gpu_aer_counters(gpu, missing_only, sysfs.dir), std::nullopt);
  EXPECT_EQ(sum_gpu_aer_counters(gpu, absent, sysfs.dir), std::nullopt);
  // Every device missing.
  EXPECT_EQ(sum_gpu_aer_counters(gpu, {}, sysfs.temp / "elsewhere"), std::nullopt);
}

// ---- bandwidth selection ----------------------------------------------------------------------

std::vector<gpu::GpuDetails> three_gpus() {
  std::vector<gpu::GpuDetails> details = ScriptedGpuBackend::gpus(3, "NVIDIA H100");
  details[0].pci_bus_id = "00000000:3B:00.0";
  details[1].pci_bus_id = "00000000:AF:00.0";
  details[2].pci_bus_id = "00000000:D8:00.0";
  // GPU 1 lies above the 1024 MiB load line and GPU 2 exactly on it, which pins the comparison as
  // strictly greater.
  details[1].vram_used = 2048;
  details[2].vram_used = 1024;
  return details;
}

TEST(BandwidthSelection, RequestedIndicesInOrderWithUnknownOnesSkipped) {
  const std::vector<gpu::GpuDetails> details = three_gpus();
  // The order is deliberately not ascending, so a result sorted by index would fail; 99 matches no
  // GPU.
  const std::uint64_t indices[] = {2, 99, 0, 1};
  EXPECT_EQ(bandwidth_targets(details, indices),
            (std::vector<gpu::BandwidthTarget>{
                {2, "00000000:D8:00.0"}, {0, "00000000:3B:00.0"}, {1, "00000000:AF:00.0"}}));
  // 1024 MiB is not above the line.
  EXPECT_EQ(gpus_under_load(details, indices), (std::set<std::uint64_t>{1}));
  const std::uint64_t idle[] = {0, 2};
  EXPECT_TRUE(gpus_under_load(details, idle).empty());

  struct Case {
    const char* payload;
    std::vector<std::uint64_t> indices;
  };
  // Only non-negative whole numbers count as indices, so [2,0,-1,1.5,true,null] leaves {2, 0}.
  // When none is left, or gpuIds is no list, all GPUs are taken. 99 is a valid number and
  // therefore stays: it does not fall back to all GPUs, and bandwidth_targets drops it later.
  const Case cases[] = {
      {R"({"gpuIds":["x",1]})", {1}},
      {R"({"gpuIds":[2,0,-1,1.5,true,null]})", {2, 0}},
      {R"({"gpuIds":[]})", {0, 1, 2}},
      {R"({"gpuIds":["0","1"]})", {0, 1, 2}},
      {R"({"gpuIds":"1"})", {0, 1, 2}},
      {R"({})", {0, 1, 2}},
      {R"([1])", {0, 1, 2}},
      {R"({"gpuIds":[99]})", {99}},
  };
  for (const Case& c : cases) {
    auto payload = json::parse(c.payload);
    ASSERT_TRUE(payload) << c.payload;
    EXPECT_EQ(requested_gpu_indices(*payload, details), c.indices) << c.payload;
  }
}

// ---- the module -------------------------------------------------------------------------------

// The production registry on a scripted GPU layer and a sysfs tree of its own, with the
// measurement replaced by one that answers what each test scripts and records what it was asked.
struct PcieKit {
  // Sets up the backend, the options and the links before a test can send its first command. The
  // measurement captures this; the mutex member makes the kit neither copyable nor movable, so the
  // pointer stays right for the kit's lifetime.
  PcieKit() {
    kit.context()->gpu = gpu;
    gpu->set_details(three_gpus());
    PcieOptions options;
    options.sysfs_devices = sysfs.dir;
    options.bandwidth.library = "libcuda-test.so";
    options.measure = [this](std::vector<gpu::BandwidthTarget> targets,
                             std::shared_ptr<const gpu::GpuBackend> backend,
                             gpu::BandwidthOptions bandwidth)
        -> util::Task<std::expected<std::vector<gpu::BandwidthResult>, std::string>> {
      {
        // Records the request before the failure check, so a measurement scripted to fail is still
        // seen as asked. The inner block releases the lock before the results are built.
        std::lock_guard lock(mu);
        asked.push_back(targets);
        libraries.push_back(bandwidth.library);
      }
      // Fails the measurement as a whole, unlike the error of a single GPU further down, which
      // leaves the other results standing.
      if (whole_failure) co_return std::unexpected(*whole_failure);
      std::vector<gpu::BandwidthResult> results;
      for (const gpu::BandwidthTarget& target : targets) {
        gpu::BandwidthResult result{.index = target.index};
        // The GPU at D8, index 2 in three_gpus(), always fails on its own, so one request can mix
        // good and failed results.
        if (target.pci_bus_id == "00000000:D8:00.0") {
          result.error = "no CUDA device matches PCI " + target.pci_bus_id;
        } else {
          result.h2d_gbps = 26.8;
          result.d2h_gbps = 25.1;
          // Read through the backend passed in, so the link in a reply shows that the module
          // handed over its own GPU layer.
          result.link_under_load =
              backend->read_pcie_link(static_cast<std::uint32_t>(target.index));
        }
        results.push_back(std::move(result));
      }
      co_return results;
    };
    kit.host().provide(std::make_shared<PcieOptions>(std::move(options)));
    // The two links differ in generation, 4 and 5, so a reply that mixed up the GPUs would show.
    // GPU 2 needs none, as its measurement fails before the link is read.
    gpu->set_pcie_link(0, {std::pair{4u, 16u}});
    gpu->set_pcie_link(1, {std::pair{5u, 16u}});
  }

  // The reply's data on success, else its error text.
  json::OJson run(const std::string& type, std::string_view payload = "{}") {
    // A missing reply becomes a text, so a caller's is_object() or JSON comparison fails with
    // something readable.
    json::OJson reply = kit.command_text(type, payload);
    if (reply.is_null()) return "no reply";
    return reply["success"] == true ? reply["data"] : reply["error"];
  }

  std::mutex mu;
  std::vector<std::vector<gpu::BandwidthTarget>> asked;
  std::vector<std::string> libraries;
  std::optional<std::string> whole_failure;
  SysfsTree sysfs;
  // Declared after the recording fields, so it is destroyed before them, while what the
  // measurement refers to still exists.
  testing::ModuleKit kit;
  std::shared_ptr<ScriptedGpuBackend> gpu = std::make_shared<ScriptedGpuBackend>();
};

TEST(PcieModule, IsAlwaysAvailableAndOwnsItsTwoCommands) {
  PcieKit pcie;
  const core::Module* module = pcie.kit.registry()->owner_of(kPcieAerCommand);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->name(), "pcie");
  EXPECT_EQ(pcie.kit.registry()->owner_of(kPcieBandwidthCommand), module);
  // The backend is replaced by one without NVML to show that the module's status does not depend
  // on telemetry.
  pcie.kit.context()->gpu = gpu::GpuBackend::unavailable("NVML init failed: no library");
  const core::ModuleStatus status = module->status(*pcie.kit.context());
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.detail, "aer read; bandwidth in-process (libcuda)");

  // Calls the module directly with a command that is not one of its two, to reach its own refusal.
  auto refused =
      pcie.kit.rt().block_on(module->handle("cmd:host_led", json::Value(), pcie.kit.context()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), core::ModuleError::Kind::Unavailable);
  EXPECT_EQ(refused.error().to_string(),
            "capability unavailable: pcie owns no command cmd:host_led");
}

TEST(PcieModule, AerCommandReportsTheConfiguredSysfsTree) {
  PcieKit pcie;
  // Only GPU 0 gets a directory, and only a correctable file in it, so one report covers a present
  // counter, an absent one and an absent device.
  const std::filesystem::path device = pcie.sysfs.device("0000:3b:00.0");
  testing::write_text(device / "aer_dev_correctable", "RxErr 2\nBadTLP 0\nTOTAL_ERR_COR 2\n");
  pcie.gpu->set_inventory(
      std::vector{inventory_entry(0, "00000000:3B:00.0"), inventory_entry(1, "00000000:AF:00.0")});
  const json::OJson report = pcie.run("cmd:pcie_aer");
  ASSERT_TRUE(report.is_object()) << report;
  EXPECT_EQ(report["gpus"][0]["correctable"]["total"], 4);
  EXPECT_EQ(report["gpus"][0]["fatal"]["available"], false);
  EXPECT_EQ(json::dump_compact(report["gpus"][1]),
            R"({"index":1,"bdf":"0000:af:00.0","available":true,"exists":false})");
}

TEST(PcieModule, BandwidthAnswersPerGpuInRequestOrder) {
  PcieKit pcie;
  // Only GPU 1 uses more than 1024 MiB, so it alone carries under_load, and its presence makes
  // "isolated" false. The failure of GPU 2 stays in its own entry because the others gave results.
  // The x delimiter is needed as the text contains a closing bracket followed by a quote, which
  // would end a plain raw string.
  EXPECT_EQ(json::dump_compact(pcie.run("cmd:pcie_bandwidth", R"({"gpuIds":[1,0,2]})")),
            R"x({"image":"in-process (libcuda)","results":[)x"
            R"({"gpu":1,"h2d_gbps":26.8,"d2h_gbps":25.1,"link_gen_under_load":5,)"
            R"("link_width_under_load":16,"under_load":true},)"
            R"({"gpu":0,"h2d_gbps":26.8,"d2h_gbps":25.1,"link_gen_under_load":4,)"
            R"("link_width_under_load":16},)"
            R"({"gpu":2,"error":"no CUDA device matches PCI 00000000:D8:00.0"}],)"
            R"("isolated":false})");
  ASSERT_EQ(pcie.asked.size(), 1u);
  EXPECT_EQ(pcie.asked[0],
            (std::vector<gpu::BandwidthTarget>{
                {1, "00000000:AF:00.0"}, {0, "00000000:3B:00.0"}, {2, "00000000:D8:00.0"}}));
  // The configured library reaches the measurement.
  EXPECT_EQ(pcie.libraries, std::vector<std::string>{"libcuda-test.so"});
}

TEST(PcieModule, BandwidthPayloadIsToleratedAndFailuresAreAnswersNotErrors) {
  const char* no_measurement = "no GPU produced a bandwidth measurement";
  struct Case {
    const char* what;
    const char* payload;
    std::vector<std::uint64_t> measured;  // indices handed to the measurement
    json::OJson isolated;
    json::OJson error;
  };
  // "isolated" turns false as soon as a measured GPU is under load, which here means GPU 1 is
  // among them. For index 99 the measurement is still called once, with an empty list, and the
  // answer carries the general error. When only GPU 2 is asked for, its own error is raised to the
  // top of the answer.
  const Case cases[] = {
      {"text item ignored", R"({"gpuIds":["x",1]})", {1}, false, nullptr},
      {"idle GPU alone", R"({"gpuIds":[0]})", {0}, true, nullptr},
      {"empty list", R"({"gpuIds":[]})", {0, 1, 2}, false, nullptr},
      {"only texts", R"({"gpuIds":["0"]})", {0, 1, 2}, false, nullptr},
      {"not an object", R"("all")", {0, 1, 2}, false, nullptr},
      {"unknown GPU", R"({"gpuIds":[99]})", {}, true, no_measurement},
      {"only failures",
       R"({"gpuIds":[2]})",
       {2},
       true,
       "no CUDA device matches PCI 00000000:D8:00.0"},
  };
  for (const Case& c : cases) {
    // A new kit for each case, so that asked holds just this case's call.
    PcieKit pcie;
    const json::OJson answer = pcie.run("cmd:pcie_bandwidth", c.payload);
    ASSERT_TRUE(answer.is_object()) << c.what << ": " << answer;
    EXPECT_EQ(answer["image"], "in-process (libcuda)") << c.what;
    EXPECT_EQ(answer["isolated"], c.isolated) << c.what;
    // A missing "error" key is compared as null, which is how the table marks cases without one.
    EXPECT_EQ(answer.contains("error") ? answer["error"] : json::OJson(nullptr), c.error) << c.what;
    ASSERT_EQ(pcie.asked.size(), 1u) << c.what;
    std::vector<std::uint64_t> measured;
    for (const auto& target : pcie.asked[0]) measured.push_back(target.index);
    EXPECT_EQ(measured, c.measured) << c.what;
    ASSERT_EQ(answer["results"].size(), c.measured.size()) << c.what;
  }
}

TEST(PcieModule, BandwidthWithoutTelemetryOrDriverAnswersEmptyResults) {
  {
    PcieKit pcie;
    // Without details there are no addresses to measure, so the answer is given before the
    // measurement is called. run() would return a plain text for a failed command; getting the
    // object shows that the command itself succeeded.
    pcie.gpu->set_details(std::unexpected(std::string("NVML init failed: no library")));
    EXPECT_EQ(json::dump_compact(pcie.run("cmd:pcie_bandwidth")),
              R"({"image":"","results":[],"error":"GPU telemetry unavailable, cannot measure )"
              R"(bandwidth: NVML init failed: no library"})");
    EXPECT_TRUE(pcie.asked.empty());
  }
  {
    PcieKit pcie;
    pcie.whole_failure = "cuInit failed (CUresult 3)";
    EXPECT_EQ(json::dump_compact(pcie.run("cmd:pcie_bandwidth")),
              R"x({"image":"","results":[],"error":"cuInit failed (CUresult 3)"})x");
  }
}

TEST(PcieModule, TheProductMeasurementReachesTheReplyWithItsRate) {
  // The module's own measurement, on the CUDA stand-in, with the copies' time pinned at 0.2 s.
  testing::TempDir dir;
  // The library is given a single device, at the address of GPU 0, so GPU 1 finds no match and
  // must fail alone.
  testing::write_text(dir / "cuda.json",
                      R"({"devices":[{"uuid":"GPU-3f1c0a2e-7b4d-4c1e-9a00-5e8d2b6c0000",)"
                      R"("busId":"0000:3b:00.0","smCount":132,"freeMemory":85899345920}],)"
                      R"("copyRate":1e15})");
  testing::ScopedEnv scenario("FAKE_CUDA_SCENARIO", (dir / "cuda.json").string());
  testing::ModuleKit kit;
  auto gpu = std::make_shared<ScriptedGpuBackend>();
  std::vector<gpu::GpuDetails> details = ScriptedGpuBackend::gpus(2, "NVIDIA H100");
  details[0].pci_bus_id = "00000000:3B:00.0";
  details[1].pci_bus_id = "00000000:AF:00.0";
  gpu->set_details(details);
  // Three successive readings during the copies. The reply gives generation 5 and width 16, the
  // middle one, so neither the first nor the last reading decides.
  gpu->set_pcie_link(0, {std::pair{4u, 8u}, std::pair{5u, 16u}, std::pair{4u, 16u}});
  kit.context()->gpu = gpu;
  PcieOptions options;
  options.bandwidth.library = std::string(VLMR_FAKE_CUDA_DIR) + "/libcuda.so.1";
  // Ignores the time really taken, so the 26.8 in the reply does not depend on the speed of the
  // machine.
  options.bandwidth.elapsed = [](std::chrono::duration<double>) {
    return std::chrono::duration<double>(0.2);
  };
  kit.host().provide(std::make_shared<PcieOptions>(std::move(options)));

  const json::OJson reply = kit.command_text("cmd:pcie_bandwidth", "{}");
  ASSERT_EQ(reply["success"], true) << reply;
  EXPECT_EQ(json::dump_compact(reply["data"]),
            R"x({"image":"in-process (libcuda)","results":[)x"
            R"({"gpu":0,"h2d_gbps":26.8,"d2h_gbps":26.8,"link_gen_under_load":5,)"
            R"("link_width_under_load":16},)"
            R"({"gpu":1,"error":"no CUDA device matches PCI 00000000:AF:00.0"}],)"
            R"("isolated":true})");
}

}  // namespace
}  // namespace velmora::pcie
