/*
 * Checks the parts of LED effect handling that need no bus: colour text, direction names, the
 * identity of a GPU's lights, and the check of an effect request against a list of modes. The
 * tests run tables of inputs through the functions and compare values, error kinds and error
 * texts. effect_gpu, effect_mode and effect_request build the inputs from a few arguments, so a
 * row shows little beyond what matters to it. The two EffectParamsCheck tests share one constant
 * mode list: the first covers the form chosen for valid requests, the second the order in which
 * mismatches are reported.
 */
#include "modules/led/effect.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/records.hpp"
#include "modules/led/i2c.hpp"
#include "modules/led/rgb.hpp"

namespace velmora::led {
namespace {

// Several refused rows are six characters long, such as "#0050f", "0x50ff" and "+050ff", so a
// length check alone would let them through. The last two matter because common number parsers
// accept a base prefix or a sign.
TEST(EffectColorText, ReadsSixDigitsOfEitherCaseAndRefusesEverythingElse) {
  struct Case {
    std::string_view text;
    std::optional<Rgb> color;  // none: refused
  };
  const Case cases[] = {
      {"0050ff", Rgb{0x00, 0x50, 0xff}},
      {"ABCDEF", Rgb{0xab, 0xcd, 0xef}},
      {"a0B1c2", Rgb{0xa0, 0xb1, 0xc2}},
      {"000000", Rgb{0, 0, 0}},
      {"#0050ff", std::nullopt},
      {"#0050f", std::nullopt},
      {"0050f", std::nullopt},
      {"0050fff", std::nullopt},
      {"0050fg", std::nullopt},
      {" 0050ff", std::nullopt},
      {"0x50ff", std::nullopt},
      {"+050ff", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_color_hex(c.text);
    if (c.color) {
      // An ASSERT, because the next line dereferences the result, which is undefined when it holds
      // an error. It also leaves the whole test, so later rows do not run after such a failure.
      ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
      EXPECT_EQ(*parsed, *c.color);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().kind(), LedError::Kind::invalid_color);
      // The refused text is quoted back unchanged, with its leading blank or '#' if it has one.
      EXPECT_EQ(parsed.error().display(),
                "invalid color: expected 6 hex digits without '#', got " + std::string(c.text));
    }
  }
}

// Channels below 0x10 keep their leading zero: Rgb{0x01, 0x0a, 0x00} becomes "010a00". Without the
// padding the text would be shorter than six digits and parse_color_hex would refuse it.
TEST(EffectColorText, WritesTwoLowerCaseDigitsPerChannelRedFirst) {
  const std::pair<Rgb, std::string_view> cases[] = {
      {Rgb{0x00, 0x50, 0xff}, "0050ff"},
      {Rgb{0xab, 0xcd, 0xef}, "abcdef"},
      {Rgb{0x01, 0x0a, 0x00}, "010a00"},
      {Rgb{0xff, 0x00, 0x00}, "ff0000"},
  };
  for (const auto& [color, text] : cases) {
    EXPECT_EQ(color_hex(color), text);
    // Parsing the text must give the colour back, which holds both functions to the same channel
    // order. The comparison is false when the result holds an error, so no separate check for
    // success is needed.
    EXPECT_EQ(parse_color_hex(text), color);
  }
}

TEST(EffectDirection, NamesAreExactLowerCaseWords) {
  EXPECT_EQ(direction_name(Direction::left), "left");
  EXPECT_EQ(direction_name(Direction::right), "right");
  // The lookup neither folds case nor trims, unlike the identity fields further down, so "Left"
  // and " left" both give no direction.
  const std::pair<std::string_view, std::optional<Direction>> cases[] = {
      {"left", Direction::left}, {"right", Direction::right}, {"Left", std::nullopt},
      {"RIGHT", std::nullopt},   {" left", std::nullopt},     {"up", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, direction] : cases) {
    EXPECT_EQ(direction_from_name(name), direction) << name;
  }
}

// Fills an inventory entry for the identity tests. The vendor is fixed to an upper-case text with
// blanks around it, so each row that yields an identity also checks that the vendor is trimmed and
// lower-cased. Both UUIDs are unset unless a row gives them.
gpu::GpuInventoryEntry effect_gpu(std::optional<std::string> bus_id, std::string name,
                                  std::string kind = "physical",
                                  std::optional<std::string> uuid = std::nullopt,
                                  std::optional<std::string> parent_uuid = std::nullopt) {
  gpu::GpuInventoryEntry entry;
  entry.index = 0;
  entry.name = std::move(name);
  entry.kind = std::move(kind);
  entry.pci_bus_id = std::move(bus_id);
  entry.gpu_uuid = std::move(uuid);
  entry.parent_gpu_uuid = std::move(parent_uuid);
  entry.vendor = " NVIDIA ";
  return entry;
}

// The kind decides which UUID counts: a physical board uses its own, a MIG instance its parent's.
// "MIG-OWN" therefore appears in no expected identity, and a missing parent UUID gives none
// instead of falling back to the instance's. The bus id is brought to lower case with a four-digit
// domain: "00000000:3B:00.0" becomes "0000:3b:00.0". Without a usable bus id there is no identity
// at all, while a missing UUID just leaves that field empty.
TEST(EffectIdentity, BuiltFromTheInventoryEntryNormalised) {
  struct Case {
    std::string_view what;
    gpu::GpuInventoryEntry entry;
    std::optional<LedIdentity> identity;
  };
  const Case cases[] = {
      {"physical board",
       effect_gpu("00000000:3B:00.0", " NVIDIA GeForce RTX 4090\n", "physical", " GPU-ABC-1 "),
       LedIdentity{"0000:3b:00.0", "nvidia geforce rtx 4090", "nvidia", "gpu-abc-1"}},
      {"MIG instance names its parent board",
       effect_gpu("00000000:3B:00.0", "NVIDIA A100", "mig", "MIG-OWN", "GPU-PARENT"),
       LedIdentity{"0000:3b:00.0", "nvidia a100", "nvidia", "gpu-parent"}},
      {"MIG instance without a parent UUID has none",
       effect_gpu("00000000:3B:00.0", "NVIDIA A100", "mig", "MIG-OWN"),
       LedIdentity{"0000:3b:00.0", "nvidia a100", "nvidia", std::nullopt}},
      {"a physical board's parent UUID is ignored",
       effect_gpu("0000:01:00.0", "RTX", "physical", std::nullopt, "GPU-PARENT"),
       LedIdentity{"0000:01:00.0", "rtx", "nvidia", std::nullopt}},
      {"blank UUID counts as none", effect_gpu("0000:01:00.0", "RTX", "physical", " \t "),
       LedIdentity{"0000:01:00.0", "rtx", "nvidia", std::nullopt}},
      {"Unicode blanks are trimmed too",
       effect_gpu("0000:01:00.0", "\u00a0RTX 4090\u2003", "physical", "\u00a0GPU-X"),
       LedIdentity{"0000:01:00.0", "rtx 4090", "nvidia", "gpu-x"}},
      {"no PCI bus id", effect_gpu(std::nullopt, "RTX"), std::nullopt},
      {"PCI bus id without a sysfs form", effect_gpu("not-an-address", "RTX"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both sides are optionals, so a row that expects no identity fails if one is returned.
    EXPECT_EQ(led_identity_from_gpu(c.entry), c.identity);
  }
}

LedModeInfo effect_mode(std::string id, std::uint8_t colors_min, std::uint8_t colors_max,
                        bool speed, bool brightness, bool direction) {
  // The label has to be made before id is moved into the struct below, because a moved-from string
  // has no specified content.
  std::string label = mode_label(id);
  return LedModeInfo{.id = std::move(id),
                     .label = std::move(label),
                     .colors_min = colors_min,
                     .colors_max = colors_max,
                     .speed = speed,
                     .brightness = brightness,
                     .direction = direction};
}

// One mode per combination of parameters, so every form can be reached.
const std::vector<LedModeInfo>& effect_modes() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The three flags have eight combinations and the eight modes cover one each. "rainbow"
  // takes all three parameters and leads to two forms, one per direction, which makes nine forms
  // in total.
  static const std::vector<LedModeInfo> modes{
      effect_mode("static", 1, 1, false, false, false),
      effect_mode("flash", 0, 2, true, false, false),
      effect_mode("glow", 0, 0, false, true, false),
      effect_mode("scroll", 0, 0, false, false, true),
      effect_mode("breathing", 1, 7, true, true, false),
      effect_mode("chase", 1, 1, true, false, true),
      effect_mode("sweep", 0, 0, false, true, true),
      effect_mode("rainbow", 0, 0, true, true, true),
  };
  return modes;
}

// A parameter left out stays unset, which is not the same as a given zero: the check treats the
// first as missing and the second as present.
EffectRequest effect_request(std::string effect, std::size_t colors = 0,
                             std::optional<std::uint8_t> speed = std::nullopt,
                             std::optional<std::uint8_t> brightness = std::nullopt,
                             std::optional<Direction> direction = std::nullopt) {
  EffectRequest request{.effect = std::move(effect),
                        .colors = {},
                        .speed = speed,
                        .brightness = brightness,
                        .direction = direction};
  for (std::size_t i = 0; i < colors; ++i) {
    // The red channel carries the index, so a lost or reordered colour shows when the lists are
    // compared. It wraps past 255, which does no harm in the row with 300 colours, where just the
    // count matters.
    request.colors.push_back(Rgb{static_cast<std::uint8_t>(i), 0x50, 0xff});
  }
  return request;
}

// Zero is a real value here: flash at speed 0 and sweep at brightness 0 must still get the form
// that includes the parameter. A check that took zero for "not given" would fail these rows.
TEST(EffectParamsCheck, AcceptsWhatTheModeTakesInTheMatchingForm) {
  struct Case {
    EffectRequest request;
    EffectForm form;
  };
  const Case cases[] = {
      {effect_request("static", 1), EffectForm::none},
      {effect_request("flash", 2, 0), EffectForm::speed},
      {effect_request("glow", 0, std::nullopt, 100), EffectForm::brightness},
      {effect_request("scroll", 0, std::nullopt, std::nullopt, Direction::right),
       EffectForm::direction},
      {effect_request("breathing", 7, 30, 70), EffectForm::speed_brightness},
      {effect_request("chase", 1, 100, std::nullopt, Direction::left), EffectForm::speed_direction},
      {effect_request("sweep", 0, std::nullopt, 0, Direction::right),
       EffectForm::brightness_direction},
      {effect_request("rainbow", 0, 50, 100, Direction::left), EffectForm::speed_brightness_left},
      {effect_request("rainbow", 0, 50, 100, Direction::right), EffectForm::speed_brightness_right},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.effect + " " + std::string(effect_form_name(c.form)));
    const auto params = build_effect_params(c.request, effect_modes());
    ASSERT_TRUE(params.has_value()) << params.error().display();
    EXPECT_EQ(params->mode, c.request.effect);
    EXPECT_EQ(params->colors, c.request.colors);
    EXPECT_EQ(params->form, c.form);
    EXPECT_EQ(params->has_speed(), c.request.speed.has_value());
    EXPECT_EQ(params->has_brightness(), c.request.brightness.has_value());
    EXPECT_EQ(params->has_direction(), c.request.direction.has_value());
    // Values are compared where the request gave one. For an absent parameter the test asks no
    // particular content of the field.
    if (c.request.speed) EXPECT_EQ(params->speed, *c.request.speed);
    if (c.request.brightness) EXPECT_EQ(params->brightness, *c.request.brightness);
    if (c.request.direction) EXPECT_EQ(params->direction, *c.request.direction);
  }
}

// The order is known mode, colour count, then the parameters, and one error is reported even if
// several things are wrong. Breathing with just a direction lacks speed and brightness and has a
// parameter it does not take, yet the answer names speed. The reported count stops at 255: 300
// colours give "got 255", where a plain cast to eight bits would give 44.
TEST(EffectParamsCheck, RefusesTheFirstMismatchAsUnsupported) {
  struct Case {
    EffectRequest request;
    std::string_view text;
  };
  const Case cases[] = {
      {effect_request("strobe", 1), "unknown RGB effect strobe"},
      {effect_request("Static", 1), "unknown RGB effect Static"},
      {effect_request("", 1), "unknown RGB effect "},
      {effect_request("static", 0), "effect static expects 1..=1 colors, got 0"},
      {effect_request("static", 2), "effect static expects 1..=1 colors, got 2"},
      {effect_request("breathing", 8, 30, 70), "effect breathing expects 1..=7 colors, got 8"},
      {effect_request("static", 300), "effect static expects 1..=1 colors, got 255"},
      {effect_request("rainbow", 1, 50, 100, Direction::left),
       "effect rainbow expects 0..=0 colors, got 1"},
      // The colour count is checked before any parameter.
      {effect_request("static", 0, 50), "effect static expects 1..=1 colors, got 0"},
      {effect_request("static", 1, 50), "effect static does not accept parameter speed"},
      {effect_request("static", 1, std::nullopt, 100),
       "effect static does not accept parameter brightness"},
      {effect_request("static", 1, std::nullopt, std::nullopt, Direction::left),
       "effect static does not accept parameter direction"},
      {effect_request("breathing", 1, std::nullopt, 70),
       "effect breathing requires parameter speed"},
      {effect_request("breathing", 1, 30), "effect breathing requires parameter brightness"},
      {effect_request("rainbow", 0, 50, 100), "effect rainbow requires parameter direction"},
      // Speed before brightness before direction.
      {effect_request("breathing", 1, std::nullopt, std::nullopt, Direction::left),
       "effect breathing requires parameter speed"},
      {effect_request("flash", 0, 30, 70, Direction::left),
       "effect flash does not accept parameter brightness"},
      {effect_request("glow", 0, std::nullopt, 70, Direction::left),
       "effect glow does not accept parameter direction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto params = build_effect_params(c.request, effect_modes());
    ASSERT_FALSE(params.has_value());
    EXPECT_EQ(params.error(), LedError::unsupported(std::string(c.text)));
  }
}

}  // namespace
}  // namespace velmora::led
