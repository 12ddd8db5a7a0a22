/*
 * Pins the exact I2C traffic that three RGB controller kinds, GalaxV1, GalaxV2 and Colorful,
 * produce for colours, effects, turn-off, snapshot and restore. The golden cases each build a
 * fresh rig of controller and simulated adapter, run one action through RgbController and compare
 * the adapter's transcript with a hand-written list, so both values and order count. The two Galax
 * kinds write and read single registers, while Colorful sends one 11-byte frame and reads nothing.
 * Further tests cover the percent scaling and checksum helpers, refusals that leave the bus
 * untouched, a transfer refused midway, and snapshots that bring a changed chip back.
 */
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "modules/led/families.hpp"
#include "modules/led/galax.hpp"
#include "modules/led/rgb.hpp"
#include "support/i2c_sim.hpp"
#include "support/led_rig.hpp"

namespace velmora::led {
namespace {

namespace sim = velmora::testing::i2c;
using sim::Transfer;

// Each address is also the first byte of that kind's snapshot in the tests below. The snapshot
// bytes are spelled out there as literals, so a change here does not carry over to them.
constexpr std::uint8_t kGalaxV1Addr = 0x23;
constexpr std::uint8_t kGalaxV2Addr = 0x51;
constexpr std::uint8_t kGalaxColorfulAddr = 0x61;

constexpr Rgb kGalaxRed{0xff, 0x00, 0x00};
// All three channels differ, so a swap of red, green and blue changes the expected bytes. With
// kGalaxRed or kGalaxTeal, where two channels are equal, one such swap would go unnoticed.
constexpr Rgb kGalaxSample{0x12, 0x34, 0x56};
constexpr Rgb kGalaxTeal{0x00, 0x80, 0x80};

std::uint8_t galax_test_address(ControllerKind kind) {
  switch (kind) {
    case ControllerKind::GalaxV1:
      return kGalaxV1Addr;
    case ControllerKind::GalaxV2:
      return kGalaxV2Addr;
    // Every other kind gets the Colorful address, so a further register-based kind needs its own
    // case before galax_rig can place it.
    default:
      return kGalaxColorfulAddr;
  }
}

using testing::effect_params;

// One controller on its own simulated adapter: the Galax chips as register files (they are read
// back), the Colorful chip as a device that takes any write.
testing::ControllerRig galax_rig(ControllerKind kind,
                                 std::shared_ptr<sim::RegisterDevice> registers = nullptr) {
  // A register file passed together with this kind is not used, because Colorful is checked
  // through its transcript alone.
  if (kind == ControllerKind::Colorful) {
    return testing::ControllerRig(kind, kGalaxColorfulAddr);
  }
  // A new register file per rig keeps values from leaking between cases. A test that wants to
  // inspect the chip afterwards passes its own and keeps a shared pointer to it.
  if (!registers) registers = std::make_shared<sim::RegisterDevice>();
  return testing::ControllerRig(kind, galax_test_address(kind), std::move(registers));
}

// A register write is a single two-byte transfer with the register number first: galax_reg(0x23,
// 0x05, 0x84) stands for the bytes 05 84 sent to address 0x23.
Transfer galax_reg(std::uint8_t address, std::uint8_t reg, std::uint8_t value) {
  return sim::write_of(address, {reg, value});
}
Transfer gv1(std::uint8_t reg, std::uint8_t value) { return galax_reg(kGalaxV1Addr, reg, value); }
Transfer gv2(std::uint8_t reg, std::uint8_t value) { return galax_reg(kGalaxV2Addr, reg, value); }
// A register read is one combined transfer, the register number out and one byte back. Reading
// five registers therefore shows up as five transcript entries, not ten.
Transfer gv1_read(std::uint8_t reg) { return sim::write_read_of(kGalaxV1Addr, {reg}, 1); }
Transfer gv2_read(std::uint8_t reg) { return sim::write_read_of(kGalaxV2Addr, {reg}, 1); }
Transfer colorful_write(sim::Bytes frame) {
  return sim::write_of(kGalaxColorfulAddr, std::move(frame));
}

// Works on its own copy, so the same helper call can describe an accepted transfer in one list and
// a refused one in another.
Transfer galax_nak(Transfer t) {
  t.acknowledged = false;
  return t;
}

using GalaxAction = std::function<LedResult<>(RgbController&)>;

// The lambda owns a copy of the parameters, since the action sits in a case table and runs long
// after the argument expression has ended.
GalaxAction galax_apply(EffectParams params) {
  return [params](RgbController& c) { return c.apply_effect(params); };
}
GalaxAction galax_static(Rgb color) {
  return [color](RgbController& c) { return c.set_static_color(color); };
}
GalaxAction galax_off() {
  return [](RgbController& c) { return c.turn_off(); };
}
// The first byte of `snapshot` is the controller's tag and the rest are register values, so {0x23,
// 1, 2, 3, 0x84, 0x40} carries five values for GalaxV1.
GalaxAction galax_restore(sim::Bytes snapshot) {
  return [snapshot](RgbController& c) { return c.restore(snapshot); };
}

TEST(GalaxArithmetic, SecondGenerationSpeedSteps) {
  struct Case {
    std::uint8_t percent;
    std::uint8_t value;
  };
  // The expected values follow percent * 9 / 100, rounded to nearest with halves going up: 5 gives
  // 0.45 and so 0, 6 gives 0.54 and so 1, 50 gives 4.5 and so 5, 94 gives 8.46 and so 8. Inputs
  // above 100 stay at 9 instead of growing past the top step.
  const Case cases[] = {{0, 0},  {5, 0},   {6, 1},   {50, 5}, {94, 8},
                        {95, 9}, {100, 9}, {101, 9}, {255, 9}};
  for (const Case& c : cases) {
    // The unary plus turns the uint8_t into an int, otherwise the stream would print it as a
    // character.
    EXPECT_EQ(galax_detail::galax_v2_speed_value(c.percent), c.value) << "speed " << +c.percent;
  }
}

TEST(GalaxArithmetic, SecondGenerationBrightnessStepsNeverDark) {
  struct Case {
    std::uint8_t percent;
    std::uint8_t value;
  };
  // The steps match 1 + percent * 2 / 100 with the scaled part rounded: 24 gives 1 + 0.48 and so
  // 1, 25 gives 1 + 0.5 and so 2, 75 gives 1 + 1.5 and so 3. The added 1 is what keeps brightness
  // 0 from encoding as 0, and inputs above 100 stay at 3.
  const Case cases[] = {{0, 1}, {24, 1}, {25, 2}, {74, 2}, {75, 3}, {100, 3}, {101, 3}, {255, 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(galax_detail::galax_v2_brightness_value(c.percent), c.value)
        << "brightness " << +c.percent;
  }
}

TEST(GalaxArithmetic, ColorfulChecksumIsTheByteSumLowByteFirstInTheFrame) {
  struct Case {
    Rgb color;
    std::uint16_t sum;
    std::array<std::uint8_t, 11> frame;
  };
  // The six fixed leading bytes add up to 0x02ae, which is the whole sum for black. The sample
  // colour adds 0x12 + 0x34 + 0x56 = 0x9c, giving 0x034a, stored as 4a 03. White adds 3 * 0xff =
  // 0x02fd, giving 0x05ab, so the sum needs 16 bits.
  const Case cases[] = {
      {kBlack, 0x02ae, {0xaa, 0xef, 0x12, 0x03, 0x01, 0xff, 0x00, 0x00, 0x00, 0xae, 0x02}},
      {kGalaxSample, 0x034a, {0xaa, 0xef, 0x12, 0x03, 0x01, 0xff, 0x12, 0x34, 0x56, 0x4a, 0x03}},
      {{0xff, 0xff, 0xff},
       0x05ab,
       {0xaa, 0xef, 0x12, 0x03, 0x01, 0xff, 0xff, 0xff, 0xff, 0xab, 0x05}},
  };
  for (const Case& c : cases) {
    const auto frame = galax_detail::colorful_frame(c.color);
    EXPECT_EQ(frame, c.frame);
    // The sum covers the nine bytes before the checksum; including the last two would make the
    // checksum depend on itself.
    EXPECT_EQ(galax_detail::colorful_checksum(std::span(frame).first(9)), c.sum);
  }
}

// One action with the complete traffic it must cause. An extra transfer fails the case just as a
// missing or reordered one does.
struct GalaxGoldenCase {
  std::string name;
  GalaxAction act;
  std::vector<Transfer> expected;
};

// Returns void because the ASSERT macros leave the function with a plain return. A failed action
// thus ends the whole table, while a differing transcript is reported and the next case still
// runs.
void galax_expect_goldens(ControllerKind kind, const std::vector<GalaxGoldenCase>& cases) {
  for (const GalaxGoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A rig per case means the transcript holds nothing but this action's transfers.
    auto rig = galax_rig(kind);
    auto done = c.act(*rig.controller);
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_EQ(rig.transcript(), sim::describe(c.expected));
  }
}

TEST(GalaxGolden, FirstGeneration) {
  // Registers 0x02 to 0x04 take red, green and blue, followed by 0x05 and 0x06, which together
  // select the mode. Colour writes are left out when the effect brings no colour. Restore needs at
  // least five values after the tag: a sixth is ignored, and with fewer the controller falls back
  // to static black instead of writing a partial state.
  const std::vector<GalaxGoldenCase> cases = {
      {"static colour",
       galax_static(kGalaxSample),
       {gv1(0x02, 0x12), gv1(0x03, 0x34), gv1(0x04, 0x56), gv1(0x05, 0x00), gv1(0x06, 0x01)}},
      {"turn off is static black",
       galax_off(),
       {gv1(0x02, 0), gv1(0x03, 0), gv1(0x04, 0), gv1(0x05, 0x00), gv1(0x06, 0x01)}},
      {"static with its colour",
       galax_apply(effect_params("static", {kGalaxRed})),
       {gv1(0x02, 0xff), gv1(0x03, 0), gv1(0x04, 0), gv1(0x05, 0x00), gv1(0x06, 0x01)}},
      {"static without a colour keeps the chip's",
       galax_apply(effect_params("static", {})),
       {gv1(0x05, 0x00), gv1(0x06, 0x01)}},
      {"breathing",
       galax_apply(effect_params("breathing", {kGalaxTeal})),
       {gv1(0x02, 0x00), gv1(0x03, 0x80), gv1(0x04, 0x80), gv1(0x05, 0x04), gv1(0x06, 0x00)}},
      {"rainbow", galax_apply(effect_params("rainbow", {})), {gv1(0x05, 0x84), gv1(0x06, 0x02)}},
      {"cycle-breathing",
       galax_apply(effect_params("cycle-breathing", {})),
       {gv1(0x05, 0x84), gv1(0x06, 0x40)}},
      {"restore of five bytes",
       galax_restore({0x23, 1, 2, 3, 0x84, 0x40}),
       {gv1(0x02, 1), gv1(0x03, 2), gv1(0x04, 3), gv1(0x05, 0x84), gv1(0x06, 0x40)}},
      {"restore of six bytes writes the first five",
       galax_restore({0x23, 1, 2, 3, 0x04, 0x00, 0x99}),
       {gv1(0x02, 1), gv1(0x03, 2), gv1(0x04, 3), gv1(0x05, 0x04), gv1(0x06, 0x00)}},
      {"restore of four bytes switches off",
       galax_restore({0x23, 1, 2, 3, 4}),
       {gv1(0x02, 0), gv1(0x03, 0), gv1(0x04, 0), gv1(0x05, 0x00), gv1(0x06, 0x01)}},
      {"restore of the tag alone switches off",
       galax_restore({0x23}),
       {gv1(0x02, 0), gv1(0x03, 0), gv1(0x04, 0), gv1(0x05, 0x00), gv1(0x06, 0x01)}},
  };
  galax_expect_goldens(ControllerKind::GalaxV1, cases);
}

TEST(GalaxGolden, SecondGeneration) {
  const auto sb = EffectForm::speed_brightness;
  // A plain static colour and an effect named static do not send the same thing. This path leaves
  // 0x21 and 0x22 alone and ends with 0x64 in 0x2d, while the effect writes its scaled brightness
  // to 0x2d before the two mode registers.
  const std::vector<Transfer> static_black = {gv2(0x02, 0),    gv2(0x03, 0),    gv2(0x04, 0),
                                              gv2(0x27, 0x00), gv2(0x30, 0x01), gv2(0x2d, 0x64)};
  // Effects with speed and brightness send the speed step to both 0x21 and 0x22, then brightness
  // to 0x2d, then 0x27 and 0x30. At speed 30 and brightness 60 that is 2.7 rounded to 3, and 1 +
  // 1.2 rounded to 2. The colour registers are written just for a single colour, not for none or
  // two. Restore takes exactly eight values after the tag, and seven or nine give static black.
  const std::vector<GalaxGoldenCase> cases = {
      {"static colour",
       galax_static(kGalaxSample),
       {gv2(0x02, 0x12), gv2(0x03, 0x34), gv2(0x04, 0x56), gv2(0x27, 0x00), gv2(0x30, 0x01),
        gv2(0x2d, 0x64)}},
      {"turn off is static black", galax_off(), static_black},
      {"off", galax_apply(effect_params("off", {})), {gv2(0x27, 0), gv2(0x30, 0x19)}},
      {"static 50/25 with one colour",
       galax_apply(effect_params("static", {kGalaxSample}, sb, 50, 25)),
       {gv2(0x02, 0x12), gv2(0x03, 0x34), gv2(0x04, 0x56), gv2(0x21, 5), gv2(0x22, 5), gv2(0x2d, 2),
        gv2(0x27, 0), gv2(0x30, 0x01)}},
      {"breathing at speed 100 and brightness 0",
       galax_apply(effect_params("breathing", {}, sb, 100, 0)),
       {gv2(0x21, 9), gv2(0x22, 9), gv2(0x2d, 1), gv2(0x27, 0), gv2(0x30, 0x02)}},
      {"breathing with its colour",
       galax_apply(effect_params("breathing", {kGalaxRed}, sb, 0, 100)),
       {gv2(0x02, 0xff), gv2(0x03, 0), gv2(0x04, 0), gv2(0x21, 0), gv2(0x22, 0), gv2(0x2d, 3),
        gv2(0x27, 0), gv2(0x30, 0x02)}},
      {"static with two colours writes no colour",
       galax_apply(effect_params("static", {kGalaxRed, kGalaxTeal}, sb, 100, 100)),
       {gv2(0x21, 9), gv2(0x22, 9), gv2(0x2d, 3), gv2(0x27, 0), gv2(0x30, 0x01)}},
      {"rainbow",
       galax_apply(effect_params("rainbow", {}, sb, 30, 60)),
       {gv2(0x21, 3), gv2(0x22, 3), gv2(0x2d, 2), gv2(0x27, 0), gv2(0x30, 0x16)}},
      {"external-sync",
       galax_apply(effect_params("external-sync", {})),
       {gv2(0x27, 1), gv2(0x30, 0x01)}},
      {"restore of eight bytes",
       galax_restore({0x51, 1, 2, 3, 4, 5, 0, 3, 0x16}),
       {gv2(0x02, 1), gv2(0x03, 2), gv2(0x04, 3), gv2(0x21, 4), gv2(0x22, 5), gv2(0x27, 0),
        gv2(0x2d, 3), gv2(0x30, 0x16)}},
      {"restore of seven bytes is static black", galax_restore({0x51, 1, 2, 3, 4, 5, 0, 3}),
       static_black},
      {"restore of nine bytes is static black", galax_restore({0x51, 1, 2, 3, 4, 5, 0, 3, 0x16, 7}),
       static_black},
  };
  galax_expect_goldens(ControllerKind::GalaxV2, cases);
}

TEST(GalaxGolden, Colorful) {
  const sim::Bytes black = {0xaa, 0xef, 0x12, 0x03, 0x01, 0xff, 0x00, 0x00, 0x00, 0xae, 0x02};
  const sim::Bytes sample = {0xaa, 0xef, 0x12, 0x03, 0x01, 0xff, 0x12, 0x34, 0x56, 0x4a, 0x03};
  // Static colour, turn-off and direct all come down to one frame, and a black frame stands for
  // off. Restore sends that black frame too, since the snapshot carries no colour to bring back.
  const std::vector<GalaxGoldenCase> cases = {
      {"static colour", galax_static(kGalaxSample), {colorful_write(sample)}},
      {"turn off", galax_off(), {colorful_write(black)}},
      {"direct", galax_apply(effect_params("direct", {kGalaxSample})), {colorful_write(sample)}},
      {"direct with extra colours takes the first",
       galax_apply(effect_params("direct", {kGalaxSample, kGalaxRed})),
       {colorful_write(sample)}},
      {"restore switches off", galax_restore({0x61}), {colorful_write(black)}},
  };
  galax_expect_goldens(ControllerKind::Colorful, cases);
}

TEST(GalaxRefusals, ModesAndFormsWithoutEncodingWriteNothing) {
  struct Case {
    ControllerKind kind;
    EffectParams params;
    std::string text;
  };
  // An effect is accepted by the pair of mode and parameter form, not by mode alone: static is
  // encodable on GalaxV1 with form none and on GalaxV2 with speed+brightness, and each refuses the
  // other's form. A mode the kind does not know, such as cycle-breathing on GalaxV2, gives the
  // same wording.
  const std::vector<Case> cases = {
      {ControllerKind::GalaxV1, effect_params("off", {}),
       "effect off has unexpected validated parameter form none"},
      {ControllerKind::GalaxV1,
       effect_params("static", {kGalaxRed}, EffectForm::speed_brightness, 50, 50),
       "effect static has unexpected validated parameter form speed+brightness"},
      {ControllerKind::GalaxV1, effect_params("rainbow", {}, EffectForm::speed, 50),
       "effect rainbow has unexpected validated parameter form speed"},
      {ControllerKind::GalaxV2, effect_params("static", {kGalaxRed}),
       "effect static has unexpected validated parameter form none"},
      {ControllerKind::GalaxV2,
       effect_params("breathing", {kGalaxRed}, EffectForm::speed_brightness_right, 50, 50),
       "effect breathing has unexpected validated parameter form speed+brightness+direction"},
      {ControllerKind::GalaxV2, effect_params("rainbow", {}, EffectForm::brightness, 0, 50),
       "effect rainbow has unexpected validated parameter form brightness"},
      {ControllerKind::GalaxV2, effect_params("off", {}, EffectForm::speed, 10),
       "effect off has unexpected validated parameter form speed"},
      {ControllerKind::GalaxV2, effect_params("external-sync", {}, EffectForm::direction),
       "effect external-sync has unexpected validated parameter form direction"},
      {ControllerKind::GalaxV2, effect_params("cycle-breathing", {}),
       "effect cycle-breathing has unexpected validated parameter form none"},
      {ControllerKind::Colorful, effect_params("static", {kGalaxRed}),
       "effect static has unexpected validated parameter form none"},
      {ControllerKind::Colorful, effect_params("direct", {kGalaxRed}, EffectForm::brightness, 0, 9),
       "effect direct has unexpected validated parameter form brightness"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(controller_kind_name(c.kind)) + " " + c.params.mode);
    auto rig = galax_rig(c.kind);
    auto done = rig.controller->apply_effect(c.params);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), LedError::unsupported(c.text));
    // The refusal has to come before the first write, or the chip would be left with half of an
    // effect.
    EXPECT_TRUE(rig.adapter->transcript().empty());
  }
}

// Here mode and form are both accepted and the missing colour is the problem, so the error kind is
// invalid_color and not the unsupported one of the table above. An empty colour list must not turn
// into a black frame.
TEST(GalaxRefusals, ColorfulDirectWithoutAColourWritesNothing) {
  auto rig = galax_rig(ControllerKind::Colorful);
  auto done = rig.controller->apply_effect(effect_params("direct", {}));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind(), LedError::Kind::invalid_color);
  EXPECT_EQ(done.error().text(), "effect direct on Colorful needs a colour and got none");
  EXPECT_TRUE(rig.adapter->transcript().empty());
}

TEST(GalaxRefusals, SnapshotOfAnotherControllerTouchesNothing) {
  struct Case {
    ControllerKind kind;
    sim::Bytes snapshot;
  };
  // Several snapshots have the right length but the wrong tag, such as 0x51 with five values for
  // GalaxV1, so the tag must be what rejects them. The empty ones have no tag to look at. This
  // differs from a snapshot with the right tag and a wrong length, which switches the Galax chips
  // off.
  const std::vector<Case> cases = {
      {ControllerKind::GalaxV1, {}},
      {ControllerKind::GalaxV1, {0x51, 1, 2, 3, 4, 5}},
      {ControllerKind::GalaxV2, {0x23, 1, 2, 3, 4, 5, 6, 7, 8}},
      {ControllerKind::GalaxV2, {}},
      {ControllerKind::Colorful, {0x23}},
      {ControllerKind::Colorful, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(controller_kind_name(c.kind)) + " given " +
                 std::to_string(c.snapshot.size()) + " bytes");
    auto rig = galax_rig(c.kind);
    auto done = rig.controller->restore(c.snapshot);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(),
              LedError::unsupported("restore called with a snapshot from a different controller"));
    EXPECT_TRUE(rig.adapter->transcript().empty());
  }
}

// The transfer at `fail_at` is not acknowledged: the sequence ends there with the bus's error and
// what went out before it stays on the wire.
TEST(GalaxFailures, FailedTransferStopsTheSequence) {
  struct Case {
    std::string name;
    ControllerKind kind;
    GalaxAction act;
    std::size_t fail_at;
    std::vector<Transfer> expected;
  };
  // `fail_at` counts transfers from zero, so 3 refuses the fourth one, and each expected list has
  // fail_at + 1 entries with the refused transfer last. For GalaxV2 the index 5 falls on the
  // brightness write, after three colour and two speed writes, so the mode registers are never
  // reached.
  const std::vector<Case> cases = {
      {"v1 static colour at the mode write",
       ControllerKind::GalaxV1,
       galax_static(kGalaxSample),
       3,
       {gv1(0x02, 0x12), gv1(0x03, 0x34), gv1(0x04, 0x56), galax_nak(gv1(0x05, 0x00))}},
      {"v1 snapshot at the third read",
       ControllerKind::GalaxV1,
       [](RgbController& c) -> LedResult<> {
         // Passes on the error and drops the bytes, which lets a call with another result type fit
         // the GalaxAction signature.
         auto s = c.snapshot();
         if (!s) return std::unexpected(s.error());
         return {};
       },
       2,
       {gv1_read(0x02), gv1_read(0x03), galax_nak(gv1_read(0x04))}},
      {"v2 static 50/25 at the brightness write",
       ControllerKind::GalaxV2,
       galax_apply(effect_params("static", {kGalaxSample}, EffectForm::speed_brightness, 50, 25)),
       5,
       {gv2(0x02, 0x12), gv2(0x03, 0x34), gv2(0x04, 0x56), gv2(0x21, 5), gv2(0x22, 5),
        galax_nak(gv2(0x2d, 2))}},
      {"v2 restore at the first write",
       ControllerKind::GalaxV2,
       galax_restore({0x51, 1, 2, 3, 4, 5, 0, 3, 0x16}),
       0,
       {galax_nak(gv2(0x02, 1))}},
      {"colorful frame",
       ControllerKind::Colorful,
       galax_off(),
       0,
       {galax_nak(
           colorful_write({0xaa, 0xef, 0x12, 0x03, 0x01, 0xff, 0x00, 0x00, 0x00, 0xae, 0x02}))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = galax_rig(c.kind);
    // The failure must be armed before the action runs, as the index refers to transfers counted
    // from the start of this rig's traffic.
    rig.adapter->fail_transfer(c.fail_at);
    auto done = c.act(*rig.controller);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), i2c_transfer_error(ENXIO));
    EXPECT_EQ(rig.transcript(), sim::describe(c.expected));
  }
}

TEST(GalaxSnapshot, FirstGenerationRoundTrips) {
  // Every starting value differs from what the static red below writes, so each of the five
  // registers has to be written back for the test to pass.
  const auto chip = std::make_shared<sim::RegisterDevice>(std::map<std::uint8_t, std::uint8_t>{
      {0x02, 0x11}, {0x03, 0x22}, {0x04, 0x33}, {0x05, 0x84}, {0x06, 0x40}});
  auto rig = galax_rig(ControllerKind::GalaxV1, chip);
  auto snap = rig.controller->snapshot();
  ASSERT_TRUE(snap.has_value()) << snap.error().display();
  EXPECT_EQ(*snap, (sim::Bytes{0x23, 0x11, 0x22, 0x33, 0x84, 0x40}));
  // Checked before any write, so the transcript shows that taking the snapshot consists of five
  // reads in register order and changes nothing on the chip.
  EXPECT_EQ(rig.transcript(), sim::describe({gv1_read(0x02), gv1_read(0x03), gv1_read(0x04),
                                             gv1_read(0x05), gv1_read(0x06)}));

  ASSERT_TRUE(rig.controller->set_static_color(kGalaxRed).has_value());
  // Confirms that the chip really left its starting mode; without that, a restore that does
  // nothing could pass.
  ASSERT_EQ(chip->reg(0x06), 0x01);
  ASSERT_TRUE(rig.controller->restore(*snap).has_value());
  EXPECT_EQ(chip->reg(0x02), 0x11);
  EXPECT_EQ(chip->reg(0x03), 0x22);
  EXPECT_EQ(chip->reg(0x04), 0x33);
  EXPECT_EQ(chip->reg(0x05), 0x84);
  EXPECT_EQ(chip->reg(0x06), 0x40);
}

TEST(GalaxSnapshot, SecondGenerationRoundTrips) {
  // 0x21 and 0x22 hold different values here, although effects write the same speed step to both.
  // This catches a snapshot that reads one of them and uses it twice.
  const std::map<std::uint8_t, std::uint8_t> before = {{0x02, 0x11}, {0x03, 0x22}, {0x04, 0x33},
                                                       {0x21, 7},    {0x22, 6},    {0x27, 1},
                                                       {0x2d, 2},    {0x30, 0x16}};
  const auto chip = std::make_shared<sim::RegisterDevice>(before);
  auto rig = galax_rig(ControllerKind::GalaxV2, chip);
  auto snap = rig.controller->snapshot();
  ASSERT_TRUE(snap.has_value()) << snap.error().display();
  EXPECT_EQ(*snap, (sim::Bytes{0x51, 0x11, 0x22, 0x33, 7, 6, 1, 2, 0x16}));
  EXPECT_EQ(rig.transcript(),
            sim::describe({gv2_read(0x02), gv2_read(0x03), gv2_read(0x04), gv2_read(0x21),
                           gv2_read(0x22), gv2_read(0x27), gv2_read(0x2d), gv2_read(0x30)}));

  // Breathing in red at 100/100 changes all eight saved registers: the colour, the speeds to 9,
  // 0x27 to 0, brightness to 3 and the mode to 0x02.
  ASSERT_TRUE(rig.controller
                  ->apply_effect(effect_params("breathing", {kGalaxRed},
                                               EffectForm::speed_brightness, 100, 100))
                  .has_value());
  ASSERT_EQ(chip->reg(0x30), 0x02);
  ASSERT_TRUE(rig.controller->restore(*snap).has_value());
  // Goes through the starting map itself, so a register added to it is checked after the restore
  // as well.
  for (const auto& [reg, value] : before) EXPECT_EQ(chip->reg(reg), value) << +reg;
}

TEST(GalaxSnapshot, ColorfulSnapshotIsTheTagAloneAndReadsNothing) {
  auto rig = galax_rig(ControllerKind::Colorful);
  auto snap = rig.controller->snapshot();
  ASSERT_TRUE(snap.has_value());
  // With no register values to save, the tag is there just so that restore can tell its own
  // snapshot from another controller's.
  EXPECT_EQ(*snap, sim::Bytes{0x61});
  EXPECT_TRUE(rig.adapter->transcript().empty());
}

TEST(GalaxInfo, IdentityPerKind) {
  struct Case {
    ControllerKind kind;
    std::string id;
    std::string display_name;
    std::string restore;
  };
  // The restore word matches the behaviour tested above: "exact" for the kinds that read their
  // registers back, "off" for Colorful, whose restore sends black. Both Galax generations share
  // one id and differ in the display name.
  const Case cases[] = {
      {ControllerKind::GalaxV1, "galax", "Galax/KFA2 v1", "exact"},
      {ControllerKind::GalaxV2, "galax", "Galax/KFA2 v2", "exact"},
      {ControllerKind::Colorful, "colorful", "Colorful iGame", "off"},
  };
  for (const Case& c : cases) {
    auto rig = galax_rig(c.kind);
    EXPECT_EQ(rig.controller->id(), c.id);
    EXPECT_EQ(rig.controller->display_name(), c.display_name);
    EXPECT_EQ(rig.controller->zone_count(), 1u);
    EXPECT_EQ(rig.controller->restore_capability(), c.restore);
    EXPECT_TRUE(rig.adapter->transcript().empty()) << "construction probes nothing";
  }
}

TEST(GalaxInfo, OtherKindsAreRefused) {
  // The factory has to reject the kind by itself, since callers get an error value here and no
  // controller to ask.
  auto made = make_galax_controller(ControllerKind::MsiGpu,
                                    sim::make_bus(std::make_shared<sim::SimBus>()), 0x68);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(),
            LedError::unsupported("controller kind MsiGpu is not a Galax or Colorful kind"));
}

}  // namespace
}  // namespace velmora::led
