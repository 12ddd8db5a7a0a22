/*
 * Checks the MSI controllers of both generations transfer by transfer. A table row holds a call on
 * an RgbController and the register writes it must cause; msi_rig builds a new controller on a
 * simulated bus, the call runs, and the recorded transcript is compared with the list that
 * msi_expected renders in the same form. The first generation can read its registers back and
 * restore them, while the second has no such snapshot and must pause after each write, which
 * expect_msi_paced measures from the recorded times. Other tests cover refused requests, transfers
 * that fail midway and the identity of the controllers.
 */
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/led/families.hpp"
#include "modules/led/i2c.hpp"
#include "modules/led/msi.hpp"
#include "modules/led/rgb.hpp"
#include "support/i2c_sim.hpp"
#include "support/led_rig.hpp"

namespace velmora::led {

namespace {

namespace sim = velmora::testing::i2c;
using MsiClock = std::chrono::steady_clock;

constexpr std::uint8_t kMsiAddress = 0x68;
// 20 ms in nanoseconds, the unit in which the simulated bus records its times.
constexpr std::int64_t kMsiPauseNs = 20'000'000;

constexpr Rgb kMsiRed{0xff, 0x00, 0x00};
constexpr Rgb kMsiGreen{0x00, 0xff, 0x00};
// The nine components of these three colours are all different, so a swapped channel or a swapped
// slot shows up in a transcript.
constexpr Rgb kMsiC1{0x12, 0x34, 0x56};
constexpr Rgb kMsiC2{0x9a, 0xbc, 0xde};
constexpr Rgb kMsiC3{0x01, 0x02, 0x03};

// Renders the writes with sim::describe, the form the rig's transcript has too, so a mismatch is
// printed as readable lines and not as raw structures.
std::vector<std::string> msi_expected(const std::vector<sim::Bytes>& writes) {
  std::vector<sim::Transfer> transfers;
  for (const auto& bytes : writes) transfers.push_back(sim::write_of(kMsiAddress, bytes));
  return sim::describe(transfers);
}

using testing::effect_params;

// One controller at 0x68 over a register file (the first generation reads its state back), on a
// bus of its own.
testing::ControllerRig msi_rig(ControllerKind kind, std::shared_ptr<sim::RegisterDevice> chip =
                                                        std::make_shared<sim::RegisterDevice>()) {
  // Without an argument a new register file is created for each call. A test that wants to look at
  // registers afterwards keeps its own shared pointer to the chip it passes in.
  return testing::ControllerRig(kind, kMsiAddress, std::move(chip));
}

// Every second-generation write is followed by 20 ms: each transfer begins at least that long
// after the one before, and the call lasts at least that long after its last transfer began.
void expect_msi_paced(const std::vector<sim::Transfer>& transcript, MsiClock::time_point call_end) {
  // Starts at 1, since each step compares a transfer with the one before it. An empty transcript
  // passes this function, so callers have to check the transfers themselves as well.
  for (std::size_t i = 1; i < transcript.size(); ++i) {
    EXPECT_GE(transcript[i].time_ns - transcript[i - 1].time_ns, kMsiPauseNs)
        << "between transfer " << i - 1 << " and " << i;
  }
  // The pause after the last write has no later transfer to show it, so the end of the call is
  // used instead. `call_end` must be read right after the call returns, because time spent on
  // other checks would count as part of the pause. The comparison relies on the recorded times
  // coming from the same steady clock.
  if (!transcript.empty()) {
    const std::int64_t end_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(call_end.time_since_epoch()).count();
    EXPECT_GE(end_ns - transcript.back().time_ns, kMsiPauseNs) << "after the last transfer";
  }
}

// There are three bands, and a faster speed gives a smaller register value: 0 to 24 gives 4, 25 to
// 74 gives 2, and 75 upwards gives 1. The rows sit on both sides of each border, and values above
// 100 behave like 100.
TEST(MsiArithmetic, SpeedPercentToRegisterValue) {
  const struct {
    std::uint8_t percent;
    std::uint8_t value;
  } cases[] = {
      {0, 0x04},  {24, 0x04}, {25, 0x02},  {50, 0x02},  {74, 0x02},
      {75, 0x01}, {99, 0x01}, {100, 0x01}, {101, 0x01}, {255, 0x01},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(msi_detail::speed_value(c.percent), c.value) << "speed " << int{c.percent};
  }
}

// The first generation takes the percentage as it is, capped at 100. The second maps 0 to 100 onto
// 20 to 100 and rounds to the nearest value: 1 percent is 20.8 and gives 21, 3 percent is 22.4 and
// gives 22, 99 percent is 99.2 and gives 99. Brightness 0 therefore does not switch the light off
// on that generation.
TEST(MsiArithmetic, BrightnessPercentToRegisterValuePerGeneration) {
  const struct {
    bool second_generation;
    std::uint8_t percent;
    std::uint8_t value;
  } cases[] = {
      {false, 0, 0},    {false, 37, 37},  {false, 100, 100}, {false, 101, 100}, {false, 255, 100},
      {true, 0, 20},    {true, 1, 21},    {true, 3, 22},     {true, 50, 60},    {true, 99, 99},
      {true, 100, 100}, {true, 101, 100}, {true, 255, 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(msi_detail::brightness_value(c.second_generation, c.percent), c.value)
        << (c.second_generation ? "v2" : "v1") << " brightness " << int{c.percent};
  }
}

// The order is the reverse of the Rgb fields: 0x12, 0x34, 0x56 goes out as 0x56, 0x34, 0x12 after
// the register number. The second generation sends a colour as one such write, where the first
// uses a separate write for each component.
TEST(MsiArithmetic, ColourRegisterFrameIsRegisterThenBlueGreenRed) {
  EXPECT_EQ(msi_detail::color_register_frame(0x27, kMsiC1),
            (std::array<std::uint8_t, 4>{0x27, 0x56, 0x34, 0x12}));
  EXPECT_EQ(msi_detail::color_register_frame(0x29, kMsiRed),
            (std::array<std::uint8_t, 4>{0x29, 0x00, 0x00, 0xff}));
}

// `writes` is the complete sequence in order, so an additional, missing or moved write fails the
// row just as a wrong value does.
struct MsiGoldenCase {
  const char* name;
  std::function<LedResult<>(RgbController&)> call;
  std::vector<sim::Bytes> writes;
};

// The parameters are captured by value because the callable is stored in a table and runs later,
// when the temporary it was made from is gone.
std::function<LedResult<>(RgbController&)> msi_apply(EffectParams params) {
  return [params](RgbController& c) { return c.apply_effect(params); };
}
// Calls set_static_color and not the "static" effect. On the first generation the two differ: this
// call writes the first colour slot, while the effect fills all three.
std::function<LedResult<>(RgbController&)> msi_static(Rgb color) {
  return [color](RgbController& c) { return c.set_static_color(color); };
}
// turn_off is not the "off" effect. It sends the static sequence with black and ends with 0x13 in
// register 0x22, whereas the effect writes no colours and ends with 0x01.
std::function<LedResult<>(RgbController&)> msi_off() {
  return [](RgbController& c) { return c.turn_off(); };
}

using MsiForm = EffectForm;

// A first-generation sequence that writes the three colour slots: prepare, the red, green and
// blue registers of each slot in slot order, then `tail`.
std::vector<sim::Bytes> msi_v1_slots(const std::array<Rgb, 3>& slots,
                                     std::vector<sim::Bytes> tail) {
  // The slots do not follow each other in register order: the first is at 0x30 to 0x32, the second
  // at 0x27 to 0x29 and the third at 0x2a to 0x2c. Within a slot the order is red, green, blue.
  constexpr std::uint8_t kSlotRegisters[3][3] = {
      {0x30, 0x31, 0x32}, {0x27, 0x28, 0x29}, {0x2a, 0x2b, 0x2c}};
  std::vector<sim::Bytes> writes{{0x26, 0x00}};
  for (std::size_t i = 0; i < slots.size(); ++i) {
    writes.push_back({kSlotRegisters[i][0], slots[i].red});
    writes.push_back({kSlotRegisters[i][1], slots[i].green});
    writes.push_back({kSlotRegisters[i][2], slots[i].blue});
  }
  // `tail` carries what differs from mode to mode: the brightness at 0x36, the speed at 0x38 where
  // the mode has one, and the mode number at 0x22.
  writes.insert(writes.end(), tail.begin(), tail.end());
  return writes;
}

// Each sequence opens with 0x26 and ends with the mode number in 0x22, so the colours, brightness
// and speed are already there when the mode is selected. Effects without colours skip the slots,
// and "static" has no speed write. A direction in the parameters changes nothing: the two wave
// rows expect the same writes.
TEST(MsiFirstGeneration, GoldenTranscripts) {
  // The three slots are filled from the colours given, with the last one repeated: C1 and C2
  // become C1, C2, C2, and a fourth colour is dropped. For raindrop at speed 24 and brightness 10
  // the tail is 10 in 0x36, 0x04 in 0x38 because 24 is still in the slowest band, and 0x1a in
  // 0x22.
  const MsiGoldenCase cases[] = {
      {"static colour",
       msi_static(kMsiC1),
       {{0x26, 0x00}, {0x30, 0x12}, {0x31, 0x34}, {0x32, 0x56}, {0x36, 0x64}, {0x22, 0x13}}},
      {"turn off",
       msi_off(),
       {{0x26, 0x00}, {0x30, 0x00}, {0x31, 0x00}, {0x32, 0x00}, {0x36, 0x64}, {0x22, 0x13}}},
      {"off", msi_apply(effect_params("off", {}, MsiForm::none)), {{0x26, 0x00}, {0x22, 0x01}}},
      {"static, one colour fills all three slots",
       msi_apply(effect_params("static", {kMsiC1}, MsiForm::brightness, 0, 100)),
       msi_v1_slots({kMsiC1, kMsiC1, kMsiC1}, {{0x36, 100}, {0x22, 0x13}})},
      {"static, three colours",
       msi_apply(effect_params("static", {kMsiC1, kMsiC2, kMsiC3}, MsiForm::brightness, 0, 37)),
       msi_v1_slots({kMsiC1, kMsiC2, kMsiC3}, {{0x36, 37}, {0x22, 0x13}})},
      {"rainbow",
       msi_apply(effect_params("rainbow", {}, MsiForm::speed_brightness, 0, 0)),
       {{0x26, 0x00}, {0x36, 0}, {0x38, 0x04}, {0x22, 0x08}}},
      {"raindrop, two colours",
       msi_apply(effect_params("raindrop", {kMsiC1, kMsiC2}, MsiForm::speed_brightness, 24, 10)),
       msi_v1_slots({kMsiC1, kMsiC2, kMsiC2}, {{0x36, 10}, {0x38, 0x04}, {0x22, 0x1a}})},
      {"magic",
       msi_apply(effect_params("magic", {}, MsiForm::speed_brightness, 25, 20)),
       {{0x26, 0x00}, {0x36, 20}, {0x38, 0x02}, {0x22, 0x07}}},
      {"patrolling",
       msi_apply(effect_params("patrolling", {kMsiC1, kMsiC2, kMsiC3}, MsiForm::speed_brightness,
                               50, 30)),
       msi_v1_slots({kMsiC1, kMsiC2, kMsiC3}, {{0x36, 30}, {0x38, 0x02}, {0x22, 0x05}})},
      {"streaming",
       msi_apply(effect_params("streaming", {}, MsiForm::speed_brightness, 74, 40)),
       {{0x26, 0x00}, {0x36, 40}, {0x38, 0x02}, {0x22, 0x06}}},
      {"lightning",
       msi_apply(effect_params("lightning", {}, MsiForm::speed_brightness, 75, 50)),
       {{0x26, 0x00}, {0x36, 50}, {0x38, 0x01}, {0x22, 0x15}}},
      {"wave", msi_apply(effect_params("wave", {kMsiC1}, MsiForm::speed_brightness, 100, 60)),
       msi_v1_slots({kMsiC1, kMsiC1, kMsiC1}, {{0x36, 60}, {0x38, 0x01}, {0x22, 0x1f}})},
      {"wave with a direction has no effect flags on this generation",
       msi_apply(effect_params("wave", {kMsiC1}, MsiForm::speed_brightness_right, 100, 60)),
       msi_v1_slots({kMsiC1, kMsiC1, kMsiC1}, {{0x36, 60}, {0x38, 0x01}, {0x22, 0x1f}})},
      {"meteor", msi_apply(effect_params("meteor", {kMsiC3}, MsiForm::speed_brightness, 10, 70)),
       msi_v1_slots({kMsiC3, kMsiC3, kMsiC3}, {{0x36, 70}, {0x38, 0x04}, {0x22, 0x16}})},
      {"stack", msi_apply(effect_params("stack", {kMsiC2}, MsiForm::speed_brightness, 60, 80)),
       msi_v1_slots({kMsiC2, kMsiC2, kMsiC2}, {{0x36, 80}, {0x38, 0x02}, {0x22, 0x0d}})},
      {"rhythm",
       msi_apply(effect_params("rhythm", {kMsiC1, kMsiC2}, MsiForm::speed_brightness, 90, 90)),
       msi_v1_slots({kMsiC1, kMsiC2, kMsiC2}, {{0x36, 90}, {0x38, 0x01}, {0x22, 0x0b}})},
      {"flowing, a fourth colour is cut",
       msi_apply(effect_params("flowing", {kMsiC1, kMsiC2, kMsiC3, kMsiRed},
                               MsiForm::speed_brightness, 40, 100)),
       msi_v1_slots({kMsiC1, kMsiC2, kMsiC3}, {{0x36, 100}, {0x38, 0x02}, {0x22, 0x09}})},
      {"whirling", msi_apply(effect_params("whirling", {kMsiC2}, MsiForm::speed_brightness, 80, 5)),
       msi_v1_slots({kMsiC2, kMsiC2, kMsiC2}, {{0x36, 5}, {0x38, 0x01}, {0x22, 0x0f}})},
      {"twisting",
       msi_apply(effect_params("twisting", {kMsiC3}, MsiForm::speed_brightness, 20, 15)),
       msi_v1_slots({kMsiC3, kMsiC3, kMsiC3}, {{0x36, 15}, {0x38, 0x04}, {0x22, 0x11}})},
      {"laminating",
       msi_apply(effect_params("laminating", {kMsiC1}, MsiForm::speed_brightness, 30, 25)),
       msi_v1_slots({kMsiC1, kMsiC1, kMsiC1}, {{0x36, 25}, {0x38, 0x02}, {0x22, 0x1d}})},
      {"fade-in",
       msi_apply(
           effect_params("fade-in", {kMsiC1, kMsiC2, kMsiC3}, MsiForm::speed_brightness, 70, 35)),
       msi_v1_slots({kMsiC1, kMsiC2, kMsiC3}, {{0x36, 35}, {0x38, 0x02}, {0x22, 0x14}})},
      {"breathing",
       msi_apply(effect_params("breathing", {kMsiC2}, MsiForm::speed_brightness, 85, 45)),
       msi_v1_slots({kMsiC2, kMsiC2, kMsiC2}, {{0x36, 45}, {0x38, 0x01}, {0x22, 0x04}})},
      {"flashing", msi_apply(effect_params("flashing", {kMsiC3}, MsiForm::speed_brightness, 5, 55)),
       msi_v1_slots({kMsiC3, kMsiC3, kMsiC3}, {{0x36, 55}, {0x38, 0x04}, {0x22, 0x02}})},
      {"double-flashing",
       msi_apply(effect_params("double-flashing", {kMsiC1}, MsiForm::speed_brightness, 95, 65)),
       msi_v1_slots({kMsiC1, kMsiC1, kMsiC1}, {{0x36, 65}, {0x38, 0x01}, {0x22, 0x03}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each row, so the transcript holds the transfers of this call alone and no
    // register value is left over from the row before.
    auto rig = msi_rig(ControllerKind::MsiGpu);
    ASSERT_TRUE(rig.controller);
    auto result = c.call(*rig.controller);
    // The streamed error is evaluated only when the expectation fails, so error() is not called on
    // a successful result. As an EXPECT it also lets the transcript comparison run after a
    // failure, which shows how far the sequence got.
    EXPECT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(rig.transcript(), msi_expected(c.writes));
  }
}

// Each sequence opens with 0x2e, and all but the "off" effect then write 0x1c to 0x22 before the
// real mode number goes to the same register at the end. Between them come 0x46 where the mode
// uses it, the colours, the brightness and the speed. The brightness is the mapped value, so 50
// percent appears as 60 and 0 percent as 20.
TEST(MsiSecondGeneration, GoldenTranscriptsWithAPauseAfterEveryWrite) {
  // In these rows 0x46 is 1 for a mode with colours of its own, plus 2 for the direction left:
  // wave left gives 3, wave right 1, rainbow-wave left 2. This is what separates effects that
  // share a mode number, such as wave and rainbow-wave with 0x08 or color-cycle and magic with
  // 0x07. Modes with one colour write 0x30 to 0x32 singly; the others send whole frames from 0x27
  // on, three for wave and color-cycle, two for fade-in and breathing, repeating the last colour
  // if there are too few.
  const MsiGoldenCase cases[] = {
      {"static colour",
       msi_static(kMsiC1),
       {{0x2e, 0x00},
        {0x22, 0x1c},
        {0x30, 0x12},
        {0x31, 0x34},
        {0x32, 0x56},
        {0x36, 0x64},
        {0x22, 0x13}}},
      {"turn off",
       msi_off(),
       {{0x2e, 0x00},
        {0x22, 0x1c},
        {0x30, 0x00},
        {0x31, 0x00},
        {0x32, 0x00},
        {0x36, 0x64},
        {0x22, 0x13}}},
      {"off", msi_apply(effect_params("off", {}, MsiForm::none)), {{0x2e, 0x00}, {0x22, 0x01}}},
      {"static",
       msi_apply(effect_params("static", {kMsiC1}, MsiForm::brightness, 0, 50)),
       {{0x2e, 0x00},
        {0x22, 0x1c},
        {0x30, 0x12},
        {0x31, 0x34},
        {0x32, 0x56},
        {0x36, 60},
        {0x22, 0x13}}},
      {"rainbow-wave left",
       msi_apply(effect_params("rainbow-wave", {}, MsiForm::speed_brightness_left, 0, 0)),
       {{0x2e, 0x00}, {0x22, 0x1c}, {0x46, 2}, {0x36, 20}, {0x38, 0x04}, {0x22, 0x08}}},
      {"rainbow-wave right",
       msi_apply(effect_params("rainbow-wave", {}, MsiForm::speed_brightness_right, 100, 100)),
       {{0x2e, 0x00}, {0x22, 0x1c}, {0x46, 0}, {0x36, 100}, {0x38, 0x01}, {0x22, 0x08}}},
      {"magic",
       msi_apply(effect_params("magic", {}, MsiForm::speed_brightness, 50, 25)),
       {{0x2e, 0x00}, {0x22, 0x1c}, {0x46, 0}, {0x36, 40}, {0x38, 0x02}, {0x22, 0x07}}},
      {"color-cycle, three colours",
       msi_apply(effect_params("color-cycle", {kMsiC1, kMsiC2, kMsiC3}, MsiForm::speed_brightness,
                               75, 75)),
       {{0x2e, 0x00},
        {0x22, 0x1c},
        {0x46, 1},
        {0x27, 0x56, 0x34, 0x12},
        {0x28, 0xde, 0xbc, 0x9a},
        {0x29, 0x03, 0x02, 0x01},
        {0x36, 80},
        {0x38, 0x01},
        {0x22, 0x07}}},
      {"color-cycle, one colour repeats",
       msi_apply(effect_params("color-cycle", {kMsiC2}, MsiForm::speed_brightness, 24, 10)),
       {{0x2e, 0x00},
        {0x22, 0x1c},
        {0x46, 1},
        {0x27, 0xde, 0xbc, 0x9a},
        {0x28, 0xde, 0xbc, 0x9a},
        {0x29, 0xde, 0xbc, 0x9a},
        {0x36, 28},
        {0x38, 0x04},
        {0x22, 0x07}}},
      {"patrolling",
       msi_apply(effect_params("patrolling", {kMsiC3}, MsiForm::speed_brightness, 30, 90)),
       {{0x2e, 0x00},
        {0x22, 0x1c},
        {0x30, 0x01},
        {0x31, 0x02},
        {0x32, 0x03},
        {0x36, 92},
        {0x38, 0x02},
        {0x22, 0x05}}},
      {"streaming",
       msi_apply(effect_params("streaming", {}, MsiForm::speed_brightness, 60, 5)),
       {{0x2e, 0x00}, {0x22, 0x1c}, {0x36, 24}, {0x38, 0x02}, {0x22, 0x06}}},
      {"lightning",
       msi_apply(effect_params("lightning", {}, MsiForm::speed_brightness, 90, 99)),
       {{0x2e, 0x00}, {0x22, 0x1c}, {0x36, 99}, {0x38, 0x01}, {0x22, 0x15}}},
      {"wave left, red and green",
       msi_apply(
           effect_params("wave", {kMsiRed, kMsiGreen}, MsiForm::speed_brightness_left, 80, 50)),
       {{0x2e, 0x00},
        {0x22, 0x1c},
        {0x46, 3},
        {0x27, 0x00, 0x00, 0xff},
        {0x28, 0x00, 0xff, 0x00},
        {0x29, 0x00, 0xff, 0x00},
        {0x36, 60},
        {0x38, 0x01},
        {0x22, 0x08}}},
      {"wave right",
       msi_apply(
           effect_params("wave", {kMsiC1, kMsiC2, kMsiC3}, MsiForm::speed_brightness_right, 10, 1)),
       {{0x2e, 0x00},
        {0x22, 0x1c},
        {0x46, 1},
        {0x27, 0x56, 0x34, 0x12},
        {0x28, 0xde, 0xbc, 0x9a},
        {0x29, 0x03, 0x02, 0x01},
        {0x36, 21},
        {0x38, 0x04},
        {0x22, 0x08}}},
      {"meteor",
       msi_apply(effect_params("meteor", {kMsiC1}, MsiForm::speed_brightness, 40, 60)),
       {{0x2e, 0x00},
        {0x22, 0x1c},
        {0x30, 0x12},
        {0x31, 0x34},
        {0x32, 0x56},
        {0x36, 68},
        {0x38, 0x02},
        {0x22, 0x16}}},
      {"flowing",
       msi_apply(effect_params("flowing", {kMsiC2}, MsiForm::speed_brightness, 100, 30)),
       {{0x2e, 0x00},
        {0x22, 0x1c},
        {0x30, 0x9a},
        {0x31, 0xbc},
        {0x32, 0xde},
        {0x36, 44},
        {0x38, 0x01},
        {0x22, 0x09}}},
      {"whirling",
       msi_apply(effect_params("whirling", {kMsiC3}, MsiForm::speed_brightness, 0, 70)),
       {{0x2e, 0x00},
        {0x22, 0x1c},
        {0x30, 0x01},
        {0x31, 0x02},
        {0x32, 0x03},
        {0x36, 76},
        {0x38, 0x04},
        {0x22, 0x0f}}},
      {"fade-in",
       msi_apply(effect_params("fade-in", {kMsiC1, kMsiC2}, MsiForm::speed_brightness, 50, 40)),
       {{0x2e, 0x00},
        {0x22, 0x1c},
        {0x27, 0x56, 0x34, 0x12},
        {0x28, 0xde, 0xbc, 0x9a},
        {0x36, 52},
        {0x38, 0x02},
        {0x22, 0x14}}},
      {"breathing, one colour repeats",
       msi_apply(effect_params("breathing", {kMsiC3}, MsiForm::speed_brightness, 20, 80)),
       {{0x2e, 0x00},
        {0x22, 0x1c},
        {0x27, 0x03, 0x02, 0x01},
        {0x28, 0x03, 0x02, 0x01},
        {0x36, 84},
        {0x38, 0x04},
        {0x22, 0x04}}},
      {"flashing, only the first colour",
       msi_apply(
           effect_params("flashing", {kMsiC1, kMsiC2, kMsiC3}, MsiForm::speed_brightness, 70, 20)),
       {{0x2e, 0x00},
        {0x22, 0x1c},
        {0x30, 0x12},
        {0x31, 0x34},
        {0x32, 0x56},
        {0x36, 36},
        {0x38, 0x02},
        {0x22, 0x02}}},
      {"double-flashing",
       msi_apply(effect_params("double-flashing", {kMsiC2}, MsiForm::speed_brightness, 85, 15)),
       {{0x2e, 0x00},
        {0x22, 0x1c},
        {0x30, 0x9a},
        {0x31, 0xbc},
        {0x32, 0xde},
        {0x36, 32},
        {0x38, 0x01},
        {0x22, 0x03}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = msi_rig(ControllerKind::MsiGpuV2);
    ASSERT_TRUE(rig.controller);
    auto result = c.call(*rig.controller);
    // Read before any check, since the time the comparisons take would otherwise hide a missing
    // pause after the last write.
    const auto end = MsiClock::now();
    EXPECT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(rig.transcript(), msi_expected(c.writes));
    expect_msi_paced(rig.adapter->transcript(), end);
  }
}

TEST(MsiSnapshot, FirstGenerationReadsTwelveRegistersIntoThirteenBytes) {
  // The twelve registers hold twelve different values, so a byte that lands in the wrong place of
  // the snapshot is noticed.
  auto rig = msi_rig(
      ControllerKind::MsiGpu,
      std::make_shared<sim::RegisterDevice>(std::map<std::uint8_t, std::uint8_t>{{0x30, 0x11},
                                                                                 {0x31, 0x12},
                                                                                 {0x32, 0x13},
                                                                                 {0x27, 0x21},
                                                                                 {0x28, 0x22},
                                                                                 {0x29, 0x23},
                                                                                 {0x2a, 0x31},
                                                                                 {0x2b, 0x32},
                                                                                 {0x2c, 0x33},
                                                                                 {0x22, 0x1f},
                                                                                 {0x36, 0x40},
                                                                                 {0x38, 0x02}}));
  ASSERT_TRUE(rig.controller);
  auto snap = rig.controller->snapshot();
  ASSERT_TRUE(snap.has_value()) << snap.error().display();
  // The layout is the tag 0x33, the marker 0x01 for a state that was read back, then the registers
  // 0x22, 0x36 and 0x38, then the nine colour registers in slot order. The thirteen bytes of the
  // test's name are those after the tag. Snapshots are handed back to restore(), so both must
  // agree on this layout.
  EXPECT_EQ(*snap, (Bytes{0x33, 0x01, 0x1f, 0x40, 0x02, 0x11, 0x12, 0x13, 0x21, 0x22, 0x23, 0x31,
                          0x32, 0x33}));
  std::vector<sim::Transfer> reads;
  // The order of reading is not the order of storing: the colours are read first and the mode,
  // brightness and speed last, while the snapshot has these three in front. Each register is a
  // transfer of its own that returns one byte.
  for (std::uint8_t r : {0x30, 0x31, 0x32, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x22, 0x36, 0x38}) {
    reads.push_back(sim::write_read_of(kMsiAddress, {r}, 1));
  }
  EXPECT_EQ(rig.transcript(), sim::describe(reads));
}

// The second generation reads nothing, so its snapshot has a 0x00 where the first generation puts
// its marker. Restoring such a snapshot switches the light off, as the restore tests show.
TEST(MsiSnapshot, SecondGenerationIsTheTagAndAZeroWithoutTouchingTheBus) {
  auto rig = msi_rig(ControllerKind::MsiGpuV2);
  ASSERT_TRUE(rig.controller);
  auto snap = rig.controller->snapshot();
  ASSERT_TRUE(snap.has_value()) << snap.error().display();
  EXPECT_EQ(*snap, (Bytes{0x33, 0x00}));
  EXPECT_TRUE(rig.transcript().empty());
}

// Uses one chip for the snapshot, the effect and the restore, and compares register contents
// instead of transfers. The chip pointer is kept here for that purpose.
TEST(MsiSnapshot, FirstGenerationRoundTripsAfterAnEffect) {
  const std::map<std::uint8_t, std::uint8_t> before{
      {0x30, 0x11}, {0x31, 0x12}, {0x32, 0x13}, {0x27, 0x21}, {0x28, 0x22}, {0x29, 0x23},
      {0x2a, 0x31}, {0x2b, 0x32}, {0x2c, 0x33}, {0x22, 0x1f}, {0x36, 0x40}, {0x38, 0x02}};
  const auto chip = std::make_shared<sim::RegisterDevice>(before);
  auto rig = msi_rig(ControllerKind::MsiGpu, chip);
  ASSERT_TRUE(rig.controller);
  auto snap = rig.controller->snapshot();
  ASSERT_TRUE(snap.has_value()) << snap.error().display();
  ASSERT_TRUE(
      rig.controller
          ->apply_effect(effect_params("stack", {kMsiRed}, MsiForm::speed_brightness, 100, 100))
          .has_value());
  // Makes sure that the effect changed the mode register. Otherwise the comparison at the end
  // would pass even if restore() wrote nothing.
  ASSERT_NE(chip->reg(0x22), 0x1f);
  auto restored = rig.controller->restore(*snap);
  ASSERT_TRUE(restored.has_value()) << restored.error().display();
  // Compares the twelve registers of the snapshot. Register 0x26, which the sequences also write,
  // is not part of the saved state and is left out.
  for (const auto& [reg, value] : before) {
    EXPECT_EQ(chip->reg(reg), value) << "register " << int{reg};
  }
}

// A snapshot is written back when the tag is followed by at least 13 bytes and the first of them
// is 0x01. Any other snapshot with the right tag leads to black in static mode, so that a
// shortened or unmarked state is not written to the registers in part.
TEST(MsiRestore, GoldenTranscripts) {
  const std::vector<sim::Bytes> v1_black{{0x26, 0x00}, {0x30, 0x00}, {0x31, 0x00},
                                         {0x32, 0x00}, {0x36, 0x64}, {0x22, 0x13}};
  const std::vector<sim::Bytes> v2_black{{0x2e, 0x00}, {0x22, 0x1c}, {0x30, 0x00}, {0x31, 0x00},
                                         {0x32, 0x00}, {0x36, 0x64}, {0x22, 0x13}};
  const Bytes read_back{0x33, 0x01, 0x1f, 0x40, 0x02, 0x11, 0x12,
                        0x13, 0x21, 0x22, 0x23, 0x31, 0x32, 0x33};
  // The same values as in `read_back`, in the order in which they are written. Here the speed at
  // 0x38 comes before the brightness at 0x36, the reverse of the effect sequences, and the mode is
  // again the last write.
  const std::vector<sim::Bytes> read_back_writes_v1{
      {0x26, 0x00}, {0x30, 0x11}, {0x31, 0x12}, {0x32, 0x13}, {0x27, 0x21},
      {0x28, 0x22}, {0x29, 0x23}, {0x2a, 0x31}, {0x2b, 0x32}, {0x2c, 0x33},
      {0x38, 0x02}, {0x36, 0x40}, {0x22, 0x1f}};
  // Three variations of the good payload: one byte too many, which is ignored; one byte too few,
  // which leaves 12 after the tag; and the full length with the marker cleared.
  Bytes longer = read_back;
  longer.push_back(0x99);
  Bytes twelve(read_back.begin(), read_back.end() - 1);
  Bytes unmarked = read_back;
  unmarked[1] = 0x00;
  // A read-back state given to the second generation differs in the opening write alone. The 0x1c
  // that this generation otherwise writes to 0x22 is not part of this sequence.
  std::vector<sim::Bytes> read_back_writes_v2 = read_back_writes_v1;
  read_back_writes_v2[0] = {0x2e, 0x00};

  const struct {
    const char* name;
    ControllerKind kind;
    Bytes snapshot;
    std::vector<sim::Bytes> writes;
  } cases[] = {
      {"v1 read-back payload", ControllerKind::MsiGpu, read_back, read_back_writes_v1},
      {"v1 payload longer than 13 bytes", ControllerKind::MsiGpu, longer, read_back_writes_v1},
      {"v1 tag alone", ControllerKind::MsiGpu, {0x33}, v1_black},
      {"v1 12-byte payload", ControllerKind::MsiGpu, twelve, v1_black},
      {"v1 13 bytes not marked as read back", ControllerKind::MsiGpu, unmarked, v1_black},
      {"v1 given a v2 snapshot", ControllerKind::MsiGpu, {0x33, 0x00}, v1_black},
      {"v2 own snapshot", ControllerKind::MsiGpuV2, {0x33, 0x00}, v2_black},
      {"v2 tag alone", ControllerKind::MsiGpuV2, {0x33}, v2_black},
      {"v2 given a read-back payload", ControllerKind::MsiGpuV2, read_back, read_back_writes_v2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = msi_rig(c.kind);
    ASSERT_TRUE(rig.controller);
    auto result = rig.controller->restore(c.snapshot);
    EXPECT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(rig.transcript(), msi_expected(c.writes));
  }
}

// Takes the snapshot from the controller itself instead of a written-out one and looks at the
// timing, which the transcript table does not cover. The end time is again read before the first
// check.
TEST(MsiRestore, SecondGenerationSnapshotSwitchesOffWithPauses) {
  auto rig = msi_rig(ControllerKind::MsiGpuV2);
  ASSERT_TRUE(rig.controller);
  auto snap = rig.controller->snapshot();
  ASSERT_TRUE(snap.has_value());
  auto result = rig.controller->restore(*snap);
  const auto end = MsiClock::now();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // Seven writes are the complete switch-off sequence. The count is needed because the pacing
  // check would also pass on an empty transcript.
  EXPECT_EQ(rig.adapter->transcript().size(), 7u);
  expect_msi_paced(rig.adapter->transcript(), end);
}

TEST(MsiRestore, ForeignOrEmptySnapshotTouchesNothing) {
  // The second snapshot has a complete, marked payload and differs from a usable one in its tag
  // alone, so it is the first byte that decides. The last two have the wrong tag with little or
  // nothing behind it, and the first has no byte to look at.
  const Bytes foreign[] = {
      {},
      {0xe0, 0x01, 0x1f, 0x40, 0x02, 0x11, 0x12, 0x13, 0x21, 0x22, 0x23, 0x31, 0x32, 0x33},
      {0x34},
      {0x51, 0x00},
  };
  for (ControllerKind kind : {ControllerKind::MsiGpu, ControllerKind::MsiGpuV2}) {
    for (const Bytes& snap : foreign) {
      SCOPED_TRACE(std::string(controller_kind_name(kind)) + ", " + std::to_string(snap.size()) +
                   " bytes");
      auto rig = msi_rig(kind);
      ASSERT_TRUE(rig.controller);
      auto result = rig.controller->restore(snap);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), LedError::unsupported(
                                    "restore called with a snapshot from a different controller"));
      EXPECT_TRUE(rig.transcript().empty());
    }
  }
}

// There are two kinds of refusal: a mode that the generation does not offer, and a parameter form
// that does not fit the mode. Which text appears depends on both: "off" with speed and brightness
// is called unavailable, while "off" with speed alone is called an unexpected form. "rhythm" works
// on the first generation and is refused on the second.
TEST(MsiEffects, RefusedModesAndFormsWriteNothing) {
  const struct {
    ControllerKind kind;
    EffectParams params;
    const char* text;
  } cases[] = {
      {ControllerKind::MsiGpuV2,
       effect_params("rhythm", {kMsiRed}, MsiForm::speed_brightness, 50, 50),
       "effect rhythm is not available on MSI GPU"},
      {ControllerKind::MsiGpu, effect_params("neon", {}, MsiForm::speed_brightness, 50, 50),
       "effect neon is not available on MSI GPU"},
      {ControllerKind::MsiGpuV2, effect_params("direct", {kMsiRed}, MsiForm::brightness, 0, 50),
       "effect direct is not available on MSI GPU"},
      {ControllerKind::MsiGpu, effect_params("off", {}, MsiForm::speed_brightness, 50, 50),
       "effect off is not available on MSI GPU"},
      {ControllerKind::MsiGpu, effect_params("static", {kMsiRed}, MsiForm::none),
       "effect static has unexpected validated parameter form none"},
      {ControllerKind::MsiGpu, effect_params("rhythm", {kMsiRed}, MsiForm::none),
       "effect rhythm has unexpected validated parameter form none"},
      {ControllerKind::MsiGpuV2, effect_params("off", {}, MsiForm::speed, 50),
       "effect off has unexpected validated parameter form speed"},
      {ControllerKind::MsiGpu, effect_params("rainbow", {}, MsiForm::speed, 50),
       "effect rainbow has unexpected validated parameter form speed"},
      {ControllerKind::MsiGpuV2, effect_params("wave", {kMsiRed}, MsiForm::direction),
       "effect wave has unexpected validated parameter form direction"},
      {ControllerKind::MsiGpuV2, effect_params("rainbow-wave", {}, MsiForm::speed_direction, 50),
       "effect rainbow-wave has unexpected validated parameter form speed+direction"},
      {ControllerKind::MsiGpu,
       effect_params("static", {kMsiRed}, MsiForm::brightness_direction, 0, 50),
       "effect static has unexpected validated parameter form brightness+direction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto rig = msi_rig(c.kind);
    ASSERT_TRUE(rig.controller);
    auto result = rig.controller->apply_effect(c.params);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), LedError::unsupported(c.text));
    // The refusal has to come before the opening write. Otherwise the chip would already have been
    // changed for an effect that is then not applied.
    EXPECT_TRUE(rig.transcript().empty());
  }
}

TEST(MsiFailures, AFailedTransferStopsTheSequenceAndKeepsEarlierWrites) {
  const Bytes read_back{0x33, 0x01, 0x1f, 0x40, 0x02, 0x11, 0x12,
                        0x13, 0x21, 0x22, 0x23, 0x31, 0x32, 0x33};
  const struct {
    const char* name;
    ControllerKind kind;
    std::function<LedResult<>(RgbController&)> call;
    // Counted from zero, so it equals the number of writes in `acknowledged`: with 2, the first
    // two transfers succeed and the third fails.
    std::size_t failing;
    std::vector<sim::Bytes> acknowledged;
    sim::Bytes refused;
  } cases[] = {
      {"v1 static colour",
       ControllerKind::MsiGpu,
       msi_static(kMsiC1),
       2,
       {{0x26, 0x00}, {0x30, 0x12}},
       {0x31, 0x34}},
      {"v1 effect, in the middle of the slots",
       ControllerKind::MsiGpu,
       msi_apply(effect_params("raindrop", {kMsiC1, kMsiC2}, MsiForm::speed_brightness, 50, 50)),
       5,
       {{0x26, 0x00}, {0x30, 0x12}, {0x31, 0x34}, {0x32, 0x56}, {0x27, 0x9a}},
       {0x28, 0xbc}},
      {"v1 restore",
       ControllerKind::MsiGpu,
       [read_back](RgbController& c) { return c.restore(read_back); },
       10,
       {{0x26, 0x00},
        {0x30, 0x11},
        {0x31, 0x12},
        {0x32, 0x13},
        {0x27, 0x21},
        {0x28, 0x22},
        {0x29, 0x23},
        {0x2a, 0x31},
        {0x2b, 0x32},
        {0x2c, 0x33}},
       {0x38, 0x02}},
      {"v2 effect, at a colour register",
       ControllerKind::MsiGpuV2,
       msi_apply(
           effect_params("wave", {kMsiRed, kMsiGreen}, MsiForm::speed_brightness_left, 80, 50)),
       4,
       {{0x2e, 0x00}, {0x22, 0x1c}, {0x46, 3}, {0x27, 0x00, 0x00, 0xff}},
       {0x28, 0x00, 0xff, 0x00}},
      {"v2 off, the last write",
       ControllerKind::MsiGpuV2,
       msi_apply(effect_params("off", {}, MsiForm::none)),
       1,
       {{0x2e, 0x00}},
       {0x22, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = msi_rig(c.kind);
    ASSERT_TRUE(rig.controller);
    // Set after the controller has been built and before the call, so the index counts from the
    // first transfer of the call under test; building the controller makes no transfer, as the
    // empty transcripts in the refusal tests show.
    rig.adapter->fail_transfer(c.failing);
    auto result = c.call(*rig.controller);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), i2c_transfer_error(ENXIO));
    // The refused write is recorded too, marked "nak", and must be the last entry. This rules out
    // a second try, further writes after the failure and an attempt to undo the earlier ones.
    auto expected = msi_expected(c.acknowledged);
    expected.push_back(sim::describe(sim::write_of(kMsiAddress, c.refused)) + " nak");
    EXPECT_EQ(rig.transcript(), expected);
  }
}

// Register 0x31 starts with 0x77 so that "not written" can be told apart from both the new value
// 0x34 and an empty register. Transfer 2 is the write to 0x31, after the opening write and the one
// to 0x30, so 0x30 already has its new value.
TEST(MsiFailures, WrittenRegistersKeepTheirValuesAfterAFailure) {
  const auto chip =
      std::make_shared<sim::RegisterDevice>(std::map<std::uint8_t, std::uint8_t>{{0x31, 0x77}});
  auto rig = msi_rig(ControllerKind::MsiGpu, chip);
  ASSERT_TRUE(rig.controller);
  rig.adapter->fail_transfer(2);
  ASSERT_FALSE(rig.controller->set_static_color(kMsiC1).has_value());
  EXPECT_EQ(chip->reg(0x30), 0x12);
  EXPECT_EQ(chip->reg(0x31), 0x77);
}

// Transfer 10 is the eleventh read, register 0x36. The transcript then has 11 entries, because the
// failed read is recorded and 0x38 is no longer asked for. The caller gets the error and no partly
// filled snapshot.
TEST(MsiFailures, AFailedReadFailsTheSnapshot) {
  auto rig = msi_rig(ControllerKind::MsiGpu);
  ASSERT_TRUE(rig.controller);
  rig.adapter->fail_transfer(10);
  auto snap = rig.controller->snapshot();
  ASSERT_FALSE(snap.has_value());
  EXPECT_EQ(snap.error(), i2c_transfer_error(ENXIO));
  EXPECT_EQ(rig.adapter->transcript().size(), 11u);
}

// Both generations share the id "msi" and differ in display name, modes and restore capability.
// "exact" goes with the snapshot that is read back from the registers, "off" with the one that
// holds no state.
TEST(MsiInfo, IdentityPerGeneration) {
  const struct {
    ControllerKind kind;
    const char* display_name;
    const char* restore;
  } cases[] = {
      {ControllerKind::MsiGpu, "MSI-GPU (v1)", "exact"},
      {ControllerKind::MsiGpuV2, "MSI-ITE9 (v2)", "off"},
  };
  for (const auto& c : cases) {
    auto rig = msi_rig(c.kind);
    ASSERT_TRUE(rig.controller);
    EXPECT_EQ(rig.controller->id(), "msi");
    EXPECT_EQ(rig.controller->display_name(), c.display_name);
    EXPECT_EQ(rig.controller->zone_count(), 1u);
    EXPECT_EQ(rig.controller->restore_capability(), c.restore);
    EXPECT_EQ(rig.controller->modes(), family_modes(c.kind));
  }
}

// No chip is attached to this bus: the kind alone decides, and the refusal comes as an error from
// the factory function instead of a controller that fails later.
TEST(MsiInfo, OtherKindsAreNotBuilt) {
  auto made = make_msi_controller(ControllerKind::EneGpu,
                                  sim::make_bus(std::make_shared<sim::SimBus>()), kMsiAddress);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(),
            LedError::unsupported("an MSI controller cannot be built for kind EneGpu"));
}

}  // namespace
}  // namespace velmora::led
