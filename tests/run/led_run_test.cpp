// The lighting steps of a worker's start-up, in the executable as a node runs it: NVML through
// the dynamic loader (the test stand-in), the I2C device nodes through the preload stand-in, and
// the kernel's /sys/bus replaced by a tree of simulated GPU boards. The tree can only be put at
// /sys/bus in a mount namespace of its own, so those tests run themselves again in one.
#include <sys/mount.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/test_controller.hpp"
#include "modules/led/families.hpp"
#include "run/worker_run.hpp"
#include "support/fake_sysfs.hpp"
#include "support/i2c_sim.hpp"
#include "support/test_support.hpp"
#include "support/tmpfs_mount.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

constexpr std::uint32_t kLedCardOneBus = 5;
constexpr std::uint32_t kLedCardTwoBus = 6;
const std::string kLedEneChips =
    R"([{"address":103,"device":"ene","name":"AUMA0-E6K5-0107","config":{"3":2}}])";

// Two NVML GPUs at the simulated boards' addresses; the first keeps its UUID.
std::string led_nvml_scenario(const fs::path& dir) {
  std::ifstream in(std::string(VLMR_NVML_SCENARIOS_DIR) + "/eight-gpus.json");
  OJson scenario = OJson::parse(in);
  OJson& gpus = scenario["gpus"];
  gpus.erase(gpus.begin() + 2, gpus.end());
  gpus[0]["busId"] = "00000000:01:00.0";
  gpus[1]["busId"] = "00000000:02:00.0";
  const fs::path path = dir / "nvml.json";
  write_text(path, scenario.dump());
  return path.string();
}

std::string led_gpu_uuid(const fs::path& nvml) {
  std::ifstream in(nvml);
  std::string uuid = OJson::parse(in)["gpus"][0]["uuid"].get<std::string>();
  for (char& c : uuid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return uuid;
}

// One persisted effect for the first GPU: static red.
OJson led_persisted_state(const std::string& uuid) {
  return OJson{{"version", 1},
               {"ledEffects", OJson::array({OJson{{"gpuUuid", uuid},
                                                  {"pciBdf", "0000:01:00.0"},
                                                  {"gpuName", "nvidia h100 80gb hbm3"},
                                                  {"vendor", "nvidia"},
                                                  {"effect", "static"},
                                                  {"colors", {"ff0000"}}}})}};
}

// Two ASUS boards with their ENE chips, each on an adapter of its own.
struct LedBoards {
  explicit LedBoards(const fs::path& dir) {
    const PciFiles asus = PciFiles::ids(0x10de, 0x2684, 0x1043, 0x889c);
    sysfs.add_pci_function("pci0000:00/0000:00:01.0/0000:01:00.0", asus);
    sysfs.add_i2c_adapter("pci0000:00/0000:00:01.0/0000:01:00.0/i2c-5");
    sysfs.add_pci_function("pci0000:00/0000:00:02.0/0000:02:00.0", asus);
    sysfs.add_i2c_adapter("pci0000:00/0000:00:02.0/0000:02:00.0/i2c-6");
    transcript = dir / "i2c-transcript.jsonl";
    scenario = dir / "i2c.json";
    write_text(scenario, R"({"transcript":")" + transcript.string() + R"(","adapters":{"5":)" +
                             kLedEneChips + R"(,"6":)" + kLedEneChips + "}}");
  }

  // Puts the tree where the worker looks: a tmpfs over /sys/bus whose "pci" and "i2c" lead into
  // it. Only ever called in the private mount namespace of a child run.
  std::string mount_over_sys_bus() const {
    if (::mount("vlmr-led-test", "/sys/bus", "tmpfs", 0, "size=1m,mode=0755") != 0) {
      return std::string("mount tmpfs on /sys/bus: ") + std::strerror(errno);
    }
    std::error_code ec;
    fs::create_directory_symlink(sysfs.paths().pci_devices.parent_path(), "/sys/bus/pci", ec);
    if (!ec) {
      fs::create_directory_symlink(sysfs.paths().i2c_devices.parent_path(), "/sys/bus/i2c", ec);
    }
    return ec ? "link the simulated tree into /sys/bus: " + ec.message() : std::string();
  }

  FakeSysfs sysfs;
  fs::path transcript;
  fs::path scenario;
};

// The transfers the worker's static red makes on a freshly built ENE controller: what the tail
// of the board's transcript must be after the replay.
std::vector<std::string> led_static_red_transfers() {
  auto adapter = std::make_shared<i2c::SimBus>();
  std::array<std::uint8_t, 64> config{};
  config[3] = 2;
  adapter->attach(0x67, std::make_shared<i2c::EneDevice>("AUMA0-E6K5-0107", config));
  auto controller = led::make_controller(led::ControllerKind::EneGpu, i2c::make_bus(adapter), 0x67);
  if (!controller)
    return {"cannot build the reference controller: " + controller.error().display()};
  adapter->clear_transcript();
  led::EffectParams params;
  params.mode = "static";
  params.colors = {{255, 0, 0}};
  params.form = led::EffectForm::none;
  if (auto applied = (*controller)->apply_effect(params); !applied) {
    return {"cannot apply the reference effect: " + applied.error().display()};
  }
  return i2c::describe(adapter->transcript());
}

std::vector<std::string> led_tail(std::vector<std::string> lines, std::size_t count) {
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - count);
  return lines;
}

struct LedRun {
  explicit LedRun(const std::vector<std::string>& extra_env)
      : controller(dir / "controller"), env(worker_env(dir.path(), extra_env)) {}

  std::string start() { return start_enrolled_worker(controller, env, dir / "worker.log", worker); }
  std::string log() const { return read_text(dir / "worker.log"); }
  bool logged(std::string_view line) const {
    return eventually([&] { return log_has(dir / "worker.log", line); }, std::chrono::seconds(30));
  }
  int stop() { return stop_tied_child(std::exchange(worker.pid, -1)); }
  fs::path state_file() const { return dir / "worker-state.json"; }

  NodeLockFile lock;
  TempDir dir;
  TestController controller;
  std::vector<std::string> env;
  RunningWorker worker;
};

TEST(LedRun, ReplaysThePersistedEffectBeforeRegisteringAndPresetsTheOtherCard) {
  if (!tmpfs_of_this_child()) {
    const TmpfsRun run = run_current_test_on_tmpfs("1m");
    if (run.unavailable) GTEST_SKIP() << run.output;
    EXPECT_TRUE(run.passed) << run.output;
    return;
  }
  TempDir scratch;
  LedBoards boards(scratch.path());
  ASSERT_EQ(boards.mount_over_sys_bus(), "");
  const std::string nvml = led_nvml_scenario(scratch.path());
  LedRun run({"LD_LIBRARY_PATH=" + std::string(VLMR_FAKE_NVML_DIR), "FAKE_NVML_SCENARIO=" + nvml,
              "LD_PRELOAD=" + std::string(VLMR_FAKE_I2C_LIBRARY),
              "FAKE_I2C_SCENARIO=" + boards.scenario.string()});
  write_text(run.state_file(), led_persisted_state(led_gpu_uuid(nvml)).dump(2) + "\n");

  ASSERT_EQ(run.start(), "");
  ASSERT_TRUE(run.controller.wait_ws_type(0, "worker:register").has_value());

  // The replay is awaited before the controller connection is opened.
  const std::string log = run.log();
  const std::size_t replayed = log.find("durable LED effects replayed");
  ASSERT_NE(replayed, std::string::npos) << log;
  EXPECT_NE(log.find("count=1", replayed), std::string::npos) << log;
  EXPECT_LT(replayed, log.find("connecting")) << log;
  const std::vector<std::string> expected = led_static_red_transfers();
  EXPECT_EQ(led_tail(i2c::describe(i2c::read_transcript_file(boards.transcript, kLedCardOneBus)),
                     expected.size()),
            expected);

  // The second card has no entry: it gets the default preset, and the file its entry.
  ASSERT_TRUE(run.logged("default LED preset applied to cards without one")) << run.log();
  const OJson state = OJson::parse(read_text(run.state_file()));
  ASSERT_EQ(state["ledEffects"].size(), 2u) << state.dump();
  EXPECT_EQ(state["ledEffects"][0], led_persisted_state(led_gpu_uuid(nvml))["ledEffects"][0]);
  const OJson& preset = state["ledEffects"][1];
  EXPECT_EQ(preset["pciBdf"], "0000:02:00.0") << preset.dump();
  EXPECT_EQ(preset["effect"], "rainbow") << preset.dump();
  EXPECT_EQ(preset["speed"], 50) << preset.dump();
  EXPECT_EQ(preset["direction"], "right") << preset.dump();
  EXPECT_FALSE(i2c::read_transcript_file(boards.transcript, kLedCardTwoBus).empty());
  EXPECT_EQ(fs::status(run.state_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(run.stop(), 0);
}

// Neither an unreadable state file nor a node without the GPU library keeps the worker from
// running, and neither rewrites the file.
TEST(LedRun, AnUnreadableStateOrNoGpuLibraryLeavesTheFileAsItIs) {
  struct Case {
    std::string name;
    // The file's text, given the worker's folder: the local models folder is saved there first,
    // so a file the worker would not change names it as the worker does.
    std::function<std::string(const fs::path&)> state;
    bool with_nvml;
    std::vector<std::string> log_lines;
  };
  const std::vector<Case> cases = {
      {"unreadable state",
       [](const fs::path&) { return std::string("{\"version\": 1, \"ledEffects\": ["); },
       true,
       {"could not read durable LED state; continuing without replay",
        "could not read durable LED state; no default preset applied"}},
      {"no GPU library",
       [](const fs::path& dir) {
         OJson saved{{"version", 1},
                     {"localModelsPath", (dir / "model-cache").string()},
                     {"ledEffects", led_persisted_state("gpu-3f1c0a2e")["ledEffects"]}};
         return saved.dump(2) + "\n";
       },
       false,
       {"could not inventory GPUs for durable LED replay", "could not replay durable LED effect",
        "saved GPU identity is not present", "durable LED effects replayed",
        "no GPU to give the default LED preset"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    std::vector<std::string> extra;
    if (c.with_nvml) {
      extra = {"LD_LIBRARY_PATH=" + std::string(VLMR_FAKE_NVML_DIR),
               "FAKE_NVML_SCENARIO=" + led_nvml_scenario(scratch.path())};
    }
    LedRun run(extra);
    const std::string state = c.state(run.dir.path());
    write_text(run.state_file(), state);
    ASSERT_EQ(run.start(), "");
    ASSERT_TRUE(run.controller.wait_ws_type(0, "worker:register").has_value());
    // The last line is the default preset's, so the file is compared once that has run.
    for (const std::string& line : c.log_lines) {
      EXPECT_TRUE(run.logged(line)) << line << "\n" << run.log();
    }
    EXPECT_EQ(read_text(run.state_file()), state);
    EXPECT_EQ(run.stop(), 0);
  }
}

}  // namespace
}  // namespace velmora::testing
