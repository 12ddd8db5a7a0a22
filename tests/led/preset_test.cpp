/*
 * Checks the default lighting preset, the replay of saved effects, the opening of a controller and
 * the discovery run, against a fake sysfs tree and simulated I2C buses. PresetBoards holds the
 * cards and the shared lighting state. A test adds cards, seeds saved or in-memory effects, calls
 * one entry point, then compares what is left behind: last effects by GPU index, the worker state
 * file, log events, chip registers and bus transcripts. The cards must be in place before the
 * call, since adapters are looked up when the code opens them. The final test slips a watching bus
 * in front of the simulator to start a discovery in the middle of an effect.
 */
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gpu/records.hpp"
#include "modules/led/detect.hpp"
#include "modules/led/effect.hpp"
#include "modules/led/i2c.hpp"
#include "modules/led/preset.hpp"
#include "modules/led/rgb.hpp"
#include "modules/led/session.hpp"
#include "support/fake_sysfs.hpp"
#include "support/i2c_sim.hpp"
#include "support/led_rig.hpp"
#include "support/test_support.hpp"
#include "support/tmpfs_mount.hpp"
#include "util/log.hpp"

namespace velmora::led {
namespace {

namespace sim = testing::i2c;
using testing::PciFiles;

// Three different channel values, so a swapped channel shows up. The tests meet it as "0050ff" in
// the state file and as 0x00, 0x50, 0xff in the Aura chip's registers 0x04 to 0x06.
constexpr Rgb kPresetBlue{0x00, 0x50, 0xff};
// Also the filter in preset_split_ene_commands, which ignores transfers to other addresses.
constexpr std::uint8_t kPresetEneAddr = 0x67;
constexpr std::uint8_t kPresetAuraAddr = 0x29;
constexpr std::uint8_t kPresetGalaxV2Addr = 0x51;
constexpr std::uint8_t kPresetMsiAddr = 0x68;

// This entry and the next differ only in their last id. The tests pair this one with the ENE chip
// and the next with the Aura chip or with an adapter where nothing answers.
const PciFiles kPresetAsus4090 = PciFiles::ids(0x10de, 0x2684, 0x1043, 0x889c);
const PciFiles kPresetAsusOther = PciFiles::ids(0x10de, 0x2684, 0x1043, 0x8700);
const PciFiles kPresetGalax = PciFiles::ids(0x10de, 0x2b85, 0x10de, 0x1234);
const PciFiles kPresetMsi = PciFiles::ids(0x10de, 0x2684, 0x1462, 0x5103);

// Bus 2 gives "0000:02:00.0". That is 12 characters and a terminator, and one byte never needs
// more than two hex digits, so 16 bytes hold every bus value.
std::string preset_bdf(std::uint8_t bus) {
  char text[16];
  std::snprintf(text, sizeof text, "0000:%02x:00.0", bus);
  return text;
}

// Each call builds a new chip with the same starting contents. The discovery race test depends on
// that when it compares the registers of a disturbed chip with those of an undisturbed one.
std::shared_ptr<sim::EneDevice> preset_ene_chip() {
  std::array<std::uint8_t, 64> config{};
  config[3] = 1;
  return std::make_shared<sim::EneDevice>("AUMA0-E6K5-0107", config);
}

// The map gives the registers their starting values. The Galax cards start with register 0x00 at
// 0x80, while the MSI card starts from an empty map.
std::shared_ptr<sim::RegisterDevice> preset_register_chip(
    std::map<std::uint8_t, std::uint8_t> regs) {
  return std::make_shared<sim::RegisterDevice>(regs);
}

// Speed, brightness and direction stay nullopt when left out, so an expected request can say that
// a setting was not chosen, which differs from a setting of 0.
EffectRequest preset_request(std::string effect, std::vector<Rgb> colors = {},
                             std::optional<std::uint8_t> speed = std::nullopt,
                             std::optional<std::uint8_t> brightness = std::nullopt,
                             std::optional<Direction> direction = std::nullopt) {
  return EffectRequest{std::move(effect), std::move(colors), speed, brightness, direction};
}

// GPU boards in a fake sysfs tree, each with its adapters on simulated buses, and the lighting
// state the code under test shares. Adapter numbers without a bus fail to open as a missing
// device node does.
class PresetBoards {
 public:
  PresetBoards() {
    shared.hardware.paths = sysfs.paths();
    // The callback captures this, so a PresetBoards must stay at the address where it was built.
    // It looks at adapters and wrap_bus on each call, so cards and a wrapper added after
    // construction still take effect.
    shared.hardware.open = [this](std::uint32_t number) -> LedResult<I2cBusPtr> {
      auto found = adapters.find(number);
      if (found == adapters.end()) {
        return std::unexpected(LedError::i2c("open " + sysfs.paths().device_prefix +
                                             std::to_string(number) +
                                             ": No such file or directory"));
      }
      // Each open makes a new handle over the same SimBus. Transfers from several opens therefore
      // land in one transcript, which a test can read through the pointer it kept.
      I2cBusPtr bus = sim::make_bus(found->second);
      // An empty std::function tests false, so buses go out unwrapped unless a test sets wrap_bus.
      if (wrap_bus) bus = wrap_bus(std::move(bus));
      return bus;
    };
    // Reports are accepted and dropped, because the tests judge results by state, logs and
    // transcripts.
    shared.report = [](std::string_view, std::string_view, nlohmann::ordered_json) { return true; };
  }

  // The GPU function on PCI bus `bus` with the adapters `openable` (each on a simulated bus of
  // its own) and `missing` (no device node).
  void add_card(std::uint8_t bus, const PciFiles& ids, const std::vector<std::uint32_t>& openable,
                const std::vector<std::uint32_t>& missing = {}) {
    // A PCI function number runs from 0 to 7, hence the modulo. Bus 5 gives
    // "pci0000:00/0000:00:01.5/0000:05:00.0". Buses that are 8 apart would share a parent port.
    const std::string function =
        "pci0000:00/0000:00:01." + std::to_string(bus % 8) + "/" + preset_bdf(bus);
    sysfs.add_pci_function(function, ids);
    for (std::uint32_t number : openable) {
      sysfs.add_i2c_adapter(function + "/i2c-" + std::to_string(number));
      // Adapter numbers are one key space across all cards. A number used twice would keep the
      // first SimBus, since emplace does not replace an existing key.
      adapters.emplace(number, std::make_shared<sim::SimBus>());
    }
    for (std::uint32_t number : missing) {
      // The adapter is listed in sysfs but gets no entry in adapters, so the open callback answers
      // with its "No such file or directory" error.
      sysfs.add_i2c_adapter(function + "/i2c-" + std::to_string(number));
    }
  }

  // A card with one adapter (numbered after the bus) holding `chip` at `address`.
  std::shared_ptr<sim::SimBus> add_card_with(std::uint8_t bus, const PciFiles& ids,
                                             std::uint8_t address,
                                             std::shared_ptr<sim::Device> chip) {
    // The adapter takes the bus number: a card on bus 0x02 gets i2c-2, so its transcript is at
    // adapters.at(2). Do not give another card that adapter number through add_card.
    add_card(bus, ids, {bus});
    adapters.at(bus)->attach(address, std::move(chip));
    return adapters.at(bus);
  }

  // A bus of nullopt stands for a GPU whose PCI address is unknown. The preset is expected to
  // report such a GPU and go on to the next.
  static gpu::GpuInventoryEntry gpu_at(std::uint32_t index, std::optional<std::uint8_t> bus,
                                       std::string uuid) {
    return testing::led_gpu_entry(index, bus, std::move(uuid));
  }

  // Worked out from manifest on each call, so a test that points manifest at another directory
  // moves the state file with it. The full-disk test does this.
  std::filesystem::path state_file() const { return manifest.parent_path() / "worker-state.json"; }

  // Writes version 1, the version the replay test loads entries from. The tests for unreadable
  // files write their own text with version 2 instead.
  void write_state(const nlohmann::json& effects) const {
    nlohmann::json state = {{"version", 1}, {"ledEffects", effects}};
    testing::write_text(state_file(), state.dump(2) + "\n");
  }

  // A state file without "ledEffects" reads as an empty array. Text that is not JSON makes parse
  // throw, which fails the calling test.
  nlohmann::json persisted_effects() const {
    return nlohmann::json::parse(testing::read_text(state_file()))
        .value("ledEffects", nlohmann::json::array());
  }

  // Returns a copy taken under the sessions mutex, so the caller can compare it after the lock is
  // released.
  std::map<std::uint32_t, EffectRequest> last_effects() {
    std::lock_guard lock(shared.sessions.mutex);
    return shared.sessions.last_effects;
  }

  testing::FakeSysfs sysfs;
  testing::TempDir dir;
  // Must be declared after dir, because members are initialised in declaration order and this one
  // reads dir.path().
  std::filesystem::path manifest = dir.path() / "manifest.json";
  std::map<std::uint32_t, std::shared_ptr<sim::SimBus>> adapters;
  std::function<I2cBusPtr(I2cBusPtr)> wrap_bus;
  // Declared last and so destroyed first. Its open callback refers to sysfs, adapters and
  // wrap_bus, which are still alive at that point.
  LedShared shared;
};

std::vector<std::string> preset_messages(const log::CaptureLogs& logs, std::string_view message,
                                         std::string_view field) {
  std::vector<std::string> values;
  for (const log::Event& event : logs.events()) {
    if (event.message != message) continue;
    const auto* value = event.field(field);
    values.push_back(value == nullptr     ? "<none>"
                     : value->is_string() ? value->get<std::string>()
                                          : value->dump());
  }
  return values;
}

TEST(DefaultPresetRequest, TakesRainbowElseAColouredStaticOrDirect) {
  // The two numbers are the fewest and most colours and the first flag is speed. With 2, 4 and
  // true the expected request has two colours and speed 50, and leaves brightness and direction
  // unset.
  const LedModeInfo rainbow_with_colors{"rainbow", "Rainbow", 2, 4, true, false, false};
  const LedModeInfo static_without_colors{"static", "Static", 0, 0, false, false, false};
  const LedModeInfo static_optional_color{"static", "Static", 0, 2, false, false, false};
  const LedModeInfo direct_three{"direct", "Direct", 3, 3, false, false, false};
  const LedModeInfo breathing{"breathing", "Breathing", 1, 1, true, false, false};
  struct Case {
    const char* what;
    std::vector<LedModeInfo> modes;
    std::optional<EffectRequest> expected;
  };
  // The expected order of choice is rainbow, then a static that takes colours, then direct,
  // whatever the order of the table. Settings a mode supports get speed 50, brightness 100 and
  // direction right. Static and direct get their minimum number of colours but at least one: a
  // minimum of 3 gives three blues and a minimum of 0 gives one.
  const Case cases[] = {
      {"ENE: rainbow before static and direct, with speed and direction",
       family_modes(ControllerKind::EneGpu),
       preset_request("rainbow", {}, 50, std::nullopt, Direction::right)},
      {"Aura: static before direct although the table lists direct first",
       family_modes(ControllerKind::AuraGpuDirect), preset_request("static", {kPresetBlue})},
      {"MSI v2: rainbow-wave is not rainbow; static takes brightness",
       family_modes(ControllerKind::MsiGpuV2),
       preset_request("static", {kPresetBlue}, std::nullopt, 100)},
      {"Galax v2: rainbow with speed and brightness", family_modes(ControllerKind::GalaxV2),
       preset_request("rainbow", {}, 50, 100)},
      {"Colorful: direct only", family_modes(ControllerKind::Colorful),
       preset_request("direct", {kPresetBlue})},
      {"a rainbow that takes colours gets its minimum",
       {breathing, rainbow_with_colors},
       preset_request("rainbow", {kPresetBlue, kPresetBlue}, 50)},
      {"a static without colours does not qualify",
       {static_without_colors, direct_three},
       preset_request("direct", {kPresetBlue, kPresetBlue, kPresetBlue})},
      {"a mode whose minimum is 0 still gets one colour",
       {static_optional_color},
       preset_request("static", {kPresetBlue})},
      {"nothing qualifies", {static_without_colors, breathing}, std::nullopt},
      {"no modes", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the failing row, since all rows share one EXPECT line.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(default_preset_request(c.modes), c.expected);
  }
}

// Puts four controller families side by side so that one call has to choose a different request
// for each card. The Aura chip is kept in a variable because its registers are read afterwards.
TEST(DefaultPreset, EachCardGetsItsControllersPresetAndOneMergeRecordsThemAll) {
  PresetBoards boards;
  boards.add_card_with(0x01, kPresetAsus4090, kPresetEneAddr, preset_ene_chip());
  auto aura = sim::make_aura_device();
  boards.add_card_with(0x02, kPresetAsusOther, kPresetAuraAddr, aura);
  boards.add_card_with(0x03, kPresetGalax, kPresetGalaxV2Addr,
                       preset_register_chip({{0x00, 0x80}}));
  boards.add_card_with(0x04, kPresetMsi, kPresetMsiAddr, preset_register_chip({}));
  const std::vector<gpu::GpuInventoryEntry> inventory = {
      PresetBoards::gpu_at(0, 0x01, "GPU-0000"), PresetBoards::gpu_at(1, 0x02, "GPU-1111"),
      PresetBoards::gpu_at(2, 0x03, "GPU-2222"), PresetBoards::gpu_at(3, 0x04, "GPU-3333")};

  log::CaptureLogs logs;
  apply_default_led_preset(boards.shared, boards.manifest, inventory);

  const std::map<std::uint32_t, EffectRequest> expected = {
      {0, preset_request("rainbow", {}, 50, std::nullopt, Direction::right)},
      {1, preset_request("static", {kPresetBlue})},
      {2, preset_request("rainbow", {}, 50, 100)},
      {3, preset_request("static", {kPresetBlue}, std::nullopt, 100)},
  };
  EXPECT_EQ(boards.last_effects(), expected);
  // The colour reached the chip: red, green and blue registers, and the static mode.
  EXPECT_EQ((std::vector<int>{aura->reg(0x04), aura->reg(0x05), aura->reg(0x06), aura->reg(0x07)}),
            (std::vector<int>{0x00, 0x50, 0xff, 1}));

  const nlohmann::json effects = boards.persisted_effects();
  ASSERT_EQ(effects.size(), 4u) << effects.dump();
  // The whole object is compared, so an extra key such as an unset speed would fail. The UUID is
  // saved in lower case: "GPU-1111" in the inventory becomes "gpu-1111".
  EXPECT_EQ(effects[1], nlohmann::json::parse(R"({"gpuUuid": "gpu-1111", "pciBdf": "0000:02:00.0",
      "gpuName": "nvidia geforce rtx 4090", "vendor": "nvidia", "effect": "static",
      "colors": ["0050ff"]})"));
  std::vector<std::string> saved;
  for (const auto& entry : effects)
    saved.push_back(entry["pciBdf"].get<std::string>() + " " + entry["effect"].get<std::string>());
  EXPECT_EQ(saved, (std::vector<std::string>{"0000:01:00.0 rainbow", "0000:02:00.0 static",
                                             "0000:03:00.0 rainbow", "0000:04:00.0 static"}));
  // One event with a count of 4, not four events with a count of 1, shows that the cards were
  // recorded together.
  EXPECT_EQ(preset_messages(logs, "default LED preset applied to cards without one", "count"),
            std::vector<std::string>{"4"});
  EXPECT_TRUE(preset_messages(logs, "could not apply the default LED preset", "error").empty());
}

// Four identical cards differ only in what is already known about them: GPU 0 has a saved entry,
// GPU 1 a running locate, GPU 2 a last effect and GPU 3 nothing. Only GPU 3 may be touched.
TEST(DefaultPreset, LeavesCardsWithAPersistedEffectALocateOrALastEffectAlone) {
  PresetBoards boards;
  std::vector<std::shared_ptr<sim::SimBus>> buses;
  std::vector<gpu::GpuInventoryEntry> inventory;
  for (std::uint8_t bus = 1; bus <= 4; ++bus) {
    buses.push_back(
        boards.add_card_with(bus, kPresetAsusOther, kPresetAuraAddr, sim::make_aura_device()));
    // Indices start at 0 and buses at 1, so bus 4 is GPU 3 with UUID "GPU-0003".
    inventory.push_back(PresetBoards::gpu_at(bus - 1, bus, "GPU-000" + std::to_string(bus - 1)));
  }
  // GPU 0's entry was saved while the card sat in another slot: its UUID still names it.
  const nlohmann::json saved = {
      {"gpuUuid", "GPU-0000"}, {"pciBdf", "0000:09:00.0"}, {"gpuName", "NVIDIA GeForce RTX 4090"},
      {"vendor", "nvidia"},    {"effect", "static"},       {"colors", {"ff0000"}}};
  boards.write_state(nlohmann::json::array({saved}));
  const EffectRequest earlier = preset_request("breathing", {{0xff, 0x00, 0x00}});
  {
    std::lock_guard lock(boards.shared.sessions.mutex);
    // A default session is enough, as the test expects the mere presence of GPU 1's key to keep
    // the preset away.
    boards.shared.sessions.locates.emplace(1, LocateSession{});
    boards.shared.sessions.last_effects.emplace(2, earlier);
  }

  apply_default_led_preset(boards.shared, boards.manifest, inventory);

  // An empty transcript is stricter than an unchanged colour: these chips must not even be probed.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sim::describe(buses[i]->transcript()), std::vector<std::string>{}) << "GPU " << i;
  }
  EXPECT_FALSE(buses[3]->transcript().empty());
  // GPUs 0 and 1 are absent because a skipped card must not gain a last effect either.
  const std::map<std::uint32_t, EffectRequest> expected = {
      {2, earlier}, {3, preset_request("static", {kPresetBlue})}};
  EXPECT_EQ(boards.last_effects(), expected);
  const nlohmann::json effects = boards.persisted_effects();
  ASSERT_EQ(effects.size(), 2u) << effects.dump();
  // The older entry must come through the merge unchanged, with its upper case UUID and old slot,
  // and the new entry follows it.
  EXPECT_EQ(effects[0], saved);
  EXPECT_EQ(effects[1]["pciBdf"], "0000:04:00.0");
}

// GPU 0 has an adapter on which nothing answers and GPU 1 has no bus. The card that works comes
// last, so stopping at the first failure would leave it dark and fail the test.
TEST(DefaultPreset, AGpuThatCannotBeLitIsLoggedAndTheOthersStillGetIt) {
  PresetBoards boards;
  boards.add_card(0x01, kPresetAsusOther, {1});
  boards.add_card_with(0x02, kPresetAsusOther, kPresetAuraAddr, sim::make_aura_device());
  const std::vector<gpu::GpuInventoryEntry> inventory = {
      PresetBoards::gpu_at(0, 0x01, "GPU-0000"), PresetBoards::gpu_at(1, std::nullopt, "GPU-1111"),
      PresetBoards::gpu_at(2, 0x02, "GPU-2222")};

  log::CaptureLogs logs;
  apply_default_led_preset(boards.shared, boards.manifest, inventory);

  EXPECT_EQ(preset_messages(logs, "could not apply the default LED preset", "error"),
            (std::vector<std::string>{"no controllable RGB controller for 0000:01:00.0: i2c bus "
                                      "present but no known RGB controller answered",
                                      "GPU 1 has no usable PCI bus id"}));
  // Pairs each error with its GPU, in inventory order.
  EXPECT_EQ(preset_messages(logs, "could not apply the default LED preset", "gpu_index"),
            (std::vector<std::string>{"0", "1"}));
  const std::map<std::uint32_t, EffectRequest> expected = {
      {2, preset_request("static", {kPresetBlue})}};
  EXPECT_EQ(boards.last_effects(), expected);
  EXPECT_EQ(boards.persisted_effects().size(), 1u);
}

TEST(DefaultPreset, WhenNothingIsAppliedNothingIsSavedOrAnnounced) {
  PresetBoards boards;
  boards.add_card(0x01, kPresetAsusOther, {1});
  const std::vector<gpu::GpuInventoryEntry> inventory = {PresetBoards::gpu_at(0, 0x01, "GPU-0")};

  log::CaptureLogs logs;
  apply_default_led_preset(boards.shared, boards.manifest, inventory);

  // The file did not exist before the call, so finding it now would mean that an empty result had
  // been written.
  EXPECT_FALSE(std::filesystem::exists(boards.state_file()));
  EXPECT_FALSE(logs.contains("default LED preset applied to cards without one"));
  EXPECT_FALSE(logs.contains("default LED preset applied but could not be saved"));
}

TEST(DefaultPreset, AnUnreadableStateFileStopsItBeforeAnyTransfer) {
  PresetBoards boards;
  auto bus = boards.add_card_with(0x01, kPresetAsusOther, kPresetAuraAddr, sim::make_aura_device());
  const std::vector<gpu::GpuInventoryEntry> inventory = {PresetBoards::gpu_at(0, 0x01, "GPU-0")};
  // Valid JSON with a version the loader refuses, so the failure comes from the version check and
  // not from the parser.
  const std::string text = "{\"version\": 2}\n";
  testing::write_text(boards.state_file(), text);

  log::CaptureLogs logs;
  apply_default_led_preset(boards.shared, boards.manifest, inventory);

  EXPECT_EQ(
      preset_messages(logs, "could not read durable LED state; no default preset applied", "error"),
      std::vector<std::string>{"unsupported worker state version 2"});
  // The saved entries decide which cards are left alone. When they cannot be read, no card may be
  // touched, and the file must keep its exact text.
  EXPECT_TRUE(bus->transcript().empty());
  EXPECT_TRUE(boards.last_effects().empty());
  EXPECT_EQ(testing::read_text(boards.state_file()), text);
}

TEST(DefaultPreset, AnEffectThatCannotBeSavedStaysRecordedAsShown) {
  // The test body runs in two roles. Without a tmpfs of its own it goes to the bottom and runs
  // itself again on a 64k mount, and that second run finds the mount here and does the real
  // checks.
  if (auto mount = testing::tmpfs_of_this_child()) {
    PresetBoards boards;
    // Moves the state file onto the small mount too, since state_file() is derived from this path.
    boards.manifest = *mount / "manifest.json";
    boards.add_card_with(0x01, kPresetAsusOther, kPresetAuraAddr, sim::make_aura_device());
    const std::vector<gpu::GpuInventoryEntry> inventory = {PresetBoards::gpu_at(0, 0x01, "GPU-0")};
    // No room left for the state file's replacement.
    {
      std::ofstream filler(*mount / "filler", std::ios::binary);
      const std::string block(4096, 'x');
      // Writes until the stream fails for lack of space. At most 16 blocks of 4096 bytes fit in
      // 64k, so the loop is short. The filler file stays behind to keep the mount full.
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      }
    }

    log::CaptureLogs logs;
    apply_default_led_preset(boards.shared, boards.manifest, inventory);

    const auto errors =
        preset_messages(logs, "default LED preset applied but could not be saved", "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("No space left on device"), std::string::npos) << errors[0];
    EXPECT_FALSE(logs.contains("default LED preset applied to cards without one"));
    // The card already shows the effect, so the in-memory record must remain even though saving it
    // failed.
    const std::map<std::uint32_t, EffectRequest> expected = {
        {0, preset_request("static", {kPresetBlue})}};
    EXPECT_EQ(boards.last_effects(), expected);
    return;
  }
  const testing::TmpfsRun run = testing::run_current_test_on_tmpfs("64k");
  // A machine that cannot provide the mount skips the test instead of failing it.
  if (run.unavailable) GTEST_SKIP() << run.output;
  EXPECT_TRUE(run.passed) << run.output;
}

// GPUs 0 to 2 have a working controller, GPU 3 has only a silent adapter, and GPU 4 names bus 6,
// where no card exists. GPU 2 already has an effect, so only GPUs 0 and 1 should get the preset.
TEST(LedDiscovery, StoresItsSnapshotAndPresetsOnlyTheNewlyControllableCards) {
  PresetBoards boards;
  for (std::uint8_t bus : {1, 2, 3}) {
    boards.add_card_with(bus, kPresetAsusOther, kPresetAuraAddr, sim::make_aura_device());
  }
  boards.add_card(0x05, kPresetAsusOther, {5});
  // Indices follow the GPU library's order, not the slots'.
  const std::vector<gpu::GpuInventoryEntry> inventory = {
      PresetBoards::gpu_at(0, 0x03, "GPU-0"), PresetBoards::gpu_at(1, 0x01, "GPU-1"),
      PresetBoards::gpu_at(2, 0x02, "GPU-2"), PresetBoards::gpu_at(3, 0x05, "GPU-3"),
      PresetBoards::gpu_at(4, 0x06, "GPU-4")};
  const EffectRequest earlier = preset_request("breathing", {{0xff, 0x00, 0x00}});
  // No lock is taken because no other thread uses the state yet.
  boards.shared.sessions.last_effects.emplace(2, earlier);

  log::CaptureLogs logs;
  const LedDiscoverySnapshot snapshot =
      run_led_discovery(boards.shared, boards.manifest, inventory);

  // The snapshot is in PCI address order, unlike the inventory, which begins with bus 3.
  const std::vector<ControllableCard> controllable = {
      {"0000:01:00.0"}, {"0000:02:00.0"}, {"0000:03:00.0"}};
  EXPECT_EQ(snapshot.controllable, controllable);
  {
    std::lock_guard lock(boards.shared.discovery.mutex);
    ASSERT_TRUE(boards.shared.discovery.snapshot.has_value());
    EXPECT_EQ(boards.shared.discovery.snapshot->controllable, controllable);
  }
  const std::map<std::uint32_t, EffectRequest> expected = {
      {0, preset_request("static", {kPresetBlue})},
      {1, preset_request("static", {kPresetBlue})},
      {2, earlier}};
  EXPECT_EQ(boards.last_effects(), expected);
  std::vector<std::string> saved;
  for (const auto& entry : boards.persisted_effects())
    saved.push_back(entry["pciBdf"].get<std::string>());
  // Saved entries follow the inventory: GPU 0 on bus 3 comes before GPU 1 on bus 1. GPU 2 is
  // missing because its earlier effect was only in memory and discovery must not save it.
  EXPECT_EQ(saved, (std::vector<std::string>{"0000:03:00.0", "0000:01:00.0"}));
  // The GPUs without a controllable card were never tried.
  EXPECT_FALSE(logs.contains("could not apply the default LED preset"));
}

TEST(OpenRgbController, SaysWhyTheCardHasNoController) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> openable;
    std::vector<std::uint32_t> missing;
    std::string reason;
  };
  // The reasons have a precedence. As the last row shows, one adapter that opens but stays silent
  // outweighs a missing device node, so the advice about i2c-dev appears only when no adapter
  // could be opened.
  const Case cases[] = {
      {"no adapter", {}, {}, "no GPU i2c bus found in sysfs"},
      {"device node missing",
       {},
       {7},
       "i2c bus present but /dev/i2c-7 is not openable (load the i2c-dev kernel module, run the "
       "worker as root)"},
      {"nothing answers", {7}, {}, "i2c bus present but no known RGB controller answered"},
      {"one node missing, one adapter silent",
       {8},
       {7},
       "i2c bus present but no known RGB controller answered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each row, so adapters and transcripts do not carry over.
    PresetBoards boards;
    boards.add_card(0x01, kPresetAsusOther, c.openable, c.missing);
    // A controller on another card is not this card's.
    boards.add_card_with(0x02, kPresetAsusOther, kPresetAuraAddr, sim::make_aura_device());

    auto opened = open_rgb_controller(boards.shared.hardware, "0000:01:00.0");

    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), LedError::no_controller("0000:01:00.0: " + c.reason));
    // Adapter 2 belongs to the other card. Its empty transcript shows that the search stayed
    // within the requested card.
    EXPECT_TRUE(boards.adapters.at(2)->transcript().empty());
  }
}

TEST(OpenRgbController, PassesOverAnAdapterThatCannotBeOpened) {
  PresetBoards boards;
  // Adapter 7 is listed but cannot be opened, and the chip sits on adapter 8. Giving up at the
  // first failed open would miss it.
  boards.add_card(0x01, kPresetGalax, {8}, {7});
  boards.adapters.at(8)->attach(kPresetGalaxV2Addr, preset_register_chip({{0x00, 0x80}}));

  auto opened = open_rgb_controller(boards.shared.hardware, "0000:01:00.0");

  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ((*opened)->display_name(), family_info(ControllerKind::GalaxV2).display_name);
}

// The base entry has no "gpuUuid", so unless a caller adds one the entry can be matched only by
// slot 01. Keys in extra replace base keys of the same name.
nlohmann::json preset_saved_entry(nlohmann::json extra) {
  nlohmann::json entry = {
      {"pciBdf", "0000:01:00.0"}, {"gpuName", "NVIDIA GeForce RTX 4090"}, {"vendor", "nvidia"}};
  entry.update(extra);
  return entry;
}

TEST(DurableReplay, ShowsEachReadableEntryOnTheGpuItNamesTodayAndLeavesTheFileAsItWas) {
  PresetBoards boards;
  // The card was saved in slot 01 and sits in slot 02 now.
  auto chip = sim::make_aura_device();
  boards.add_card_with(0x02, kPresetAsusOther, kPresetAuraAddr, chip);
  const std::vector<gpu::GpuInventoryEntry> inventory = {PresetBoards::gpu_at(0, 0x02, "GPU-AAAA")};
  // Five entries, of which only entry 0 can be shown: its lower case UUID must match "GPU-AAAA"
  // although the slot differs. Entry 1 has no UUID and names the empty slot 01. Entries 2 and 3
  // are refused while the file is read, for a transient effect and a speed of 150. Entry 4 is
  // readable, but this controller has no rainbow.
  boards.write_state(nlohmann::json::array({
      preset_saved_entry({{"gpuUuid", "gpu-aaaa"}, {"effect", "static"}, {"colors", {"0050ff"}}}),
      preset_saved_entry({{"effect", "static"}, {"colors", {"ff0000"}}}),
      preset_saved_entry({{"gpuUuid", "gpu-aaaa"}, {"effect", "Locate"}}),
      preset_saved_entry({{"gpuUuid", "gpu-aaaa"},
                          {"effect", "breathing"},
                          {"colors", {"ff0000"}},
                          {"speed", 150}}),
      preset_saved_entry({{"gpuUuid", "gpu-aaaa"}, {"effect", "rainbow"}}),
  }));
  // A rewrite would leave the file private.
  ASSERT_EQ(::chmod(boards.state_file().c_str(), 0644), 0);
  const std::string before = testing::read_text(boards.state_file());

  log::CaptureLogs logs;
  const LedReplayResult result =
      replay_durable_led_state(boards.shared, boards.manifest, inventory);

  EXPECT_FALSE(result.load_failed);
  EXPECT_EQ(result.replayed, 1u);
  const std::map<std::uint32_t, EffectRequest> expected = {
      {0, preset_request("static", {kPresetBlue})}};
  EXPECT_EQ(boards.last_effects(), expected);
  EXPECT_EQ((std::vector<int>{chip->reg(0x04), chip->reg(0x05), chip->reg(0x06), chip->reg(0x07)}),
            (std::vector<int>{0x00, 0x50, 0xff, 1}));
  // The entry numbers in these messages count from 0, over the whole array.
  EXPECT_EQ(preset_messages(logs, "ignoring invalid durable LED state entry", "error"),
            (std::vector<std::string>{
                "LED state entry 2: Locate is transient and cannot be restored",
                "LED state entry 3: LED speed and brightness must be between 0 and 100"}));
  EXPECT_EQ(preset_messages(logs, "could not replay durable LED effect", "error"),
            (std::vector<std::string>{
                "saved GPU identity is not present (uuid=None, pciBdf=0000:01:00.0)",
                "unsupported: unknown RGB effect rainbow"}));
  EXPECT_EQ(testing::read_text(boards.state_file()), before);
  struct stat st{};
  ASSERT_EQ(::stat(boards.state_file().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions. Finding 0644 still in place
  // catches a rewrite that put back identical text, which the comparison above cannot see.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Replay hands the load failure back in its result, where the default preset logs it.
TEST(DurableReplay, AnUnreadableStateFileIsReportedWithItsReason) {
  PresetBoards boards;
  auto bus = boards.add_card_with(0x01, kPresetAsusOther, kPresetAuraAddr, sim::make_aura_device());
  const std::vector<gpu::GpuInventoryEntry> inventory = {PresetBoards::gpu_at(0, 0x01, "GPU-0")};
  testing::write_text(boards.state_file(), "{\"version\": 2}\n");

  const LedReplayResult result =
      replay_durable_led_state(boards.shared, boards.manifest, inventory);

  EXPECT_TRUE(result.load_failed);
  EXPECT_EQ(result.load_error, "unsupported worker state version 2");
  EXPECT_EQ(result.replayed, 0u);
  EXPECT_TRUE(bus->transcript().empty());
}

// Watches every transfer of the buses the lighting code opens. The first ENE pointer write to an
// effect register (00 80 xx) starts a discovery on another thread and then holds the effect back
// for a while, as a descheduled thread would be, giving that discovery its chance at the chip.
struct PresetRace {
  // Must be set before the first watched transfer, because it runs on a new thread, where the
  // exception from calling an empty function would end the process.
  std::function<void()> start_discovery;
  // The test must join this before the struct is destroyed, since destroying a joinable thread
  // terminates the process.
  std::thread discovery;

  // Guards effect_thread and discovery_transferred, which both threads use.
  std::mutex mutex;
  std::condition_variable transferred;
  // Empty until the first matching pointer write. After that it tells the effect's own transfers
  // from those of the discovery.
  std::optional<std::thread::id> effect_thread;
  bool discovery_transferred = false;

  void after_transfer(std::span<const std::uint8_t> written) {
    std::unique_lock lock(mutex);
    // Once the effect thread is known, nothing below runs again, so at most one discovery is
    // started.
    if (effect_thread) {
      if (std::this_thread::get_id() != *effect_thread) {
        discovery_transferred = true;
        transferred.notify_all();
      }
      return;
    }
    // A write of 00 80 20 passes this check. Shorter writes, reads and pointers to other register
    // pages return without starting anything.
    if (written.size() != 3 || written[0] != 0x00 || written[1] != 0x80) return;
    // Set while the mutex is held, before the thread starts. A transfer by the discovery then
    // blocks on the mutex until the wait releases it, so it finds this value set and its
    // notification cannot be lost.
    effect_thread = std::this_thread::get_id();
    discovery = std::thread(start_discovery);
    // Bounded, because it waits for something that must not happen: while the effect holds the
    // operation lock the discovery cannot transfer, so the wait always runs out and never fails
    // a run. A slow machine could only hide the fault, not invent one.
    transferred.wait_for(lock, std::chrono::milliseconds(300),
                         [this] { return discovery_transferred; });
  }
};

// Forwards each transfer to the real simulated bus and then tells the race about it, whichever
// thread made it. It holds the race by reference, so the race must outlive the bus.
class PresetWatchedBus final : public I2cBus {
 public:
  PresetWatchedBus(I2cBusPtr inner, PresetRace& race) : inner_(std::move(inner)), race_(race) {}

  LedResult<> write(std::uint8_t address, std::span<const std::uint8_t> data) override {
    // The transfer goes first, so the chip's pointer is already set when the effect is held back.
    // Calling the race first would pause before the pointer write, outside the gap under test.
    auto done = inner_->write(address, data);
    race_.after_transfer(data);
    return done;
  }
  LedResult<Bytes> read(std::uint8_t address, std::size_t length) override {
    auto done = inner_->read(address, length);
    // A read sends no bytes, so it cannot start the race, but on the discovery's thread it still
    // counts as a transfer.
    race_.after_transfer({});
    return done;
  }
  LedResult<Bytes> write_read(std::uint8_t address, std::span<const std::uint8_t> data,
                              std::size_t length) override {
    auto done = inner_->write_read(address, data, length);
    race_.after_transfer(data);
    return done;
  }

 private:
  I2cBusPtr inner_;
  PresetRace& race_;
};

// The ENE commands that act at the chip's pointer (store a byte, store three, read a byte) each
// directly after a pointer write: "<before> | <command>" for every one that is not.
std::vector<std::string> preset_split_ene_commands(const std::vector<sim::Transfer>& transcript) {
  std::vector<std::string> split;
  for (std::size_t i = 0; i < transcript.size(); ++i) {
    const sim::Transfer& t = transcript[i];
    // Transfers to other addresses and plain reads are not commands, though they can still
    // separate a command from its pointer write.
    if (t.address != kPresetEneAddr || t.written.empty()) continue;
    if (t.written[0] != 0x01 && t.written[0] != 0x03 && t.written[0] != 0x81) continue;
    // Looks only at the transfer immediately before. A pointer write followed by 01 05 passes, but
    // with anything in between, even at another address, the 01 05 is reported. Testing i > 0
    // first keeps the index in range.
    const bool after_pointer = i > 0 && transcript[i - 1].address == kPresetEneAddr &&
                               transcript[i - 1].written.size() == 3 &&
                               transcript[i - 1].written[0] == 0x00;
    if (!after_pointer) {
      split.push_back((i > 0 ? sim::describe(transcript[i - 1]) : "start") + " | " +
                      sim::describe(t));
    }
  }
  return split;
}

// Compares a run disturbed by a discovery with a quiet one. The transcript shows whether the two
// interleaved, and the registers show whether a value went to the wrong place.
TEST(LedDiscoveryDuringAnEffect, NeverComesBetweenAnEnePointerWriteAndItsCommand) {
  const std::vector<gpu::GpuInventoryEntry> inventory = {PresetBoards::gpu_at(0, 0x01, "GPU-0")};
  // The same preset on an undisturbed chip: the registers the chip must end with.
  std::map<std::uint16_t, std::uint8_t> expected;
  {
    PresetBoards quiet;
    auto chip = preset_ene_chip();
    quiet.add_card_with(0x01, kPresetAsus4090, kPresetEneAddr, chip);
    apply_default_led_preset(quiet.shared, quiet.manifest, inventory);
    // Guards the reference: had the quiet preset failed, its registers would be no proper standard
    // for the second run.
    ASSERT_EQ(quiet.last_effects().size(), 1u);
    expected = chip->registers();
  }

  PresetBoards boards;
  auto chip = preset_ene_chip();
  auto adapter = boards.add_card_with(0x01, kPresetAsus4090, kPresetEneAddr, chip);
  PresetRace race;
  // Captures locals by reference, which holds because the thread is joined before they go out of
  // scope.
  race.start_discovery = [&] { run_led_discovery(boards.shared, boards.manifest, inventory); };
  // Both the preset and the discovery open their buses through this hook, so the race sees the
  // transfers of both threads.
  boards.wrap_bus = [&race](I2cBusPtr bus) -> I2cBusPtr {
    return std::make_unique<PresetWatchedBus>(std::move(bus), race);
  };

  apply_default_led_preset(boards.shared, boards.manifest, inventory);
  ASSERT_TRUE(race.discovery.joinable()) << "the preset never set an ENE effect register";
  // The snapshot, transcript and registers are read only after this, when no thread is still using
  // the chip.
  race.discovery.join();

  {
    std::lock_guard lock(boards.shared.discovery.mutex);
    ASSERT_TRUE(boards.shared.discovery.snapshot.has_value());
    // Shows that the discovery did run to its end and found the card, so a clean transcript is not
    // the result of it doing nothing.
    EXPECT_EQ(boards.shared.discovery.snapshot->controllable,
              std::vector<ControllableCard>{{"0000:01:00.0"}});
  }
  EXPECT_EQ(preset_split_ene_commands(adapter->transcript()), std::vector<std::string>{});
  EXPECT_EQ(chip->registers(), expected);
}

}  // namespace
}  // namespace velmora::led
