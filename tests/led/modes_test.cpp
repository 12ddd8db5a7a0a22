/*
 * Checks the lookup tables and small helpers that the LED controller families share, with no bus
 * or device involved. The table tests walk the controller kinds by index through kind_at up to
 * kControllerKindCount, so a kind added to that range is covered without touching the loops. Mode
 * tables are compared with a golden JSON file and also held to general rules, while the helpers
 * for snapshots, effect forms, colours and errors are checked against literal values.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "modules/led/rgb.hpp"
#include "util/binder.hpp"
#include "util/json.hpp"

namespace velmora::led {
namespace {

// Returns the whole file as text. A file that cannot be opened gives an empty string, with no
// error raised here.
std::string read_file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Needs i below kControllerKindCount and kinds numbered from zero without gaps, since the cast
// checks nothing.
ControllerKind kind_at(std::size_t i) { return static_cast<ControllerKind>(i); }

TEST(ModeTables, EveryFamilySerialisesAsItsGoldenTable) {
  const auto golden =
      json::OJson::parse(read_file_text(std::string(VLMR_SOURCE_DIR) + "/tests/led/golden_modes.json"));
  // With the sizes equal and each name looked up below, a family left over in the golden file is
  // noticed as well as a missing one.
  ASSERT_EQ(golden.size(), kControllerKindCount);
  for (std::size_t i = 0; i < kControllerKindCount; ++i) {
    const auto kind = kind_at(i);
    const std::string name(controller_kind_name(kind));
    SCOPED_TRACE(name);
    ASSERT_TRUE(golden.contains(name));
    // Comparing formatted text instead of values lets a mismatch print as a line-by-line
    // difference.
    EXPECT_EQ(json::dump_pretty(json::to_json(family_modes(kind))),
              json::dump_pretty(golden.at(name)));
  }
}

TEST(ModeTables, IdsAreUniqueLowerCaseWordsAndRangesAreOrdered) {
  for (std::size_t i = 0; i < kControllerKindCount; ++i) {
    SCOPED_TRACE(controller_kind_name(kind_at(i)));
    // Starts empty for each family, because ids must be unique within a family but may recur in
    // another.
    std::set<std::string> seen;
    for (const auto& mode : family_modes(kind_at(i))) {
      // insert reports false in second when the id was already there, which is how a duplicate
      // shows up.
      EXPECT_TRUE(seen.insert(mode.id).second) << mode.id;
      EXPECT_EQ(mode.id.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string::npos);
      EXPECT_LE(mode.colors_min, mode.colors_max) << mode.id;
      // The stored label must equal the one derived from the id, so the two cannot drift apart.
      EXPECT_EQ(mode.label, mode_label(mode.id));
    }
  }
}

TEST(ModeTables, LabelsCapitaliseEachWordAndReplaceHyphens) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"double-flashing", "Double Flashing"},
      {"external-sync", "External Sync"},
      {"off", "Off"},
      {"rainbow-wave", "Rainbow Wave"},
  };
  for (const auto& [id, label] : cases) EXPECT_EQ(mode_label(id), label);
}

TEST(FamilyTable, KindsRoundTripThroughTheirNamesAndTagsMatchTheSnapshots) {
  for (std::size_t i = 0; i < kControllerKindCount; ++i) {
    const auto kind = kind_at(i);
    EXPECT_EQ(controller_kind_from_name(controller_kind_name(kind)), kind);
    const auto& info = family_info(kind);
    EXPECT_EQ(info.kind, kind);
    EXPECT_TRUE(info.restore == "exact" || info.restore == "off") << info.display_name;
  }
  // A name that matches no kind gives an empty result, not a default kind.
  EXPECT_FALSE(controller_kind_from_name("enegpu"));
  EXPECT_EQ(family_info(ControllerKind::GalaxV2).display_name, "Galax/KFA2 v2");
  EXPECT_EQ(family_info(ControllerKind::Colorful).snapshot_tag, 0x61);
  // These two kinds share a tag, so the tag check alone cannot tell their snapshots apart.
  EXPECT_EQ(family_info(ControllerKind::MsiGpu).snapshot_tag,
            family_info(ControllerKind::MsiGpuV2).snapshot_tag);
}

TEST(Snapshots, AnEmptyOrForeignSnapshotIsRefusedAndTheTagIsStripped) {
  const std::uint8_t own[] = {0xe0, 1, 2};
  const std::uint8_t foreign[] = {0xa0, 1, 2};
  // The first byte is the tag and the rest is the payload: {0xe0, 1, 2} yields {1, 2} when 0xe0 is
  // expected.
  auto payload = snapshot_payload(own, 0xe0);
  ASSERT_TRUE(payload);
  EXPECT_EQ(Bytes(payload->begin(), payload->end()), (Bytes{1, 2}));
  // An empty snapshot has no tag byte to look at, so it must be refused before the first byte is
  // read, with the same message as a foreign one.
  for (auto bytes : {std::span<const std::uint8_t>(foreign), std::span<const std::uint8_t>()}) {
    auto refused = snapshot_payload(bytes, 0xe0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "unsupported: restore called with a snapshot from a different controller");
  }
}

TEST(EffectForms, EachFormNamesAndCarriesExactlyItsParameters) {
  struct Case {
    EffectForm form;
    std::string_view name;
    bool speed, brightness, direction;
  };
  // The left and right forms share one name, so a form cannot be recovered from its name.
  const Case cases[] = {
      {EffectForm::speed_brightness_left, "speed+brightness+direction", true, true, true},
      {EffectForm::speed_brightness_right, "speed+brightness+direction", true, true, true},
      {EffectForm::none, "none", false, false, false},
      {EffectForm::speed, "speed", true, false, false},
      {EffectForm::brightness, "brightness", false, true, false},
      {EffectForm::direction, "direction", false, false, true},
      {EffectForm::speed_brightness, "speed+brightness", true, true, false},
      {EffectForm::speed_direction, "speed+direction", true, false, true},
      {EffectForm::brightness_direction, "brightness+direction", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EffectParams params{.mode = "wave", .form = c.form};
    EXPECT_EQ(effect_form_name(c.form), c.name);
    EXPECT_EQ(params.has_speed(), c.speed);
    EXPECT_EQ(params.has_brightness(), c.brightness);
    EXPECT_EQ(params.has_direction(), c.direction);
    // The message joins the mode and the form name, as in "effect wave has unexpected validated
    // parameter form speed".
    EXPECT_EQ(
        unexpected_form(params).display(),
        "unsupported: effect wave has unexpected validated parameter form " + std::string(c.name));
  }
}

TEST(RequestColours, MissingColoursRepeatTheLastExtraOnesAreIgnoredAndNoneIsBlack) {
  constexpr Rgb kC1{0x12, 0x34, 0x56};
  constexpr Rgb kC2{0x9a, 0xbc, 0xde};
  constexpr Rgb kC3{0x01, 0x02, 0x03};
  constexpr Rgb kRed{0xff, 0x00, 0x00};
  constexpr Rgb kGreen{0x00, 0xff, 0x00};
  constexpr Rgb kBlue{0x00, 0x00, 0xff};
  const std::vector<Rgb> none;
  const std::vector<Rgb> one{kC1};
  const std::vector<Rgb> two{kC1, kC2};
  const std::vector<Rgb> three{kRed, kGreen, kBlue};
  const std::vector<Rgb> four{kC1, kC2, kC3, kRed};
  const struct {
    // Points at the vectors declared above, which therefore have to outlive the table.
    const std::vector<Rgb>* colors;
    std::size_t index;
    Rgb expected;
  } cases[] = {
      {&none, 0, kBlack}, {&none, 1, kBlack}, {&none, 2, kBlack}, {&none, 5, kBlack},
      {&one, 0, kC1},     {&one, 1, kC1},     {&one, 2, kC1},     {&two, 0, kC1},
      {&two, 1, kC2},     {&two, 2, kC2},     {&two, 6, kC2},     {&three, 0, kRed},
      {&three, 2, kBlue}, {&three, 3, kBlue}, {&three, 7, kBlue}, {&four, 2, kC3},
      {&four, 3, kRed},
  };
  // An index past the end falls back to the last colour: with two colours, index 1 and index 6
  // both give kC2. An empty list has no last colour and gives black at any index tried.
  for (const auto& c : cases) {
    EXPECT_EQ(color_or_last(*c.colors, c.index), c.expected)
        << c.colors->size() << " colours, index " << c.index;
  }
}

TEST(LedErrors, EachKindDisplaysWithItsPrefix) {
  // This kind wraps the target's name in a complete sentence; the other three put a fixed prefix
  // and a colon before the detail.
  EXPECT_EQ(LedError::no_controller("GPU 1").display(), "no controllable RGB controller for GPU 1");
  EXPECT_EQ(LedError::i2c("x").display(), "i2c error: x");
  EXPECT_EQ(LedError::invalid_color("x").display(), "invalid color: x");
  EXPECT_EQ(LedError::unsupported("x").display(), "unsupported: x");
}

}  // namespace
}  // namespace velmora::led
