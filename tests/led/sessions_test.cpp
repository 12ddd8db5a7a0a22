/*
 * Runs locate sessions, single effects and effect batches against simulated GPU boards and checks
 * the answer, the chip's registers, the bus traffic, the remembered effect and the state file.
 * SessBoards builds a fake sysfs tree with matching simulated adapters and passes both to the
 * tested code through one LedShared. Expected registers and transfers are mostly not written out:
 * sess_reference drives a controller directly on a separate chip and its outcome is compared.
 * Boards must be added, and any earlier look shown, before a session runs, because later checks
 * compare with what was captured at that point.
 */
#include "modules/led/sessions.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "modules/led/detect.hpp"
#include "modules/led/effect.hpp"
#include "modules/led/families.hpp"
#include "modules/led/i2c.hpp"
#include "modules/led/rgb.hpp"
#include "modules/led/session.hpp"
#include "support/fake_sysfs.hpp"
#include "support/i2c_sim.hpp"
#include "support/led_rig.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"
#include "util/task.hpp"

namespace velmora::led {
namespace {

namespace sim = testing::i2c;
using nlohmann::ordered_json;

// Used for the boards' chips and for the reference rig alike, so the transfer texts of the two can
// be compared directly.
constexpr std::uint8_t kSessEneAddress = 0x67;
const testing::PciFiles kSessAsus4090 = testing::PciFiles::ids(0x10de, 0x2684, 0x1043, 0x889c);

// GPU 0 becomes "0000:01:00.0" and GPU 1 "0000:02:00.0". The bus is printed in hexadecimal, so GPU
// 9 would be on bus 0a.
std::string sess_bdf(std::uint32_t gpu) {
  char text[16];
  std::snprintf(text, sizeof text, "0000:%02x:00.0", gpu + 1);
  return text;
}

EffectRequest sess_request(std::string effect, std::vector<Rgb> colors = {},
                           std::optional<std::uint8_t> speed = std::nullopt,
                           std::optional<Direction> direction = std::nullopt) {
  return EffectRequest{std::move(effect), std::move(colors), speed, std::nullopt, direction};
}

// The two requests differ in kind: rainbow carries a speed and a direction but no colours, static
// a colour and nothing else. A card showing one cannot be mistaken for a card showing the other.
const EffectRequest kSessRainbow = sess_request("rainbow", {}, 40, Direction::right);
const EffectRequest kSessBlue = sess_request("static", {Rgb{0x00, 0x50, 0xff}});

std::shared_ptr<sim::EneDevice> sess_ene_chip() {
  std::array<std::uint8_t, 64> config{};
  config[3] = 1;  // one zone
  return std::make_shared<sim::EneDevice>("AUMA0-E6K5-0107", config);
}

// What a chip shows, without the registers nobody has written.
std::map<std::uint16_t, std::uint8_t> sess_shown(const sim::EneDevice& chip) {
  auto regs = chip.registers();
  // A register explicitly written with 0 thus compares equal to one never touched, so two chips
  // match when their non-zero registers do.
  std::erase_if(regs, [](const auto& reg) { return reg.second == 0; });
  return regs;
}

// A chip like the cards' after `drive` ran on a controller built directly on it, and the
// transfers `drive` made.
struct SessReference {
  // Non-zero registers after the drive, including those that came from `initial` and were left
  // alone.
  std::map<std::uint16_t, std::uint8_t> shown;
  std::vector<std::string> transfers;
};
// `initial` preloads the chip with what a card already showed. Drives may leave registers
// untouched, so a reference begun on a blank chip could differ from a card that had displayed
// something before.
SessReference sess_reference(const std::function<void(RgbController&)>& drive,
                             std::map<std::uint16_t, std::uint8_t> initial = {}) {
  auto chip = sess_ene_chip();
  for (const auto& [reg, value] : initial) chip->set(reg, value);
  testing::ControllerRig rig(ControllerKind::EneGpu, kSessEneAddress, chip);
  // Without a controller the result is empty. sess_ends_with refuses an empty tail, so such a
  // reference cannot pass as a match there.
  if (!rig.controller) return {};
  // Drops the traffic made while the controller was being set up, leaving only what `drive`
  // causes.
  rig.adapter->clear_transcript();
  drive(*rig.controller);
  return {sess_shown(*chip), rig.transcript()};
}

// Returns void because the fatal assertions need it; a failed one ends only this function, and the
// calling test goes on with the failure recorded.
void sess_show_white(RgbController& controller) {
  ASSERT_TRUE(controller.set_static_color(kLocateColor).has_value());
}

// The request is captured by copy, so the returned function may outlive the argument. Parameters
// are built from the modes of the controller it is given, and nothing is recorded as a last
// effect.
std::function<void(RgbController&)> sess_apply(const EffectRequest& request) {
  return [request](RgbController& controller) {
    auto params = build_effect_params(request, controller.modes());
    ASSERT_TRUE(params.has_value()) << params.error().display();
    ASSERT_TRUE(controller.apply_effect(*params).has_value());
  };
}

// GPU boards in a fake sysfs tree, GPU n on PCI bus n+1 with adapter n on a simulated bus, and
// the lighting state the code under test shares. Adapters are opened through a counter.
class SessBoards {
 public:
  SessBoards() {
    shared.hardware.paths = sysfs.paths();
    // The callback holds `this`, so a SessBoards object must stay where it was built. An adapter
    // number that add_gpu never registered makes `at` throw.
    shared.hardware.open = [this](std::uint32_t number) -> LedResult<I2cBusPtr> {
      ++opens;
      return sim::make_bus(adapters.at(number));
    };
    // Accepts each report and drops it.
    shared.report = [](std::string_view, std::string_view, ordered_json) { return true; };
  }

  // GPU `gpu` with an ENE chip, or with an adapter nobody answers on.
  void add_gpu(std::uint32_t gpu, bool with_chip = true) {
    // The function's directory and the adapter beneath it carry the same GPU number, so the
    // adapter number found in sysfs is also the key into `adapters`.
    const std::string function = "pci0000:00/0000:00:01.0/" + sess_bdf(gpu);
    sysfs.add_pci_function(function, kSessAsus4090);
    sysfs.add_i2c_adapter(function + "/i2c-" + std::to_string(gpu));
    adapters[gpu] = std::make_shared<sim::SimBus>();
    // A board without a chip gets no entry in `chips`, so calling shown() for it throws.
    if (with_chip) {
      chips[gpu] = sess_ene_chip();
      adapters[gpu]->attach(kSessEneAddress, chips[gpu]);
    }
  }

  // Takes the PCI address from the same helper as add_gpu, which lets the tested code find the
  // board in the fake tree.
  static LedIdentity identity(std::uint32_t gpu) {
    return LedIdentity{sess_bdf(gpu), "nvidia geforce rtx 4090", "nvidia", std::nullopt};
  }

  // The card shows `request`, put there by a controller of its own, as an earlier process would
  // have left it.
  void show(std::uint32_t gpu, const EffectRequest& request) {
    // Builds its bus directly instead of through shared.hardware.open, so `opens` does not move.
    // No session and no last effect is recorded either, and the traffic is cleared afterwards.
    auto controller = make_ene_controller(sim::make_bus(adapters.at(gpu)), kSessEneAddress);
    ASSERT_TRUE(controller.has_value()) << controller.error().display();
    sess_apply(request)(**controller);
    adapters.at(gpu)->clear_transcript();
  }

  std::vector<std::string> transcript(std::uint32_t gpu) const {
    return sim::describe(adapters.at(gpu)->transcript());
  }
  void clear_transcripts() {
    for (auto& [gpu, adapter] : adapters) adapter->clear_transcript();
  }
  std::map<std::uint16_t, std::uint8_t> shown(std::uint32_t gpu) const {
    return sess_shown(*chips.at(gpu));
  }

  // Takes the sessions mutex itself, so it must not be called with that mutex already held.
  std::vector<std::uint32_t> located() {
    std::lock_guard lock(shared.sessions.mutex);
    std::vector<std::uint32_t> out;
    for (const auto& [gpu, session] : shared.sessions.locates) out.push_back(gpu);
    return out;
  }
  std::optional<EffectRequest> last_effect(std::uint32_t gpu) {
    std::lock_guard lock(shared.sessions.mutex);
    auto found = shared.sessions.last_effects.find(gpu);
    if (found == shared.sessions.last_effects.end()) return std::nullopt;
    return found->second;
  }

  // The tested code is given only the manifest's path; its state is expected in worker-state.json
  // in the same folder.
  std::filesystem::path state_file() const { return manifest.parent_path() / "worker-state.json"; }
  nlohmann::json persisted() const {
    return nlohmann::json::parse(testing::read_text(state_file())).at("ledEffects");
  }

  testing::FakeSysfs sysfs;
  testing::TempDir dir;
  // Declared after `dir`, because its initializer reads the folder from it.
  std::filesystem::path manifest = dir.path() / "manifest.json";
  std::map<std::uint32_t, std::shared_ptr<sim::SimBus>> adapters;
  std::map<std::uint32_t, std::shared_ptr<sim::EneDevice>> chips;
  int opens = 0;
  // Being the last member, it is destroyed first, while the adapters, the counter and the folders
  // that its callbacks and sessions may refer to still exist.
  LedShared shared;
};

// ordered_json keeps keys in insertion order and compares them in that order, so this list also
// fixes the order of the answer's fields. Only the GPU number and `preset_known` vary between the
// tests.
ordered_json sess_locate_answer(std::uint32_t gpu, bool preset_known) {
  return {{"ok", true},
          {"gpuIndex", gpu},
          {"intent", "locate"},
          {"vendor", "asus-ene"},
          {"chip", "ENE-6K5xx"},
          {"zones", 1},
          {"restoreCapability", "exact"},
          {"restorePresetKnown", preset_known},
          {"color", "cccccc"},
          {"brightness", 80},
          {"animation", "static"}};
}

nlohmann::json sess_persisted_entry(std::uint32_t gpu, const nlohmann::json& effect) {
  nlohmann::json entry = {
      {"pciBdf", sess_bdf(gpu)}, {"gpuName", "nvidia geforce rtx 4090"}, {"vendor", "nvidia"}};
  // The effect's keys are merged in beside the identity and not nested below it. For rainbow the
  // entry gains "effect", "speed" and "direction" at its top level.
  entry.update(effect);
  return entry;
}

// An empty tail would match any transcript, so it counts as no match.
bool sess_ends_with(const std::vector<std::string>& all, const std::vector<std::string>& tail) {
  return !tail.empty() && all.size() >= tail.size() &&
         std::equal(tail.begin(), tail.end(), all.end() - static_cast<std::ptrdiff_t>(tail.size()));
}

TEST(SessLocate, LightsTheCardStaticWhiteAndClearPutsItBack) {
  SessBoards boards;
  boards.add_gpu(0);
  boards.show(0, kSessBlue);
  // Captured before the locate: it is both the starting point for the white reference and the
  // state that clearing has to bring back.
  const auto before = boards.shown(0);

  auto answer = run_locate_session(boards.shared, SessBoards::identity(0), 0);

  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  // The preset is reported as unknown because show() changes only the chip; the shared state knows
  // of no last effect for this GPU.
  EXPECT_EQ(*answer, sess_locate_answer(0, false));
  const SessReference white = sess_reference(sess_show_white, before);
  // Only the end is compared, since the session has to find the controller and take its snapshot
  // before it writes white.
  EXPECT_TRUE(sess_ends_with(boards.transcript(0), white.transfers))
      << ::testing::PrintToString(boards.transcript(0));
  EXPECT_EQ(boards.shown(0), white.shown);
  EXPECT_EQ(boards.located(), std::vector<std::uint32_t>{0});

  auto cleared = stop_locate(boards.shared, 0);
  ASSERT_TRUE(cleared.has_value()) << cleared.error().display();
  EXPECT_EQ(*cleared, (ordered_json{{"ok", true}, {"gpuIndex", 0}, {"intent", "clear"}}));
  EXPECT_EQ(boards.shown(0), before);
  EXPECT_TRUE(boards.located().empty());
}

TEST(SessLocate, LocatingAnotherGpuFirstPutsTheLocatedOneBack) {
  struct Case {
    const char* what;
    std::optional<EffectRequest> last_effect;
    bool preset_known;
  };
  const Case cases[] = {
      {"its last effect fits the controller: shown again", kSessRainbow, true},
      {"no last effect: the snapshot comes back", std::nullopt, false},
      {"its last effect is no mode of this controller: the snapshot comes back",
       sess_request("meteor", {Rgb{1, 2, 3}}, 50), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessBoards boards;
    boards.add_gpu(0);
    boards.add_gpu(1);
    // The card shows blue while the recorded effect, where there is one, is something else. That
    // separates the two ways back: rainbow registers mean the last effect was applied again, blue
    // ones mean the snapshot was restored.
    boards.show(0, kSessBlue);
    const auto before = boards.shown(0);
    if (c.last_effect) record_last_effect(boards.shared.sessions, 0, *c.last_effect);

    auto first = run_locate_session(boards.shared, SessBoards::identity(0), 0);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(*first, sess_locate_answer(0, c.preset_known));

    auto second = run_locate_session(boards.shared, SessBoards::identity(1), 1);
    ASSERT_TRUE(second.has_value()) << second.error().display();
    EXPECT_EQ(*second, sess_locate_answer(1, false));
    EXPECT_EQ(boards.located(), std::vector<std::uint32_t>{1});
    // The steps are chained as on the card: white goes over the blue registers, and the last
    // effect is then applied over white. Starting the second reference from a blank chip would
    // miss registers the effect does not write.
    const auto white = sess_reference(sess_show_white, before).shown;
    EXPECT_EQ(boards.shown(0),
              c.preset_known ? sess_reference(sess_apply(*c.last_effect), white).shown : before);
    EXPECT_EQ(boards.shown(1), sess_reference(sess_show_white).shown);
  }
}

TEST(SessLocate, LocatingTheSameGpuAgainOnlyReassertsWhite) {
  SessBoards boards;
  boards.add_gpu(1);
  boards.show(1, kSessBlue);
  const auto before = boards.shown(1);
  auto first = run_locate_session(boards.shared, SessBoards::identity(1), 1);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  boards.clear_transcripts();
  const int opens = boards.opens;

  auto again = run_locate_session(boards.shared, SessBoards::identity(1), 1);

  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(boards.opens, opens);
  // The colour written once more, and nothing read: no second snapshot.
  const auto transcript = boards.transcript(1);
  ASSERT_FALSE(transcript.empty());
  // Only the final transfer is compared, so the test does not fix how many writes come before it.
  EXPECT_EQ(transcript.back(), sess_reference(sess_show_white).transfers.back());
  // In the described transfers a read part appears as " r ", as in "68 w 10 r 1".
  EXPECT_TRUE(std::ranges::none_of(transcript, [](const std::string& t) {
    return t.find(" r ") != std::string::npos;
  })) << ::testing::PrintToString(transcript);
  // A second snapshot would have caught the white, and the clear would leave it.
  ASSERT_TRUE(stop_locate(boards.shared, 1).has_value());
  EXPECT_EQ(boards.shown(1), before);
}

TEST(SessLocate, ClearWithoutLocateTouchesNoDevice) {
  SessBoards boards;
  boards.add_gpu(0);
  boards.add_gpu(1);
  // Another GPU is located on purpose: clearing GPU 1 must neither end this session nor write to
  // its card.
  ASSERT_TRUE(run_locate_session(boards.shared, SessBoards::identity(0), 0).has_value());
  boards.clear_transcripts();
  const int opens = boards.opens;

  auto answer = stop_locate(boards.shared, 1);

  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(*answer,
            (ordered_json{
                {"ok", true}, {"gpuIndex", 1}, {"intent", "clear"}, {"note", "no active locate"}}));
  EXPECT_EQ(boards.opens, opens);
  EXPECT_TRUE(boards.transcript(0).empty());
  EXPECT_TRUE(boards.transcript(1).empty());
  EXPECT_EQ(boards.located(), std::vector<std::uint32_t>{0});
}

TEST(SessEffect, AppliesRecordsAndMakesTheEffectDurable) {
  SessBoards boards;
  boards.add_gpu(0);

  auto answer =
      apply_single_effect(boards.shared, boards.manifest, SessBoards::identity(0), 0, kSessRainbow);

  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, (ordered_json{{"ok", true},
                                   {"gpuIndex", 0},
                                   {"intent", "effect"},
                                   {"effect", "rainbow"},
                                   {"vendor", "asus-ene"},
                                   {"chip", "ENE-6K5xx"},
                                   {"applied", true},
                                   {"durable", true}}));
  // The board's chip was fresh, so a reference on a blank chip is the right comparison.
  EXPECT_EQ(boards.shown(0), sess_reference(sess_apply(kSessRainbow)).shown);
  EXPECT_EQ(boards.last_effect(0), kSessRainbow);
  // Rainbow was requested without colours, and the stored entry has no key for them.
  EXPECT_EQ(boards.persisted(),
            nlohmann::json::array({sess_persisted_entry(
                0, {{"effect", "rainbow"}, {"speed", 40}, {"direction", "right"}})}));
}

TEST(SessEffect, AnUnwritableStateStillChangesTheCard) {
  SessBoards boards;
  boards.add_gpu(0);
  // The state file's folder would have to be made inside a regular file.
  testing::write_text(boards.dir.path() / "etc", "not a folder\n");
  // A regular file in the folder's place makes the save fail even when the tests run as root,
  // which permission bits would not ensure.
  const std::filesystem::path manifest = boards.dir.path() / "etc" / "manifest.json";
  log::CaptureLogs logs;

  auto answer =
      apply_single_effect(boards.shared, manifest, SessBoards::identity(0), 0, kSessRainbow);

  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The two flags are independent: the failed save neither undoes the change on the card nor turns
  // the answer into an error, and the effect is still remembered in memory.
  EXPECT_EQ(answer->at("applied"), true);
  EXPECT_EQ(answer->at("durable"), false);
  ASSERT_TRUE(answer->contains("persistenceError"));
  EXPECT_FALSE(answer->at("persistenceError").get<std::string>().empty());
  EXPECT_EQ(boards.shown(0), sess_reference(sess_apply(kSessRainbow)).shown);
  EXPECT_EQ(boards.last_effect(0), kSessRainbow);
  EXPECT_TRUE(logs.find("LED effect applied but local state could not be saved").has_value());
}

TEST(SessEffect, RefusalsLeaveCardStateAndFileAlone) {
  struct Case {
    const char* what;
    bool located;
    EffectRequest request;
    std::string error;
  };
  // Each text is compared in full. The second request has a colour but lacks the speed its mode
  // needs, and the third has a direction its mode does not take.
  const Case cases[] = {
      {"a located GPU", true, kSessRainbow,
       "GPU 1 is being located; clear locate before applying an effect"},
      {"a mode taking speed without one", false, sess_request("breathing", {Rgb{9, 9, 9}}),
       "unsupported: effect breathing requires parameter speed"},
      {"a mode without direction given one", false,
       sess_request("spectrum-cycle", {}, 50, Direction::left),
       "unsupported: effect spectrum-cycle does not accept parameter direction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessBoards boards;
    boards.add_gpu(1);
    if (c.located) {
      ASSERT_TRUE(run_locate_session(boards.shared, SessBoards::identity(1), 1).has_value());
    }
    // Taken after the optional locate, so for the located card the state to be left alone is the
    // locate white and not the blank chip.
    const auto shown = boards.shown(1);
    const int opens = boards.opens;

    auto answer =
        apply_single_effect(boards.shared, boards.manifest, SessBoards::identity(1), 1, c.request);

    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(boards.shown(1), shown);
    EXPECT_EQ(boards.last_effect(1), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(boards.state_file()));
    // The located card is refused before its adapter is opened again.
    if (c.located) EXPECT_EQ(boards.opens, opens);
  }
}

// Keeps the order given, which the batch tests rely on when they compare the results.
std::vector<EffectTarget> sess_targets(std::initializer_list<std::uint32_t> gpus) {
  std::vector<EffectTarget> targets;
  for (std::uint32_t gpu : gpus) targets.emplace_back(gpu, SessBoards::identity(gpu));
  return targets;
}

ordered_json sess_applied_result(std::uint32_t gpu) {
  return {{"gpuIndex", gpu}, {"ok", true}, {"applied", true}, {"durable", true}};
}

// The error sits between "ok" and "applied", and that place matters because ordered_json compares
// fields in order.
ordered_json sess_failed_result(std::uint32_t gpu, const std::string& error) {
  return {
      {"gpuIndex", gpu}, {"ok", false}, {"error", error}, {"applied", false}, {"durable", false}};
}

TEST(SessBatch, OneTargetThatCannotTakeTheEffectFailsAlone) {
  struct Case {
    const char* what;
    bool chip;
    bool located;
    std::string error;
  };
  const Case cases[] = {
      {"no controller answers on the card", false, false,
       "no controllable RGB controller for 0000:02:00.0: i2c bus present but no known RGB "
       "controller answered"},
      {"the card is being located", true, true,
       "GPU 1 is being located; clear locate before applying an effect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessBoards boards;
    boards.add_gpu(0);
    // With `chip` false GPU 1 still has its adapter, but nothing answers on it. That is the state
    // the first error text describes, and the 0000:02:00.0 in it is GPU 1's address.
    boards.add_gpu(1, c.chip);
    boards.add_gpu(2);
    if (c.located) {
      ASSERT_TRUE(run_locate_session(boards.shared, SessBoards::identity(1), 1).has_value());
    }

    // Request order, not GPU order.
    const ordered_json answer =
        apply_effect_batch(boards.shared, boards.manifest, sess_targets({2, 1, 0}), kSessRainbow);

    // The top-level "ok" and "durable" stay true although GPU 1 failed; that failure appears only
    // in its own entry, which keeps its place between the others.
    EXPECT_EQ(answer, (ordered_json{{"ok", true},
                                    {"intent", "effect_batch"},
                                    {"effect", "rainbow"},
                                    {"results", ordered_json::array({sess_applied_result(2),
                                                                     sess_failed_result(1, c.error),
                                                                     sess_applied_result(0)})},
                                    {"durable", true}}));
    const auto rainbow = sess_reference(sess_apply(kSessRainbow)).shown;
    EXPECT_EQ(boards.shown(0), rainbow);
    EXPECT_EQ(boards.shown(2), rainbow);
    EXPECT_EQ(boards.last_effect(1), std::nullopt);
    const nlohmann::json effect = {{"effect", "rainbow"}, {"speed", 40}, {"direction", "right"}};
    // The stored entries follow the request order as well, 2 before 0, and the failed target has
    // none.
    EXPECT_EQ(boards.persisted(), nlohmann::json::array({sess_persisted_entry(2, effect),
                                                         sess_persisted_entry(0, effect)}));
  }
}

TEST(SessBatch, UnwritableStateLeavesEveryResultApplied) {
  SessBoards boards;
  boards.add_gpu(0);
  // This GPU has no chip and fails by itself, so the batch holds one card that changed and one
  // that did not when the save fails.
  boards.add_gpu(1, false);
  testing::write_text(boards.dir.path() / "etc", "not a folder\n");
  log::CaptureLogs logs;

  const ordered_json answer =
      apply_effect_batch(boards.shared, boards.dir.path() / "etc" / "manifest.json",
                         sess_targets({0, 1}), kSessRainbow);

  EXPECT_EQ(answer.at("durable"), false);
  // `value` falls back to an empty string when the key is missing, so this one check covers both
  // an absent and an empty message.
  EXPECT_FALSE(answer.value("persistenceError", "").empty());
  EXPECT_EQ(answer.at("results").at(0),
            (ordered_json{{"gpuIndex", 0}, {"ok", true}, {"applied", true}, {"durable", false}}));
  EXPECT_EQ(answer.at("results").at(1).at("applied"), false);
  EXPECT_TRUE(logs.find("LED effects applied but local state could not be saved").has_value());
}

// The panics the batch hands to the process's panic hook, kept instead of written out.
class SessPanics {
 public:
  // The handler is process-wide and holds `this`, so only one of these objects should exist at a
  // time, and it has to outlive the batch it watches. The lock is there because a panic may be
  // reported from an effect thread.
  SessPanics() {
    util::set_panic_handler([this](std::string_view task, std::string_view what) {
      std::lock_guard lock(mutex_);
      reports_.push_back(std::string(task) + ": " + std::string(what));
    });
  }
  // Installs an empty handler so that later panics no longer reach this object once it is gone.
  ~SessPanics() { util::set_panic_handler({}); }
  std::vector<std::string> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> reports_;
};

TEST(SessBatch, AnEffectThreadFailingBeforeTheBarrierNeitherHangsNorHoldsTheLock) {
  struct Case {
    const char* what;
    // Each case fills in one hook and leaves the rest of the seams at their defaults.
    EffectBatchSeams seams;
  };
  const Case cases[] = {
      {"it throws before it arrives",
       {.before_barrier =
            [](std::uint32_t gpu) {
              // Only GPU 1 throws; the threads of GPUs 0 and 2 go on to the barrier, where they
              // would wait for ever if the failed one were still expected.
              if (gpu == 1) throw std::runtime_error("effect thread gave up");
            }}},
      {"it cannot be started",
       {.start_thread =
            [](std::uint32_t gpu, std::function<void()> body) {
              if (gpu == 1) {
                // The same exception type std::thread throws when the system cannot start a
                // thread. The body never runs in this case, so nothing inside it can account for
                // the missing arrival.
                throw std::system_error(
                    std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
              }
              return std::thread(std::move(body));
            }}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessBoards boards;
    boards.add_gpu(0);
    boards.add_gpu(1);
    boards.add_gpu(2);
    SessPanics panics;

    // Run on another thread so that this one can stop waiting after a time limit.
    auto batch = std::async(std::launch::async, [&] {
      return apply_effect_batch(boards.shared, boards.manifest, sess_targets({0, 1, 2}),
                                kSessRainbow, c.seams);
    });
    // Only a guard against the hang this case exists to catch: a batch that returns at all
    // returns within milliseconds, and a hung one would block this test's end for ever.
    if (batch.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      std::fprintf(stderr, "effect batch hung with one effect thread failed (%s)\n", c.what);
      // Returning with a failed assertion would not help, as the destructor of a future from
      // std::async waits for its task to finish.
      std::abort();
    }

    const ordered_json answer = batch.get();
    // Both kinds of failure must give the same error text for GPU 1, and the results keep the
    // request order.
    EXPECT_EQ(answer.at("results"),
              ordered_json::array({sess_applied_result(0),
                                   sess_failed_result(1, "LED effect task panicked"),
                                   sess_applied_result(2)}));
    EXPECT_EQ(answer.at("durable"), true);
    EXPECT_EQ(panics.reports().size(), 1u);
    // Tried from the test's own thread after the batch has returned, so it succeeds only if the
    // batch let go of the lock. It is released at once so that the boards are not torn down with
    // it held.
    ASSERT_TRUE(boards.shared.operation_lock.try_lock());
    boards.shared.operation_lock.unlock();
    const auto rainbow = sess_reference(sess_apply(kSessRainbow)).shown;
    EXPECT_EQ(boards.shown(0), rainbow);
    EXPECT_EQ(boards.shown(2), rainbow);
    // The failed target's card must not show the effect, just as its result says it was not
    // applied.
    EXPECT_NE(boards.shown(1), rainbow);
    EXPECT_EQ(boards.last_effect(1), std::nullopt);
  }
}

}  // namespace
}  // namespace velmora::led
