/*
 * Drives the three PNY controller kinds against a simulated I2C adapter and compares the transfers
 * they send with expected byte sequences. Most cases pair an action on an RgbController with a
 * list of Transfer values; a new rig is built for each case, the action runs, and both sides are
 * compared in the form describe gives. Small builders assemble the expected transfers per kind:
 * register/value pairs for PnyGpu, 8-byte frames for PnyLovelace, and per-group sequences for
 * PnyArgbEpicX. Further tests cover the percentage scaling, refused effects, writes that fail
 * midway, snapshot tags and the static information of each kind.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "modules/led/families.hpp"
#include "modules/led/pny.hpp"
#include "modules/led/rgb.hpp"
#include "support/i2c_sim.hpp"
#include "support/led_rig.hpp"

namespace velmora::led {
namespace {

using testing::i2c::Bytes;
using testing::i2c::describe;
using testing::i2c::make_bus;
using testing::i2c::ScriptedDevice;
using testing::i2c::SimBus;
using testing::i2c::Transfer;
using testing::i2c::write_of;

constexpr std::uint8_t kPnyTuringAddress = 0x49;
constexpr std::uint8_t kPnyLovelaceAddress = 0x60;
// Equal to the Lovelace address, so the address alone cannot tell these two apart; the
// ControllerKind passed to the rig decides which protocol is expected.
constexpr std::uint8_t kPnyEpicXAddress = 0x60;

constexpr Rgb kPnyRed{0xff, 0x00, 0x00};
constexpr Rgb kPnyBlue{0x00, 0x00, 0xff};
// Three different channel values make a swapped channel show up. PnyGpu, for instance, must send
// 0x12, 0x56, 0x34 to registers 0x6c, 0x6e, 0x6d, an order that red or blue alone would only
// partly pin down.
constexpr Rgb kPnyMixed{0x12, 0x34, 0x56};

using testing::effect_params;

// A PNY controller alone on a simulated adapter whose chip acknowledges every write.
testing::ControllerRig pny_rig(ControllerKind kind, std::uint8_t address,
                               bool fourth_zone = false) {
  // Each rig gets its own ScriptedDevice, so a case neither sees transfers from an earlier one nor
  // inherits a failure set up there.
  return testing::ControllerRig(kind, address, std::make_shared<ScriptedDevice>(),
                                ControllerOptions{.fourth_zone = fourth_zone});
}

using PnyAction = std::function<LedResult<>(RgbController&)>;

// The colour is captured by value because the action is stored in a case table and runs long after
// this function has returned.
PnyAction pny_static(Rgb color) {
  return [color](RgbController& c) { return c.set_static_color(color); };
}
PnyAction pny_turn_off() {
  return [](RgbController& c) { return c.turn_off(); };
}
// Chains both calls on the same controller, so the snapshot always carries the right tag. The
// return type is spelled out because the two return statements have different types,
// std::unexpected and LedResult, which a lambda cannot deduce together.
PnyAction pny_snapshot_restore() {
  return [](RgbController& c) -> LedResult<> {
    auto taken = c.snapshot();
    if (!taken) return std::unexpected(taken.error());
    return c.restore(*taken);
  };
}
// The parameters are moved into the closure, which then owns them; the table entry stays valid
// after the temporary built by effect_params is gone.
PnyAction pny_apply(EffectParams params) {
  return [params = std::move(params)](RgbController& c) { return c.apply_effect(params); };
}

// One row of a golden table: the action to run and the full, ordered list of transfers it must
// cause. An extra, absent or reordered write fails the row just as a wrong byte does.
struct PnyGolden {
  std::string name;
  PnyAction action;
  std::vector<Transfer> expected;
};

// Must return void, since the ASSERT macros leave the function with a plain return. A failed
// ASSERT therefore skips the remaining rows of this table, while a transcript mismatch is only an
// EXPECT and lets the next rows run.
void pny_check_goldens(ControllerKind kind, std::uint8_t address, bool fourth_zone,
                       const std::vector<PnyGolden>& cases) {
  for (const auto& golden : cases) {
    SCOPED_TRACE(golden.name);
    auto rig = pny_rig(kind, address, fourth_zone);
    // Has to precede the dereference below; a rig whose controller could not be built would
    // otherwise crash the test program instead of failing one test.
    ASSERT_NE(rig.controller, nullptr);
    auto result = golden.action(*rig.controller);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(rig.transcript(), describe(golden.expected));
  }
}

// Pins percent * 255 / 100 rounded to nearest with halves going up: 50 gives 127.5 and so 128, 10
// gives 25.5 and so 26, 1 gives 2.55 and so 3. Inputs above 100 stay at 255 rather than wrapping
// round the byte.
TEST(PnyScaling, PercentByteRoundsAndCapsAt100) {
  const struct {
    std::uint8_t percent;
    std::uint8_t expected;
  } cases[] = {{0, 0},    {1, 3},    {10, 26},  {20, 51},   {40, 102},  {50, 128},  {70, 179},
               {75, 191}, {90, 230}, {99, 252}, {100, 255}, {101, 255}, {200, 255}, {255, 255}};
  for (const auto& c : cases) {
    // The braces widen the byte to int for the message; a std::uint8_t would be streamed as a
    // character.
    EXPECT_EQ(pny_detail::percent_byte(c.percent), c.expected) << "percent " << int{c.percent};
  }
}

// The result is 100 minus the speed, held at 0 from 100 upwards. Without that floor, 101 would
// come out as 255 in an unsigned byte, the opposite end of the range.
TEST(PnyScaling, InvertedSpeedIsZeroAbove100) {
  const struct {
    std::uint8_t speed;
    std::uint8_t expected;
  } cases[] = {{0, 100}, {1, 99}, {40, 60}, {99, 1}, {100, 0}, {101, 0}, {255, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(pny_detail::inverted_speed(c.speed), c.expected) << "speed " << int{c.speed};
  }
}

// Expects (100 - speed) * top / 100, rounded to nearest with halves up, so speed 0 gives the top
// value and 100 gives 0. For speed 30 and top 178 that is 124.6, hence 125; for 98 and 25 it is
// 0.5, hence 1, while 99 gives 0.25 and drops to 0. The tops are those the mode frames use: 25
// breathing, 178 color-cycle, 191 wave, 77 flashing, 15 spectrum-cycle, and 95 for the other
// Epic-X animations. Speed 150 checks that the floor at 0 also holds here.
TEST(PnyScaling, InvertedSpeedValueRoundsIntoTheModesRange) {
  const struct {
    std::uint8_t speed;
    std::uint8_t top;
    std::uint8_t expected;
  } cases[] = {
      {0, 25, 25},   {60, 25, 10},   {98, 25, 1},   {99, 25, 0},   {100, 25, 0},
      {0, 178, 178}, {30, 178, 125}, {0, 191, 191}, {50, 191, 96}, {0, 77, 77},
      {50, 77, 39},  {100, 77, 0},   {0, 15, 15},   {50, 15, 8},   {96, 15, 1},
      {97, 15, 0},   {0, 95, 95},    {25, 95, 71},  {10, 95, 86},  {150, 95, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pny_detail::inverted_speed_value(c.speed, c.top), c.expected)
        << "speed " << int{c.speed} << " top " << int{c.top};
  }
}

// One register write as a two-byte transfer, register first. The address is fixed to the
// Turing-Ada one, so tables built from it must run their rig at kPnyTuringAddress.
Transfer pny_reg(std::uint8_t reg, std::uint8_t value) {
  return write_of(kPnyTuringAddress, {reg, value});
}

// Static effects select 0xe0 = 0 and then use registers 0x60 to 0x6f, with blue sent before green;
// animated ones put their number in 0xe0 and continue from 0xe1. Speed is not inverted for this
// kind, and its scale depends on the effect: color-cycle sends the percentage itself (73 is 0x49),
// strobe stretches it to a byte (40 becomes 102, 0x66). Brightness stays a percentage in both
// static and strobe, so 70 is 0x46.
TEST(PnyTuringAda, GoldenTranscripts) {
  // Shared by turn_off and restore, which both end in static black at level 0x64, six writes in
  // all. The effect named off is a different, shorter sequence: it writes 0 to 0x60 and sends no
  // colour or level.
  const std::vector<Transfer> black_static{pny_reg(0xe0, 0x00), pny_reg(0x60, 0x01),
                                           pny_reg(0x6c, 0x00), pny_reg(0x6e, 0x00),
                                           pny_reg(0x6d, 0x00), pny_reg(0x6f, 0x64)};
  pny_check_goldens(
      ControllerKind::PnyGpu, kPnyTuringAddress, false,
      {
          {"static colour: red, blue, green, full level",
           pny_static(kPnyMixed),
           {pny_reg(0xe0, 0x00), pny_reg(0x60, 0x01), pny_reg(0x6c, 0x12), pny_reg(0x6e, 0x56),
            pny_reg(0x6d, 0x34), pny_reg(0x6f, 0x64)}},
          {"turn off is static black", pny_turn_off(), black_static},
          {"snapshot then restore turns off", pny_snapshot_restore(), black_static},
          {"off",
           pny_apply(effect_params("off", {}, EffectForm::none)),
           {pny_reg(0xe0, 0x00), pny_reg(0x60, 0x00)}},
          {"static takes the brightness percentage as the level",
           pny_apply(effect_params("static", {kPnyMixed}, EffectForm::brightness, 0, 37)),
           {pny_reg(0xe0, 0x00), pny_reg(0x60, 0x01), pny_reg(0x6c, 0x12), pny_reg(0x6e, 0x56),
            pny_reg(0x6d, 0x34), pny_reg(0x6f, 0x25)}},
          {"static at brightness 0",
           pny_apply(effect_params("static", {kPnyRed}, EffectForm::brightness, 0, 0)),
           {pny_reg(0xe0, 0x00), pny_reg(0x60, 0x01), pny_reg(0x6c, 0xff), pny_reg(0x6e, 0x00),
            pny_reg(0x6d, 0x00), pny_reg(0x6f, 0x00)}},
          {"color-cycle takes the speed percentage",
           pny_apply(effect_params("color-cycle", {}, EffectForm::speed, 73)),
           {pny_reg(0xe0, 0x01), pny_reg(0xe1, 0x00), pny_reg(0xe2, 0x49), pny_reg(0xe3, 0x1f)}},
          {"strobe at speed 40, brightness 70, blue",
           pny_apply(effect_params("strobe", {kPnyBlue}, EffectForm::speed_brightness, 40, 70)),
           {pny_reg(0xe0, 0x02), pny_reg(0xe1, 0x00), pny_reg(0xe2, 0x66), pny_reg(0xe3, 0x00),
            pny_reg(0xe4, 0x00), pny_reg(0xe5, 0x00), pny_reg(0xe6, 0xff), pny_reg(0xe7, 0x46),
            pny_reg(0xe8, 0x05)}},
          {"strobe at 100/100 scales the speed to 255 and keeps the brightness percentage",
           pny_apply(effect_params("strobe", {kPnyMixed}, EffectForm::speed_brightness, 100, 100)),
           {pny_reg(0xe0, 0x02), pny_reg(0xe1, 0x00), pny_reg(0xe2, 0xff), pny_reg(0xe3, 0x00),
            pny_reg(0xe4, 0x12), pny_reg(0xe5, 0x34), pny_reg(0xe6, 0x56), pny_reg(0xe7, 0x64),
            pny_reg(0xe8, 0x05)}},
          {"strobe with extra colours shows the first",
           pny_apply(
               effect_params("strobe", {kPnyRed, kPnyBlue}, EffectForm::speed_brightness, 0, 1)),
           {pny_reg(0xe0, 0x02), pny_reg(0xe1, 0x00), pny_reg(0xe2, 0x00), pny_reg(0xe3, 0x00),
            pny_reg(0xe4, 0xff), pny_reg(0xe5, 0x00), pny_reg(0xe6, 0x00), pny_reg(0xe7, 0x01),
            pny_reg(0xe8, 0x05)}},
      });
}

// Frames for this kind are 0x02, mode, brightness, speed, 0x00, red, green, blue. Static mode 0x06
// reuses the speed position for the zone index, which is why it needs three frames, numbered 0 to
// 2, where the animated modes need one.
Transfer pny_frame(Bytes bytes) { return write_of(kPnyLovelaceAddress, std::move(bytes)); }

// Brightness is scaled to a byte and speed is inverted into the mode's own range. Color-cycle at
// speed 30 and brightness 40 gives 102 (0x66) and 70 * 178 / 100 = 124.6, so 125 (0x7d). Breathing
// and static take no brightness and send 0xff in its place; modes without a colour send black.
TEST(PnyLovelace, GoldenTranscripts) {
  // For this kind turn_off, restore and the off effect all come down to the same single frame,
  // zero after its first byte.
  const std::vector<Transfer> off{pny_frame({0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})};
  pny_check_goldens(
      ControllerKind::PnyLovelace, kPnyLovelaceAddress, false,
      {
          {"static colour: one frame per zone",
           pny_static(kPnyMixed),
           {pny_frame({0x02, 0x06, 0xff, 0x00, 0x00, 0x12, 0x34, 0x56}),
            pny_frame({0x02, 0x06, 0xff, 0x01, 0x00, 0x12, 0x34, 0x56}),
            pny_frame({0x02, 0x06, 0xff, 0x02, 0x00, 0x12, 0x34, 0x56})}},
          {"turn off", pny_turn_off(), off},
          {"snapshot then restore turns off", pny_snapshot_restore(), off},
          {"off", pny_apply(effect_params("off", {}, EffectForm::none)), off},
          {"static mode",
           pny_apply(effect_params("static", {{0xab, 0xcd, 0xef}}, EffectForm::none, 0, 0)),
           {pny_frame({0x02, 0x06, 0xff, 0x00, 0x00, 0xab, 0xcd, 0xef}),
            pny_frame({0x02, 0x06, 0xff, 0x01, 0x00, 0xab, 0xcd, 0xef}),
            pny_frame({0x02, 0x06, 0xff, 0x02, 0x00, 0xab, 0xcd, 0xef})}},
          {"breathing at speed 0, red",
           pny_apply(effect_params("breathing", {kPnyRed}, EffectForm::speed, 0, 0)),
           {pny_frame({0x02, 0x02, 0xff, 0x19, 0x00, 0xff, 0x00, 0x00})}},
          {"breathing at speed 60",
           pny_apply(effect_params("breathing", {{0x01, 0x02, 0x03}}, EffectForm::speed, 60, 0)),
           {pny_frame({0x02, 0x02, 0xff, 0x0a, 0x00, 0x01, 0x02, 0x03})}},
          {"breathing at speed 100",
           pny_apply(effect_params("breathing", {{0x00, 0xff, 0x00}}, EffectForm::speed, 100, 0)),
           {pny_frame({0x02, 0x02, 0xff, 0x00, 0x00, 0x00, 0xff, 0x00})}},
          {"color-cycle at 30/40 sends black",
           pny_apply(effect_params("color-cycle", {}, EffectForm::speed_brightness, 30, 40)),
           {pny_frame({0x02, 0x03, 0x66, 0x7d, 0x00, 0x00, 0x00, 0x00})}},
          {"color-cycle at 0/0",
           pny_apply(effect_params("color-cycle", {}, EffectForm::speed_brightness, 0, 0)),
           {pny_frame({0x02, 0x03, 0x00, 0xb2, 0x00, 0x00, 0x00, 0x00})}},
          {"wave at 50/50",
           pny_apply(effect_params("wave", {}, EffectForm::speed_brightness, 50, 50)),
           {pny_frame({0x02, 0x04, 0x80, 0x60, 0x00, 0x00, 0x00, 0x00})}},
          {"wave at 0/100",
           pny_apply(effect_params("wave", {}, EffectForm::speed_brightness, 0, 100)),
           {pny_frame({0x02, 0x04, 0xff, 0xbf, 0x00, 0x00, 0x00, 0x00})}},
          {"flashing at 100/100",
           pny_apply(
               effect_params("flashing", {kPnyMixed}, EffectForm::speed_brightness, 100, 100)),
           {pny_frame({0x02, 0x05, 0xff, 0x00, 0x00, 0x12, 0x34, 0x56})}},
          {"flashing at 0/10",
           pny_apply(effect_params("flashing", {{0xff, 0xff, 0xff}}, EffectForm::speed_brightness,
                                   0, 10)),
           {pny_frame({0x02, 0x05, 0x1a, 0x4d, 0x00, 0xff, 0xff, 0xff})}},
      });
}

// The Part's frames for one LED group: its header, then its LEDs from 0 upwards.
std::vector<Transfer> pny_epicx_group(std::uint8_t group, std::uint8_t leds, Rgb color) {
  std::vector<Transfer> frames{
      write_of(kPnyEpicXAddress, {group, 0x09, 0xff, 0x00, 0x00, 0x00, 0x00})};
  for (std::uint8_t led = 0; led < leds; ++led) {
    frames.push_back(write_of(kPnyEpicXAddress,
                              {group, 0x09, 0xff, led, 0x00, color.red, color.green, color.blue}));
  }
  return frames;
}

// Keeps the parts in the order given, which matters because transcripts are compared as sequences:
// all of one group must come before the next group's header.
std::vector<Transfer> pny_joined(std::vector<std::vector<Transfer>> parts) {
  std::vector<Transfer> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Group 4 goes first, then group 2, then group 15 if the fourth zone is on. That option does more
// than add a group: it also raises group 2 from 17 LEDs to 19. The totals are 43 transfers without
// it (25 + 18) and 47 with it (25 + 20 + 2).
std::vector<Transfer> pny_epicx_static(Rgb color, bool fourth_zone) {
  if (!fourth_zone)
    return pny_joined({pny_epicx_group(4, 24, color), pny_epicx_group(2, 17, color)});
  return pny_joined({pny_epicx_group(4, 24, color), pny_epicx_group(2, 19, color),
                     pny_epicx_group(15, 1, color)});
}

// Takes brightness and speed as already encoded bytes, not percentages, and in that order, the
// reverse of effect_params, where speed comes first. The colour bytes stay zero, since the modes
// sent this way take no colour.
Transfer pny_mode_frame(std::uint8_t group, std::uint8_t mode, std::uint8_t brightness,
                        std::uint8_t speed) {
  return write_of(kPnyEpicXAddress, {group, mode, brightness, speed, 0x00, 0x00, 0x00, 0x00});
}

// Counts LEDs straight from the recorded bytes, without the frame builders, so a wrong count
// shared by pny_epicx_static and the controller would still be noticed.
TEST(PnyEpicX, StaticColourLedCountsFollowTheFourthZone) {
  const struct {
    bool fourth_zone;
    std::map<std::uint8_t, std::size_t> leds_per_group;
  } cases[] = {{false, {{4, 24}, {2, 17}}}, {true, {{4, 24}, {2, 19}, {15, 1}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fourth_zone ? "with the fourth zone" : "without the fourth zone");
    auto rig = pny_rig(ControllerKind::PnyArgbEpicX, kPnyEpicXAddress, c.fourth_zone);
    ASSERT_NE(rig.controller, nullptr);
    ASSERT_TRUE(rig.controller->set_static_color(kPnyMixed).has_value());
    std::map<std::uint8_t, std::size_t> leds;
    for (const auto& transfer : rig.adapter->transcript()) {
      // Only LED frames are 8 bytes long here; the 7-byte group headers are left out by the length
      // test. Byte 0 is the group, so the map ends up holding LEDs per group, and an unexpected
      // group makes the comparison fail too.
      if (transfer.written.size() == 8) ++leds[transfer.written[0]];
    }
    EXPECT_EQ(leds, c.leds_per_group);
  }
}

// Static colours go out LED by LED, whereas each animated mode is one frame per group with
// identical settings. Infinity at speed 25 and brightness 75 gives 191 (0xbf) and 75 * 95 / 100 =
// 71.25, so 71 (0x47). turn_off and restore paint every LED black, unlike the off effect, which
// sends a mode 0 frame to each group.
TEST(PnyEpicX, GoldenTranscriptsWithoutTheFourthZone) {
  pny_check_goldens(
      ControllerKind::PnyArgbEpicX, kPnyEpicXAddress, false,
      {
          {"static colour: 24 LEDs of group 4, 17 of group 2", pny_static(kPnyMixed),
           pny_epicx_static(kPnyMixed, false)},
          {"turn off is static black", pny_turn_off(), pny_epicx_static(kBlack, false)},
          {"snapshot then restore turns off", pny_snapshot_restore(),
           pny_epicx_static(kBlack, false)},
          {"direct", pny_apply(effect_params("direct", {kPnyRed}, EffectForm::none, 0, 0)),
           pny_epicx_static(kPnyRed, false)},
          {"off",
           pny_apply(effect_params("off", {}, EffectForm::none)),
           {pny_mode_frame(0x04, 0, 0, 0), pny_mode_frame(0x02, 0, 0, 0)}},
          {"spectrum-cycle at 0/100",
           pny_apply(effect_params("spectrum-cycle", {}, EffectForm::speed_brightness, 0, 100)),
           {pny_mode_frame(0x04, 0x03, 0xff, 0x0f), pny_mode_frame(0x02, 0x03, 0xff, 0x0f)}},
          {"neon at 0/0",
           pny_apply(effect_params("neon", {}, EffectForm::speed_brightness, 0, 0)),
           {pny_mode_frame(0x04, 0x04, 0x00, 0x5f), pny_mode_frame(0x02, 0x04, 0x00, 0x5f)}},
          {"infinity at 25/75",
           pny_apply(effect_params("infinity", {}, EffectForm::speed_brightness, 25, 75)),
           {pny_mode_frame(0x04, 0x07, 0xbf, 0x47), pny_mode_frame(0x02, 0x07, 0xbf, 0x47)}},
          {"streamer at 100/20",
           pny_apply(effect_params("streamer", {}, EffectForm::speed_brightness, 100, 20)),
           {pny_mode_frame(0x04, 0x08, 0x33, 0x00), pny_mode_frame(0x02, 0x08, 0x33, 0x00)}},
          {"rainbow-wave at 10/90",
           pny_apply(effect_params("rainbow-wave", {}, EffectForm::speed_brightness, 10, 90)),
           {pny_mode_frame(0x04, 0x0a, 0xe6, 0x56), pny_mode_frame(0x02, 0x0a, 0xe6, 0x56)}},
      });
}

// The same encodings with group 15 added last to each sequence. At 50/50 both values land on a
// half and round up: brightness 127.5 to 0x80, and speed 7.5 to 0x08 for spectrum-cycle or 47.5 to
// 0x30 for neon.
TEST(PnyEpicX, GoldenTranscriptsWithTheFourthZone) {
  pny_check_goldens(
      ControllerKind::PnyArgbEpicX, kPnyEpicXAddress, true,
      {
          {"static colour: 24 LEDs of group 4, 19 of group 2, LED 0 of group 15",
           pny_static(kPnyMixed), pny_epicx_static(kPnyMixed, true)},
          {"turn off is static black", pny_turn_off(), pny_epicx_static(kBlack, true)},
          {"snapshot then restore turns off", pny_snapshot_restore(),
           pny_epicx_static(kBlack, true)},
          {"direct", pny_apply(effect_params("direct", {kPnyBlue}, EffectForm::none, 0, 0)),
           pny_epicx_static(kPnyBlue, true)},
          {"off",
           pny_apply(effect_params("off", {}, EffectForm::none)),
           {pny_mode_frame(0x04, 0, 0, 0), pny_mode_frame(0x02, 0, 0, 0),
            pny_mode_frame(0x0f, 0, 0, 0)}},
          {"spectrum-cycle at 50/50",
           pny_apply(effect_params("spectrum-cycle", {}, EffectForm::speed_brightness, 50, 50)),
           {pny_mode_frame(0x04, 0x03, 0x80, 0x08), pny_mode_frame(0x02, 0x03, 0x80, 0x08),
            pny_mode_frame(0x0f, 0x03, 0x80, 0x08)}},
          {"neon at 50/50",
           pny_apply(effect_params("neon", {}, EffectForm::speed_brightness, 50, 50)),
           {pny_mode_frame(0x04, 0x04, 0x80, 0x30), pny_mode_frame(0x02, 0x04, 0x80, 0x30),
            pny_mode_frame(0x0f, 0x04, 0x80, 0x30)}},
      });
}

// Two kinds of refusal are covered: a mode and form pair the controller does not encode, and a
// correct pair with no colour where one is needed. Breathing on PnyGpu, strobe on PnyLovelace and
// static on PnyArgbEpicX get the same wording as a mode given the wrong form. Extra colours are
// not refused in the Turing-Ada strobe golden, which sends the first of two.
TEST(PnyControllers, RefusedModesAndFormsWriteNothing) {
  const struct {
    ControllerKind kind;
    EffectParams params;
    std::string text;
  } cases[] = {
      {ControllerKind::PnyGpu, effect_params("off", {}, EffectForm::brightness, 0, 50),
       "effect off has unexpected validated parameter form brightness"},
      {ControllerKind::PnyGpu, effect_params("static", {kPnyRed}, EffectForm::none, 0, 0),
       "effect static has unexpected validated parameter form none"},
      {ControllerKind::PnyGpu,
       effect_params("color-cycle", {}, EffectForm::speed_brightness, 50, 50),
       "effect color-cycle has unexpected validated parameter form speed+brightness"},
      {ControllerKind::PnyGpu, effect_params("strobe", {kPnyRed}, EffectForm::speed, 50, 0),
       "effect strobe has unexpected validated parameter form speed"},
      {ControllerKind::PnyGpu, effect_params("breathing", {kPnyRed}, EffectForm::speed, 50, 0),
       "effect breathing has unexpected validated parameter form speed"},
      {ControllerKind::PnyLovelace,
       effect_params("static", {kPnyRed}, EffectForm::brightness, 0, 50),
       "effect static has unexpected validated parameter form brightness"},
      {ControllerKind::PnyLovelace,
       effect_params("breathing", {kPnyRed}, EffectForm::speed_brightness, 50, 50),
       "effect breathing has unexpected validated parameter form speed+brightness"},
      {ControllerKind::PnyLovelace, effect_params("wave", {}, EffectForm::speed, 50),
       "effect wave has unexpected validated parameter form speed"},
      {ControllerKind::PnyLovelace,
       effect_params("flashing", {kPnyRed}, EffectForm::speed_brightness_left, 50, 50),
       "effect flashing has unexpected validated parameter form speed+brightness+direction"},
      {ControllerKind::PnyLovelace,
       effect_params("strobe", {kPnyRed}, EffectForm::speed_brightness, 50, 50),
       "effect strobe has unexpected validated parameter form speed+brightness"},
      {ControllerKind::PnyArgbEpicX,
       effect_params("direct", {kPnyRed}, EffectForm::brightness, 0, 50),
       "effect direct has unexpected validated parameter form brightness"},
      {ControllerKind::PnyArgbEpicX, effect_params("off", {}, EffectForm::direction),
       "effect off has unexpected validated parameter form direction"},
      {ControllerKind::PnyArgbEpicX, effect_params("neon", {}, EffectForm::speed_direction, 50),
       "effect neon has unexpected validated parameter form speed+direction"},
      {ControllerKind::PnyArgbEpicX,
       effect_params("spectrum-cycle", {}, EffectForm::brightness_direction, 0, 50),
       "effect spectrum-cycle has unexpected validated parameter form brightness+direction"},
      {ControllerKind::PnyArgbEpicX,
       effect_params("rainbow-wave", {}, EffectForm::speed_brightness_right, 50, 50),
       "effect rainbow-wave has unexpected validated parameter form speed+brightness+direction"},
      {ControllerKind::PnyArgbEpicX, effect_params("static", {kPnyRed}, EffectForm::none, 0, 0),
       "effect static has unexpected validated parameter form none"},
      {ControllerKind::PnyGpu, effect_params("strobe", {}, EffectForm::speed_brightness, 50, 50),
       "effect strobe expects 1..=1 colors, got 0"},
      {ControllerKind::PnyGpu, effect_params("static", {}, EffectForm::brightness, 0, 50),
       "effect static expects 1..=1 colors, got 0"},
      {ControllerKind::PnyLovelace, effect_params("breathing", {}, EffectForm::speed, 50),
       "effect breathing expects 1..=1 colors, got 0"},
      {ControllerKind::PnyLovelace,
       effect_params("flashing", {}, EffectForm::speed_brightness, 50, 50),
       "effect flashing expects 1..=1 colors, got 0"},
      {ControllerKind::PnyArgbEpicX, effect_params("direct", {}, EffectForm::none),
       "effect direct expects 1..=1 colors, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(controller_kind_name(c.kind)) + " " + c.text);
    auto rig = pny_rig(c.kind, 0x60);
    ASSERT_NE(rig.controller, nullptr);
    auto result = rig.controller->apply_effect(c.params);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), LedError::unsupported(c.text));
    // The checks have to come before the first transfer; a refusal after that would leave the chip
    // with half an effect.
    EXPECT_TRUE(rig.transcript().empty());
  }
}

// There is no retry, no rollback and no further write after the first failure. The refused
// transfer itself stays in the transcript, marked as not acknowledged, so each expected list ends
// with it.
TEST(PnyControllers, AFailedWriteStopsTheSequenceAndKeepsEarlierWrites) {
  // Works on its own copy of the transfer, so marking it does not alter the one passed in.
  const auto nak = [](Transfer t) {
    t.acknowledged = false;
    return t;
  };
  const auto epicx_first_group = pny_epicx_group(4, 24, kPnyMixed);
  const struct {
    std::string name;
    ControllerKind kind;
    std::uint8_t address;
    bool fourth_zone;
    PnyAction action;
    // Zero-based position of the transfer that fails. The Epic-X static case uses 25 because group
    // 4 takes positions 0 to 24, one header and 24 LEDs, which puts group 2's header next.
    std::size_t failing;
    std::vector<Transfer> expected;
  } cases[] = {
      {"Turing-Ada strobe, fifth register",
       ControllerKind::PnyGpu,
       kPnyTuringAddress,
       false,
       pny_apply(effect_params("strobe", {kPnyBlue}, EffectForm::speed_brightness, 40, 70)),
       4,
       {pny_reg(0xe0, 0x02), pny_reg(0xe1, 0x00), pny_reg(0xe2, 0x66), pny_reg(0xe3, 0x00),
        nak(pny_reg(0xe4, 0x00))}},
      {"Turing-Ada turn off, first register",
       ControllerKind::PnyGpu,
       kPnyTuringAddress,
       false,
       pny_turn_off(),
       0,
       {nak(pny_reg(0xe0, 0x00))}},
      {"Lovelace static colour, second zone",
       ControllerKind::PnyLovelace,
       kPnyLovelaceAddress,
       false,
       pny_static(kPnyMixed),
       1,
       {pny_frame({0x02, 0x06, 0xff, 0x00, 0x00, 0x12, 0x34, 0x56}),
        nak(pny_frame({0x02, 0x06, 0xff, 0x01, 0x00, 0x12, 0x34, 0x56}))}},
      {"Epic-X static colour, second group's header", ControllerKind::PnyArgbEpicX,
       kPnyEpicXAddress, false, pny_static(kPnyMixed), 25,
       pny_joined({epicx_first_group,
                   {nak(write_of(kPnyEpicXAddress, {0x02, 0x09, 0xff, 0x00, 0x00, 0x00, 0x00}))}})},
      {"Epic-X off, fourth zone's frame",
       ControllerKind::PnyArgbEpicX,
       kPnyEpicXAddress,
       true,
       pny_apply(effect_params("off", {}, EffectForm::none)),
       2,
       {pny_mode_frame(0x04, 0, 0, 0), pny_mode_frame(0x02, 0, 0, 0),
        nak(pny_mode_frame(0x0f, 0, 0, 0))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = pny_rig(c.kind, c.address, c.fourth_zone);
    ASSERT_NE(rig.controller, nullptr);
    // Must be set before the action runs, since the failure is chosen by position in the sequence
    // the action is about to send.
    rig.adapter->fail_transfer(c.failing);
    auto result = c.action(*rig.controller);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), i2c_transfer_error(ENXIO));
    EXPECT_EQ(rig.transcript(), describe(c.expected));
  }
}

// A snapshot is one byte naming the controller kind and holds nothing about colours or modes,
// which is why restoring it can only turn the lights off. Taking it causes no bus traffic, so it
// works at any address, here 0x60 for all three kinds.
TEST(PnyControllers, SnapshotIsTheTagAloneAndTouchesNothing) {
  const struct {
    ControllerKind kind;
    std::uint8_t tag;
  } cases[] = {{ControllerKind::PnyGpu, 0x9e},
               {ControllerKind::PnyLovelace, 0x60},
               {ControllerKind::PnyArgbEpicX, 0x5e}};
  for (const auto& c : cases) {
    SCOPED_TRACE(controller_kind_name(c.kind));
    auto rig = pny_rig(c.kind, 0x60);
    ASSERT_NE(rig.controller, nullptr);
    auto taken = rig.controller->snapshot();
    ASSERT_TRUE(taken.has_value()) << taken.error().display();
    EXPECT_EQ(*taken, Bytes{c.tag});
    EXPECT_TRUE(rig.transcript().empty());
  }
}

// Tags of the other PNY kinds are tried as well as empty data, so the kinds must not accept each
// other's snapshots. The pair 0x33, 0x60 ends in Lovelace's own tag and is still refused, so
// finding the tag somewhere in the data is not enough. A refused restore must not fall back to
// turning the lights off.
TEST(PnyControllers, ForeignOrEmptySnapshotTouchesNothing) {
  const struct {
    ControllerKind kind;
    Bytes snapshot;
  } cases[] = {
      {ControllerKind::PnyGpu, {}},
      {ControllerKind::PnyGpu, {0x60}},
      {ControllerKind::PnyGpu, {0x5e}},
      {ControllerKind::PnyLovelace, {0x9e}},
      {ControllerKind::PnyLovelace, {0x33, 0x60}},
      {ControllerKind::PnyArgbEpicX, {}},
      {ControllerKind::PnyArgbEpicX, {0x60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(controller_kind_name(c.kind)) + " given " +
                 std::to_string(c.snapshot.size()) + " bytes");
    auto rig = pny_rig(c.kind, 0x60);
    ASSERT_NE(rig.controller, nullptr);
    auto result = rig.controller->restore(c.snapshot);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              LedError::unsupported("restore called with a snapshot from a different controller"));
    EXPECT_TRUE(rig.transcript().empty());
  }
}

// The fourth zone option changes the zone count from 3 to 4 but leaves the display name alone. The
// restore capability "off" matches what the snapshot and restore goldens show on the wire.
TEST(PnyControllers, InfoPerKind) {
  const struct {
    ControllerKind kind;
    bool fourth_zone;
    std::string display_name;
    std::uint32_t zones;
  } cases[] = {
      {ControllerKind::PnyGpu, false, "PNY/Palit Turing-Ada", 1},
      {ControllerKind::PnyLovelace, false, "PNY Lovelace", 3},
      {ControllerKind::PnyArgbEpicX, false, "PNY ARGB Epic-X", 3},
      {ControllerKind::PnyArgbEpicX, true, "PNY ARGB Epic-X", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display_name + (c.fourth_zone ? " with the fourth zone" : ""));
    auto made = make_controller(c.kind, make_bus(std::make_shared<SimBus>()), 0x60,
                                ControllerOptions{.fourth_zone = c.fourth_zone});
    ASSERT_TRUE(made.has_value()) << made.error().display();
    // The first dereference unwraps the result, the second the pointer inside it. Binding to const
    // also requires the queries below to be callable on a const controller.
    const auto& controller = **made;
    EXPECT_EQ(controller.id(), "pny");
    EXPECT_EQ(controller.display_name(), c.display_name);
    EXPECT_EQ(controller.zone_count(), c.zones);
    EXPECT_EQ(controller.restore_capability(), "off");
    EXPECT_EQ(controller.modes(), family_modes(c.kind));
  }
}

// The mode table and the encodings are written apart; every listed mode, given what the table
// says it takes, must reach the chip.
TEST(PnyControllers, EveryListedModeHasAnEncoding) {
  for (auto kind :
       {ControllerKind::PnyGpu, ControllerKind::PnyLovelace, ControllerKind::PnyArgbEpicX}) {
    // Used only to read the mode list. Each mode is then applied to a rig of its own, so the
    // transcript check cannot be satisfied by writes from the mode before.
    auto probe = pny_rig(kind, 0x60);
    ASSERT_NE(probe.controller, nullptr);
    for (const auto& mode : probe.controller->modes()) {
      SCOPED_TRACE(std::string(controller_kind_name(kind)) + " " + mode.id);
      // The form chosen below has no branch for direction, so a mode that takes one would be
      // tested with the wrong form. Adding such a mode means extending that choice as well.
      ASSERT_FALSE(mode.direction);
      // Having both speed and brightness must be tested first; otherwise a mode with both would be
      // given the speed form alone and be refused.
      const EffectForm form = mode.speed && mode.brightness ? EffectForm::speed_brightness
                              : mode.speed                  ? EffectForm::speed
                              : mode.brightness             ? EffectForm::brightness
                                                            : EffectForm::none;
      auto rig = pny_rig(kind, 0x60);
      // Passes the fewest colours the table allows: colors_min copies of red, or an empty list
      // when it is 0. A minimum in the table below what the encoding demands therefore fails here.
      auto result = rig.controller->apply_effect(
          effect_params(mode.id, std::vector<Rgb>(mode.colors_min, kPnyRed), form, 50, 50));
      ASSERT_TRUE(result.has_value()) << result.error().display();
      // Only asks that something was sent; the exact bytes are the golden tests' concern. A newly
      // listed mode should get a golden row too.
      EXPECT_FALSE(rig.transcript().empty());
    }
  }
}

// Calls the PNY factory directly instead of going through make_controller, so the refusal tested
// is the factory's own. It has to return an error naming the kind, not a null controller.
TEST(PnyControllers, OtherKindsAreNotBuilt) {
  auto made = make_pny_controller(ControllerKind::MsiGpu, make_bus(std::make_shared<SimBus>()),
                                  0x60, false);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(),
            LedError::unsupported(
                "cannot build a PNY controller for kind MsiGpu: it is not a PNY family"));
}

}  // namespace
}  // namespace velmora::led
