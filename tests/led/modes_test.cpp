#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "modules/led/rgb.hpp"
#include "util/binder.hpp"
#include "util/json.hpp"

namespace velmora::led {
namespace {

std::string read_file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ControllerKind kind_at(std::size_t i) { return static_cast<ControllerKind>(i); }

TEST(ModeTables, EveryFamilySerialisesAsItsGoldenTable) {
  const auto golden =
      json::OJson::parse(read_file_text(VLMR_SOURCE_DIR "/tests/led/golden_modes.json"));
  ASSERT_EQ(golden.size(), kControllerKindCount);
  for (std::size_t i = 0; i < kControllerKindCount; ++i) {
    const auto kind = kind_at(i);
    const std::string name(controller_kind_name(kind));
    SCOPED_TRACE(name);
    ASSERT_TRUE(golden.contains(name));
    EXPECT_EQ(json::dump_pretty(json::to_json(family_modes(kind))),
              json::dump_pretty(golden.at(name)));
  }
}

TEST(ModeTables, IdsAreUniqueLowerCaseWordsAndRangesAreOrdered) {
  for (std::size_t i = 0; i < kControllerKindCount; ++i) {
    SCOPED_TRACE(controller_kind_name(kind_at(i)));
    std::set<std::string> seen;
    for (const auto& mode : family_modes(kind_at(i))) {
      EXPECT_TRUE(seen.insert(mode.id).second) << mode.id;
      EXPECT_EQ(mode.id.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string::npos);
      EXPECT_LE(mode.colors_min, mode.colors_max) << mode.id;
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
  EXPECT_FALSE(controller_kind_from_name("enegpu"));
  EXPECT_EQ(family_info(ControllerKind::GalaxV2).display_name, "Galax/KFA2 v2");
  EXPECT_EQ(family_info(ControllerKind::Colorful).snapshot_tag, 0x61);
  EXPECT_EQ(family_info(ControllerKind::MsiGpu).snapshot_tag,
            family_info(ControllerKind::MsiGpuV2).snapshot_tag);
}

TEST(Snapshots, AnEmptyOrForeignSnapshotIsRefusedAndTheTagIsStripped) {
  const std::uint8_t own[] = {0xe0, 1, 2};
  const std::uint8_t foreign[] = {0xa0, 1, 2};
  auto payload = snapshot_payload(own, 0xe0);
  ASSERT_TRUE(payload);
  EXPECT_EQ(Bytes(payload->begin(), payload->end()), (Bytes{1, 2}));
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
    EXPECT_EQ(
        unexpected_form(params).display(),
        "unsupported: effect wave has unexpected validated parameter form " + std::string(c.name));
  }
}

TEST(LedErrors, EachKindDisplaysWithItsPrefix) {
  EXPECT_EQ(LedError::no_controller("GPU 1").display(), "no controllable RGB controller for GPU 1");
  EXPECT_EQ(LedError::i2c("x").display(), "i2c error: x");
  EXPECT_EQ(LedError::invalid_color("x").display(), "invalid color: x");
  EXPECT_EQ(LedError::unsupported("x").display(), "unsupported: x");
}

}  // namespace
}  // namespace velmora::led
