/*
 * Runs the GPU control commands against a scripted GPU layer and checks both the answer and the
 * list of writes that reached it. A request is turned into a plan of steps, persistence mode
 * before a clock lock and clocks before power, which runs until a step fails. When a write fails,
 * the process status text decides whether a hint about missing rights is added. Reading details
 * stays possible where writes are refused. The last test leaves the scripted layer aside and runs
 * a separate program and library under an unprivileged user.
 */
#include "modules/hwctl/hwctl.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/scripted_gpu.hpp"
#include "gpu/write_access.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"

namespace velmora::gpu {
namespace {

using testing::ScriptedGpuBackend;

// User 0 with the capability bits set, so a failed write gets no hint about missing rights.
constexpr const char* kRootWithSysAdmin = "Uid:\t0\t0\t0\t0\nCapEff:\t000001ffffffffff\n";
constexpr const char* kUnprivileged = "Uid:\t1000\t1000\t1000\t1000\nCapEff:\t0000000000000000\n";

// The production registry on a scripted GPU layer, with the process status read from a fixture.
struct HwctlKit {
  explicit HwctlKit(const char* status = kRootWithSysAdmin) {
    // The file is written and offered to the host before any command runs, so the rights are
    // judged from this text and not from the real process.
    testing::write_text(status_file(), status);
    kit.host().provide(std::make_shared<WriteAccessOptions>(WriteAccessOptions{status_file()}));
    kit.context()->gpu = gpu;
    gpu->set_count(1);
    // The last two numbers are the lowest and highest power limit in watts, which later clamp
    // requests and set the target of "max".
    gpu->set_details(ScriptedGpuBackend::gpus(1, "NVIDIA H100 80GB HBM3", 200, 700));
  }
  std::filesystem::path status_file() const { return kit.dir() / "status"; }

  // The reply's data on success, else its error text.
  json::OJson run(const std::string& type, std::string_view payload) {
    json::OJson reply = kit.command_text(type, payload);
    if (reply.is_null()) return "no reply";
    return reply["success"] == true ? reply["data"] : reply["error"];
  }

  testing::ModuleKit kit;
  std::shared_ptr<ScriptedGpuBackend> gpu = std::make_shared<ScriptedGpuBackend>();
};

// Builds the expected answer for GPU 0. A null clock or power means that the request set no such
// value.
json::OJson applied(bool reset, json::OJson min_mhz, json::OJson max_mhz, json::OJson watts) {
  return json::OJson{{"ok", true},
                     {"gpuIndex", 0},
                     {"applied",
                      {{"reset", reset},
                       {"lockMinMhz", std::move(min_mhz)},
                       {"lockMaxMhz", std::move(max_mhz)},
                       {"powerW", std::move(watts)}}}};
}

// "max" resets the lock and raises the power limit to the maximum, or just resets when the details
// are missing; "unlock" resets and ignores mhz and watts.
TEST(HwctlHostNvidia, BuildsAndAppliesThePlanOfEachRequest) {
  const json::OJson null = nullptr;
  // Given when a request leads to no step at all: an unrecognised model without mhz, lost details,
  // or a negative wattage.
  const std::string no_plan =
      "bad payload: could not build nvidia args (unknown GPU model; pass mhz)";
  // A recognised model asked for "bench" without mhz is locked to 1200, with equal minimum and
  // maximum. Persistence mode comes first, because without it the driver may forget the lock when
  // its last client leaves.
  const std::vector<std::string> persist_and_lock_1200 = {"set_persistence_mode 0 1",
                                                          "lock_gpu_clocks 0 1200 1200"};
  struct Case {
    const char* what;
    // Holds an error where the details cannot be read; the plan is then built without model name
    // and power range.
    GpuBackend::Result<std::vector<GpuDetails>> details;
    const char* payload;
    json::OJson answer;
    std::vector<std::string> writes;
  };
  // Range 200 to 700 W: 300 passes unchanged, and "max" sets 700 whatever mhz and watts say.
  const auto h100 = ScriptedGpuBackend::gpus(1, "NVIDIA H100 80GB HBM3", 200, 700);
  // Not a model that "bench" knows, so it yields no lock, but 180 W lies within 90 to 217 and
  // still makes a plan.
  const auto gtx = ScriptedGpuBackend::gpus(1, "NVIDIA GeForce GTX 1080", 90, 217);
  // Shows the clamping at both ends: 1000 W becomes 450 and 50 W becomes 100.
  const auto ranged = ScriptedGpuBackend::gpus(1, "Some GPU", 100, 450);
  // Clocks are rounded and held within 32 bits: 1410.5 becomes 1411, -20 becomes 0 and 1e12
  // becomes 4294967295. An exact mhz wins over maxMhz, which sets a ceiling with a minimum of 0.
  // Values of the wrong type count as absent, so text in mhz lets maxMhz take over. The index is
  // stricter: 4294967296 is refused, not wrapped to GPU 0, because a wrong index would change
  // another card.
  const Case cases[] = {
      {"bench family", h100, R"({"gpuIndex":0,"target":"bench"})", applied(false, 1200, 1200, null),
       persist_and_lock_1200},
      {"bench family, any case", ScriptedGpuBackend::gpus(1, "NVIDIA GeForce RTX 4090"),
       R"({"gpuIndex":0,"target":"bench"})", applied(false, 1200, 1200, null),
       persist_and_lock_1200},
      {"bench mhz rounded",
       h100,
       R"({"gpuIndex":0,"target":"bench","mhz":1410.5})",
       applied(false, 1411, 1411, null),
       {"set_persistence_mode 0 1", "lock_gpu_clocks 0 1411 1411"}},
      {"bench lock with power",
       h100,
       R"({"gpuIndex":0,"target":"bench","watts":300})",
       applied(false, 1200, 1200, 300),
       {"set_persistence_mode 0 1", "lock_gpu_clocks 0 1200 1200", "set_power_limit 0 300"}},
      {"bench unknown family", gtx, R"({"gpuIndex":0,"target":"bench"})", no_plan, {}},
      {"bench unknown family, power only",
       gtx,
       R"({"gpuIndex":0,"target":"bench","watts":180})",
       applied(false, null, null, 180),
       {"set_power_limit 0 180"}},
      {"bench without details",
       std::unexpected(std::string("NVML is gone")),
       R"({"gpuIndex":0,"target":"bench"})",
       no_plan,
       {}},
      {"max",
       h100,
       R"({"gpuIndex":0,"target":"max","mhz":900,"watts":250})",
       applied(true, null, null, 700),
       {"reset_gpu_locked_clocks 0", "set_power_limit 0 700"}},
      {"max without details",
       std::unexpected(std::string("NVML is gone")),
       R"({"gpuIndex":0,"target":"max"})",
       applied(true, null, null, null),
       {"reset_gpu_locked_clocks 0"}},
      {"unlock",
       h100,
       R"({"gpuIndex":0,"target":"unlock","mhz":1400,"watts":300})",
       applied(true, null, null, null),
       {"reset_gpu_locked_clocks 0"}},
      {"maxMhz caps",
       h100,
       R"({"gpuIndex":0,"maxMhz":1500})",
       applied(false, 0, 1500, null),
       {"set_persistence_mode 0 1", "lock_gpu_clocks 0 0 1500"}},
      {"mhz wins over maxMhz",
       h100,
       R"({"gpuIndex":0,"mhz":1300,"maxMhz":1500})",
       applied(false, 1300, 1300, null),
       {"set_persistence_mode 0 1", "lock_gpu_clocks 0 1300 1300"}},
      {"negative mhz is 0",
       h100,
       R"({"gpuIndex":0,"mhz":-20})",
       applied(false, 0, 0, null),
       {"set_persistence_mode 0 1", "lock_gpu_clocks 0 0 0"}},
      {"huge mhz saturates",
       h100,
       R"({"gpuIndex":0,"mhz":1e12})",
       applied(false, 4294967295u, 4294967295u, null),
       {"set_persistence_mode 0 1", "lock_gpu_clocks 0 4294967295 4294967295"}},
      {"watts clamped down",
       ranged,
       R"({"gpuIndex":0,"watts":1000})",
       applied(false, null, null, 450),
       {"set_power_limit 0 450"}},
      {"watts clamped up",
       ranged,
       R"({"gpuIndex":0,"watts":50})",
       applied(false, null, null, 100),
       {"set_power_limit 0 100"}},
      {"watts rounded",
       ranged,
       R"({"gpuIndex":0,"watts":299.5})",
       applied(false, null, null, 300),
       {"set_power_limit 0 300"}},
      {"negative watts", ranged, R"({"gpuIndex":0,"watts":-5})", no_plan, {}},
      {"wrong types count as absent",
       h100,
       R"({"gpuIndex":0,"target":5,"mhz":"1400","maxMhz":1300,"watts":"300"})",
       applied(false, 0, 1300, null),
       {"set_persistence_mode 0 1", "lock_gpu_clocks 0 0 1300"}},
      {"unknown target",
       h100,
       R"({"gpuIndex":0,"target":"turbo"})",
       "bad payload: unknown target: turbo",
       {}},
      {"gpuIndex beyond 32 bits",
       h100,
       R"({"gpuIndex":4294967296,"target":"unlock"})",
       "bad payload: gpuIndex is required",
       {}},
      {"gpuIndex negative",
       h100,
       R"({"gpuIndex":-1,"target":"unlock"})",
       "bad payload: gpuIndex is required",
       {}},
      {"gpuIndex as text",
       h100,
       R"({"gpuIndex":"0","target":"unlock"})",
       "bad payload: gpuIndex is required",
       {}},
      {"gpuIndex missing", h100, R"({"target":"unlock"})", "bad payload: gpuIndex is required", {}},
      {"payload not an object", h100, R"([0,"unlock"])", "bad payload: gpuIndex is required", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh kit per row keeps the writes of one request out of the next comparison.
    HwctlKit hw;
    hw.gpu->set_details(c.details);
    EXPECT_EQ(hw.run("cmd:host_nvidia", c.payload), c.answer);
    EXPECT_EQ(hw.gpu->writes(), c.writes);
  }
}

TEST(HwctlHostNvidia, PicksTheDetailsOfTheRequestedGpu) {
  HwctlKit hw;
  hw.gpu->set_count(2);
  auto details = ScriptedGpuBackend::gpus(2, "NVIDIA GeForce GTX 1080", 90, 217);
  // GPU 0 keeps a model without a bench clock, so the lock to 1200 proves that the plan used the
  // entry of GPU 1. The 500 W asked for come down to its limit of 217.
  details[1].name = "NVIDIA A100-SXM4-80GB";
  hw.gpu->set_details(details);
  json::OJson answer = hw.run("cmd:host_nvidia", R"({"gpuIndex":1,"target":"bench","watts":500})");
  EXPECT_EQ(
      answer["applied"],
      (json::OJson{{"reset", false}, {"lockMinMhz", 1200}, {"lockMaxMhz", 1200}, {"powerW", 217}}));
  EXPECT_EQ(hw.gpu->writes(),
            (std::vector<std::string>{"set_persistence_mode 1 1", "lock_gpu_clocks 1 1200 1200",
                                      "set_power_limit 1 217"}));
  // No GPU 2 in the details: nothing to go on.
  EXPECT_EQ(hw.run("cmd:host_nvidia", R"({"gpuIndex":2,"target":"bench"})"),
            "bad payload: could not build nvidia args (unknown GPU model; pass mhz)");
}

TEST(HwctlWrites, AFailedStepStopsThePlanAndNamesItself) {
  struct Case {
    const char* status;
    const char* failing;
    const char* payload;
    std::string error;
    std::vector<std::string> writes;
  };
  // The failing step is the last in writes, since it was tried, and nothing after it runs: with
  // the lock refused, the 300 W never reach the GPU. Steps already done are not undone, as the
  // reset before the failed power limit shows. The hint depends on the status text: not root, root
  // without CAP_SYS_ADMIN, or none when neither applies.
  const Case cases[] = {
      {kUnprivileged,
       "set_persistence_mode",
       R"({"gpuIndex":0,"target":"bench"})",
       "could not enable persistence mode: Insufficient Permissions — the worker is not running "
       "as root",
       {"set_persistence_mode 0 1"}},
      {kRootWithSysAdmin,
       "lock_gpu_clocks",
       R"({"gpuIndex":0,"target":"bench","watts":300})",
       "could not lock clocks to 1200–1200 MHz: Insufficient Permissions",
       {"set_persistence_mode 0 1", "lock_gpu_clocks 0 1200 1200"}},
      {kRootWithSysAdmin,
       "reset_gpu_locked_clocks",
       R"({"gpuIndex":0,"target":"max"})",
       "could not reset locked clocks: Insufficient Permissions",
       {"reset_gpu_locked_clocks 0"}},
      {"Uid:\t0\t0\t0\t0\nCapEff:\t0000000000000000\n",
       "set_power_limit",
       R"({"gpuIndex":0,"target":"max"})",
       "could not set power limit to 700 W: Insufficient Permissions — the worker has no "
       "CAP_SYS_ADMIN (a containerised worker needs --cap-add=SYS_ADMIN)",
       {"reset_gpu_locked_clocks 0", "set_power_limit 0 700"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    HwctlKit hw(c.status);
    hw.gpu->fail(c.failing, "Insufficient Permissions");
    EXPECT_EQ(hw.run("cmd:host_nvidia", c.payload), c.error);
    EXPECT_EQ(hw.gpu->writes(), c.writes);
  }
}

TEST(HwctlApplyThrottles, LocksCapsResetsTheRestAndListsFailuresInOrder) {
  HwctlKit hw;
  hw.gpu->set_count(3);
  // A cap without maxMhz means a reset, and that counts as applied as well; the entry whose index
  // is text is skipped and counted nowhere, which gives 2.
  EXPECT_EQ(hw.run("cmd:apply_throttles",
                   R"({"caps":[{"gpuIndex":0,"maxMhz":1200},{"gpuIndex":"x"},{"gpuIndex":1}]})"),
            (json::OJson{{"applied", 2}, {"failed", json::OJson::array()}}));
  EXPECT_EQ(hw.gpu->writes(),
            (std::vector<std::string>{"set_persistence_mode 0 1", "lock_gpu_clocks 0 0 1200",
                                      "reset_gpu_locked_clocks 1"}));

  // Entries that name no GPU are skipped, never wrapped onto another one; a failure does not stop
  // the entries after it.
  HwctlKit failing;
  failing.gpu->fail("lock_gpu_clocks", "Not Supported");
  // 1409.5 is rounded to 1410 for the lock that fails. "fast" is no number, so GPU 0 is reset, the
  // one entry that succeeds. The three entries without a usable index appear neither in applied
  // nor in failed.
  EXPECT_EQ(
      failing.run("cmd:apply_throttles",
                  R"({"caps":[{"gpuIndex":4294967296,"maxMhz":900},{"gpuIndex":-1},)"
                  R"({"gpuIndex":2,"maxMhz":1409.5},{"gpuIndex":0,"maxMhz":"fast"},"junk"]})"),
      (json::OJson{
          {"applied", 1},
          {"failed",
           {{{"gpuIndex", 2}, {"error", "could not lock clocks to 0–1410 MHz: Not Supported"}}}}}));
  EXPECT_EQ(failing.gpu->writes(),
            (std::vector<std::string>{"set_persistence_mode 2 1", "lock_gpu_clocks 2 0 1410",
                                      "reset_gpu_locked_clocks 0"}));

  HwctlKit hw2;
  // An empty list is a valid request with nothing to do; a caps value that is missing or not an
  // array is refused as a whole.
  EXPECT_EQ(hw2.run("cmd:apply_throttles", R"({"caps":[]})"),
            (json::OJson{{"applied", 0}, {"failed", json::OJson::array()}}));
  EXPECT_EQ(hw2.run("cmd:apply_throttles", R"({"caps":{"gpuIndex":0}})"),
            "bad payload: caps must be an array");
  EXPECT_EQ(hw2.run("cmd:apply_throttles", "null"), "bad payload: caps must be an array");
  EXPECT_TRUE(hw2.gpu->writes().empty());
}

TEST(HwctlGpuDetails, AnswersEveryGpuWithItsKeysInOrder) {
  HwctlKit hw;
  GpuDetails first;
  first.index = 0;
  first.name = "NVIDIA H100 80GB HBM3";
  first.pci_bus_id = "00000000:18:00.0";
  first.serial = "1650923000001";
  first.vram_total = 81559;
  first.vram_used = 1024;
  first.vram_free = 80535;
  first.vram_physical_gb = 80;
  first.utilization = 37;
  first.temperature = 45;
  first.power_draw = 123.5;
  first.power_limit = 700;
  first.power_max_limit = 700;
  first.clock_graphics_mhz = 1980;
  first.clock_graphics_max_mhz = 1980;
  first.clock_memory_mhz = 2619;
  first.clock_memory_max_mhz = 2619;
  first.compute_capability = "9.0";
  first.pcie_gen = "5";
  first.pcie_gen_max = "5";
  first.pcie_width = "16";
  first.pcie_width_max = "16";
  first.fan_speed = 40;
  first.power_min_limit = 200;
  first.interconnect_peers = {1};
  GpuDetails second;
  // Left with index and name alone, to show how fields without a value are written: fan_speed as
  // null, the peers as an empty array.
  second.index = 1;
  second.name = "NVIDIA GPU";
  hw.gpu->set_details(std::vector<GpuDetails>{first, second});

  const json::OJson answer = hw.run("cmd:gpu_details", "null");
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  ASSERT_EQ(answer.size(), 2u);
  // Compared as text, because key order and number form matter too: 80 and 700 appear as 80.0 and
  // 700.0, the generations and widths as strings.
  EXPECT_EQ(json::dump_compact(answer[0]),
            R"({"index":0,"name":"NVIDIA H100 80GB HBM3","pci_bus_id":"00000000:18:00.0",)"
            R"("serial":"1650923000001","vram_total":81559,"vram_used":1024,"vram_free":80535,)"
            R"("vram_physical_gb":80.0,"utilization":37,"temperature":45,"power_draw":123.5,)"
            R"("power_limit":700.0,"power_max_limit":700.0,"clock_graphics_mhz":1980,)"
            R"("clock_graphics_max_mhz":1980,"clock_memory_mhz":2619,"clock_memory_max_mhz":2619,)"
            R"("compute_capability":"9.0","pcie_gen":"5","pcie_gen_max":"5","pcie_width":"16",)"
            R"("pcie_width_max":"16","fan_speed":40,"power_min_limit":200.0,)"
            R"("interconnect_peers":[1]})");
  EXPECT_TRUE(answer[1]["fan_speed"].is_null());
  EXPECT_EQ(answer[1]["interconnect_peers"], json::OJson::array());

  hw.gpu->set_details(std::unexpected(std::string("NVML: GPU is lost")));
  EXPECT_EQ(hw.run("cmd:gpu_details", "{}"), "NVML: GPU is lost");
}

TEST(HwctlProcessRuntime, RefusesWritesButStillReadsDetails) {
  testing::ScopedEnv runtime("VLMR_ENGINE_RUNTIME", "Process");
  HwctlKit hw;
  // The refusal comes from the write commands and not from the module's availability, which is why
  // gpu_details still answers below.
  const std::string refused = "capability unavailable: hwctl writes unavailable in process runtime";
  EXPECT_EQ(hw.run("cmd:host_nvidia", R"({"gpuIndex":0,"target":"bench"})"), refused);
  // Refused before the payload is read.
  EXPECT_EQ(hw.run("cmd:apply_throttles", "null"), refused);
  EXPECT_TRUE(hw.gpu->writes().empty());
  const json::OJson details = hw.run("cmd:gpu_details", "null");
  ASSERT_TRUE(details.is_array()) << details.dump();
  EXPECT_EQ(details[0]["name"], "NVIDIA H100 80GB HBM3");
}

TEST(HwctlStatus, CountsGpusAndReportsTheWriteBlocker) {
  struct Case {
    const char* status;
    GpuBackend::Result<std::uint32_t> count;
    bool available;
    std::string detail;
  };
  // Missing rights leave the module available, since details can still be read, and merely show in
  // the detail text. No GPU, or a failed count, makes it unavailable.
  const Case cases[] = {
      {kRootWithSysAdmin, 2, true, "2 GPU(s), NVML writes enabled"},
      {kUnprivileged, 1, true,
       "1 GPU(s), NVML writes unavailable — the worker is not running as root"},
      {kRootWithSysAdmin, 0, false, "no GPU present"},
      {kRootWithSysAdmin, std::unexpected(std::string("NVML: driver not loaded")), false,
       "NVML: driver not loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    HwctlKit hw(c.status);
    hw.gpu->set_count(c.count);
    const json::OJson modules = hw.kit.command("cmd:host_status")["data"]["modules"];
    // The index relies on the order in which the registry lists its modules; this stops the test
    // at once if that order changes.
    ASSERT_EQ(modules[5]["name"], "hwctl");
    EXPECT_EQ(modules[5]["available"], c.available);
    EXPECT_EQ(modules[5]["detail"], c.detail);
    if (!c.available) {
      // The dispatch refuses the module's commands while it is unavailable.
      EXPECT_EQ(hw.run("cmd:gpu_details", "null"), "capability unavailable: hwctl — " + c.detail);
    }
  }
}

}  // namespace
}  // namespace velmora::gpu

namespace velmora::gpu {
namespace {

// The real GPU library refuses writes to a caller that is not root; a worker run that way says
// which step failed, the library's words, and why no write can work here.
TEST(HwctlNotRoot, ALockFailsAtTheFirstWriteNamingTheMissingRoot) {
  testing::TempDir dir;
  // Everything the other user runs or reads, in a folder it may enter: the build tree may sit
  // under a home directory it cannot.
  namespace fs = std::filesystem;
  // Replaces the folder's permissions: the owner keeps full access, others may enter and read but
  // not write.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path program = dir / "gpu_lock";
  const fs::path library = dir / "libnvidia-ml.so.1";
  const fs::path scenario = dir / "scenario.json";
  fs::copy_file(testing::fake_program("gpu_lock"), program);
  fs::copy_file(fs::path(VLMR_FAKE_NVML_DIR) / "libnvidia-ml.so.1", library);
  fs::copy_file(fs::path(VLMR_NVML_SCENARIOS_DIR) / "eight-gpus.json", scenario);
  for (const fs::path& path : {program, library, scenario}) {
    // Adds to the bits the copies brought along. The other user must be able to start the program
    // and to read the library and the scenario.
    fs::permissions(path, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }
  // setpriv gives up user and group before it starts the program, and --clear-groups drops the
  // supplementary ones that would otherwise be inherited. Switching users takes privileges, so the
  // test itself has to run with them.
  const testing::ProcessResult run =
      testing::run_process({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            program.string(), library.string()},
                           {.env = {{"FAKE_NVML_SCENARIO", scenario.string()}}});
  // The program ends with 0 although the lock fails; the failure is told on its output.
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "could not enable persistence mode: Insufficient Permissions — the worker is not "
            "running as root\n");
}

}  // namespace
}  // namespace velmora::gpu
