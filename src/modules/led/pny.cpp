/*
 * Builds the I2C messages that light three families of cards and sends them. Each family has its
 * own controller class: apply_effect picks a branch or table row by mode name and form, free
 * functions turn colour, speed and brightness into a complete list of messages, and write_all
 * sends that list in order. A request that fits no branch is refused before the first write. The
 * one piece of state the classes here add is the fourth-zone flag, fixed at construction.
 * make_pny_controller at the end maps a controller kind to its class.
 */
#include "modules/led/pny.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modules/led/families.hpp"

namespace velmora::led {
namespace pny_detail {

// Percent to 0..255, rounded; above 100 counts as 100. Used for brightness bytes and for the
// Turing-Ada strobe speed.
std::uint8_t percent_byte(std::uint8_t percent) {
  const unsigned p = std::min<unsigned>(percent, 100);
  // Adding half the divisor before dividing rounds to nearest: 50 gives (12750 + 50) / 100 = 128,
  // and 100 gives 25550 / 100 = 255, so the cast cannot overflow.
  return static_cast<std::uint8_t>((p * 255 + 50) / 100);
}

// The chips take a period rather than a speed: speed 100 gives 0, the shortest. Above 100 counts
// as 100.
std::uint8_t inverted_speed(std::uint8_t speed) {
  // Without the check, 101 would give -1, which the cast turns into 255 instead of the shortest
  // period.
  return speed > 100 ? 0 : static_cast<std::uint8_t>(100 - speed);
}

// The inverted speed scaled to a mode's own range 0..top, rounded.
std::uint8_t inverted_speed_value(std::uint8_t speed, std::uint8_t top) {
  // Speed 0 gives top itself and speed 100 gives 0. Halves round up: speed 50 with top 25 is (50 *
  // 25 + 50) / 100 = 13. The result stays within 0..top, so the cast loses nothing.
  return static_cast<std::uint8_t>((unsigned{inverted_speed(speed)} * top + 50) / 100);
}

namespace {

// Modes that show colour 0 get exactly one colour after validation; a list that somehow arrives
// empty is refused before anything is written rather than guessed at.
LedResult<Rgb> first_color(const EffectParams& params) {
  // front() on an empty vector is undefined behaviour, so the callers take colour 0 through this
  // check and pass its error on.
  if (params.colors.empty()) {
    return std::unexpected(
        LedError::unsupported("effect " + params.mode + " expects 1..=1 colors, got 0"));
  }
  return params.colors.front();
}

// Stops at the first failed write; the writes before it stay on the chip.
LedResult<> write_all(I2cBus& bus, std::uint8_t address, const std::vector<Bytes>& messages) {
  // Messages go out in list order, which the builders below rely on. An empty list succeeds
  // without touching the bus.
  for (const auto& message : messages) {
    if (auto written = bus.write(address, message); !written) return written;
  }
  return {};
}

// Turing-Ada: every write is one register and its value.
Bytes register_write(std::uint8_t reg, std::uint8_t value) { return {reg, value}; }

constexpr std::uint8_t kTuringModeReg = 0xe0;

// Solid colour: mode register 0, 0x60 set to 1, then the colour and the level. Blue is sent before
// green, which does no harm to the mapping because each write names its own register. `level` is a
// percentage and is not scaled here.
std::vector<Bytes> turing_static_writes(Rgb color, std::uint8_t level) {
  return {register_write(kTuringModeReg, 0x00), register_write(0x60, 0x01),
          register_write(0x6c, color.red),      register_write(0x6e, color.blue),
          register_write(0x6d, color.green),    register_write(0x6f, level)};
}

// Clears the mode and 0x60 but leaves the colour and level registers as they were, so it is
// shorter than a static black.
std::vector<Bytes> turing_off_writes() {
  return {register_write(kTuringModeReg, 0x00), register_write(0x60, 0x00)};
}

// The animated modes fill the registers from 0xe0 upwards, one write each.
std::vector<Bytes> turing_run_writes(std::span<const std::uint8_t> values) {
  std::vector<Bytes> writes;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The position in `values` is the register offset, so inserting or dropping a value shifts the
    // ones after it: strobe's nine values land in 0xe0 to 0xe8.
    writes.push_back(register_write(static_cast<std::uint8_t>(kTuringModeReg + i), values[i]));
  }
  return writes;
}

// The speed percentage goes into 0xe2 as given, neither inverted nor scaled.
std::vector<Bytes> turing_color_cycle_writes(std::uint8_t speed) {
  const std::array<std::uint8_t, 4> values{0x01, 0x00, speed, 0x1f};
  return turing_run_writes(values);
}

// Speed is scaled to a byte while brightness stays a percentage: speed 50 and brightness 50 put
// 128 in 0xe2 and 50 in 0xe7. The colour sits between them in 0xe4 to 0xe6.
std::vector<Bytes> turing_strobe_writes(std::uint8_t speed, std::uint8_t brightness, Rgb color) {
  const std::array<std::uint8_t, 9> values{
      0x02, 0x00, percent_byte(speed), 0x00, color.red, color.green, color.blue, brightness, 0x05};
  return turing_run_writes(values);
}

constexpr std::uint8_t kLovelaceZones = 3;

// Colours one zone. The zone number takes the fourth byte, where the effect frame below has its
// speed, and the third byte is fixed at 0xff.
Bytes lovelace_zone_frame(std::uint8_t zone, Rgb color) {
  return {0x02, 0x06, 0xff, zone, 0x00, color.red, color.green, color.blue};
}

// One frame per zone, numbered from 0, so a static colour takes three writes, and a failure part
// way leaves the later zones unchanged.
std::vector<Bytes> lovelace_static_frames(Rgb color) {
  std::vector<Bytes> frames;
  for (std::uint8_t zone = 0; zone < kLovelaceZones; ++zone) {
    frames.push_back(lovelace_zone_frame(zone, color));
  }
  return frames;
}

Bytes lovelace_off_frame() { return {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}; }

// One frame sets the whole effect, with no zone number in it. Brightness and speed must already be
// scaled by the caller; they are sent as they are.
Bytes lovelace_effect_frame(std::uint8_t mode, std::uint8_t brightness, std::uint8_t speed,
                            Rgb color) {
  return {0x02, mode, brightness, speed, 0x00, color.red, color.green, color.blue};
}

// The group number is the first byte of every frame of this family, and LEDs are counted from 0
// within their group.
constexpr std::uint8_t kEpicXFirstGroup = 4;
constexpr std::uint8_t kEpicXSecondGroup = 2;
constexpr std::uint8_t kEpicXFourthZoneGroup = 15;
constexpr std::uint8_t kEpicXFirstGroupLeds = 24;
constexpr std::uint8_t kEpicXSecondGroupLeds = 17;
// The cards with a fourth zone carry two more LEDs in the second group.
constexpr std::uint8_t kEpicXSecondGroupLedsWithFourthZone = 19;

Bytes epicx_group_header(std::uint8_t group) { return {group, 0x09, 0xff, 0x00, 0x00, 0x00, 0x00}; }

Bytes epicx_led_frame(std::uint8_t group, std::uint8_t led, Rgb color) {
  return {group, 0x09, 0xff, led, 0x00, color.red, color.green, color.blue};
}

// Has no room for a colour: the last four bytes are zero, so the effects sent this way take none
// from the request.
Bytes epicx_mode_frame(std::uint8_t group, std::uint8_t mode, std::uint8_t brightness,
                       std::uint8_t speed) {
  return {group, mode, brightness, speed, 0x00, 0x00, 0x00, 0x00};
}

// Appends to the frames already there, the group's header first and then one frame per LED.
void append_epicx_group(std::vector<Bytes>& frames, std::uint8_t group, std::uint8_t leds,
                        Rgb color) {
  frames.push_back(epicx_group_header(group));
  for (std::uint8_t led = 0; led < leds; ++led) {
    frames.push_back(epicx_led_frame(group, led, color));
  }
}

// Without a fourth zone this is 25 + 18 = 43 messages; with one it is 25 + 20 + 2 = 47, as the
// second group grows by two LEDs and a one-LED group is added.
std::vector<Bytes> epicx_static_frames(Rgb color, bool fourth_zone) {
  std::vector<Bytes> frames;
  append_epicx_group(frames, kEpicXFirstGroup, kEpicXFirstGroupLeds, color);
  append_epicx_group(frames, kEpicXSecondGroup,
                     fourth_zone ? kEpicXSecondGroupLedsWithFourthZone : kEpicXSecondGroupLeds,
                     color);
  if (fourth_zone) append_epicx_group(frames, kEpicXFourthZoneGroup, 1, color);
  return frames;
}

// Every group gets the same mode, brightness and speed, in two frames or three with a fourth zone.
std::vector<Bytes> epicx_mode_frames(std::uint8_t mode, std::uint8_t brightness, std::uint8_t speed,
                                     bool fourth_zone) {
  std::vector<Bytes> frames{epicx_mode_frame(kEpicXFirstGroup, mode, brightness, speed),
                            epicx_mode_frame(kEpicXSecondGroup, mode, brightness, speed)};
  if (fourth_zone)
    frames.push_back(epicx_mode_frame(kEpicXFourthZoneGroup, mode, brightness, speed));
  return frames;
}

// Returns a pointer into `rows`, or null when no row has that name. The array must outlive the
// result, which the constexpr tables at namespace scope do.
template <typename Row, std::size_t N>
const Row* find_mode(const std::array<Row, N>& rows, std::string_view mode) {
  const auto it = std::ranges::find(rows, mode, &Row::mode);
  return it == rows.end() ? nullptr : &*it;
}

// Each branch of apply_effect needs both the mode name and its form to match, so a known mode in
// another form falls through to the error at the end. Brightness is passed on as a percentage in
// both modes that take it.
class PnyTuringAdaController final : public FamilyController {
 public:
  PnyTuringAdaController(I2cBusPtr bus, std::uint8_t address)
      : FamilyController(ControllerKind::PnyGpu, std::move(bus), address) {}

  LedResult<> set_static_color(Rgb color) override {
    return send(turing_static_writes(color, kFullLevel));
  }
  LedResult<Bytes> snapshot() override { return tag_only_snapshot(); }
  LedResult<> restore(std::span<const std::uint8_t> snapshot) override {
    return restore_by_turning_off(snapshot);
  }
  // Sends the six static writes with black at full level, whereas the "off" effect sends the two
  // writes that clear the mode and 0x60.
  LedResult<> turn_off() override { return set_static_color(kBlack); }

  LedResult<> apply_effect(const EffectParams& params) override {
    if (params.mode == "off" && params.form == EffectForm::none) return send(turing_off_writes());
    if (params.mode == "static" && params.form == EffectForm::brightness) {
      auto color = first_color(params);
      if (!color) return std::unexpected(color.error());
      return send(turing_static_writes(*color, params.brightness));
    }
    if (params.mode == "color-cycle" && params.form == EffectForm::speed) {
      return send(turing_color_cycle_writes(params.speed));
    }
    if (params.mode == "strobe" && params.form == EffectForm::speed_brightness) {
      auto color = first_color(params);
      if (!color) return std::unexpected(color.error());
      return send(turing_strobe_writes(params.speed, params.brightness, *color));
    }
    return std::unexpected(unexpected_form(params));
  }

 private:
  // The level register takes the brightness percentage as it is; 0x64 is 100 %.
  static constexpr std::uint8_t kFullLevel = 0x64;

  LedResult<> send(const std::vector<Bytes>& writes) { return write_all(bus(), address(), writes); }
};

// One animated mode. `form` is the one form the mode accepts, and `speed_top` is the speed byte
// sent at speed 0: flashing goes from 77 at speed 0 through 39 at speed 50 to 0 at speed 100.
struct PnyLovelaceEffect {
  std::string_view mode;
  EffectForm form;
  std::uint8_t mode_byte;
  std::uint8_t speed_top;
  bool shows_color;  // otherwise the frame's colour is black
};

// "breathing" takes no brightness and always runs at full brightness.
constexpr std::array<PnyLovelaceEffect, 4> kPnyLovelaceEffects{{
    {"breathing", EffectForm::speed, 2, 25, true},
    {"color-cycle", EffectForm::speed_brightness, 3, 178, false},
    {"wave", EffectForm::speed_brightness, 4, 191, false},
    {"flashing", EffectForm::speed_brightness, 5, 77, true},
}};

// "off" and "static" are handled before the table because they have frames of their own; the table
// modes all share one frame layout.
class PnyLovelaceController final : public FamilyController {
 public:
  PnyLovelaceController(I2cBusPtr bus, std::uint8_t address)
      : FamilyController(ControllerKind::PnyLovelace, std::move(bus), address) {}

  LedResult<> set_static_color(Rgb color) override { return send(lovelace_static_frames(color)); }
  LedResult<Bytes> snapshot() override { return tag_only_snapshot(); }
  LedResult<> restore(std::span<const std::uint8_t> snapshot) override {
    return restore_by_turning_off(snapshot);
  }
  LedResult<> turn_off() override { return send({lovelace_off_frame()}); }

  LedResult<> apply_effect(const EffectParams& params) override {
    if (params.mode == "off" && params.form == EffectForm::none) return turn_off();
    if (params.mode == "static" && params.form == EffectForm::none) {
      auto color = first_color(params);
      if (!color) return std::unexpected(color.error());
      return set_static_color(*color);
    }
    const auto* effect = find_mode(kPnyLovelaceEffects, params.mode);
    // The pointer must be tested first, since an unknown mode has no row to compare the form with.
    if (effect == nullptr || effect->form != params.form) {
      return std::unexpected(unexpected_form(params));
    }
    Rgb color = kBlack;
    // A colour is demanded just for the rows that show one, so color-cycle and wave work with an
    // empty colour list.
    if (effect->shows_color) {
      auto first = first_color(params);
      if (!first) return std::unexpected(first.error());
      color = *first;
    }
    // The speed-only form carries no brightness to use, so full brightness is filled in; in the
    // other form 50 becomes 128.
    const std::uint8_t brightness =
        effect->form == EffectForm::speed ? 0xff : percent_byte(params.brightness);
    return send(
        {lovelace_effect_frame(effect->mode_byte, brightness,
                               inverted_speed_value(params.speed, effect->speed_top), color)});
  }

 private:
  LedResult<> send(const std::vector<Bytes>& frames) { return write_all(bus(), address(), frames); }
};

// Has no form column because every row takes speed and brightness, which apply_effect checks once
// for the whole table.
struct PnyEpicXEffect {
  std::string_view mode;
  std::uint8_t mode_byte;
  std::uint8_t speed_top;
};

// With its smaller top, spectrum-cycle sends 8 at speed 50, where the rows with 95 send 48.
constexpr std::array<PnyEpicXEffect, 5> kPnyEpicXEffects{{
    {"spectrum-cycle", 3, 15},
    {"neon", 4, 95},
    {"infinity", 7, 95},
    {"streamer", 8, 95},
    {"rainbow-wave", 10, 95},
}};

// The fourth-zone flag decides the zone count, the LEDs in the second group and whether the third
// group is written, so all of them change together.
class PnyEpicXController final : public FamilyController {
 public:
  PnyEpicXController(I2cBusPtr bus, std::uint8_t address, bool fourth_zone)
      : FamilyController(ControllerKind::PnyArgbEpicX, std::move(bus), address),
        fourth_zone_(fourth_zone) {}

  std::uint32_t zone_count() const override { return fourth_zone_ ? 4 : 3; }

  LedResult<> set_static_color(Rgb color) override {
    return send(epicx_static_frames(color, fourth_zone_));
  }
  LedResult<Bytes> snapshot() override { return tag_only_snapshot(); }
  LedResult<> restore(std::span<const std::uint8_t> snapshot) override {
    return restore_by_turning_off(snapshot);
  }
  // Paints every LED black, 43 or 47 messages, while the "off" effect sends one mode frame of
  // zeros per group.
  LedResult<> turn_off() override { return set_static_color(kBlack); }

  LedResult<> apply_effect(const EffectParams& params) override {
    if (params.mode == "off" && params.form == EffectForm::none) {
      return send(epicx_mode_frames(0, 0, 0, fourth_zone_));
    }
    // The solid colour is called "direct" in this family; "static" has no branch and is refused.
    if (params.mode == "direct" && params.form == EffectForm::none) {
      auto color = first_color(params);
      if (!color) return std::unexpected(color.error());
      return set_static_color(*color);
    }
    const auto* effect = find_mode(kPnyEpicXEffects, params.mode);
    if (effect == nullptr || params.form != EffectForm::speed_brightness) {
      return std::unexpected(unexpected_form(params));
    }
    return send(epicx_mode_frames(effect->mode_byte, percent_byte(params.brightness),
                                  inverted_speed_value(params.speed, effect->speed_top),
                                  fourth_zone_));
  }

 private:
  LedResult<> send(const std::vector<Bytes>& frames) { return write_all(bus(), address(), frames); }

  bool fourth_zone_;
};

}  // namespace
}  // namespace pny_detail

// `fourth_zone` matters to one kind and is ignored for the other two. A kind outside these three
// is an error, not a null controller.
LedResult<RgbControllerPtr> make_pny_controller(ControllerKind kind, I2cBusPtr bus,
                                                std::uint8_t address, bool fourth_zone) {
  switch (kind) {
    case ControllerKind::PnyGpu:
      return std::make_unique<pny_detail::PnyTuringAdaController>(std::move(bus), address);
    case ControllerKind::PnyLovelace:
      return std::make_unique<pny_detail::PnyLovelaceController>(std::move(bus), address);
    case ControllerKind::PnyArgbEpicX:
      return std::make_unique<pny_detail::PnyEpicXController>(std::move(bus), address, fourth_zone);
    default:
      return std::unexpected(LedError::unsupported("cannot build a PNY controller for kind " +
                                                   std::string(controller_kind_name(kind)) +
                                                   ": it is not a PNY family"));
  }
}

}  // namespace velmora::led
