// Gigabyte Fusion controllers: three generations that are only ever written to, never read back,
// so a snapshot is the tag alone and restoring one switches the light off. Every operation builds
// its whole sequence of writes before the first one goes out: a refused mode or form leaves the
// chip untouched, and a failed write stops the sequence with the earlier writes in place.
#include "modules/led/gigabyte.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modules/led/families.hpp"

namespace velmora::led {
namespace gigabyte_detail {

namespace {

// Percentages above 100 count as 100 in every scaling below.
unsigned gigabyte_percent(std::uint8_t value) { return std::min<unsigned>(value, 100); }

}  // namespace

// 0 to 5.
std::uint8_t fusion2_speed_value(std::uint8_t speed) {
  return static_cast<std::uint8_t>((gigabyte_percent(speed) * 5 + 50) / 100);
}

// 0 to 99; Fusion 2 and Fusion v1 share this scale.
std::uint8_t fusion_brightness_value(std::uint8_t brightness) {
  return static_cast<std::uint8_t>((gigabyte_percent(brightness) * 99 + 50) / 100);
}

// 1 to 6: the chip has no zero speed.
std::uint8_t blackwell_speed_value(std::uint8_t speed) {
  return static_cast<std::uint8_t>((gigabyte_percent(speed) * 5 + 150) / 100);
}

// 1 to 10: brightness 0 still lights the zone dimly rather than switching it off.
std::uint8_t blackwell_brightness_value(std::uint8_t brightness) {
  return static_cast<std::uint8_t>((gigabyte_percent(brightness) * 9 + 150) / 100);
}

// 0 to 9.
std::uint8_t fusion1_speed_value(std::uint8_t speed) {
  return static_cast<std::uint8_t>((gigabyte_percent(speed) * 9 + 50) / 100);
}

}  // namespace gigabyte_detail

namespace {

using gigabyte_detail::blackwell_brightness_value;
using gigabyte_detail::blackwell_speed_value;
using gigabyte_detail::fusion1_speed_value;
using gigabyte_detail::fusion2_speed_value;
using gigabyte_detail::fusion_brightness_value;

// The speed the static modes are sent with: they take none from the caller.
constexpr std::uint8_t kGigabyteStaticSpeed = 50;

// One effect mode: its code on the chip and the only parameter form it is encoded for.
struct GigabyteModeCode {
  std::string_view id;
  std::uint8_t code;
  EffectForm form;
};

const GigabyteModeCode* gigabyte_find_mode(std::span<const GigabyteModeCode> table,
                                           const EffectParams& params) {
  for (const auto& row : table) {
    if (row.id == params.mode && row.form == params.form) return &row;
  }
  return nullptr;
}

// The speed an effect goes out with: the static modes carry none and are sent at 50.
std::uint8_t gigabyte_effect_speed(const EffectParams& params) {
  return params.has_speed() ? params.speed : kGigabyteStaticSpeed;
}

class GigabyteControllerBase : public FamilyController {
 public:
  using FamilyController::FamilyController;

  LedResult<> turn_off() override { return set_static_color(kBlack); }
  LedResult<Bytes> snapshot() override { return tag_only_snapshot(); }
  LedResult<> restore(std::span<const std::uint8_t> snapshot) override {
    return restore_by_turning_off(snapshot);
  }

 protected:
  LedResult<> send(const std::vector<Bytes>& writes) {
    for (const auto& data : writes) {
      if (auto written = bus().write(address(), data); !written) return written;
    }
    return {};
  }
};

using GigabyteFrame8 = std::array<std::uint8_t, 8>;

constexpr GigabyteModeCode kFusion2ModeCodes[] = {
    {"static", 1, EffectForm::brightness},
    {"breathing", 2, EffectForm::speed_brightness},
    {"color-cycle", 3, EffectForm::speed_brightness},
    {"flashing", 4, EffectForm::speed_brightness},
    {"gradient", 5, EffectForm::speed_brightness},
    {"color-shift", 6, EffectForm::speed_brightness},
    {"wave", 7, EffectForm::speed_brightness},
    {"double-flashing", 8, EffectForm::speed_brightness},
    {"tricolor", 11, EffectForm::speed_brightness},
};
constexpr std::uint8_t kFusion2Zones = 5;
// "color-shift" and "tricolor" spread up to this many colours over four frames per zone.
constexpr std::size_t kFusion2ColorSlots = 8;

Bytes fusion2_bytes(const GigabyteFrame8& frame) { return Bytes(frame.begin(), frame.end()); }

Bytes fusion2_setup_frame(std::uint8_t zone) {
  return fusion2_bytes(
      {0x88, 0x01, 0x02, 0x63, 0x00, static_cast<std::uint8_t>(zone + 1), 0x00, 0x00});
}

// The zones are not wired alike: the first two take the colour twice, the third once, and the
// last two take no mode at all but their own zone number.
Bytes fusion2_color_frame(std::uint8_t zone, std::uint8_t mode, Rgb c) {
  if (zone <= 1) return fusion2_bytes({0xb0, mode, c.red, c.green, c.blue, c.red, c.green, c.blue});
  if (zone == 2) return fusion2_bytes({0xb1, mode, c.red, c.green, c.blue, 0, 0, 0});
  return fusion2_bytes(
      {0x40, c.red, c.green, c.blue, static_cast<std::uint8_t>(zone + 1), 0, 0, 0});
}

Bytes fusion2_mode_frame(std::uint8_t zone, std::uint8_t mode, std::uint8_t speed,
                         std::uint8_t brightness, std::uint8_t extra) {
  return fusion2_bytes({0x88, mode, fusion2_speed_value(speed), fusion_brightness_value(brightness),
                        extra, static_cast<std::uint8_t>(zone + 1), 0x00, 0x00});
}

// Frame j (0 to 3) of a zone's colour list: colours 2j and 2j + 1.
Bytes fusion2_color_pair_frame(std::uint8_t zone, std::size_t j, std::uint8_t mode,
                               std::span<const Rgb> colors) {
  Rgb a = color_or_last(colors, 2 * j);
  Rgb b = color_or_last(colors, 2 * j + 1);
  return fusion2_bytes({static_cast<std::uint8_t>(0xb0 + 4 * zone + j), mode, a.red, a.green,
                        a.blue, b.red, b.green, b.blue});
}

class Fusion2Controller final : public GigabyteControllerBase {
 public:
  Fusion2Controller(I2cBusPtr bus, std::uint8_t address)
      : GigabyteControllerBase(ControllerKind::GigabyteFusion2Gpu, std::move(bus), address) {}

  LedResult<> set_static_color(Rgb color) override {
    std::vector<Bytes> writes;
    for (std::uint8_t zone = 0; zone < kFusion2Zones; ++zone) {
      writes.push_back(fusion2_setup_frame(zone));
      writes.push_back(fusion2_color_frame(zone, 0x01, color));
    }
    return send(writes);
  }

  LedResult<> apply_effect(const EffectParams& params) override {
    const auto* mode = gigabyte_find_mode(kFusion2ModeCodes, params);
    if (mode == nullptr) return std::unexpected(unexpected_form(params));

    const bool color_list = mode->id == "color-shift" || mode->id == "tricolor";
    std::uint8_t extra = 0;
    if (mode->id == "gradient") extra = 8;
    if (color_list) {
      extra = static_cast<std::uint8_t>(std::min(params.colors.size(), kFusion2ColorSlots));
    }

    std::vector<Bytes> writes;
    for (std::uint8_t zone = 0; zone < kFusion2Zones; ++zone) {
      writes.push_back(fusion2_mode_frame(zone, mode->code, gigabyte_effect_speed(params),
                                          params.brightness, extra));
      if (mode->id == "color-cycle") continue;
      if (color_list) {
        for (std::size_t j = 0; j < kFusion2ColorSlots / 2; ++j) {
          writes.push_back(fusion2_color_pair_frame(zone, j, mode->code, params.colors));
        }
      } else {
        writes.push_back(fusion2_color_frame(zone, mode->code, color_or_last(params.colors, 0)));
      }
    }
    return send(writes);
  }
};

constexpr std::uint8_t kBlackwellZones = 6;
constexpr std::size_t kBlackwellFrameSize = 64;
constexpr std::uint8_t kBlackwellDirect = 0x16;
constexpr std::uint8_t kBlackwellEffect = 0x12;

// The Blackwell effects: "direct" goes out as the static colour's command, the rest as effects.
struct BlackwellMode {
  GigabyteModeCode mode;
  std::uint8_t command;
};
constexpr BlackwellMode kBlackwellModes[] = {
    {{"off", 0, EffectForm::none}, kBlackwellEffect},
    {{"direct", 0, EffectForm::brightness}, kBlackwellDirect},
    {{"static", 1, EffectForm::brightness}, kBlackwellEffect},
    {{"breathing", 2, EffectForm::speed_brightness}, kBlackwellEffect},
    {{"flashing", 3, EffectForm::speed_brightness}, kBlackwellEffect},
    {{"double-flashing", 4, EffectForm::speed_brightness}, kBlackwellEffect},
    {{"color-cycle", 5, EffectForm::speed_brightness}, kBlackwellEffect},
};

// The frame layout the static colour shares with the effects; the values are already scaled.
Bytes blackwell_frame(std::uint8_t command, std::uint8_t mode, std::uint8_t speed_value,
                      std::uint8_t brightness_value, Rgb c, std::uint8_t zone) {
  Bytes frame(kBlackwellFrameSize, 0);
  const std::uint8_t head[] = {command, 0x01,    mode,   speed_value, brightness_value,
                               c.red,   c.green, c.blue, 0x00,        zone};
  std::copy(std::begin(head), std::end(head), frame.begin());
  return frame;
}

class BlackwellController final : public GigabyteControllerBase {
 public:
  BlackwellController(I2cBusPtr bus, std::uint8_t address)
      : GigabyteControllerBase(ControllerKind::GigabyteFusion2Blackwell, std::move(bus), address) {}

  LedResult<> set_static_color(Rgb color) override {
    std::vector<Bytes> writes;
    for (std::uint8_t zone = 0; zone < kBlackwellZones; ++zone) {
      writes.push_back(blackwell_frame(kBlackwellDirect, 0x00, 0x03, 0x0a, color, zone));
    }
    return send(writes);
  }

  LedResult<> apply_effect(const EffectParams& params) override {
    const auto found = std::ranges::find_if(kBlackwellModes, [&](const BlackwellMode& row) {
      return row.mode.id == params.mode && row.mode.form == params.form;
    });
    if (found == std::end(kBlackwellModes)) return std::unexpected(unexpected_form(params));

    // "off" carries neither speed nor brightness and goes out at full brightness.
    const std::uint8_t brightness = params.has_brightness() ? params.brightness : 100;
    const std::uint8_t speed_value = blackwell_speed_value(gigabyte_effect_speed(params));
    const std::uint8_t brightness_value = blackwell_brightness_value(brightness);
    const Rgb color = color_or_last(params.colors, 0);

    std::vector<Bytes> writes;
    for (std::uint8_t zone = 0; zone < kBlackwellZones; ++zone) {
      writes.push_back(blackwell_frame(found->command, found->mode.code, speed_value,
                                       brightness_value, color, zone));
    }
    return send(writes);
  }
};

constexpr GigabyteModeCode kFusion1ModeCodes[] = {
    {"static", 1, EffectForm::brightness},
    {"breathing", 2, EffectForm::speed_brightness},
    {"flashing", 4, EffectForm::speed_brightness},
    {"double-flashing", 8, EffectForm::speed_brightness},
    {"color-cycle", 16, EffectForm::speed_brightness},
    {"spectrum-cycle", 17, EffectForm::speed_brightness},
};
// The chip at this address needs four zero bytes after every packet before it takes the next.
constexpr std::uint8_t kFusion1PaddedAddress = 0x62;

using GigabytePacket = std::array<std::uint8_t, 4>;

class Fusion1Controller final : public GigabyteControllerBase {
 public:
  Fusion1Controller(I2cBusPtr bus, std::uint8_t address)
      : GigabyteControllerBase(ControllerKind::GigabyteFusionGpu, std::move(bus), address) {}

  LedResult<> set_static_color(Rgb color) override {
    std::vector<Bytes> writes;
    add_packet(writes, {0x40, color.red, color.green, color.blue});
    add_packet(writes, {0x88, 0x01, 0x05, 0x63});
    return send(writes);
  }

  LedResult<> apply_effect(const EffectParams& params) override {
    const auto* mode = gigabyte_find_mode(kFusion1ModeCodes, params);
    if (mode == nullptr) return std::unexpected(unexpected_form(params));

    std::vector<Bytes> writes;
    if (params.colors.size() == 1) {
      const Rgb c = params.colors.front();
      add_packet(writes, {0x40, c.red, c.green, c.blue});
    }
    add_packet(writes, {0x88, mode->code, fusion1_speed_value(gigabyte_effect_speed(params)),
                        fusion_brightness_value(params.brightness)});
    return send(writes);
  }

 private:
  // The chip takes a packet only byte by byte.
  void add_packet(std::vector<Bytes>& writes, const GigabytePacket& packet) const {
    for (std::uint8_t b : packet) writes.push_back(Bytes{b});
    if (address() == kFusion1PaddedAddress) {
      for (std::size_t i = 0; i < packet.size(); ++i) writes.push_back(Bytes{0x00});
    }
  }
};

}  // namespace

LedResult<RgbControllerPtr> make_gigabyte_controller(ControllerKind kind, I2cBusPtr bus,
                                                     std::uint8_t address) {
  switch (kind) {
    case ControllerKind::GigabyteFusionGpu:
      return std::make_unique<Fusion1Controller>(std::move(bus), address);
    case ControllerKind::GigabyteFusion2Gpu:
      return std::make_unique<Fusion2Controller>(std::move(bus), address);
    case ControllerKind::GigabyteFusion2Blackwell:
      return std::make_unique<BlackwellController>(std::move(bus), address);
    default:
      break;
  }
  return std::unexpected(LedError::unsupported("controller kind " +
                                               std::string(controller_kind_name(kind)) +
                                               " is not a Gigabyte Fusion controller"));
}

}  // namespace velmora::led
