// The one interface the lighting code sees of a board's RGB controller, whatever its family: who
// it is, its zones, whether a snapshot brings the previous state back, a static colour, snapshot
// and restore, off, its effect modes and how to apply a validated effect. Also the identity and
// mode table of every family, so that callers can list modes without a controller at hand.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "modules/led/i2c.hpp"
#include "util/binder.hpp"

namespace velmora::led {

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// Red in the low byte, green in the middle, blue in the high byte: the families that take a
// colour as one number read it this way.
constexpr std::uint32_t rgb_as_number(Rgb c) {
  return std::uint32_t{c.red} | (std::uint32_t{c.green} << 8) | (std::uint32_t{c.blue} << 16);
}

inline constexpr Rgb kBlack{0, 0, 0};

// Colour `i` of a request: the i-th colour, the last one when the request has fewer, black when
// it has none. Families with more colour slots than a mode needs fill them this way.
Rgb color_or_last(std::span<const Rgb> colors, std::size_t i);

// Which controller family a candidate names; the values and names are part of the diagnostics.
enum class ControllerKind : std::uint8_t {
  EneGpu = 0,
  AuraGpuDirect = 1,
  MsiGpu = 2,
  MsiGpuV2 = 3,
  GigabyteFusionGpu = 4,
  GigabyteFusion2Gpu = 5,
  GigabyteFusion2Blackwell = 6,
  EvgaGpuV1 = 7,
  EvgaGpuV2 = 8,
  EvgaGpuV3 = 9,
  EvgaGp102 = 10,
  PnyGpu = 11,
  PnyLovelace = 12,
  PnyArgbEpicX = 13,
  GalaxV1 = 14,
  GalaxV2 = 15,
  Colorful = 16,
};
inline constexpr std::size_t kControllerKindCount = 17;

// "EneGpu", "AuraGpuDirect", ...
std::string_view controller_kind_name(ControllerKind kind);
std::optional<ControllerKind> controller_kind_from_name(std::string_view name);

struct LedModeInfo {
  std::string id;
  std::string label;
  std::uint8_t colors_min = 0;
  std::uint8_t colors_max = 0;
  bool speed = false;
  bool brightness = false;
  bool direction = false;
  friend bool operator==(const LedModeInfo&, const LedModeInfo&) = default;
};

// The words of an id with capitals, hyphens as blanks: "double-flashing" -> "Double Flashing".
std::string mode_label(std::string_view id);

// The nine parameter forms an effect arrives in; the numbers are the forms' own.
enum class EffectForm : std::uint8_t {
  speed_brightness_left = 0,   // speed, brightness, direction left
  speed_brightness_right = 1,  // speed, brightness, direction right
  none = 2,
  speed = 3,
  brightness = 4,
  direction = 5,
  speed_brightness = 6,
  speed_direction = 7,
  brightness_direction = 8,
};

enum class Direction : std::uint8_t { left = 0, right = 1 };

// "none", "speed", "brightness", "direction", "speed+brightness", "speed+direction",
// "brightness+direction", "speed+brightness+direction" (forms 0 and 1).
std::string_view effect_form_name(EffectForm form);

// A validated effect: the mode is in the controller's table, the colour count lies in the mode's
// range and the form carries exactly the parameters the mode declares. Fields the form does not
// carry are 0 / left and mean nothing.
struct EffectParams {
  std::string mode;
  std::vector<Rgb> colors;
  EffectForm form = EffectForm::none;
  std::uint8_t speed = 0;       // percent, 0 to 100
  std::uint8_t brightness = 0;  // percent, 0 to 100
  Direction direction = Direction::left;

  bool has_speed() const;
  bool has_brightness() const;
  bool has_direction() const;
};

// The refusal of a mode or form a family has no encoding for, raised before anything is written:
// "effect <mode> has unexpected validated parameter form <form name>" (unsupported kind).
LedError unexpected_form(const EffectParams& params);

class RgbController {
 public:
  virtual ~RgbController() = default;
  virtual std::string_view id() const = 0;
  virtual std::string_view display_name() const = 0;
  virtual std::uint32_t zone_count() const = 0;
  // "exact" or "off".
  virtual std::string_view restore_capability() const = 0;
  virtual LedResult<> set_static_color(Rgb color) = 0;
  // The family's tag, then its payload.
  virtual LedResult<Bytes> snapshot() = 0;
  virtual LedResult<> restore(std::span<const std::uint8_t> snapshot) = 0;
  virtual LedResult<> turn_off() = 0;
  // Built fresh on each call.
  virtual std::vector<LedModeInfo> modes() const = 0;
  virtual LedResult<> apply_effect(const EffectParams& params) = 0;
};
using RgbControllerPtr = std::unique_ptr<RgbController>;

// One row of the family table.
struct FamilyInfo {
  ControllerKind kind;
  std::string_view id;
  std::string_view display_name;
  std::uint32_t zones;  // the fixed count; ENE and Epic-X decide theirs at construction
  std::string_view restore;
  std::uint8_t snapshot_tag;
};
const FamilyInfo& family_info(ControllerKind kind);

// The family's mode table in its order.
std::vector<LedModeInfo> family_modes(ControllerKind kind);

// The payload of a snapshot carrying `tag`; an empty snapshot or another tag gives "restore
// called with a snapshot from a different controller" (unsupported).
LedResult<std::span<const std::uint8_t>> snapshot_payload(std::span<const std::uint8_t> snapshot,
                                                          std::uint8_t tag);

// What every family shares: the bus and chip address it owns, and its row of the family table.
// Families override zone_count where the chip decides it.
class FamilyController : public RgbController {
 public:
  std::string_view id() const override { return info_->id; }
  std::string_view display_name() const override { return info_->display_name; }
  std::uint32_t zone_count() const override { return info_->zones; }
  std::string_view restore_capability() const override { return info_->restore; }
  std::vector<LedModeInfo> modes() const override { return family_modes(info_->kind); }

  ControllerKind kind() const { return info_->kind; }
  std::uint8_t address() const { return address_; }

 protected:
  FamilyController(ControllerKind kind, I2cBusPtr bus, std::uint8_t address);

  I2cBus& bus() { return *bus_; }
  std::uint8_t tag() const { return info_->snapshot_tag; }
  // The tag alone: the snapshot of a family whose restore switches the light off.
  Bytes tag_only_snapshot() const { return Bytes{info_->snapshot_tag}; }
  // A well-tagged snapshot switches the light off (restore capability "off").
  LedResult<> restore_by_turning_off(std::span<const std::uint8_t> snapshot);

 private:
  const FamilyInfo* info_;
  I2cBusPtr bus_;
  std::uint8_t address_;
};

}  // namespace velmora::led

namespace velmora::json {

// How the controller sees a mode: {"id","label","colorsMin","colorsMax","speed","brightness",
// "direction"}.
template <>
struct Record<led::LedModeInfo> {
  static constexpr std::string_view kName = "LedModeInfo";
  static constexpr auto kFields = std::make_tuple(
      field("id", &led::LedModeInfo::id), field("label", &led::LedModeInfo::label),
      field("colorsMin", &led::LedModeInfo::colors_min),
      field("colorsMax", &led::LedModeInfo::colors_max), field("speed", &led::LedModeInfo::speed),
      field("brightness", &led::LedModeInfo::brightness),
      field("direction", &led::LedModeInfo::direction));
};

}  // namespace velmora::json
