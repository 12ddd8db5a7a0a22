/*
 * Checks the EVGA LED controllers by running them against a simulated I2C bus and comparing the
 * exact transfers they make, in order. Most transcript cases pair a stored operation with the
 * transfers it should cause; the helpers build those expectations, and evga_run_goldens gives each
 * case a new rig so that no bus history carries over. The arithmetic tests call the evga_detail
 * functions directly, with no bus at all. The remaining tests cover reading state back and
 * restoring it, refusals that must leave the bus untouched, failures injected at a chosen
 * transfer, and the identity each controller kind reports.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "modules/led/evga.hpp"
#include "modules/led/families.hpp"
#include "modules/led/i2c.hpp"
#include "modules/led/rgb.hpp"
#include "support/i2c_sim.hpp"
#include "support/led_rig.hpp"

namespace velmora::led {
namespace {

using testing::i2c::describe;
using testing::i2c::make_bus;
using testing::i2c::RegisterDevice;
using testing::i2c::SimBus;
using testing::i2c::Transfer;
using testing::i2c::write_of;
using testing::i2c::write_read_of;
using Transcript = std::vector<Transfer>;

// Also serves as the given address in the GP102 cases, where it must differ from the 0x4a the
// controller is expected to use.
constexpr std::uint8_t kEvgaAmpereAddress = 0x2d;
// Shared by the EvgaGpuV1 and EvgaGpuV2 cases, so evga_pascal and evga_turing both build their
// writes for it.
constexpr std::uint8_t kEvgaRegisterAddress = 0x49;
constexpr std::uint8_t kEvgaGp102ChipAddress = 0x4a;

constexpr Rgb kEvgaRed{0xff, 0x00, 0x00};
constexpr Rgb kEvgaGreen{0x00, 0xff, 0x00};
// The six channel bytes of kEvgaC1 and kEvgaC2 are all different, so swapped channels or swapped
// colours change the expected bytes and cannot pass unnoticed.
constexpr Rgb kEvgaC1{0x12, 0x34, 0x56};
constexpr Rgb kEvgaC2{0x9a, 0xbc, 0xde};

using testing::effect_params;

// One controller over a simulated bus with a register file at the address it was given; GP102
// also has the register file at its fixed address, so a write to either shows in the transcript.
testing::ControllerRig evga_rig(
    ControllerKind kind, std::uint8_t address,
    std::shared_ptr<RegisterDevice> chip = std::make_shared<RegisterDevice>()) {
  // The default chip argument is evaluated on each call, so callers that pass none get a fresh
  // register file. A caller that passes its own can preload registers and inspect them afterwards.
  testing::ControllerRig rig(kind, address, chip);
  // The same chip object is attached a second time, so both addresses reach one set of registers
  // rather than two copies.
  if (kind == ControllerKind::EvgaGp102) rig.adapter->attach(kEvgaGp102ChipAddress, chip);
  return rig;
}

// Joins transcripts end to end in argument order. Order matters because the comparisons are made
// on the whole sequence, not on a set of transfers.
Transcript evga_cat(std::initializer_list<Transcript> parts) {
  Transcript all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Each pair becomes its own two-byte write of register then value. For example {0x09, 0x12} is one
// transfer of 09 12, and four pairs give four transfers, never one longer block.
Transcript evga_regs(std::uint8_t address,
                     std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> writes) {
  Transcript out;
  for (auto [reg, value] : writes) out.push_back(write_of(address, {reg, value}));
  return out;
}

// Each inner byte list is one whole transfer to 0x2d, unlike evga_regs, where a transfer holds
// exactly one register and one value.
Transcript evga_frames(std::initializer_list<Bytes> frames) {
  Transcript out;
  for (const auto& frame : frames) out.push_back(write_of(kEvgaAmpereAddress, frame));
  return out;
}

// Parentheses select the constructor that takes a count and a fill value. It is used for the
// unused colour slots: with two of seven slots filled, 5 * 4 = 20 bytes remain.
Bytes evga_ff(std::size_t n) { return Bytes(n, 0xff); }

// Builds the bytes of a single frame from pieces. Use evga_cat to join separate transfers; the two
// are not interchangeable, since the boundaries between transfers are part of what is compared.
Bytes evga_join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

using EvgaOp = std::function<LedResult<>(RgbController&)>;

// The name is only used for the failure trace. The operation is stored rather than run when the
// table is built, because its rig does not exist until evga_run_goldens reaches the case.
struct EvgaGolden {
  std::string name;
  EvgaOp op;
  Transcript expected;
};

// The closures made here and below capture by value, because they run after the factory function
// has returned and its parameters are gone.
EvgaOp evga_static(Rgb color) {
  return [color](RgbController& c) { return c.set_static_color(color); };
}
EvgaOp evga_off() {
  return [](RgbController& c) { return c.turn_off(); };
}
// Takes the raw snapshot bytes, family tag first, so that a test can hand in short or foreign
// snapshots that no controller produced.
EvgaOp evga_restore(Bytes snapshot) {
  return [snapshot](RgbController& c) { return c.restore(snapshot); };
}
EvgaOp evga_effect(EffectParams params) {
  return [params](RgbController& c) { return c.apply_effect(params); };
}

// Uses EXPECT rather than ASSERT so that one failing case does not hide the ones after it. Only
// write sequences that should succeed belong here; refused and failing operations have their own
// tests.
void evga_run_goldens(ControllerKind kind, std::uint8_t address,
                      const std::vector<EvgaGolden>& cases) {
  for (const auto& golden : cases) {
    SCOPED_TRACE(golden.name);
    auto rig = evga_rig(kind, address);
    auto result = golden.op(*rig.controller);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(result.has_value()) << result.error().display();
    // Both sides are compared in described form. The comparison covers the whole transcript, so an
    // extra transfer fails the case just as a missing one does.
    EXPECT_EQ(rig.transcript(), describe(golden.expected));
  }
}

TEST(EvgaAmpereArithmetic, BrightnessByteRoundsToNearestAndCapsAt100) {
  // The expected bytes follow percent * 255 / 100 rounded to nearest: 1 gives 2.55 and so 3, 50
  // gives 127.5 and so 128, and 99 gives 252.45 and so 252. Inputs above 100 are included because
  // the parameter type allows up to 255, and they must give the same byte as 100.
  const std::pair<std::uint8_t, std::uint8_t> cases[] = {
      {0, 0}, {1, 3}, {50, 128}, {99, 252}, {100, 255}, {101, 255}, {255, 255},
  };
  for (auto [percent, byte] : cases) {
    // The int conversion makes the message show a number; a std::uint8_t would be streamed as a
    // character.
    EXPECT_EQ(evga_detail::ampere_brightness_byte(percent), byte) << int{percent};
  }
}

TEST(EvgaAmpereArithmetic, PeriodsFollowTheirFormulasWithIntegerDivision) {
  struct Case {
    std::uint8_t speed;
    std::uint16_t period, star, wave;
  };
  // The period falls by 190 per speed step from 20000, and the star period is half of it. The wave
  // row shows where the division is cut off: at speed 50, 345 * 50 / 100 is 172.5, truncated to
  // 172, and 355 - 172 = 183. At speed 1 the cut gives 3, hence 352. Speeds above 100 behave as
  // 100.
  const Case cases[] = {
      {0, 20000, 10000, 355}, {1, 19810, 9905, 352}, {50, 10500, 5250, 183},
      {100, 1000, 500, 10},   {101, 1000, 500, 10},  {255, 1000, 500, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.speed});
    EXPECT_EQ(evga_detail::ampere_period(c.speed), c.period);
    EXPECT_EQ(evga_detail::ampere_star_period(c.speed), c.star);
    EXPECT_EQ(evga_detail::ampere_wave_period(c.speed), c.wave);
  }
}

TEST(EvgaAmpereArithmetic, DataRegisterIsFourPerModeFrom0xbdModulo256) {
  // Modes 16 and 17 sit on either side of the wrap: 0xbd + 4 * 16 = 253, which is 0xfd, while 0xbd
  // + 4 * 17 = 257, which leaves 0x01 in a byte.
  const std::pair<std::uint8_t, std::uint8_t> cases[] = {
      {0, 0xbd}, {1, 0xc1}, {2, 0xc5}, {4, 0xcd}, {8, 0xdd}, {16, 0xfd}, {17, 0x01},
  };
  for (auto [mode, reg] : cases) EXPECT_EQ(evga_detail::ampere_data_register(mode), reg);
}

// The frame has a fixed size whatever the number of colours: the register, the count 0x1e, seven
// slots of four bytes and a two-byte period. The count covers what follows it, 28 + 2 = 30.
TEST(EvgaAmpereArithmetic, MultiColourFrameFillsSlotsThenPeriodAndCutsAtSeven) {
  // With no colours, all 28 slot bytes stay 0xff and the brightness 0x80 appears nowhere, since it
  // is written only with a colour. The period 0x4e20 goes out low byte first, as 20 4e.
  const std::vector<Rgb> none;
  EXPECT_EQ(evga_detail::ampere_multi_color_frame(0xcd, none, 0x80, 0x4e20),
            evga_join({{0xcd, 0x1e}, evga_ff(28), {0x20, 0x4e}}));

  // Each used slot starts with its own copy of the brightness, followed by red, green and blue.
  // Two slots take 8 bytes and the other 20 stay 0xff.
  const std::vector<Rgb> two{kEvgaC1, kEvgaC2};
  EXPECT_EQ(evga_detail::ampere_multi_color_frame(0xdd, two, 0x33, 0x03e8),
            evga_join({{0xdd, 0x1e, 0x33, 0x12, 0x34, 0x56, 0x33, 0x9a, 0xbc, 0xde},
                       evga_ff(20),
                       {0xe8, 0x03}}));

  // Two colours more than the frame can hold. The extra ones must be dropped without pushing the
  // period out of its place in the last two bytes.
  const std::vector<Rgb> nine(9, kEvgaC1);
  Bytes seven_slots;
  for (int i = 0; i < 7; ++i) seven_slots.insert(seven_slots.end(), {0xff, 0x12, 0x34, 0x56});
  EXPECT_EQ(evga_detail::ampere_multi_color_frame(0xcd, nine, 0xff, 0x0102),
            evga_join({{0xcd, 0x1e}, seven_slots, {0x02, 0x01}}));
}

TEST(EvgaTuringArithmetic, TimingValuesFollowTheirFormulasAndCapSpeedAt100) {
  struct Case {
    std::uint8_t speed;
    std::uint16_t breathing, flashing;
  };
  // Breathing is 125 - speed and flashing is twice that, so speed 3 gives 122 and 244. Speed 255
  // must match speed 100; without the cap the subtraction would go below zero.
  const Case cases[] = {
      {0, 125, 250}, {1, 124, 248}, {3, 122, 244}, {50, 75, 150}, {100, 25, 50}, {255, 25, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.speed});
    EXPECT_EQ(evga_detail::turing_breathing_timing(c.speed), c.breathing);
    EXPECT_EQ(evga_detail::turing_flashing_timing(c.speed), c.flashing);
  }
}

// Expected as the first transfer of each successful Ampere operation. Its second byte, 0x04, is
// the number of bytes after it, the same layout as the other Ampere frames.
const Bytes kEvgaPreamble{0xb2, 0x04, 0xc6, 0xeb, 0xea, 0x15};

// Only the mode byte varies. The count 0x09 covers the mode, the seven 0xff bytes and the closing
// 0x01. This frame is expected last, after the data frames for the mode.
Bytes evga_mode_frame(std::uint8_t mode) {
  return {0xc0, 0x09, mode, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
}

TEST(EvgaAmpereTranscripts, EveryEncodingWritesThePreambleItsFramesAndTheModeFrame) {
  // Black is sent as zero colour bytes while the brightness byte stays 0xff. turn_off and restore
  // both expect this frame with mode 1, whereas the "off" effect expects no colour frame and mode
  // 0.
  const Bytes off_colour{0xc1, 0x04, 0xff, 0x00, 0x00, 0x00};
  Bytes seven_slots;
  // Every channel value is different, so a slot that is skipped, repeated or out of order shows up
  // in the expected bytes.
  const Rgb seven[] = {{1, 2, 3},    {4, 5, 6},    {7, 8, 9},   {10, 11, 12},
                       {13, 14, 15}, {16, 17, 18}, {19, 20, 21}};
  // The leading 0xff in each slot is the byte for brightness 100, so these slots fit only the
  // cases that run at that brightness.
  for (const auto& c : seven) seven_slots.insert(seven_slots.end(), {0xff, c.red, c.green, c.blue});
  const std::vector<Rgb> seven_list(std::begin(seven), std::end(seven));
  // The two added colours must not appear in the output: the nine-colour case expects the same
  // seven slots and a colour count of 0x07.
  std::vector<Rgb> nine_list = seven_list;
  nine_list.push_back({22, 23, 24});
  nine_list.push_back({25, 26, 27});

  // The last two arguments of effect_params are speed and then brightness. Periods are sent low
  // byte first: color-cycle at speed 50 has 20000 - 190 * 50 = 10500, or 0x2904, sent as 04 29.
  // Color-cycle and color-stack send the number of colours in a frame before the slots, and
  // color-stack adds a direction frame with 1 for left and 0 for right. The spectrum-cycle mode
  // frame is spelled out in full as a check on evga_mode_frame itself.
  const std::vector<EvgaGolden> cases = {
      {"static colour", evga_static(kEvgaC1),
       evga_frames({kEvgaPreamble, {0xc1, 0x04, 0xff, 0x12, 0x34, 0x56}, evga_mode_frame(1)})},
      {"turn_off is the static colour black", evga_off(),
       evga_frames({kEvgaPreamble, off_colour, evga_mode_frame(1)})},
      {"restore of a well-tagged snapshot switches off through static black", evga_restore({0xe3}),
       evga_frames({kEvgaPreamble, off_colour, evga_mode_frame(1)})},
      {"off", evga_effect(effect_params("off", {}, EffectForm::none)),
       evga_frames({kEvgaPreamble, evga_mode_frame(0)})},
      {"static at brightness 50",
       evga_effect(effect_params("static", {kEvgaC2}, EffectForm::brightness, 0, 50)),
       evga_frames({kEvgaPreamble, {0xc1, 0x04, 0x80, 0x9a, 0xbc, 0xde}, evga_mode_frame(1)})},
      {"breathing, speed 100, brightness 50, one colour repeated",
       evga_effect(effect_params("breathing", {kEvgaC1}, EffectForm::speed_brightness, 100, 50)),
       evga_frames({kEvgaPreamble,
                    {0xc5, 0x09, 0x80, 0x12, 0x34, 0x56, 0x12, 0x34, 0x56, 0xe8, 0x03},
                    evga_mode_frame(2)})},
      {"breathing, speed 0, brightness 100, two colours",
       evga_effect(effect_params("breathing", {kEvgaRed, kEvgaGreen}, EffectForm::speed_brightness,
                                 0, 100)),
       evga_frames({kEvgaPreamble,
                    {0xc5, 0x09, 0xff, 0xff, 0x00, 0x00, 0x00, 0xff, 0x00, 0x20, 0x4e},
                    evga_mode_frame(2)})},
      {"spectrum-cycle, speed 0, brightness 100",
       evga_effect(effect_params("spectrum-cycle", {}, EffectForm::speed_brightness, 0, 100)),
       evga_frames({kEvgaPreamble,
                    {0xc9, 0x03, 0xff, 0x20, 0x4e},
                    {0xc0, 0x09, 0x03, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}})},
      {"color-cycle, speed 50, brightness 0, two colours",
       evga_effect(
           effect_params("color-cycle", {kEvgaC1, kEvgaC2}, EffectForm::speed_brightness, 50, 0)),
       evga_frames({kEvgaPreamble,
                    {0xe5, 0x04, 0x02, 0xff, 0xff, 0xff},
                    evga_join({{0xcd, 0x1e, 0x00, 0x12, 0x34, 0x56, 0x00, 0x9a, 0xbc, 0xde},
                               evga_ff(20),
                               {0x04, 0x29}}),
                    evga_mode_frame(4)})},
      {"color-cycle with nine colours keeps seven",
       evga_effect(effect_params("color-cycle", nine_list, EffectForm::speed_brightness, 100, 100)),
       evga_frames({kEvgaPreamble,
                    {0xe5, 0x04, 0x07, 0xff, 0xff, 0xff},
                    evga_join({{0xcd, 0x1e}, seven_slots, {0xe8, 0x03}}),
                    evga_mode_frame(4)})},
      {"rainbow-wave, speed 25, brightness 20",
       evga_effect(effect_params("rainbow-wave", {}, EffectForm::speed_brightness, 25, 20)),
       evga_frames({kEvgaPreamble, {0xd1, 0x03, 0x33, 0x92, 0x3b}, evga_mode_frame(5)})},
      {"wave, speed 0, brightness 100",
       evga_effect(effect_params("wave", {kEvgaC1}, EffectForm::speed_brightness, 0, 100)),
       evga_frames(
           {kEvgaPreamble, {0xd5, 0x06, 0xff, 0x12, 0x34, 0x56, 0x63, 0x01}, evga_mode_frame(6)})},
      {"wave, speed 100, brightness 1",
       evga_effect(effect_params("wave", {kEvgaC2}, EffectForm::speed_brightness, 100, 1)),
       evga_frames(
           {kEvgaPreamble, {0xd5, 0x06, 0x03, 0x9a, 0xbc, 0xde, 0x0a, 0x00}, evga_mode_frame(6)})},
      {"star, speed 0, brightness 100",
       evga_effect(effect_params("star", {}, EffectForm::speed_brightness, 0, 100)),
       evga_frames({kEvgaPreamble, {0xd9, 0x03, 0xff, 0x10, 0x27}, evga_mode_frame(7)})},
      {"star, speed 100, brightness 50",
       evga_effect(effect_params("star", {}, EffectForm::speed_brightness, 100, 50)),
       evga_frames({kEvgaPreamble, {0xd9, 0x03, 0x80, 0xf4, 0x01}, evga_mode_frame(7)})},
      {"color-stack left, seven colours",
       evga_effect(
           effect_params("color-stack", seven_list, EffectForm::speed_brightness_left, 100, 100)),
       evga_frames({kEvgaPreamble,
                    {0xe6, 0x04, 0x07, 0xff, 0xff, 0xff},
                    {0xeb, 0x04, 0x01, 0xff, 0xff, 0xff},
                    evga_join({{0xdd, 0x1e}, seven_slots, {0xe8, 0x03}}),
                    evga_mode_frame(8)})},
      {"color-stack right, two colours",
       evga_effect(effect_params("color-stack", {kEvgaRed, kEvgaGreen},
                                 EffectForm::speed_brightness_right, 0, 50)),
       evga_frames({kEvgaPreamble,
                    {0xe6, 0x04, 0x02, 0xff, 0xff, 0xff},
                    {0xeb, 0x04, 0x00, 0xff, 0xff, 0xff},
                    evga_join({{0xdd, 0x1e, 0x80, 0xff, 0x00, 0x00, 0x80, 0x00, 0xff, 0x00},
                               evga_ff(20),
                               {0x20, 0x4e}}),
                    evga_mode_frame(8)})},
  };
  evga_run_goldens(ControllerKind::EvgaGpuV3, kEvgaAmpereAddress, cases);
}

Transcript evga_pascal(std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> writes) {
  return evga_regs(kEvgaRegisterAddress, writes);
}

TEST(EvgaPascalTranscripts, EveryEncodingWritesItsRegisters) {
  // The colour registers 0x09 to 0x0b are written before 0x0c, and modes that use no colour write
  // 0x0c alone. Restore needs four payload bytes after the tag 0xe1. With the right tag but fewer
  // bytes it does not fail; it turns the light off, so the short cases expect only 0x0c = 0.
  const std::vector<EvgaGolden> cases = {
      {"static colour", evga_static(kEvgaC1),
       evga_pascal({{0x09, 0x12}, {0x0a, 0x34}, {0x0b, 0x56}, {0x0c, 0x01}})},
      {"turn_off", evga_off(), evga_pascal({{0x0c, 0x00}})},
      {"off", evga_effect(effect_params("off", {}, EffectForm::none)), evga_pascal({{0x0c, 0x00}})},
      {"static", evga_effect(effect_params("static", {kEvgaC2}, EffectForm::none)),
       evga_pascal({{0x09, 0x9a}, {0x0a, 0xbc}, {0x0b, 0xde}, {0x0c, 0x01}})},
      {"rainbow", evga_effect(effect_params("rainbow", {}, EffectForm::none)),
       evga_pascal({{0x0c, 0x02}})},
      {"breathing", evga_effect(effect_params("breathing", {kEvgaC1}, EffectForm::none)),
       evga_pascal({{0x09, 0x12}, {0x0a, 0x34}, {0x0b, 0x56}, {0x0c, 0x05}})},
      {"restore writes the four registers back in order", evga_restore({0xe1, 7, 8, 9, 0x05}),
       evga_pascal({{0x09, 7}, {0x0a, 8}, {0x0b, 9}, {0x0c, 0x05}})},
      {"restore of three payload bytes turns off", evga_restore({0xe1, 7, 8, 9}),
       evga_pascal({{0x0c, 0x00}})},
      {"restore of the tag alone turns off", evga_restore({0xe1}), evga_pascal({{0x0c, 0x00}})},
  };
  evga_run_goldens(ControllerKind::EvgaGpuV1, kEvgaRegisterAddress, cases);
}

Transcript evga_gp102(std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> writes) {
  return evga_regs(kEvgaGp102ChipAddress, writes);
}

TEST(EvgaGp102Transcripts, EveryEncodingGoesTo0x4aWhateverTheGivenAddress) {
  // A colour change is seven writes, with the three channels enclosed by writes to 0x0e. Turning
  // off uses the same sequence with black, so no separate off value for 0x0c is expected, unlike
  // on EvgaGpuV1.
  const auto colour_write = [](Rgb c) {
    return evga_gp102({{0x0c, 0x01},
                       {0x0e, 0xe5},
                       {0x0e, 0xe9},
                       {0x09, c.red},
                       {0x0a, c.green},
                       {0x0b, c.blue},
                       {0x0e, 0xe0}});
  };
  const std::vector<EvgaGolden> cases = {
      {"static colour", evga_static(kEvgaC1), colour_write(kEvgaC1)},
      {"turn_off", evga_off(), colour_write(kBlack)},
      {"off", evga_effect(effect_params("off", {}, EffectForm::none)), colour_write(kBlack)},
      {"direct", evga_effect(effect_params("direct", {kEvgaC2}, EffectForm::none)),
       colour_write(kEvgaC2)},
      {"restore turns off", evga_restore({0xe4}), colour_write(kBlack)},
  };
  // The controller is given 0x2d while the expected writes all name 0x4a, so using the given
  // address would fail the comparison.
  evga_run_goldens(ControllerKind::EvgaGp102, kEvgaAmpereAddress, cases);
}

Transcript evga_turing(std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> writes) {
  return evga_regs(kEvgaRegisterAddress, writes);
}

// Defined ahead of kEvgaTuringOff because that constant copies this one and kEvgaLock during
// start-up, and objects in one source file are initialised in the order they are defined.
const Transcript kEvgaUnlock =
    evga_turing({{0x0e, 0xe5}, {0x0e, 0xe9}, {0x0e, 0xf5}, {0x0e, 0xf9}});
// Closes each successful Turing write sequence. The order of the three writes is checked, with
// 0x08 before the two to 0x0e.
const Transcript kEvgaLock = evga_turing({{0x08, 0x01}, {0x0e, 0xf0}, {0x0e, 0xe0}});

// Both colours get the same brightness, once in 0x6f and once in 0x73. It is the percentage
// itself, not scaled to 255 as on Ampere: 100 is sent as 0x64.
Transcript evga_turing_colours(Rgb a, Rgb b, std::uint8_t brightness) {
  return evga_turing({{0x6c, a.red},
                      {0x6d, a.green},
                      {0x6e, a.blue},
                      {0x6f, brightness},
                      {0x70, b.red},
                      {0x71, b.green},
                      {0x72, b.blue},
                      {0x73, brightness}});
}

// Two 16-bit values spread over five register pairs, low byte in the lower register. The v value
// goes to 0x74, 0x68 and 0x66, and the w value to 0x64 and 0x62. The pairs are not in ascending
// order, and the transcript comparison holds the controller to this one.
Transcript evga_turing_timing(std::uint8_t v_lo, std::uint8_t v_hi, std::uint8_t w_lo,
                              std::uint8_t w_hi) {
  return evga_turing({{0x74, v_lo},
                      {0x75, v_hi},
                      {0x64, w_lo},
                      {0x65, w_hi},
                      {0x68, v_lo},
                      {0x69, v_hi},
                      {0x62, w_lo},
                      {0x63, w_hi},
                      {0x66, v_lo},
                      {0x67, v_hi}});
}

Transcript evga_turing_mode(std::uint8_t mode) { return evga_turing({{0x60, mode}}); }

// Off is a full sequence, with both colours black, brightness 0 and mode 0, and not just a mode
// write. Restore falls back to it when the payload is too short.
const Transcript kEvgaTuringOff = evga_cat(
    {kEvgaUnlock, evga_turing_colours(kBlack, kBlack, 0), evga_turing_mode(0x00), kEvgaLock});

// A full-length snapshot: the tag 0xe2 and 23 payload bytes running from 0xa0 to 0xb6. Each value
// is different, so a byte restored to the wrong register is noticed.
Bytes evga_turing_payload() {
  Bytes snapshot{0xe2};
  for (std::uint8_t i = 0; i < 23; ++i) snapshot.push_back(static_cast<std::uint8_t>(0xa0 + i));
  return snapshot;
}

TEST(EvgaTuringTranscripts, EveryEncodingWritesBetweenUnlockAndLock) {
  // The first payload byte belongs to 0x19, which lies apart from the rest. The other 22 follow
  // register order from 0x60 to 0x75, so the payload for register 0x60 + i is 0xa1 + i.
  Transcript restore_writes = evga_turing({{0x19, 0xa0}});
  // Covers 0x60 to 0x73, ending with the value 0xb4. The two writes after the loop continue the
  // run with 0xb5 and 0xb6, which makes 1 + 20 + 2 = 23 writes in all.
  for (std::uint8_t i = 0; i < 20; ++i) {
    restore_writes.push_back(write_of(kEvgaRegisterAddress, {static_cast<std::uint8_t>(0x60 + i),
                                                             static_cast<std::uint8_t>(0xa1 + i)}));
  }
  restore_writes.push_back(write_of(kEvgaRegisterAddress, {0x74, 0xb5}));
  restore_writes.push_back(write_of(kEvgaRegisterAddress, {0x75, 0xb6}));
  Bytes short_snapshot = evga_turing_payload();
  // Leaves 22 payload bytes, one short of what restore needs. The tag still matches, so the result
  // is the off sequence rather than an error.
  short_snapshot.pop_back();

  // The timing value is ten times the result of the formula: breathing at speed 0 has t = 125 and
  // V = 1250, or 0x04e2, sent as e2 04. Breathing puts V in all five pairs; flashing puts 0 in the
  // w pairs. A single colour is used for both colours in breathing, while static leaves the second
  // one black.
  const std::vector<EvgaGolden> cases = {
      {"static colour", evga_static(kEvgaC1),
       evga_cat({kEvgaUnlock,
                 evga_turing({{0x6c, 0x12},
                              {0x6d, 0x34},
                              {0x6e, 0x56},
                              {0x6f, 0x64},
                              {0x70, 0x00},
                              {0x71, 0x00},
                              {0x72, 0x00},
                              {0x73, 0x64},
                              {0x60, 0x01}}),
                 kEvgaLock})},
      {"turn_off", evga_off(), kEvgaTuringOff},
      {"off", evga_effect(effect_params("off", {}, EffectForm::none)), kEvgaTuringOff},
      {"static at brightness 40",
       evga_effect(effect_params("static", {kEvgaC2}, EffectForm::brightness, 0, 40)),
       evga_cat({kEvgaUnlock, evga_turing_colours(kEvgaC2, kBlack, 40), evga_turing_mode(0x01),
                 kEvgaLock})},
      {"spectrum-cycle at brightness 100",
       evga_effect(effect_params("spectrum-cycle", {}, EffectForm::brightness, 0, 100)),
       evga_cat({kEvgaUnlock, evga_turing_colours(kBlack, kBlack, 100), evga_turing_mode(0x0f),
                 kEvgaLock})},
      {"breathing, speed 0, two colours: t 125, V 1250 everywhere",
       evga_effect(
           effect_params("breathing", {kEvgaC1, kEvgaC2}, EffectForm::speed_brightness, 0, 100)),
       evga_cat({kEvgaUnlock, evga_turing_colours(kEvgaC1, kEvgaC2, 100),
                 evga_turing_timing(0xe2, 0x04, 0xe2, 0x04), evga_turing_mode(0x22), kEvgaLock})},
      {"breathing, speed 100, one colour repeated: t 25, V 250",
       evga_effect(effect_params("breathing", {kEvgaC1}, EffectForm::speed_brightness, 100, 30)),
       evga_cat({kEvgaUnlock, evga_turing_colours(kEvgaC1, kEvgaC1, 30),
                 evga_turing_timing(0xfa, 0x00, 0xfa, 0x00), evga_turing_mode(0x22), kEvgaLock})},
      {"flashing, speed 0: t 250, V 2500, W 0",
       evga_effect(
           effect_params("flashing", {kEvgaRed, kEvgaGreen}, EffectForm::speed_brightness, 0, 50)),
       evga_cat({kEvgaUnlock, evga_turing_colours(kEvgaRed, kEvgaGreen, 50),
                 evga_turing_timing(0xc4, 0x09, 0x00, 0x00), evga_turing_mode(0x33), kEvgaLock})},
      {"restore of 23 payload bytes", evga_restore(evga_turing_payload()),
       evga_cat({kEvgaUnlock, restore_writes, kEvgaLock})},
      {"restore of 22 payload bytes turns off", evga_restore(short_snapshot), kEvgaTuringOff},
      {"restore of the tag alone turns off", evga_restore({0xe2}), kEvgaTuringOff},
  };
  evga_run_goldens(ControllerKind::EvgaGpuV2, kEvgaRegisterAddress, cases);
}

TEST(EvgaTuringSnapshot, ReadsTwentyThreeRegistersAndRestoreBringsThemBack) {
  // Register 0x19 is listed by hand because it is outside the 0x60 to 0x75 range that the loop
  // fills.
  std::map<std::uint8_t, std::uint8_t> initial{{0x19, 0x07}};
  for (unsigned r = 0x60; r <= 0x75; ++r) {
    // XOR with a constant keeps the values distinct and different from the register numbers, so a
    // read that returned the wrong register, or the number itself, would be seen. Register 0x60
    // holds 0x3a, for example.
    initial[static_cast<std::uint8_t>(r)] = static_cast<std::uint8_t>(r ^ 0x5a);
  }
  const auto chip = std::make_shared<RegisterDevice>(initial);
  auto rig = evga_rig(ControllerKind::EvgaGpuV2, kEvgaRegisterAddress, chip);

  auto snapshot = rig.controller->snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  // Each register is read with its own one-byte transfer, 0x19 first. The snapshot bytes follow
  // the same order behind the tag, which is the order restore relies on.
  Transcript reads{write_read_of(kEvgaRegisterAddress, {0x19}, 1)};
  Bytes expected{0xe2, 0x07};
  for (unsigned r = 0x60; r <= 0x75; ++r) {
    reads.push_back(write_read_of(kEvgaRegisterAddress, {static_cast<std::uint8_t>(r)}, 1));
    expected.push_back(static_cast<std::uint8_t>(r ^ 0x5a));
  }
  // Must be compared before the effect is applied, since later transfers join the same transcript.
  EXPECT_EQ(rig.transcript(), describe(reads));
  EXPECT_EQ(*snapshot, expected);

  // Changes the colour, timing and mode registers, so the final check cannot pass merely because
  // nothing had moved.
  ASSERT_TRUE(rig.controller->apply_effect(
      effect_params("flashing", {kEvgaRed, kEvgaGreen}, EffectForm::speed_brightness, 20, 80)));
  // The flashing sequence does not write 0x19, so the test changes it directly. Otherwise its
  // original value would survive and the check would not show that restore writes it.
  chip->set(0x19, 0x00);
  ASSERT_TRUE(rig.controller->restore(*snapshot));
  // Checks only the 23 registers in the snapshot. The unlock and lock writes also change 0x08 and
  // 0x0e, which are not part of it.
  for (const auto& [reg, value] : initial) EXPECT_EQ(chip->reg(reg), value) << int{reg};
}

TEST(EvgaPascalSnapshot, ReadsFourRegistersAndRestoreBringsThemBack) {
  // The mode register starts at 5, and set_static_color later leaves it at 1, so restoring the
  // mode is tested as well as the colour.
  const std::map<std::uint8_t, std::uint8_t> initial{
      {0x09, 0x11}, {0x0a, 0x22}, {0x0b, 0x33}, {0x0c, 0x05}};
  const auto chip = std::make_shared<RegisterDevice>(initial);
  auto rig = evga_rig(ControllerKind::EvgaGpuV1, kEvgaRegisterAddress, chip);

  auto snapshot = rig.controller->snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  EXPECT_EQ(rig.transcript(), describe({write_read_of(kEvgaRegisterAddress, {0x09}, 1),
                                        write_read_of(kEvgaRegisterAddress, {0x0a}, 1),
                                        write_read_of(kEvgaRegisterAddress, {0x0b}, 1),
                                        write_read_of(kEvgaRegisterAddress, {0x0c}, 1)}));
  EXPECT_EQ(*snapshot, (Bytes{0xe1, 0x11, 0x22, 0x33, 0x05}));

  ASSERT_TRUE(rig.controller->set_static_color(kEvgaC2));
  ASSERT_TRUE(rig.controller->restore(*snapshot));
  for (const auto& [reg, value] : initial) EXPECT_EQ(chip->reg(reg), value) << int{reg};
}

// These kinds still return a successful snapshot. The tag lets restore recognise its own family,
// and restore then turns the light off, since there are no saved values to write.
TEST(EvgaSnapshots, FamiliesThatCannotReadBackSnapshotTheirTagAloneWithoutTouchingTheBus) {
  const std::pair<ControllerKind, std::uint8_t> cases[] = {
      {ControllerKind::EvgaGpuV3, 0xe3},
      {ControllerKind::EvgaGp102, 0xe4},
  };
  for (auto [kind, tag] : cases) {
    SCOPED_TRACE(controller_kind_name(kind));
    auto rig = evga_rig(kind, kEvgaAmpereAddress);
    auto snapshot = rig.controller->snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(*snapshot, Bytes{tag});
    EXPECT_TRUE(rig.adapter->transcript().empty());
  }
}

TEST(EvgaSnapshots, AnotherFamilysOrAnEmptySnapshotTouchesNothing) {
  struct Case {
    ControllerKind kind;
    Bytes snapshot;
  };
  // Two of the foreign snapshots have exactly the length their target expects: five bytes for
  // EvgaGpuV1 and 24 for EvgaGpuV2. They must still be refused, so the tag decides and not the
  // size. A matching tag with a short payload is a different case, and turns the light off
  // instead.
  const Case cases[] = {
      {ControllerKind::EvgaGpuV3, {}},
      {ControllerKind::EvgaGpuV3, {0xe2}},
      {ControllerKind::EvgaGpuV1, {0xe2, 1, 2, 3, 4}},
      {ControllerKind::EvgaGpuV1, {}},
      {ControllerKind::EvgaGpuV2, evga_join({{0xe1}, Bytes(23, 0)})},
      {ControllerKind::EvgaGpuV2, {0x51}},
      {ControllerKind::EvgaGp102, {0xe3}},
      {ControllerKind::EvgaGp102, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(controller_kind_name(c.kind)) + " " +
                 std::to_string(c.snapshot.size()) + " bytes");
    // One address is enough for every kind here, because no transfer should take place.
    auto rig = evga_rig(c.kind, kEvgaRegisterAddress);
    auto restored = rig.controller->restore(c.snapshot);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().display(),
              "unsupported: restore called with a snapshot from a different controller");
    EXPECT_TRUE(rig.adapter->transcript().empty());
  }
}

TEST(EvgaRefusals, ModesAndFormsWithoutAnEncodingWriteNothing) {
  struct Case {
    ControllerKind kind;
    EffectParams params;
    std::string text;
  };
  // A mode the family lacks, such as rainbow on EvgaGpuV3, gives the same message as a known mode
  // with the wrong form. The message names a direction without saying which, so the left and right
  // forms both read speed+brightness+direction.
  const Case cases[] = {
      {ControllerKind::EvgaGpuV3, effect_params("static", {kEvgaC1}, EffectForm::speed_brightness),
       "effect static has unexpected validated parameter form speed+brightness"},
      {ControllerKind::EvgaGpuV3, effect_params("off", {}, EffectForm::brightness),
       "effect off has unexpected validated parameter form brightness"},
      {ControllerKind::EvgaGpuV3,
       effect_params("breathing", {kEvgaC1}, EffectForm::speed_brightness_left),
       "effect breathing has unexpected validated parameter form speed+brightness+direction"},
      {ControllerKind::EvgaGpuV3,
       effect_params("color-stack", {kEvgaC1, kEvgaC2}, EffectForm::speed_brightness),
       "effect color-stack has unexpected validated parameter form speed+brightness"},
      {ControllerKind::EvgaGpuV3, effect_params("star", {}, EffectForm::speed),
       "effect star has unexpected validated parameter form speed"},
      {ControllerKind::EvgaGpuV3, effect_params("rainbow", {}, EffectForm::none),
       "effect rainbow has unexpected validated parameter form none"},
      {ControllerKind::EvgaGpuV1, effect_params("breathing", {kEvgaC1}, EffectForm::brightness),
       "effect breathing has unexpected validated parameter form brightness"},
      {ControllerKind::EvgaGpuV1, effect_params("direct", {kEvgaC1}, EffectForm::none),
       "effect direct has unexpected validated parameter form none"},
      {ControllerKind::EvgaGpuV2, effect_params("flashing", {kEvgaC1}, EffectForm::brightness),
       "effect flashing has unexpected validated parameter form brightness"},
      {ControllerKind::EvgaGpuV2, effect_params("static", {kEvgaC1}, EffectForm::speed_brightness),
       "effect static has unexpected validated parameter form speed+brightness"},
      {ControllerKind::EvgaGpuV2,
       effect_params("color-stack", {}, EffectForm::speed_brightness_right),
       "effect color-stack has unexpected validated parameter form speed+brightness+direction"},
      {ControllerKind::EvgaGp102, effect_params("static", {kEvgaC1}, EffectForm::none),
       "effect static has unexpected validated parameter form none"},
      {ControllerKind::EvgaGp102,
       effect_params("direct", {kEvgaC1}, EffectForm::brightness_direction),
       "effect direct has unexpected validated parameter form brightness+direction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(controller_kind_name(c.kind)) + " " + c.params.mode);
    auto rig = evga_rig(c.kind, kEvgaRegisterAddress);
    auto applied = rig.controller->apply_effect(c.params);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind(), LedError::Kind::unsupported);
    EXPECT_EQ(applied.error().text(), c.text);
    // The refusal must come before the first transfer: not even the Ampere preamble or the Turing
    // unlock may have been sent.
    EXPECT_TRUE(rig.adapter->transcript().empty());
  }
}

TEST(EvgaFailedWrites, StopAtTheFailingTransferAndKeepTheEarlierOnes) {
  struct Case {
    std::string name;
    ControllerKind kind;
    std::uint8_t address;
    // Zero-based position of the transfer to refuse, counted from the start of the operation. In
    // the Turing case the four unlock writes are 0 to 3 and red is 4, so green is 5.
    std::size_t failing;
    EvgaOp op;
    Transcript expected;  // up to and including the refused transfer
  };
  // Works on its own copy, so the expected transfer keeps its address and bytes and differs only
  // in not being acknowledged.
  const auto nak = [](Transfer t) {
    t.acknowledged = false;
    return t;
  };
  // Each expected list ends with the refused transfer, which means no retry and no further writes.
  // In the Turing case the closing lock writes do not follow either.
  const Case cases[] = {
      {"Ampere breathing, data frame refused",
       ControllerKind::EvgaGpuV3,
       kEvgaAmpereAddress,
       1,
       evga_effect(effect_params("breathing", {kEvgaC1}, EffectForm::speed_brightness, 100, 50)),
       {write_of(kEvgaAmpereAddress, kEvgaPreamble),
        nak(write_of(kEvgaAmpereAddress,
                     {0xc5, 0x09, 0x80, 0x12, 0x34, 0x56, 0x12, 0x34, 0x56, 0xe8, 0x03}))}},
      {"Turing static colour, green register refused", ControllerKind::EvgaGpuV2,
       kEvgaRegisterAddress, 5, evga_static(kEvgaC1),
       evga_cat({kEvgaUnlock,
                 {write_of(kEvgaRegisterAddress, {0x6c, 0x12}),
                  nak(write_of(kEvgaRegisterAddress, {0x6d, 0x34}))}})},
      {"Pascal restore, third register refused",
       ControllerKind::EvgaGpuV1,
       kEvgaRegisterAddress,
       2,
       evga_restore({0xe1, 7, 8, 9, 1}),
       {write_of(kEvgaRegisterAddress, {0x09, 7}), write_of(kEvgaRegisterAddress, {0x0a, 8}),
        nak(write_of(kEvgaRegisterAddress, {0x0b, 9}))}},
      {"GP102 turn_off, first register refused",
       ControllerKind::EvgaGp102,
       kEvgaAmpereAddress,
       0,
       evga_off(),
       {nak(write_of(kEvgaGp102ChipAddress, {0x0c, 0x01}))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = evga_rig(c.kind, c.address);
    // Has to be set before the operation runs. The rig is new, so the count starts with the
    // operation's own first transfer.
    rig.adapter->fail_transfer(c.failing);
    auto result = c.op(*rig.controller);
    ASSERT_FALSE(result);
    // The bus error must reach the caller unchanged, with no wrapping that depends on the family
    // or the step that failed.
    EXPECT_EQ(result.error(), i2c_transfer_error(ENXIO));
    EXPECT_EQ(rig.transcript(), describe(c.expected));
  }
}

TEST(EvgaFailedWrites, AFailedReadFailsTheSnapshot) {
  const ControllerKind kinds[] = {ControllerKind::EvgaGpuV1, ControllerKind::EvgaGpuV2};
  for (auto kind : kinds) {
    SCOPED_TRACE(controller_kind_name(kind));
    auto rig = evga_rig(kind, kEvgaRegisterAddress);
    // Position 2 is the third read, which both families reach: one reads 4 registers and the other
    // 23.
    rig.adapter->fail_transfer(2);
    auto snapshot = rig.controller->snapshot();
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error(), i2c_transfer_error(ENXIO));
    // The refused read is recorded too, so two good reads and one failed one make three, and
    // nothing is read after it.
    EXPECT_EQ(rig.adapter->transcript().size(), 3u);
  }
}

TEST(EvgaInfo, EachKindReportsItsIdentityZonesRestoreAndModes) {
  struct Case {
    ControllerKind kind;
    std::string display_name;
    std::string restore;
    std::vector<std::string> modes;
  };
  // A restore value of "exact" goes with the two kinds that read their registers back, and "off"
  // with the two whose snapshot is only a tag. The mode lists are compared in order, so reordering
  // modes() fails here even when the contents are the same.
  const Case cases[] = {
      {ControllerKind::EvgaGpuV1,
       "EVGA Pascal",
       "exact",
       {"off", "static", "rainbow", "breathing"}},
      {ControllerKind::EvgaGpuV2,
       "EVGA Turing",
       "exact",
       {"off", "static", "spectrum-cycle", "breathing", "flashing"}},
      {ControllerKind::EvgaGpuV3,
       "EVGA Ampere",
       "off",
       {"off", "static", "breathing", "spectrum-cycle", "color-cycle", "rainbow-wave", "wave",
        "star", "color-stack"}},
      {ControllerKind::EvgaGp102, "EVGA GP102", "off", {"off", "direct"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display_name);
    auto rig = evga_rig(c.kind, kEvgaAmpereAddress);
    const auto& controller = *rig.controller;
    EXPECT_EQ(controller.id(), "evga");
    EXPECT_EQ(controller.display_name(), c.display_name);
    EXPECT_EQ(controller.zone_count(), 1u);
    EXPECT_EQ(controller.restore_capability(), c.restore);
    std::vector<std::string> ids;
    for (const auto& mode : controller.modes()) ids.push_back(mode.id);
    EXPECT_EQ(ids, c.modes);
    // Building a controller and asking for its details must not cause bus traffic, which is also
    // why one address serves all four kinds.
    EXPECT_TRUE(rig.adapter->transcript().empty());
  }
}

TEST(EvgaInfo, OtherKindsAreNotBuiltHere) {
  auto sim = std::make_shared<SimBus>();
  // Calls the factory directly because the failure to build is the result under test, and a rig
  // needs a working controller.
  auto made = make_evga_controller(ControllerKind::MsiGpu, make_bus(sim), 0x68);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().display(), "unsupported: controller kind MsiGpu is not an EVGA family");
}

}  // namespace
}  // namespace velmora::led
