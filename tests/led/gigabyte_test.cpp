/*
 * Pins the I2C writes of three Gigabyte controller kinds, byte by byte, for colours, effects,
 * turn-off and restore. The tables pair an action with the transfers it must cause; expect_golden
 * runs each action on a fresh ControllerRig and compares the adapter's whole transcript. The kinds
 * differ in framing: Fusion 2 sends 8-byte frames for five zones, Blackwell sends one 64-byte
 * frame for each of six zones, and Fusion v1 sends its packets one byte per transfer. The
 * remaining tests cover the percent scales, refusals that must write nothing, a write refused
 * midway, and snapshots, which hold a tag alone, so that restoring one means switching off.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "modules/led/families.hpp"
#include "modules/led/gigabyte.hpp"
#include "modules/led/i2c.hpp"
#include "modules/led/rgb.hpp"
#include "support/i2c_sim.hpp"
#include "support/led_rig.hpp"

namespace velmora::led {
namespace gigabyte_test {

using testing::i2c::describe;
using testing::i2c::make_bus;
using testing::i2c::SimBus;
using testing::i2c::Transfer;
using testing::i2c::write_of;

constexpr std::uint8_t kFusion2Address = 0x63;
constexpr std::uint8_t kBlackwellAddress = 0x50;
// Fusion v1 is tested at two addresses because the address changes the traffic: at 0x62 each
// packet is followed by four zero writes, at 0x47 it is not.
constexpr std::uint8_t kFusion1Address = 0x47;
constexpr std::uint8_t kFusion1PaddedAddress = 0x62;

constexpr Rgb kRed{0xff, 0x00, 0x00};
constexpr Rgb kGreen{0x00, 0xff, 0x00};
constexpr Rgb kBlue{0x00, 0x00, 0xff};
// Three different channel values, so a wrong channel order shows up in the expected bytes.
constexpr Rgb kMixed{0x12, 0x34, 0x56};

using testing::ControllerRig;
using testing::effect_params;

using Action = std::function<LedResult<>(RgbController&)>;

// The action keeps its own copy of the parameters, because the tables store it and run it later.
Action apply(EffectParams params) {
  return [params](RgbController& c) { return c.apply_effect(params); };
}
Action static_color(Rgb color) {
  return [color](RgbController& c) { return c.set_static_color(color); };
}
Action turn_off() {
  return [](RgbController& c) { return c.turn_off(); };
}
// For these controllers a valid snapshot is the tag byte by itself, for example {0x72} for Fusion
// 2.
Action restore(Bytes snapshot) {
  return [snapshot](RgbController& c) { return c.restore(snapshot); };
}

// `expected` lists the full traffic of `action` in order, so one transfer too many fails as surely
// as one too few.
struct GoldenCase {
  std::string name;
  Action action;
  std::vector<Transfer> expected;
};

// Runs every case on its own rig, which keeps one case's writes out of the next transcript. The
// address is a parameter since Fusion v1 has to be tested at two of them.
void expect_golden(ControllerKind kind, std::uint8_t address,
                   const std::vector<GoldenCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig(kind, address);
    // Stops before the dereference below if the rig could not build a controller. An ASSERT leaves
    // this function, so the remaining cases of the table are skipped too.
    ASSERT_TRUE(rig.controller);
    auto done = c.action(*rig.controller);
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_EQ(rig.transcript(), describe(c.expected));
  }
}

Transfer f2(Bytes frame) { return write_of(kFusion2Address, std::move(frame)); }

// The ten leading bytes of a Blackwell frame; the rest of its 64 bytes are zero.
Transfer bw(Bytes head) {
  // Fills up to 64 bytes with zeros. A longer head would be cut to 64 without notice, so callers
  // pass no more than the bytes that matter.
  head.resize(64, 0x00);
  return write_of(kBlackwellAddress, std::move(head));
}

// The same frame to each of the six zones in turn: `head` is its first nine bytes, the zone the
// tenth.
std::vector<Transfer> bw_zones(const Bytes& head) {
  std::vector<Transfer> frames;
  // Blackwell zones count from 0 to 5, whereas the zone byte in the Fusion 2 frames below runs
  // from 1 to 5.
  for (std::uint8_t zone = 0; zone < 6; ++zone) {
    // Each round starts from a new copy of `head`; appending to a shared one would pile up the
    // zone bytes of earlier rounds.
    Bytes frame = head;
    frame.push_back(zone);
    frames.push_back(bw(std::move(frame)));
  }
  return frames;
}

// One transfer carries one byte, so a four-byte Fusion v1 packet appears as four entries in a
// transcript.
Transfer v1(std::uint8_t byte) { return write_of(kFusion1Address, {byte}); }
Transfer v1p(std::uint8_t byte) { return write_of(kFusion1PaddedAddress, {byte}); }

TEST(GigabyteScaling, EachScaleRoundsAtItsBoundariesAndCapsAt100) {
  using namespace gigabyte_detail;
  struct Case {
    const char* scale;
    // A plain function pointer lets the table mix the five scales, which all take a percentage and
    // return a byte.
    std::uint8_t (*fn)(std::uint8_t);
    std::uint8_t in;
    std::uint8_t out;
  };
  // Each scale multiplies by its top step and rounds halves up. Fusion 2 speed is percent * 5 /
  // 100: 9 gives 0.45 and so 0, 10 gives 0.5 and so 1. Brightness is percent * 99 / 100: 50 gives
  // 49.5 and so 50, 75 gives 74.25 and so 74. Fusion v1 speed uses 9 as its top step. The
  // Blackwell scales add 1, so 0 percent still sends 1: speed 50 gives 1 + 3 = 4, and brightness 6
  // gives 1 + 1 = 2. Inputs above 100 act like 100.
  const Case cases[] = {
      {"fusion2 speed", fusion2_speed_value, 0, 0},
      {"fusion2 speed", fusion2_speed_value, 9, 0},
      {"fusion2 speed", fusion2_speed_value, 10, 1},
      {"fusion2 speed", fusion2_speed_value, 50, 3},
      {"fusion2 speed", fusion2_speed_value, 100, 5},
      {"fusion2 speed", fusion2_speed_value, 101, 5},
      {"fusion2 speed", fusion2_speed_value, 255, 5},
      {"brightness", fusion_brightness_value, 0, 0},
      {"brightness", fusion_brightness_value, 1, 1},
      {"brightness", fusion_brightness_value, 50, 50},
      {"brightness", fusion_brightness_value, 75, 74},
      {"brightness", fusion_brightness_value, 100, 99},
      {"brightness", fusion_brightness_value, 200, 99},
      {"blackwell speed", blackwell_speed_value, 0, 1},
      {"blackwell speed", blackwell_speed_value, 9, 1},
      {"blackwell speed", blackwell_speed_value, 10, 2},
      {"blackwell speed", blackwell_speed_value, 50, 4},
      {"blackwell speed", blackwell_speed_value, 100, 6},
      {"blackwell speed", blackwell_speed_value, 255, 6},
      {"blackwell brightness", blackwell_brightness_value, 0, 1},
      {"blackwell brightness", blackwell_brightness_value, 5, 1},
      {"blackwell brightness", blackwell_brightness_value, 6, 2},
      {"blackwell brightness", blackwell_brightness_value, 50, 6},
      {"blackwell brightness", blackwell_brightness_value, 100, 10},
      {"blackwell brightness", blackwell_brightness_value, 255, 10},
      {"fusion1 speed", fusion1_speed_value, 0, 0},
      {"fusion1 speed", fusion1_speed_value, 5, 0},
      {"fusion1 speed", fusion1_speed_value, 6, 1},
      {"fusion1 speed", fusion1_speed_value, 50, 5},
      {"fusion1 speed", fusion1_speed_value, 100, 9},
      {"fusion1 speed", fusion1_speed_value, 150, 9},
  };
  for (const auto& c : cases) {
    // The cast to int makes the stream print a number instead of a character.
    EXPECT_EQ(c.fn(c.in), c.out) << c.scale << " of " << int{c.in};
  }
}

TEST(GigabyteFusion2, GoldenTranscripts) {
  // All 24 channel bytes are different, and the high digit names the slot, so a colour in the
  // wrong slot or frame can be read straight from a failure.
  const std::vector<Rgb> eight{{0x10, 0x11, 0x12}, {0x20, 0x21, 0x22}, {0x30, 0x31, 0x32},
                               {0x40, 0x41, 0x42}, {0x50, 0x51, 0x52}, {0x60, 0x61, 0x62},
                               {0x70, 0x71, 0x72}, {0x80, 0x81, 0x82}};
  std::vector<Rgb> nine = eight;
  // The ninth colour differs from the first eight, so it would be visible if it replaced one of
  // them or spilled into a further frame.
  nine.push_back(kMixed);
  // Each of the five zones gets a mode frame and then four colour frames of two colours, 25 frames
  // in all. The first byte of a colour frame is 0xb0 + 4 * (zone - 1) + pair, with pairs from 0 to
  // 3: zone 3 starts at 0xb8, and the last pair of zone 5 is 0xb0 + 16 + 3 = 0xc3. Speed 80
  // becomes 4, and brightness 75 becomes 74, or 0x4a.
  const std::vector<Transfer> shift_eight = {
      f2({0x88, 0x06, 0x04, 0x4a, 0x08, 0x01, 0x00, 0x00}),
      f2({0xb0, 0x06, 0x10, 0x11, 0x12, 0x20, 0x21, 0x22}),
      f2({0xb1, 0x06, 0x30, 0x31, 0x32, 0x40, 0x41, 0x42}),
      f2({0xb2, 0x06, 0x50, 0x51, 0x52, 0x60, 0x61, 0x62}),
      f2({0xb3, 0x06, 0x70, 0x71, 0x72, 0x80, 0x81, 0x82}),
      f2({0x88, 0x06, 0x04, 0x4a, 0x08, 0x02, 0x00, 0x00}),
      f2({0xb4, 0x06, 0x10, 0x11, 0x12, 0x20, 0x21, 0x22}),
      f2({0xb5, 0x06, 0x30, 0x31, 0x32, 0x40, 0x41, 0x42}),
      f2({0xb6, 0x06, 0x50, 0x51, 0x52, 0x60, 0x61, 0x62}),
      f2({0xb7, 0x06, 0x70, 0x71, 0x72, 0x80, 0x81, 0x82}),
      f2({0x88, 0x06, 0x04, 0x4a, 0x08, 0x03, 0x00, 0x00}),
      f2({0xb8, 0x06, 0x10, 0x11, 0x12, 0x20, 0x21, 0x22}),
      f2({0xb9, 0x06, 0x30, 0x31, 0x32, 0x40, 0x41, 0x42}),
      f2({0xba, 0x06, 0x50, 0x51, 0x52, 0x60, 0x61, 0x62}),
      f2({0xbb, 0x06, 0x70, 0x71, 0x72, 0x80, 0x81, 0x82}),
      f2({0x88, 0x06, 0x04, 0x4a, 0x08, 0x04, 0x00, 0x00}),
      f2({0xbc, 0x06, 0x10, 0x11, 0x12, 0x20, 0x21, 0x22}),
      f2({0xbd, 0x06, 0x30, 0x31, 0x32, 0x40, 0x41, 0x42}),
      f2({0xbe, 0x06, 0x50, 0x51, 0x52, 0x60, 0x61, 0x62}),
      f2({0xbf, 0x06, 0x70, 0x71, 0x72, 0x80, 0x81, 0x82}),
      f2({0x88, 0x06, 0x04, 0x4a, 0x08, 0x05, 0x00, 0x00}),
      f2({0xc0, 0x06, 0x10, 0x11, 0x12, 0x20, 0x21, 0x22}),
      f2({0xc1, 0x06, 0x30, 0x31, 0x32, 0x40, 0x41, 0x42}),
      f2({0xc2, 0x06, 0x50, 0x51, 0x52, 0x60, 0x61, 0x62}),
      f2({0xc3, 0x06, 0x70, 0x71, 0x72, 0x80, 0x81, 0x82}),
  };
  // Shared by turn-off and restore, which must produce identical traffic. The shape is that of a
  // single colour: a mode frame before each zone's colour frame. Zones 1 and 2 use 0xb0 with the
  // colour twice, zone 3 uses 0xb1 with the colour once, and zones 4 and 5 use 0x40 with the
  // colour followed by the zone number.
  const std::vector<Transfer> black = {
      f2({0x88, 0x01, 0x02, 0x63, 0x00, 0x01, 0x00, 0x00}),
      f2({0xb0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
      f2({0x88, 0x01, 0x02, 0x63, 0x00, 0x02, 0x00, 0x00}),
      f2({0xb0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
      f2({0x88, 0x01, 0x02, 0x63, 0x00, 0x03, 0x00, 0x00}),
      f2({0xb1, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
      f2({0x88, 0x01, 0x02, 0x63, 0x00, 0x04, 0x00, 0x00}),
      f2({0x40, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00}),
      f2({0x88, 0x01, 0x02, 0x63, 0x00, 0x05, 0x00, 0x00}),
      f2({0x40, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00}),
  };
  // Mode frames hold mode, speed step, brightness, an extra byte and the zone. A plain static
  // colour sends speed step 2, but the static effect sends 3, which is speed 50 scaled: its form
  // has no speed, so the 90 passed in is ignored. Flashing at 30/50 gives 1.5 rounded to 2, and
  // 49.5 rounded to 50, or 0x32. Tricolor uses the four-frame layout of color-shift and repeats
  // its third colour through slots three to eight.
  expect_golden(
      ControllerKind::GigabyteFusion2Gpu, kFusion2Address,
      {
          {"static colour red",
           static_color(kRed),
           {
               f2({0x88, 0x01, 0x02, 0x63, 0x00, 0x01, 0x00, 0x00}),
               f2({0xb0, 0x01, 0xff, 0x00, 0x00, 0xff, 0x00, 0x00}),
               f2({0x88, 0x01, 0x02, 0x63, 0x00, 0x02, 0x00, 0x00}),
               f2({0xb0, 0x01, 0xff, 0x00, 0x00, 0xff, 0x00, 0x00}),
               f2({0x88, 0x01, 0x02, 0x63, 0x00, 0x03, 0x00, 0x00}),
               f2({0xb1, 0x01, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00}),
               f2({0x88, 0x01, 0x02, 0x63, 0x00, 0x04, 0x00, 0x00}),
               f2({0x40, 0xff, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00}),
               f2({0x88, 0x01, 0x02, 0x63, 0x00, 0x05, 0x00, 0x00}),
               f2({0x40, 0xff, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00}),
           }},
          {"turn off", turn_off(), black},
          {"restore of its own snapshot", restore({0x72}), black},
          {"static, brightness 100; the form carries no speed, so the chip gets speed 50",
           apply(effect_params("static", {kRed}, EffectForm::brightness, 90, 100)),
           {
               f2({0x88, 0x01, 0x03, 0x63, 0x00, 0x01, 0x00, 0x00}),
               f2({0xb0, 0x01, 0xff, 0x00, 0x00, 0xff, 0x00, 0x00}),
               f2({0x88, 0x01, 0x03, 0x63, 0x00, 0x02, 0x00, 0x00}),
               f2({0xb0, 0x01, 0xff, 0x00, 0x00, 0xff, 0x00, 0x00}),
               f2({0x88, 0x01, 0x03, 0x63, 0x00, 0x03, 0x00, 0x00}),
               f2({0xb1, 0x01, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00}),
               f2({0x88, 0x01, 0x03, 0x63, 0x00, 0x04, 0x00, 0x00}),
               f2({0x40, 0xff, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00}),
               f2({0x88, 0x01, 0x03, 0x63, 0x00, 0x05, 0x00, 0x00}),
               f2({0x40, 0xff, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00}),
           }},
          {"breathing, speed 0, brightness 0",
           apply(effect_params("breathing", {kMixed}, EffectForm::speed_brightness, 0, 0)),
           {
               f2({0x88, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}),
               f2({0xb0, 0x02, 0x12, 0x34, 0x56, 0x12, 0x34, 0x56}),
               f2({0x88, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00}),
               f2({0xb0, 0x02, 0x12, 0x34, 0x56, 0x12, 0x34, 0x56}),
               f2({0x88, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00}),
               f2({0xb1, 0x02, 0x12, 0x34, 0x56, 0x00, 0x00, 0x00}),
               f2({0x88, 0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00}),
               f2({0x40, 0x12, 0x34, 0x56, 0x04, 0x00, 0x00, 0x00}),
               f2({0x88, 0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00}),
               f2({0x40, 0x12, 0x34, 0x56, 0x05, 0x00, 0x00, 0x00}),
           }},
          {"color-cycle, speed 100, brightness 100: mode frames only",
           apply(effect_params("color-cycle", {}, EffectForm::speed_brightness, 100, 100)),
           {
               f2({0x88, 0x03, 0x05, 0x63, 0x00, 0x01, 0x00, 0x00}),
               f2({0x88, 0x03, 0x05, 0x63, 0x00, 0x02, 0x00, 0x00}),
               f2({0x88, 0x03, 0x05, 0x63, 0x00, 0x03, 0x00, 0x00}),
               f2({0x88, 0x03, 0x05, 0x63, 0x00, 0x04, 0x00, 0x00}),
               f2({0x88, 0x03, 0x05, 0x63, 0x00, 0x05, 0x00, 0x00}),
           }},
          {"flashing, speed 30, brightness 50",
           apply(effect_params("flashing", {kMixed}, EffectForm::speed_brightness, 30, 50)),
           {
               f2({0x88, 0x04, 0x02, 0x32, 0x00, 0x01, 0x00, 0x00}),
               f2({0xb0, 0x04, 0x12, 0x34, 0x56, 0x12, 0x34, 0x56}),
               f2({0x88, 0x04, 0x02, 0x32, 0x00, 0x02, 0x00, 0x00}),
               f2({0xb0, 0x04, 0x12, 0x34, 0x56, 0x12, 0x34, 0x56}),
               f2({0x88, 0x04, 0x02, 0x32, 0x00, 0x03, 0x00, 0x00}),
               f2({0xb1, 0x04, 0x12, 0x34, 0x56, 0x00, 0x00, 0x00}),
               f2({0x88, 0x04, 0x02, 0x32, 0x00, 0x04, 0x00, 0x00}),
               f2({0x40, 0x12, 0x34, 0x56, 0x04, 0x00, 0x00, 0x00}),
               f2({0x88, 0x04, 0x02, 0x32, 0x00, 0x05, 0x00, 0x00}),
               f2({0x40, 0x12, 0x34, 0x56, 0x05, 0x00, 0x00, 0x00}),
           }},
          {"gradient, speed 50, brightness 25: extra byte 8",
           apply(effect_params("gradient", {kGreen}, EffectForm::speed_brightness, 50, 25)),
           {
               f2({0x88, 0x05, 0x03, 0x19, 0x08, 0x01, 0x00, 0x00}),
               f2({0xb0, 0x05, 0x00, 0xff, 0x00, 0x00, 0xff, 0x00}),
               f2({0x88, 0x05, 0x03, 0x19, 0x08, 0x02, 0x00, 0x00}),
               f2({0xb0, 0x05, 0x00, 0xff, 0x00, 0x00, 0xff, 0x00}),
               f2({0x88, 0x05, 0x03, 0x19, 0x08, 0x03, 0x00, 0x00}),
               f2({0xb1, 0x05, 0x00, 0xff, 0x00, 0x00, 0x00, 0x00}),
               f2({0x88, 0x05, 0x03, 0x19, 0x08, 0x04, 0x00, 0x00}),
               f2({0x40, 0x00, 0xff, 0x00, 0x04, 0x00, 0x00, 0x00}),
               f2({0x88, 0x05, 0x03, 0x19, 0x08, 0x05, 0x00, 0x00}),
               f2({0x40, 0x00, 0xff, 0x00, 0x05, 0x00, 0x00, 0x00}),
           }},
          {"color-shift with eight colours, speed 80, brightness 75",
           apply(effect_params("color-shift", eight, EffectForm::speed_brightness, 80, 75)),
           shift_eight},
          {"color-shift with a ninth colour: cut to the eight slots",
           apply(effect_params("color-shift", nine, EffectForm::speed_brightness, 80, 75)),
           shift_eight},
          {"wave, speed 60, brightness 10",
           apply(effect_params("wave", {kBlue}, EffectForm::speed_brightness, 60, 10)),
           {
               f2({0x88, 0x07, 0x03, 0x0a, 0x00, 0x01, 0x00, 0x00}),
               f2({0xb0, 0x07, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff}),
               f2({0x88, 0x07, 0x03, 0x0a, 0x00, 0x02, 0x00, 0x00}),
               f2({0xb0, 0x07, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff}),
               f2({0x88, 0x07, 0x03, 0x0a, 0x00, 0x03, 0x00, 0x00}),
               f2({0xb1, 0x07, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00}),
               f2({0x88, 0x07, 0x03, 0x0a, 0x00, 0x04, 0x00, 0x00}),
               f2({0x40, 0x00, 0x00, 0xff, 0x04, 0x00, 0x00, 0x00}),
               f2({0x88, 0x07, 0x03, 0x0a, 0x00, 0x05, 0x00, 0x00}),
               f2({0x40, 0x00, 0x00, 0xff, 0x05, 0x00, 0x00, 0x00}),
           }},
          {"double-flashing, speed 100, brightness 100",
           apply(
               effect_params("double-flashing", {kMixed}, EffectForm::speed_brightness, 100, 100)),
           {
               f2({0x88, 0x08, 0x05, 0x63, 0x00, 0x01, 0x00, 0x00}),
               f2({0xb0, 0x08, 0x12, 0x34, 0x56, 0x12, 0x34, 0x56}),
               f2({0x88, 0x08, 0x05, 0x63, 0x00, 0x02, 0x00, 0x00}),
               f2({0xb0, 0x08, 0x12, 0x34, 0x56, 0x12, 0x34, 0x56}),
               f2({0x88, 0x08, 0x05, 0x63, 0x00, 0x03, 0x00, 0x00}),
               f2({0xb1, 0x08, 0x12, 0x34, 0x56, 0x00, 0x00, 0x00}),
               f2({0x88, 0x08, 0x05, 0x63, 0x00, 0x04, 0x00, 0x00}),
               f2({0x40, 0x12, 0x34, 0x56, 0x04, 0x00, 0x00, 0x00}),
               f2({0x88, 0x08, 0x05, 0x63, 0x00, 0x05, 0x00, 0x00}),
               f2({0x40, 0x12, 0x34, 0x56, 0x05, 0x00, 0x00, 0x00}),
           }},
          {"tricolor with three colours: the third fills the remaining slots",
           apply(effect_params("tricolor", {kRed, kGreen, kBlue}, EffectForm::speed_brightness, 0,
                               100)),
           {
               f2({0x88, 0x0b, 0x00, 0x63, 0x03, 0x01, 0x00, 0x00}),
               f2({0xb0, 0x0b, 0xff, 0x00, 0x00, 0x00, 0xff, 0x00}),
               f2({0xb1, 0x0b, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff}),
               f2({0xb2, 0x0b, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff}),
               f2({0xb3, 0x0b, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff}),
               f2({0x88, 0x0b, 0x00, 0x63, 0x03, 0x02, 0x00, 0x00}),
               f2({0xb4, 0x0b, 0xff, 0x00, 0x00, 0x00, 0xff, 0x00}),
               f2({0xb5, 0x0b, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff}),
               f2({0xb6, 0x0b, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff}),
               f2({0xb7, 0x0b, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff}),
               f2({0x88, 0x0b, 0x00, 0x63, 0x03, 0x03, 0x00, 0x00}),
               f2({0xb8, 0x0b, 0xff, 0x00, 0x00, 0x00, 0xff, 0x00}),
               f2({0xb9, 0x0b, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff}),
               f2({0xba, 0x0b, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff}),
               f2({0xbb, 0x0b, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff}),
               f2({0x88, 0x0b, 0x00, 0x63, 0x03, 0x04, 0x00, 0x00}),
               f2({0xbc, 0x0b, 0xff, 0x00, 0x00, 0x00, 0xff, 0x00}),
               f2({0xbd, 0x0b, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff}),
               f2({0xbe, 0x0b, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff}),
               f2({0xbf, 0x0b, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff}),
               f2({0x88, 0x0b, 0x00, 0x63, 0x03, 0x05, 0x00, 0x00}),
               f2({0xc0, 0x0b, 0xff, 0x00, 0x00, 0x00, 0xff, 0x00}),
               f2({0xc1, 0x0b, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff}),
               f2({0xc2, 0x0b, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff}),
               f2({0xc3, 0x0b, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff}),
           }},
      });
}

TEST(GigabyteBlackwell, GoldenTranscripts) {
  // The nine bytes end just before the zone, which bw_zones adds. Turn-off is the plain static
  // colour path with black, so it keeps that path's speed 3 and brightness 10 and changes nothing
  // but the colour bytes.
  const std::vector<Transfer> black =
      bw_zones({0x16, 0x01, 0x00, 0x03, 0x0a, 0x00, 0x00, 0x00, 0x00});
  // After three leading bytes come speed, brightness and the colour. The plain static colour and
  // direct start with 0x16, the other effects with 0x12. Where the form has no speed, 50 is used:
  // direct is given speed 0 but sends 4, and its brightness 40 becomes 1 + 3.6 rounded to 5. For
  // double-flashing at 30/70 the bytes are 1 + 1.5 rounded to 3, and 1 + 6.3 rounded to 7. An
  // effect without a colour sends zeros in the colour bytes.
  expect_golden(
      ControllerKind::GigabyteFusion2Blackwell, kBlackwellAddress,
      {
          {"static colour", static_color(kMixed),
           bw_zones({0x16, 0x01, 0x00, 0x03, 0x0a, 0x12, 0x34, 0x56, 0x00})},
          {"turn off", turn_off(), black},
          {"restore of its own snapshot", restore({0x75}), black},
          {"off: speed 50 and brightness 100, colour black",
           apply(effect_params("off", {}, EffectForm::none)),
           bw_zones({0x12, 0x01, 0x00, 0x04, 0x0a, 0x00, 0x00, 0x00, 0x00})},
          {"direct, brightness 40",
           apply(effect_params("direct", {kMixed}, EffectForm::brightness, 0, 40)),
           bw_zones({0x16, 0x01, 0x00, 0x04, 0x05, 0x12, 0x34, 0x56, 0x00})},
          {"static, brightness 100",
           apply(effect_params("static", {kRed}, EffectForm::brightness, 0, 100)),
           bw_zones({0x12, 0x01, 0x01, 0x04, 0x0a, 0xff, 0x00, 0x00, 0x00})},
          {"breathing at speed 0 and brightness 0 sends 1 and 1",
           apply(effect_params("breathing", {kGreen}, EffectForm::speed_brightness, 0, 0)),
           bw_zones({0x12, 0x01, 0x02, 0x01, 0x01, 0x00, 0xff, 0x00, 0x00})},
          {"flashing, speed 100, brightness 100",
           apply(effect_params("flashing", {kBlue}, EffectForm::speed_brightness, 100, 100)),
           bw_zones({0x12, 0x01, 0x03, 0x06, 0x0a, 0x00, 0x00, 0xff, 0x00})},
          {"double-flashing, speed 30, brightness 70",
           apply(effect_params("double-flashing", {kMixed}, EffectForm::speed_brightness, 30, 70)),
           bw_zones({0x12, 0x01, 0x04, 0x03, 0x07, 0x12, 0x34, 0x56, 0x00})},
          {"color-cycle, speed 60, brightness 20, no colour",
           apply(effect_params("color-cycle", {}, EffectForm::speed_brightness, 60, 20)),
           bw_zones({0x12, 0x01, 0x05, 0x04, 0x03, 0x00, 0x00, 0x00, 0x00})},
      });
}

TEST(GigabyteFusion1, GoldenTranscripts) {
  // Two packets of four bytes: 0x40 with red, green and blue, then 0x88 with mode, speed and
  // brightness. The colour goes first, so the mode packet is the last thing the chip receives.
  const std::vector<Transfer> black = {v1(0x40), v1(0x00), v1(0x00), v1(0x00),
                                       v1(0x88), v1(0x01), v1(0x05), v1(0x63)};
  // The colour packet is sent for exactly one colour. With none or two of them the mode packet
  // goes out alone, and the colours are not reported as an error. In the last two cases speed 70
  // becomes 6.3 and so 6, brightness 90 becomes 89.1 and so 0x59, speed 20 becomes 1.8 and so 2,
  // and brightness 60 becomes 59.4 and so 0x3b.
  expect_golden(
      ControllerKind::GigabyteFusionGpu, kFusion1Address,
      {
          {"static colour",
           static_color(kMixed),
           {v1(0x40), v1(0x12), v1(0x34), v1(0x56), v1(0x88), v1(0x01), v1(0x05), v1(0x63)}},
          {"turn off", turn_off(), black},
          {"restore of its own snapshot", restore({0x71}), black},
          {"static, brightness 50; the form carries no speed, so the chip gets speed 50",
           apply(effect_params("static", {kRed}, EffectForm::brightness, 90, 50)),
           {v1(0x40), v1(0xff), v1(0x00), v1(0x00), v1(0x88), v1(0x01), v1(0x05), v1(0x32)}},
          {"breathing, speed 0, brightness 0",
           apply(effect_params("breathing", {kMixed}, EffectForm::speed_brightness, 0, 0)),
           {v1(0x40), v1(0x12), v1(0x34), v1(0x56), v1(0x88), v1(0x02), v1(0x00), v1(0x00)}},
          {"flashing, speed 100, brightness 100",
           apply(effect_params("flashing", {kGreen}, EffectForm::speed_brightness, 100, 100)),
           {v1(0x40), v1(0x00), v1(0xff), v1(0x00), v1(0x88), v1(0x04), v1(0x09), v1(0x63)}},
          {"double-flashing, speed 40, brightness 10",
           apply(effect_params("double-flashing", {kBlue}, EffectForm::speed_brightness, 40, 10)),
           {v1(0x40), v1(0x00), v1(0x00), v1(0xff), v1(0x88), v1(0x08), v1(0x04), v1(0x0a)}},
          {"breathing with two colours: a colour packet goes only with a single colour",
           apply(effect_params("breathing", {kRed, kGreen}, EffectForm::speed_brightness, 0, 0)),
           {v1(0x88), v1(0x02), v1(0x00), v1(0x00)}},
          {"color-cycle without a colour: the mode packet alone",
           apply(effect_params("color-cycle", {}, EffectForm::speed_brightness, 70, 90)),
           {v1(0x88), v1(0x10), v1(0x06), v1(0x59)}},
          {"spectrum-cycle, speed 20, brightness 60",
           apply(effect_params("spectrum-cycle", {}, EffectForm::speed_brightness, 20, 60)),
           {v1(0x88), v1(0x11), v1(0x02), v1(0x3b)}},
      });
}

TEST(GigabyteFusion1, AtAddress0x62EveryPacketIsFollowedByFourZeroWrites) {
  // The four zeros follow each packet, not the whole sequence: a static colour makes 2 * (4 + 4) =
  // 16 writes, and color-cycle with its single packet makes 8. In color-cycle the first zero after
  // 0x09 is the brightness byte for 0 percent, and the four after it are the padding.
  expect_golden(
      ControllerKind::GigabyteFusionGpu, kFusion1PaddedAddress,
      {
          {"static colour: 16 one-byte writes",
           static_color(kMixed),
           {v1p(0x40), v1p(0x12), v1p(0x34), v1p(0x56), v1p(0x00), v1p(0x00), v1p(0x00), v1p(0x00),
            v1p(0x88), v1p(0x01), v1p(0x05), v1p(0x63), v1p(0x00), v1p(0x00), v1p(0x00),
            v1p(0x00)}},
          {"breathing, speed 50, brightness 100",
           apply(effect_params("breathing", {kRed}, EffectForm::speed_brightness, 50, 100)),
           {v1p(0x40), v1p(0xff), v1p(0x00), v1p(0x00), v1p(0x00), v1p(0x00), v1p(0x00), v1p(0x00),
            v1p(0x88), v1p(0x02), v1p(0x05), v1p(0x63), v1p(0x00), v1p(0x00), v1p(0x00),
            v1p(0x00)}},
          {"color-cycle: one packet and its zeros",
           apply(effect_params("color-cycle", {}, EffectForm::speed_brightness, 100, 0)),
           {v1p(0x88), v1p(0x10), v1p(0x09), v1p(0x00), v1p(0x00), v1p(0x00), v1p(0x00),
            v1p(0x00)}},
      });
}

struct KindAt {
  ControllerKind kind;
  std::uint8_t address;
};
// Pairs each kind with an address for tests that loop over the whole family. A new Gigabyte kind
// has to be added here to take part in the snapshot refusals.
constexpr KindAt kGigabyteKinds[] = {
    {ControllerKind::GigabyteFusionGpu, kFusion1Address},
    {ControllerKind::GigabyteFusion2Gpu, kFusion2Address},
    {ControllerKind::GigabyteFusion2Blackwell, kBlackwellAddress},
};

TEST(GigabyteRefusals, ModesAndFormsWithoutAnEncodingWriteNothing) {
  struct Case {
    ControllerKind kind;
    EffectParams params;
    std::string text;
  };
  // Mode and form are judged together, so a known mode with the wrong form is refused just like an
  // unknown mode. Fusion 2 takes static with brightness but not with speed+brightness; Blackwell
  // takes off with no parameters but not with brightness. The error names the form it was given,
  // and both direction forms read as speed+brightness+direction.
  const Case cases[] = {
      {ControllerKind::GigabyteFusion2Gpu, effect_params("off", {}, EffectForm::none),
       "effect off has unexpected validated parameter form none"},
      {ControllerKind::GigabyteFusion2Gpu,
       effect_params("static", {kRed}, EffectForm::speed_brightness, 50, 50),
       "effect static has unexpected validated parameter form speed+brightness"},
      {ControllerKind::GigabyteFusion2Gpu,
       effect_params("breathing", {kRed}, EffectForm::brightness),
       "effect breathing has unexpected validated parameter form brightness"},
      {ControllerKind::GigabyteFusion2Gpu,
       effect_params("wave", {kRed}, EffectForm::speed_brightness_right, 50, 50),
       "effect wave has unexpected validated parameter form speed+brightness+direction"},
      {ControllerKind::GigabyteFusion2Gpu, effect_params("rainbow", {}, EffectForm::speed, 50),
       "effect rainbow has unexpected validated parameter form speed"},
      {ControllerKind::GigabyteFusion2Blackwell,
       effect_params("off", {}, EffectForm::brightness, 0, 100),
       "effect off has unexpected validated parameter form brightness"},
      {ControllerKind::GigabyteFusion2Blackwell, effect_params("direct", {kRed}, EffectForm::none),
       "effect direct has unexpected validated parameter form none"},
      {ControllerKind::GigabyteFusion2Blackwell,
       effect_params("tricolor", {kRed, kGreen, kBlue}, EffectForm::speed_brightness, 1, 1),
       "effect tricolor has unexpected validated parameter form speed+brightness"},
      {ControllerKind::GigabyteFusionGpu, effect_params("direct", {kRed}, EffectForm::none),
       "effect direct has unexpected validated parameter form none"},
      {ControllerKind::GigabyteFusionGpu,
       effect_params("spectrum-cycle", {}, EffectForm::speed_brightness_left, 1, 1),
       "effect spectrum-cycle has unexpected validated parameter form speed+brightness+direction"},
      {ControllerKind::GigabyteFusionGpu, effect_params("color-cycle", {}, EffectForm::speed, 20),
       "effect color-cycle has unexpected validated parameter form speed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // All kinds share one address here, which has no influence on the outcome because nothing may
    // reach the bus.
    ControllerRig rig(c.kind, 0x62);
    ASSERT_TRUE(rig.controller);
    auto refused = rig.controller->apply_effect(c.params);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), LedError::unsupported(c.text));
    // The check for an encoding must run before the first frame, otherwise a refused effect could
    // leave some zones changed.
    EXPECT_TRUE(rig.transcript().empty());
  }
}

TEST(GigabyteRefusals, AnotherFamilysSnapshotTouchesNothing) {
  // Holds an empty snapshot, a tag none of the three kinds uses, and the tags of all three. Each
  // kind skips the one entry that starts with its own tag, so it is tried against the other four.
  const Bytes foreign[] = {{}, {0x33}, {0x71, 0x00}, {0x72}, {0x75}};
  for (const auto& k : kGigabyteKinds) {
    for (const auto& snapshot : foreign) {
      // The emptiness test comes first because front() on an empty vector is undefined. The empty
      // snapshot is therefore not skipped and must be refused as well.
      if (!snapshot.empty() && snapshot.front() == family_info(k.kind).snapshot_tag) continue;
      ControllerRig rig(k.kind, k.address);
      ASSERT_TRUE(rig.controller);
      SCOPED_TRACE(std::string(controller_kind_name(k.kind)) + " given " +
                   std::to_string(snapshot.size()) + " bytes");
      auto refused = rig.controller->restore(snapshot);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error(), LedError::unsupported(
                                     "restore called with a snapshot from a different controller"));
      EXPECT_TRUE(rig.transcript().empty());
    }
  }
}

TEST(GigabyteSnapshot, IsTheTagAloneAndReadsNothing) {
  // These literals fix the tag values independently of family_info, which the refusal test above
  // reads. A changed tag would make snapshots taken earlier look foreign to restore.
  const std::pair<ControllerKind, std::uint8_t> tags[] = {
      {ControllerKind::GigabyteFusionGpu, 0x71},
      {ControllerKind::GigabyteFusion2Gpu, 0x72},
      {ControllerKind::GigabyteFusion2Blackwell, 0x75},
  };
  for (const auto& [kind, tag] : tags) {
    SCOPED_TRACE(controller_kind_name(kind));
    ControllerRig rig(kind, 0x62);
    ASSERT_TRUE(rig.controller);
    auto snapshot = rig.controller->snapshot();
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().display();
    // Nothing is read back from the chip, so the tag is all there is to store, and the earlier
    // colour cannot be recovered from it.
    EXPECT_EQ(*snapshot, Bytes{tag});
    EXPECT_TRUE(rig.transcript().empty());
  }
}

TEST(GigabyteFailedWrite, StopsTheSequenceWithTheI2cErrorAndKeepsEarlierWrites) {
  struct Case {
    std::string name;
    ControllerKind kind;
    std::uint8_t address;
    Action action;
    // Index of the refused transfer, counted from zero; it equals expected.size() - 1.
    std::size_t failing;
    std::vector<Transfer> expected;  // the last one is the refused transfer
  };
  // Each case breaks off in a different unit of the protocol. Fusion 2 fails on zone 2's colour
  // frame, after that zone's mode frame went through. Blackwell fails on the second zone, so the
  // first zone keeps the new effect. Fusion v1 fails on index 5, the second padding zero after the
  // colour packet, so the mode packet is not sent and padding errors count like errors in data.
  const std::vector<Case> cases = {
      {"Fusion 2 static colour, fourth frame refused",
       ControllerKind::GigabyteFusion2Gpu,
       kFusion2Address,
       static_color(kRed),
       3,
       {
           f2({0x88, 0x01, 0x02, 0x63, 0x00, 0x01, 0x00, 0x00}),
           f2({0xb0, 0x01, 0xff, 0x00, 0x00, 0xff, 0x00, 0x00}),
           f2({0x88, 0x01, 0x02, 0x63, 0x00, 0x02, 0x00, 0x00}),
           f2({0xb0, 0x01, 0xff, 0x00, 0x00, 0xff, 0x00, 0x00}),
       }},
      {"Blackwell breathing, second zone refused",
       ControllerKind::GigabyteFusion2Blackwell,
       kBlackwellAddress,
       apply(effect_params("breathing", {kGreen}, EffectForm::speed_brightness, 0, 0)),
       1,
       {
           bw({0x12, 0x01, 0x02, 0x01, 0x01, 0x00, 0xff, 0x00, 0x00, 0x00}),
           bw({0x12, 0x01, 0x02, 0x01, 0x01, 0x00, 0xff, 0x00, 0x00, 0x01}),
       }},
      {"Fusion v1 at 0x62, a padding zero refused",
       ControllerKind::GigabyteFusionGpu,
       kFusion1PaddedAddress,
       static_color(kMixed),
       5,
       {v1p(0x40), v1p(0x12), v1p(0x34), v1p(0x56), v1p(0x00), v1p(0x00)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig(c.kind, c.address);
    ASSERT_TRUE(rig.controller);
    // Must come before the action, since the adapter can refuse the transfer just when it is made.
    rig.adapter->fail_transfer(c.failing);
    auto failed = c.action(*rig.controller);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), i2c_transfer_error(ENXIO));
    // The table is const, so the refused mark is set on a copy. back() needs a non-empty list,
    // which holds because the refused transfer itself is always listed.
    auto expected = c.expected;
    expected.back().acknowledged = false;
    // Ending exactly at the refused transfer shows that there is no retry, no further zone and no
    // attempt to undo the earlier writes.
    EXPECT_EQ(rig.transcript(), describe(expected));
  }
}

TEST(GigabyteInfo, EachGenerationReportsItsRow) {
  struct Case {
    ControllerKind kind;
    std::string display_name;
    std::uint32_t zones;
  };
  // The zone counts agree with the golden transcripts: one colour for the whole Fusion v1 device,
  // zone bytes 1 to 5 for Fusion 2 and 0 to 5 for Blackwell. All three share one id, so the
  // display name is what tells the generations apart.
  const Case cases[] = {
      {ControllerKind::GigabyteFusionGpu, "Gigabyte Fusion v1", 1},
      {ControllerKind::GigabyteFusion2Gpu, "Gigabyte Fusion 2", 5},
      {ControllerKind::GigabyteFusion2Blackwell, "Gigabyte Fusion 2 Blackwell", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display_name);
    ControllerRig rig(c.kind, 0x62);
    ASSERT_TRUE(rig.controller);
    EXPECT_EQ(rig.controller->id(), "gigabyte-fusion");
    EXPECT_EQ(rig.controller->display_name(), c.display_name);
    EXPECT_EQ(rig.controller->zone_count(), c.zones);
    // "off" tells the caller that restore ends in black and not in the earlier state, as the
    // restore cases above show.
    EXPECT_EQ(rig.controller->restore_capability(), "off");
  }
}

TEST(GigabyteInfo, AnotherFamilysKindIsRefused) {
  auto adapter = std::make_shared<SimBus>();
  // Calls the factory directly because the error it returns is what is being tested, and there is
  // no controller to run actions on.
  auto made = make_gigabyte_controller(ControllerKind::MsiGpu, make_bus(adapter), 0x62);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(),
            LedError::unsupported("controller kind MsiGpu is not a Gigabyte Fusion controller"));
}

}  // namespace gigabyte_test
}  // namespace velmora::led
