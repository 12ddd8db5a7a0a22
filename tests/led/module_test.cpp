/*
 * Sends controller commands to the led module and checks the JSON replies, with simulated
 * adapters, a fake sysfs tree and a scripted GPU backend in place of hardware. ModNode wires these
 * fakes into the module kit and into LedShared, so a command goes through the registry to the
 * module, which opens adapters through ModNode::open. The tests then look at the reply, the open
 * counters, the simulated bus transcript and the state file. Root and manifest settings must be
 * written before the command that is to see them, and a discovery started by a status must have
 * ended before its node is destroyed. The program tests use shell scripts named by the manifest
 * instead of adapters.
 */
#include "modules/led/module.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/scripted_gpu.hpp"
#include "gpu/records.hpp"
#include "gpu/write_access.hpp"
#include "module/dispatch.hpp"
#include "module/registry.hpp"
#include "modules/led/families.hpp"
#include "modules/led/session.hpp"
#include "support/fake_sysfs.hpp"
#include "support/i2c_sim.hpp"
#include "support/led_rig.hpp"
#include "support/module_kit.hpp"
#include "support/process_engines.hpp"
#include "support/test_support.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::led {
namespace {

namespace sim = testing::i2c;
using testing::PciFiles;

// The bus address at which add_standard_boards attaches the simulated ENE chip to adapter 1.
constexpr std::uint8_t kModEneAddress = 0x67;
// A board the catalogue names exactly, with an ENE chip.
const PciFiles kModAsus4090 = PciFiles::ids(0x10de, 0x2684, 0x1043, 0x889c);
// An MSI board: catalogued by vendor.
const PciFiles kModMsi4090 = PciFiles::ids(0x10de, 0x2684, 0x1462, 0x5103);

// The adapter of the second card: listed in sysfs, no device node.
constexpr std::uint32_t kModMissingAdapter = 12;

// The expected detail texts of the led status entry, compared in full. The refusal checks also
// append the last two to a fixed prefix, so a change of wording in the module shows up in both
// places.
const char* const kModNative = "native i2c RGB locate (ENE/MSI/Gigabyte/EVGA/PNY/Galax/Colorful)";
const char* const kModFallback = "manifest ledBinary fallback (native i2c locate unavailable)";
const char* const kModNone = "unavailable: no native i2c RGB locate and no ledBinary configured";
const char* const kModProcess = "i2c controls unavailable in process runtime";

// Builds a new chip at each call, so no register state carries over from one node to the next. The
// config table is zero except for byte 3.
std::shared_ptr<sim::EneDevice> mod_ene_chip() {
  std::array<std::uint8_t, 64> config{};
  config[3] = 1;
  return std::make_shared<sim::EneDevice>("AUMA0-E6K5-0107", config);
}

// An empty `bus` gives an inventory entry without a PCI bus id, the case the module reports as
// no_pci_bus_id. The last argument is derived from the index, so index 3 gives "GPU-3" and the
// entries stay distinct.
gpu::GpuInventoryEntry mod_gpu(std::uint32_t index, std::optional<std::uint8_t> bus) {
  return testing::led_gpu_entry(index, bus, "GPU-" + std::to_string(index));
}

// A node manifest with the given "ledBinary" (null: none).
std::string mod_manifest(const nlohmann::json& led_binary) {
  // Building the text with the JSON library escapes whatever characters a program path holds. A
  // null argument leaves the "ledBinary" key present with a JSON null as its value.
  return nlohmann::json{{"image", ""}, {"dataRoot", "/data"}, {"ledBinary", led_binary}}.dump();
}

// The keys come back in the object's own iteration order, so comparing the result with a list
// checks the order of the fields as well as their names.
std::vector<std::string> mod_keys(const json::OJson& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The handles are taken by value and therefore live in the coroutine's frame while it is
// suspended. The tasks were spawned before this runs, so joining them one after the other does not
// make them run one after the other.
util::Task<void> mod_join_all(std::vector<util::TaskHandle<void>> tasks) {
  for (const util::TaskHandle<void>& task : tasks) {
    auto joining = task.join();
    co_await std::move(joining);
  }
}

// A node as the led module sees it: GPU boards in a fake sysfs tree on simulated adapters, the
// GPU inventory, the process's status file (root or not) and the node manifest, all behind the
// module test kit's host.
//
// The standard node has four GPUs: 0 on an ASUS board with an ENE chip (adapter 1), 1 on an MSI
// board whose only adapter has no device node, 2 without a PCI bus id and 3 on a PCI address with
// no adapter in sysfs.
class ModNode {
 public:
  // Puts each fake in place before a test can send a command; root is the default, and a test that
  // needs another user calls set_root(false) afterwards. The opener stored in LedShared captures
  // `this`, so a discovery must not outlive the node, and a copied node would leave the opener
  // pointing at the first one.
  ModNode() {
    kit.context()->gpu = backend;
    // The write access check is pointed at a file in the kit's directory, so a test can play root
    // or an ordinary user whatever account runs it.
    kit.host().provide(std::make_shared<gpu::WriteAccessOptions>(
        gpu::WriteAccessOptions{kit.dir() / "proc-status"}));
    set_root(true);
    // This is the instance the module's commands work with: changing its hardware hooks here, or
    // its program_limit in a test, affects the commands that follow.
    shared = kit.host().service<LedShared>();
    shared->hardware.paths = sysfs.paths();
    shared->hardware.open = [this](std::uint32_t number) { return open(number); };
  }

  // The discovery a status started uses this node's boards: it must be over before they go.
  ~ModNode() {
    // The release comes first because an open that is still held would keep the discovery running,
    // and the wait below would then use up its 20 seconds and fail.
    release();
    EXPECT_TRUE(testing::eventually([&] { return kit.host().gate("led").running() == 0; },
                                    std::chrono::seconds(20)));
  }
  ModNode(const ModNode&) = delete;
  ModNode& operator=(const ModNode&) = delete;

  // The bus numbers tie the parts together: inventory entry 0 has bus 0x01 and matches
  // 0000:01:00.0, entry 1 has bus 0x02 and matches 0000:02:00.0. Adapter 12 is listed in sysfs but
  // not in `adapters`, so opening it fails. Bus 0x03 of entry 3 has no sysfs function at all. A
  // test that adds boards must do so before its first command, since open() reads `adapters`
  // without a lock.
  void add_standard_boards() {
    sysfs.add_pci_function("pci0000:00/0000:00:01.0/0000:01:00.0", kModAsus4090);
    sysfs.add_i2c_adapter("pci0000:00/0000:00:01.0/0000:01:00.0/i2c-1");
    adapters[1] = std::make_shared<sim::SimBus>();
    adapters[1]->attach(kModEneAddress, mod_ene_chip());
    sysfs.add_pci_function("pci0000:00/0000:00:01.1/0000:02:00.0", kModMsi4090);
    sysfs.add_i2c_adapter("pci0000:00/0000:00:01.1/0000:02:00.0/i2c-" +
                          std::to_string(kModMissingAdapter));
    backend->set_inventory(std::vector<gpu::GpuInventoryEntry>{
        mod_gpu(0, 0x01), mod_gpu(1, 0x02), mod_gpu(2, std::nullopt), mod_gpu(3, 0x03)});
  }

  // Replaces the whole status file, so the role can change between two commands of one test. The
  // two texts differ in the Uid line, whose four fields are the real, effective, saved and file
  // system user ids.
  void set_root(bool root) {
    testing::write_text(kit.dir() / "proc-status",
                        root ? "Name:\tworker\nUid:\t0\t0\t0\t0\n"
                             : "Name:\tworker\nUid:\t1000\t1000\t1000\t1000\n");
  }

  void write_manifest(const std::string& text) {
    testing::write_text(kit.context()->manifest_path, text);
  }
  // The path becomes a JSON string on the way, so a blank path is written as blanks and not as
  // null. The tests use that to tell a blank program from a missing one.
  void set_led_binary(const std::string& path) { write_manifest(mod_manifest(path)); }

  // The led entry of "cmd:host_status".
  json::OJson led_status() {
    // Takes a full status reply and picks out the module by name, so the position of the led entry
    // in the list does not matter. On a node whose led module is available, the first call also
    // starts a discovery.
    json::OJson reply = kit.command("cmd:host_status");
    for (const json::OJson& entry : reply["data"]["modules"]) {
      if (entry["name"] == "led") return entry;
    }
    // ADD_FAILURE marks the test as failed and goes on, which is needed here because the ASSERT
    // macros can be used only in functions that return void. The caller then gets a JSON null.
    ADD_FAILURE() << "no led entry in " << reply.dump();
    return nullptr;
  }

  // "cmd:host_status" from `count` command tasks at once; the led entry of each reply.
  std::vector<json::OJson> concurrent_led_statuses(int count) {
    // The tasks are all spawned before the first is joined, so the requests can overlap. Each gets
    // a string of its own, "s0", "s1" and so on.
    std::vector<util::TaskHandle<void>> tasks;
    for (int i = 0; i < count; ++i) {
      tasks.push_back(
          util::spawn(kit.rt().executor(),
                      core::run_controller_command("cmd:host_status", "s" + std::to_string(i),
                                                   json::Value(), kit.registry(), kit.context()),
                      "status"));
    }
    // The replies arrive on the kit's outbound queue and not as task results. Draining must
    // therefore wait until the tasks have ended, or a late reply would be missed. The entries need
    // not be in the order of spawning.
    kit.rt().block_on(mod_join_all(std::move(tasks)));
    std::vector<json::OJson> entries;
    while (std::optional<core::WsMessage> message = kit.outbound().try_recv()) {
      for (const json::OJson& entry : message->payload["data"]["modules"]) {
        if (entry["name"] == "led") entries.push_back(entry);
      }
    }
    return entries;
  }

  // Waits until the discovery the status started has ended, default preset included.
  void wait_for_discovery() {
    // The gate counts the module's running work, so zero means that the discovery is over.
    // ASSERT_TRUE leaves just this helper when the time runs out; the calling test goes on and
    // fails at its own checks.
    ASSERT_TRUE(testing::eventually([&] { return kit.host().gate("led").running() == 0; },
                                    std::chrono::seconds(20)));
  }

  // The payload is handed over as text and not as a parsed value, so the tests control the exact
  // spelling, such as 1.0 against 1.
  json::OJson led(std::string_view payload) { return kit.command_text("cmd:host_led", payload); }

  // Opens of an adapter that `hold` makes wait until release().
  void hold(std::uint32_t adapter) {
    // There is a single slot: a second hold() replaces the first without waking the opens that
    // wait on it. Call it before the command whose discovery is to be stopped.
    std::lock_guard lock(mu_);
    held_ = adapter;
  }
  void release() {
    {
      // The lock is given up before notify_all, so a woken thread does not have to wait for it.
      // With nothing held this changes no state, which lets the destructor call it in every case.
      std::lock_guard lock(mu_);
      held_.reset();
    }
    released_.notify_all();
  }
  int opens(std::uint32_t adapter) {
    std::lock_guard lock(mu_);
    // For an adapter that was never opened, operator[] inserts a zero count, so the answer is 0.
    // This changes the map, hence the lock even for a query.
    return opens_[adapter];
  }
  int all_opens() {
    std::lock_guard lock(mu_);
    // Failed attempts count too, because open() raises the counter before it looks for the
    // adapter.
    int total = 0;
    for (const auto& [adapter, count] : opens_) total += count;
    return total;
  }

  std::filesystem::path state_file() {
    return kit.context()->manifest_path.parent_path() / "worker-state.json";
  }

  // Room on the blocking pool for discoveries that wait on each other besides the commands.
  testing::ModuleKit kit{core::production_catalog(), 8};
  // Members are destroyed in reverse order of declaration, so the mutex, the counters, the
  // adapters and this tree go before `kit`. The wait in the destructor is what keeps a discovery
  // from using them at that point.
  testing::FakeSysfs sysfs;
  std::shared_ptr<testing::ScriptedGpuBackend> backend =
      std::make_shared<testing::ScriptedGpuBackend>();
  // Keyed by adapter number. A number that sysfs lists but that is absent here behaves like an
  // adapter without a device node.
  std::map<std::uint32_t, std::shared_ptr<sim::SimBus>> adapters;
  std::shared_ptr<LedShared> shared;

 private:
  // Stands in for opening the device file and may run on several threads at once. The count goes
  // up before any waiting, so opens() already includes an open that hold() has stopped.
  LedResult<I2cBusPtr> open(std::uint32_t number) {
    {
      std::unique_lock lock(mu_);
      ++opens_[number];
      // An empty optional compares unequal to every number, so release() lets all waiting opens
      // through. An open of an adapter other than the held one passes without waiting.
      released_.wait(lock, [&] { return held_ != number; });
    }
    auto found = adapters.find(number);
    if (found == adapters.end()) {
      // This failure is what turns GPU 1 into "device_node_unavailable" and puts adapter 12 under
      // "unopenableBuses" in the diagnostics.
      return std::unexpected(LedError::i2c("open " + sysfs.paths().device_prefix +
                                           std::to_string(number) + ": No such file or directory"));
    }
    return sim::make_bus(found->second);
  }

  std::mutex mu_;
  std::condition_variable released_;
  std::optional<std::uint32_t> held_;   // guarded by mu_
  std::map<std::uint32_t, int> opens_;  // guarded by mu_
};

// The rows spell out an order of precedence. The process runtime refuses whatever else is set;
// otherwise root gives native access; otherwise a program that is not blank gives the fallback;
// otherwise the module is unavailable. An unreadable manifest counts like one without a program,
// so the status still answers.
TEST(LedModuleStatus, IsDecidedByRuntimeRootAndLedBinary) {
  struct Case {
    const char* what;
    bool process_runtime;
    bool root;
    std::optional<std::string> manifest;
    bool available;
    const char* detail;
  };
  const Case cases[] = {
      {"process runtime wins over root and a program", true, true, mod_manifest("/opt/led/program"),
       false, kModProcess},
      {"root without a manifest", false, true, std::nullopt, true, kModNative},
      {"root with a program", false, true, mod_manifest("/opt/led/program"), true, kModNative},
      {"not root with a program", false, false, mod_manifest("/opt/led/program"), true,
       kModFallback},
      {"not root, program of blanks", false, false, mod_manifest(" \t "), false, kModNone},
      {"not root, no program", false, false, mod_manifest(nullptr), false, kModNone},
      {"not root, manifest unreadable", false, false, "{not json", false, kModNone},
      {"not root, no manifest", false, false, std::nullopt, false, kModNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared ahead of the node, so the setting holds for the node's whole life, including its
    // destructor.
    testing::ScopedEnv runtime("VLMR_ENGINE_RUNTIME", c.process_runtime ? "process" : nullptr);
    ModNode node;
    node.set_root(c.root);
    if (c.manifest) node.write_manifest(*c.manifest);
    json::OJson entry = node.led_status();
    EXPECT_EQ(entry["available"], c.available);
    EXPECT_EQ(entry["detail"], c.detail);
    // An unavailable module refuses both commands with its own status detail after the prefix. The
    // clear request is complete, with intent and index, so the refusal comes from the capability
    // check and not from payload parsing.
    if (!c.available) {
      const std::string refused = std::string("capability unavailable: led — ") + c.detail;
      EXPECT_EQ(node.led(R"({"intent":"clear","gpuIndex":0})")["error"], refused);
      EXPECT_EQ(node.kit.command("cmd:host_led_refresh")["error"], refused);
    }
  }
}

// One node gives three different answers, so the status has to be worked out anew at each call.
// The last step sets root while the manifest still names no program, which shows that native
// access does not depend on the manifest.
TEST(LedModuleStatus, FollowsAManifestThatChangesBetweenCalls) {
  ModNode node;
  node.set_root(false);
  node.set_led_binary("/opt/led/program");
  EXPECT_EQ(node.led_status()["detail"], kModFallback);
  node.write_manifest(mod_manifest(nullptr));
  EXPECT_EQ(node.led_status()["detail"], kModNone);
  node.set_root(true);
  EXPECT_EQ(node.led_status()["detail"], kModNative);
}

// Follows one node through its stages in order: discovery pending, result shown, refresh on
// request, and finally an inventory that fails. The number of opens of adapter 12 serves as the
// count of discoveries throughout.
TEST(LedModuleStatus, FirstStatusStartsOneDiscoveryAndLaterOnesShowWhatItFound) {
  ModNode node;
  node.add_standard_boards();
  // Stops the discovery in the middle. Without this it could end before the statuses are taken,
  // and "discoveryPending" would be absent from some of them.
  node.hold(kModMissingAdapter);

  for (const json::OJson& entry : node.concurrent_led_statuses(2)) {
    // While the discovery runs, the entry has "discoveryPending" and leaves out "controllableGpus"
    // and "gpuDiagnostics". Once it has ended, it is the other way round, as the second list of
    // keys below shows.
    EXPECT_EQ(mod_keys(entry),
              (std::vector<std::string>{"name", "available", "detail", "activeLocateGpus",
                                        "lastEffects", "discoveryPending"}));
    EXPECT_EQ(entry["discoveryPending"], true);
    EXPECT_EQ(entry["activeLocateGpus"], json::OJson::array());
  }
  // A third request against the held discovery has to answer without waiting for it and without
  // starting another one.
  EXPECT_EQ(node.led_status()["discoveryPending"], true);
  node.release();
  node.wait_for_discovery();
  EXPECT_EQ(node.opens(kModMissingAdapter), 1) << "one discovery for three status requests";

  json::OJson entry = node.led_status();
  EXPECT_EQ(mod_keys(entry),
            (std::vector<std::string>{"name", "available", "detail", "controllableGpus",
                                      "activeLocateGpus", "lastEffects", "gpuDiagnostics"}));
  EXPECT_EQ(entry["controllableGpus"], json::OJson::parse("[0]"));
  EXPECT_EQ(entry["activeLocateGpus"], json::OJson::array());
  // The discovery gave the new card the default preset.
  EXPECT_EQ(json::dump_compact(entry["lastEffects"]),
            R"([{"gpuIndex":0,"effect":"rainbow","speed":50,"direction":"right"}])");

  // This is a reference into `entry`, so it must not be used after `entry` is assigned again near
  // the end of the test.
  const json::OJson& diagnostics = entry["gpuDiagnostics"];
  // An ASSERT, since the lines below index up to element 3. The diagnostics cover each GPU of the
  // inventory, the ones that cannot be controlled included.
  ASSERT_EQ(diagnostics.size(), 4u);
  const json::OJson& ene = diagnostics[0];
  EXPECT_EQ(mod_keys(ene),
            (std::vector<std::string>{"pciBdf", "code", "detail", "i2cBus", "vendor", "chip",
                                      "restoreCapability", "effects", "matchedBy", "identifiedBy",
                                      "validatedHw", "gpuIndex"}));
  EXPECT_EQ(ene["pciBdf"], "0000:01:00.0");
  EXPECT_EQ(ene["code"], "controllable");
  EXPECT_EQ(ene["i2cBus"], 1);
  EXPECT_EQ(ene["matchedBy"], "exact_board");
  EXPECT_EQ(ene["identifiedBy"], "signature");
  EXPECT_EQ(ene["validatedHw"], false);
  EXPECT_EQ(ene["gpuIndex"], 0);
  // The expected effects come from the mode table itself, so a new mode needs no change here. The
  // size is asserted first because the loop below indexes both lists with the same counter.
  const std::vector<LedModeInfo> modes = family_modes(ControllerKind::EneGpu);
  ASSERT_EQ(ene["effects"].size(), modes.size());
  EXPECT_EQ(mod_keys(ene["effects"][0]),
            (std::vector<std::string>{"id", "label", "colorsMin", "colorsMax", "speed",
                                      "brightness", "direction"}));
  for (std::size_t i = 0; i < modes.size(); ++i) {
    EXPECT_EQ(ene["effects"][i]["id"], modes[i].id);
    EXPECT_EQ(ene["effects"][i]["speed"], modes[i].speed) << modes[i].id;
    EXPECT_EQ(ene["effects"][i]["direction"], modes[i].direction) << modes[i].id;
  }

  // The board is known but its one adapter could not be opened, so the entry has a "debug" object
  // in place of the bus, chip and effect fields of a controllable card.
  const json::OJson& msi = diagnostics[1];
  EXPECT_EQ(mod_keys(msi),
            (std::vector<std::string>{"pciBdf", "code", "detail", "debug", "gpuIndex"}));
  EXPECT_EQ(msi["code"], "device_node_unavailable");
  EXPECT_EQ(msi["detail"], "GPU i2c adapters exist but their device nodes are unavailable");
  EXPECT_EQ(
      mod_keys(msi["debug"]),
      (std::vector<std::string>{"pciVendor", "pciDevice", "subsystemVendor", "subsystemDevice",
                                "i2cBuses", "unopenableBuses", "catalogCandidates"}));
  EXPECT_EQ(msi["debug"]["subsystemVendor"], "0x1462");
  EXPECT_EQ(msi["debug"]["i2cBuses"], json::OJson::parse("[12]"));
  EXPECT_EQ(msi["debug"]["unopenableBuses"][0]["i2cBus"], kModMissingAdapter);

  // Here "gpuIndex" is the first key, while in the two entries above it is the last. The compact
  // text fixes this order together with the values.
  EXPECT_EQ(json::dump_compact(diagnostics[2]),
            R"({"gpuIndex":2,"code":"no_pci_bus_id",)"
            R"("detail":"GPU inventory has no usable PCI bus id"})");
  EXPECT_EQ(json::dump_compact(diagnostics[3]),
            R"({"gpuIndex":3,"pciBdf":"0000:03:00.0","code":"no_i2c_adapter",)"
            R"("detail":"no GPU-owned i2c adapter was found in sysfs"})");

  // Later discoveries come from the refresh only.
  json::OJson refreshed = node.kit.command("cmd:host_led_refresh");
  ASSERT_EQ(refreshed["success"], true) << refreshed.dump();
  EXPECT_EQ(
      mod_keys(refreshed["data"]),
      (std::vector<std::string>{"ok", "controllableGpus", "activeLocateGpus", "gpuDiagnostics"}));
  EXPECT_EQ(refreshed["data"]["controllableGpus"], json::OJson::parse("[0]"));
  EXPECT_EQ(refreshed["data"]["gpuDiagnostics"], diagnostics);
  // The refresh opens adapter 12 once more, so the count goes from 1 to 2. The status that follows
  // must leave it at 2, as a status does not repeat a discovery that has been made.
  EXPECT_EQ(node.opens(kModMissingAdapter), 2);
  node.led_status();
  EXPECT_EQ(node.opens(kModMissingAdapter), 2);

  // A GPU layer that fails leaves the lists empty; the status itself still answers.
  node.backend->set_inventory(std::unexpected(std::string("NVML went away")));
  entry = node.led_status();
  EXPECT_EQ(entry["controllableGpus"], json::OJson::array());
  EXPECT_EQ(entry["gpuDiagnostics"], json::OJson::array());
  // The remembered effect does not depend on the inventory, so the preset of GPU 0 is still listed
  // after the GPU layer has failed.
  EXPECT_EQ(entry["lastEffects"].size(), 1u);
}

// Many rows carry two mistakes on purpose, to fix which one is reported. With speed and brightness
// both at 101, for example, the answer is about the speed. Reordering the checks in the module
// would change the answers even if the same requests were still refused.
TEST(LedModuleCommands, RefusesBadPayloadsWithTheirTextsBeforeTouchingAnyDevice) {
  ModNode node;
  node.add_standard_boards();
  std::string thirty_three;
  // Gives "0,1,...,32": 33 different indices, one more than the limit of 32. They are distinct so
  // that the check for duplicates cannot be the one that answers.
  for (int i = 0; i < 33; ++i) thirty_three += (i ? "," : "") + std::to_string(i);
  // The start shared by the intent errors. What follows shows the value received: Some("blink")
  // for a string, with inner quotes escaped, and None when the intent is missing or is not a
  // string.
  const std::string kIntent = R"(intent must be "locate", "clear" or "effect", got )";
  struct Case {
    std::string payload;
    std::string error;
  };
  // 4294967296 is 2^32 and no longer fits a 32-bit index, so it is invalid, while 4294967295
  // parses and fails later as an unknown GPU. A null intent beside "args" still counts as a
  // request with an intent, so no program is considered. In a batch the indices are checked one at
  // a time: [0,0,"1"] stops at the duplicate, [0,"1",0] at the string. Resolution goes in order as
  // well, so [0,9,2] names GPU 9 and [0,2,9] names GPU 2.
  const Case cases[] = {
      // Single GPU: the index first, then the intent, then the colour key.
      {R"({"intent":"locate"})", "missing or invalid gpuIndex"},
      {R"({"intent":"effect","gpuIndex":-1,"effect":"static"})", "missing or invalid gpuIndex"},
      {R"({"intent":"locate","gpuIndex":4294967296})", "missing or invalid gpuIndex"},
      {R"({"intent":"locate","gpuIndex":1.0})", "missing or invalid gpuIndex"},
      {R"({"intent":"locate","gpuIndex":"0"})", "missing or invalid gpuIndex"},
      {R"({"intent":null,"args":["a"]})", "missing or invalid gpuIndex"},
      {R"({"intent":"blink","gpuIndex":0})", kIntent + R"(Some("blink"))"},
      {R"({"intent":"Locate","gpuIndex":0})", kIntent + R"(Some("Locate"))"},
      {R"({"intent":"say \"hi\"","gpuIndex":0})", kIntent + R"(Some("say \"hi\""))"},
      {R"({"gpuIndex":0})", kIntent + "None"},
      {R"({"intent":7,"gpuIndex":0})", kIntent + "None"},
      {R"({"intent":"locate","gpuIndex":0,"color":"ffffff"})",
       "locate color is fixed to static 80%-white"},
      {R"({"intent":"effect","gpuIndex":0,"effect":"static","color":null})",
       "locate color is fixed to static 80%-white"},
      {R"({"intent":"clear","gpuIndex":0,"color":"ffffff"})",
       "locate color is fixed to static 80%-white"},
      // The effect request, first failure wins.
      {R"({"intent":"effect","gpuIndex":0})", "missing or invalid effect"},
      {R"({"intent":"effect","gpuIndex":0,"effect":""})", "missing or invalid effect"},
      {R"({"intent":"effect","gpuIndex":0,"effect":5,"colors":["#00ff00"]})",
       "missing or invalid effect"},
      {R"({"intent":"effect","gpuIndex":0,"effect":"static","colors":["00ff00",5]})",
       "effect colors must be hex strings"},
      {R"({"intent":"effect","gpuIndex":0,"effect":"static","colors":["#00ff00"]})",
       "invalid color: expected 6 hex digits without '#', got #00ff00"},
      {R"({"intent":"effect","gpuIndex":0,"effect":"static","colors":["00ff0"],"speed":500})",
       "invalid color: expected 6 hex digits without '#', got 00ff0"},
      {R"({"intent":"effect","gpuIndex":0,"effect":"static","direction":"up","speed":500})",
       R"(direction must be "left" or "right", got up)"},
      {R"({"intent":"effect","gpuIndex":0,"effect":"static","direction":"Left"})",
       R"(direction must be "left" or "right", got Left)"},
      {R"({"intent":"effect","gpuIndex":0,"effect":"static","speed":101,"brightness":101})",
       "speed must be an integer from 0 to 100"},
      {R"({"intent":"effect","gpuIndex":0,"effect":"static","speed":1.5})",
       "speed must be an integer from 0 to 100"},
      {R"({"intent":"effect","gpuIndex":0,"effect":"static","speed":"50"})",
       "speed must be an integer from 0 to 100"},
      {R"({"intent":"effect","gpuIndex":0,"effect":"static","speed":100,"brightness":-1})",
       "brightness must be an integer from 0 to 100"},
      // Resolution: reached only by a request that parsed.
      {R"({"intent":"locate","gpuIndex":7})", "unknown GPU index 7"},
      {R"({"intent":"locate","gpuIndex":4294967295})", "unknown GPU index 4294967295"},
      {R"({"intent":"locate","gpuIndex":2})", "GPU 2 has no usable PCI bus id"},
      {R"({"intent":"effect","gpuIndex":2,"effect":"static","brightness":0})",
       "GPU 2 has no usable PCI bus id"},
      {R"({"intent":"effect","gpuIndex":2,"effect":"static","colors":"#zz"})",
       "GPU 2 has no usable PCI bus id"},
      {R"({"intent":"effect","gpuIndex":2,"effect":"static","colors":["00FF0A"],)"
       R"("direction":"left","speed":0})",
       "GPU 2 has no usable PCI bus id"},
      // The batch: indices in order, then the effect, then every GPU resolved.
      {R"({"intent":"effect_batch","effect":"static"})", "missing or invalid gpuIndices"},
      {R"({"intent":"effect_batch","gpuIndices":0,"effect":"static"})",
       "missing or invalid gpuIndices"},
      {R"({"intent":"effect_batch","gpuIndices":[],"effect":"static"})",
       "gpuIndices must contain between 1 and 32 GPUs"},
      {R"({"intent":"effect_batch","gpuIndices":[)" + thirty_three + R"(],"effect":"static"})",
       "gpuIndices must contain between 1 and 32 GPUs"},
      {R"({"intent":"effect_batch","gpuIndices":[0,"1"],"effect":"static"})",
       "invalid GPU index in gpuIndices"},
      {R"({"intent":"effect_batch","gpuIndices":[0,0,"1"],"effect":"static"})",
       "gpuIndices must not contain duplicates"},
      {R"({"intent":"effect_batch","gpuIndices":[0,"1",0],"effect":"static"})",
       "invalid GPU index in gpuIndices"},
      {R"({"intent":"effect_batch","gpuIndices":[4294967296],"effect":"static"})",
       "invalid GPU index in gpuIndices"},
      {R"({"intent":"effect_batch","gpuIndices":[0],"color":"ffffff"})",
       "missing or invalid effect"},
      {R"({"intent":"effect_batch","gpuIndices":[0],"effect":"static","speed":101})",
       "speed must be an integer from 0 to 100"},
      {R"({"intent":"effect_batch","gpuIndices":[0,9,2],"effect":"static"})",
       "unknown GPU index 9"},
      {R"({"intent":"effect_batch","gpuIndices":[0,2,9],"effect":"static","color":"ffffff"})",
       "GPU 2 has no usable PCI bus id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    json::OJson reply = node.led(c.payload);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["error"], c.error);
  }
  // Checked once after all rows, as the counter and the transcript add up over the shared node. No
  // status may be requested in this test, because the discovery it starts would open adapters too.
  EXPECT_EQ(node.all_opens(), 0);
  EXPECT_TRUE(node.adapters[1]->transcript().empty());

  // The GPU layer's own error fails a command that needs the inventory.
  node.backend->set_inventory(std::unexpected(std::string("NVML went away")));
  EXPECT_EQ(node.led(R"({"intent":"locate","gpuIndex":0})")["error"], "NVML went away");
  EXPECT_EQ(node.led(R"({"intent":"effect_batch","gpuIndices":[0],"effect":"static"})")["error"],
            "NVML went away");
}

// Sends a colour in capitals and expects small letters in both places where the effect is kept,
// the state file and the status. The refused requests in between must not disturb what was
// applied.
TEST(LedModuleCommands, EffectsReachTheCardAndAreKeptInLowerCase) {
  ModNode node;
  node.add_standard_boards();

  json::OJson reply =
      node.led(R"({"intent":"effect","gpuIndex":0,"effect":"static","colors":["00FF0A"]})");
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["data"]["applied"], true);
  EXPECT_EQ(reply["data"]["durable"], true);
  EXPECT_FALSE(node.adapters[1]->transcript().empty());

  // Read from disk and not through the module, so this confirms the "durable" flag of the reply:
  // the effect is in worker-state.json, beside the manifest, by the time the command answers.
  const nlohmann::json state = nlohmann::json::parse(testing::read_text(node.state_file()));
  ASSERT_EQ(state["ledEffects"].size(), 1u);
  EXPECT_EQ(state["ledEffects"][0]["colors"], nlohmann::json::parse(R"(["00ff0a"])"));

  // The mode table decides what a mode takes.
  struct Case {
    const char* payload;
    const char* error;
  };
  // These requests have well-formed values, unlike those in the test before. They are refused
  // because the mode wants a parameter that is missing or gets one that it does not take.
  const Case refused[] = {
      {R"({"intent":"effect","gpuIndex":0,"effect":"rainbow"})",
       "unsupported: effect rainbow requires parameter speed"},
      {R"({"intent":"effect","gpuIndex":0,"effect":"static","colors":["ffffff"],)"
       R"("direction":"left"})",
       "unsupported: effect static does not accept parameter direction"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(node.led(c.payload)["error"], c.error);
  }

  // A batch ignores a colour key; what it applied is reported in lower case too.
  reply =
      node.led(R"({"intent":"effect_batch","gpuIndices":[0],"effect":"static","colors":["ABCDEF"],)"
               R"("color":"ffffff"})");
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["data"]["ok"], true);
  ASSERT_EQ(reply["data"]["results"].size(), 1u);

  const json::OJson entry = node.led_status();
  // The batch replaced the earlier effect of GPU 0: one entry remains, with "abcdef" instead of
  // "00ff0a".
  EXPECT_EQ(json::dump_compact(entry["lastEffects"]),
            R"([{"gpuIndex":0,"effect":"static","colors":["abcdef"]}])");
}

// Standard input of the test process is a pipe while it lives, so a child that inherited it
// instead of getting an empty input shows it.
class ModPipedStdin {
 public:
  ModPipedStdin() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    read_end_ = util::UniqueFd(ends[0]);
    write_end_ = util::UniqueFd(ends[1]);
    // The copy must be made before dup2 replaces descriptor 0, as it is the way back to the former
    // input.
    saved_ = util::UniqueFd(::dup(STDIN_FILENO));
    ::dup2(read_end_.get(), STDIN_FILENO);
  }
  // The destructor body runs before the members are destroyed, so the saved descriptor is still
  // open here. dup2 also closes the pipe's copy on descriptor 0.
  ~ModPipedStdin() { ::dup2(saved_.get(), STDIN_FILENO); }
  ModPipedStdin(const ModPipedStdin&) = delete;
  ModPipedStdin& operator=(const ModPipedStdin&) = delete;

 private:
  util::UniqueFd read_end_;
  util::UniqueFd write_end_;
  util::UniqueFd saved_;
};

// An operator's LED program: prints each argument on a line of its own, except "exit=N" (exit
// status N), "err=TEXT" (TEXT on standard error), "signal" (killed by SIGKILL), "binary" (bytes
// that are not UTF-8) and "input" (what its standard input is).
std::filesystem::path mod_write_led_program(const std::filesystem::path& path) {
  // The exit status is stored and used after the loop, so arguments behind "exit=3" still take
  // effect. "signal" ends the script at once, but what was printed before it has already been
  // written. For "input", readlink inherits the script's standard input and prints where it leads.
  testing::write_text(path,
                      "#!/bin/sh\n"
                      "for a in \"$@\"; do\n"
                      "  case \"$a\" in\n"
                      "    exit=*) code=\"${a#exit=}\" ;;\n"
                      "    err=*) printf '%s' \"${a#err=}\" >&2 ;;\n"
                      "    signal) kill -KILL $$ ;;\n"
                      "    binary) printf 'a\\377b' ;;\n"
                      "    input) readlink /proc/self/fd/0 ;;\n"
                      "    *) printf '%s\\n' \"$a\" ;;\n"
                      "  esac\n"
                      "done\n"
                      "exit \"${code:-0}\"\n");
  // The owner's rights include execution, without which the program could not be started.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST(LedModuleProgram, RunsTheManifestProgramWithoutAShell) {
  ModNode node;
  // Not root: the program is what makes the module available.
  node.set_root(false);
  // Run through a shell, this name would be cut at the blank and the semicolon.
  const std::filesystem::path program =
      mod_write_led_program(node.kit.dir() / "led program;$(false)");
  node.set_led_binary(program.string());
  ASSERT_EQ(node.led_status()["detail"], kModFallback);
  ModPipedStdin piped;

  // The longest argument that is accepted and the shortest that is too long: 64 characters pass
  // and 65 are refused.
  const std::string a64(64, 'a');
  const std::string a65(65, 'a');
  const std::string kNotAllowed = "led argument contains characters that are not allowed";
  struct Case {
    std::string payload;
    std::string answer;  // the data, or the error when it does not start with "{"
  };
  // Entries of "args" that are not strings are dropped, so ["a",1,"b",null] runs with a and b;
  // "args" that is no array runs the program without arguments. A non-zero exit is still a
  // successful command whose data says "ok": false, and a death by signal has a null code. The
  // byte 0xff, which is not UTF-8, comes back as U+FFFD. The row with $(id) needs another raw
  // string delimiter, because its text contains the usual closing sequence.
  const Case cases[] = {
      {R"({"args":["a",1,"b",null]})", R"({"ok":true,"code":0,"stdout":"a\nb\n","stderr":""})"},
      {R"({"args":"a"})", R"({"ok":true,"code":0,"stdout":"","stderr":""})"},
      {R"({"args":{"a":"b"}})", R"({"ok":true,"code":0,"stdout":"","stderr":""})"},
      {R"({"args":["#1,2-3.4=5_6"]})",
       R"({"ok":true,"code":0,"stdout":"#1,2-3.4=5_6\n","stderr":""})"},
      {R"({"args":[")" + a64 + R"("]})",
       R"({"ok":true,"code":0,"stdout":")" + a64 + R"(\n","stderr":""})"},
      {R"({"args":["exit=3","err=no,device"]})",
       R"({"ok":false,"code":3,"stdout":"","stderr":"no,device"})"},
      {R"({"args":["a","signal"]})", R"({"ok":false,"code":null,"stdout":"a\n","stderr":""})"},
      {R"({"args":["binary"]})", R"({"ok":true,"code":0,"stdout":"a\ufffdb","stderr":""})"},
      {R"({"args":["input"]})", R"({"ok":true,"code":0,"stdout":"/dev/null\n","stderr":""})"},
      {R"({"args":[")" + a65 + R"("]})", kNotAllowed},
      {R"({"args":["a b"]})", kNotAllowed},
      {R"({"args":["a",""]})", kNotAllowed},
      {R"({"args":["a;reboot"]})", kNotAllowed},
      {R"x({"args":["$(id)"]})x", kNotAllowed},
      {R"({"args":["caf\u00e9"]})", kNotAllowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    json::OJson reply = node.led(c.payload);
    // Answers that begin with a brace are parsed and compared as JSON, so differences in spacing
    // or escaping do not matter; the others are error texts.
    if (c.answer.starts_with("{")) {
      ASSERT_EQ(reply["success"], true) << reply.dump();
      EXPECT_EQ(reply["data"], json::OJson::parse(c.answer));
    } else {
      EXPECT_EQ(reply["error"], c.answer);
    }
  }
}

// The operator's program sets a few lights; one that hangs (with a helper of its own) must not
// hold the command, the session's end or the worker's stop.
TEST(LedModuleProgram, AProgramThatHangsIsKilledWithItsGroupAtItsLimit) {
  ModNode node;
  node.set_root(false);
  const std::filesystem::path pid_file = node.kit.dir() / "helper.pid";
  const std::filesystem::path program = node.kit.dir() / "led-hangs";
  // The script starts a sleep in the background, writes that process's id with $! and then sleeps
  // itself. Killing the script alone would leave the helper running for up to 300 seconds.
  testing::write_text(program, "#!/bin/sh\nsleep 300 &\necho $! > '" + pid_file.string() +
                                   "'\nsleep 300\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  node.set_led_binary(program.string());
  // Shortened so that the test does not have to sit through the regular limit. The error speaks in
  // whole seconds, and these 300 ms appear there as "1s".
  node.shared->program_limit = std::chrono::milliseconds(300);

  json::OJson reply = node.led(R"({"args":["a"]})");
  EXPECT_EQ(reply["success"], false);
  EXPECT_EQ(reply["error"], "led binary gave up after 1s") << reply.dump();
  // A loaded machine may reach the limit before the program started its helper.
  const std::optional<pid_t> helper = testing::pid_in(pid_file);
  if (helper) {
    // Polled, since the helper may still be visible for a moment after it has been killed.
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(*helper); }))
        << "the program's helper outlived it";
  }
}

TEST(LedModuleProgram, ReportsWhyTheProgramCouldNotRun) {
  const std::string missing_file = "No such file or directory (os error 2)";
  struct Case {
    const char* what;
    std::optional<std::string> led_binary;  // none: no manifest
    std::string error;
  };
  // This node lends its directory to the program file and sends no command. It has to live until
  // the loop has ended, because the last row runs with a path inside it.
  ModNode probe;
  const std::filesystem::path program = mod_write_led_program(probe.kit.dir() / "led-program");
  const Case cases[] = {
      {"no manifest", std::nullopt, "cannot read manifest: "},
      {"program of blanks", "  ", "no ledBinary configured in the manifest"},
      {"program that does not exist", (probe.kit.dir() / "absent").string(),
       "failed to exec led binary: " + missing_file},
      // The name is used as written: with a blank in front it names no file.
      {"program name not trimmed", " " + program.string(),
       "failed to exec led binary: " + missing_file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The node plays root by default, so the module is available even without a usable program.
    // The request therefore gets past the capability check and fails at the program itself.
    ModNode node;
    if (c.led_binary) node.set_led_binary(*c.led_binary);
    json::OJson reply = node.led(R"({"args":["a"]})");
    EXPECT_EQ(reply["success"], false);
    // Only the start is compared, because the manifest error goes on after its colon with text
    // that the table does not fix.
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with(c.error)) << reply.dump();
  }
}

}  // namespace
}  // namespace velmora::led
