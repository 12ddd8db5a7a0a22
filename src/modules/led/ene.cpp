/*
 * Drives two kinds of GPU lighting chip over I2C, one reached through a 16-bit register pointer
 * and one with plain byte registers. For the first, make_ene_controller reads the chip's name and
 * configuration, derives a register layout and a zone count, and hands both to EneController,
 * which keeps them unchanged. Colours, effects and restores become separate bus writes that stop
 * at the first failure, so a failed call can leave the chip partly changed. EneController also
 * remembers whether it put the chip into direct mode, while AuraController adds no state of its
 * own.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "modules/led/families.hpp"
#include "util/text.hpp"

namespace velmora::led {
namespace {

// The ENE chip is reached through a 16-bit register pointer: a pointer write, then a command
// byte saying what to do at the pointer.
constexpr std::uint8_t kEneCmdSetPointer = 0x00;
constexpr std::uint8_t kEneCmdWriteByte = 0x01;
// A block write carries its length before the data. write_block sends one zone's colour this way,
// so its message is 0x03, 0x03 and three colour bytes.
constexpr std::uint8_t kEneCmdWriteBlock = 0x03;
constexpr std::uint8_t kEneBlockLength = 3;
constexpr std::uint8_t kEneCmdReadByte = 0x81;

constexpr std::uint16_t kEneRegName = 0x1000;
constexpr std::size_t kEneNameLength = 16;
// One byte of this block is the zone count; which one depends on the layout.
constexpr std::uint16_t kEneRegConfig = 0x1c00;
constexpr std::size_t kEneConfigLength = 64;
constexpr std::uint16_t kEneRegDirectSwitch = 0x8020;
constexpr std::uint16_t kEneRegMode = 0x8021;
constexpr std::uint16_t kEneRegSpeed = 0x8022;
constexpr std::uint16_t kEneRegDirection = 0x8023;
// Each list of control writes ends with a 1 written here, after the values it covers. Colours in
// the direct table are written without it.
constexpr std::uint16_t kEneRegApply = 0x80a0;

constexpr std::uint8_t kEneDirectOn = 1;
constexpr std::uint8_t kEneDirectOff = 0;
constexpr std::uint8_t kEneApply = 1;
// Caps the zone count read from the chip, which bounds the snapshot payload to 4 + 6 * 64 = 388
// bytes and a colour change to 64 block writes.
constexpr std::uint32_t kEneMaxZones = 64;
// The mode, speed and direction registers lead the snapshot payload; the colours follow.
constexpr std::size_t kEneSnapshotHeader = 4;

// Where one chip variant keeps its zone count and its two colour tables. Both tables hold three
// bytes per zone: the direct one serves direct mode, the effect one the built-in effects.
struct EneLayout {
  std::size_t zone_byte;  // which configuration byte holds the zone count
  std::uint16_t direct_base;
  std::uint16_t effect_base;
};
constexpr EneLayout kEneLayoutWide{3, 0x8100, 0x8160};
constexpr EneLayout kEneLayoutMid{2, 0x8100, 0x8160};
constexpr EneLayout kEneLayoutDefault{2, 0x8000, 0x8010};

// Compared with the whole name, so one differing character means no match. The entries here and in
// the mid list are 15 characters long, which leaves the last of the 16 name bytes for a
// terminating zero.
constexpr std::string_view kEneWideNames[] = {
    "AUMA0-E6K5-0107", "AUMA0-E6K5-1110", "AUMA0-E6K5-1111", "AUMA0-E6K5-1107",
    "AUMA0-E6K5-0008", "AUMA0-E6K5-1113", "AUMA0-E6K5-1114",
};
constexpr std::string_view kEneMidNames[] = {
    "AUDA0-E6K5-0101", "AUMA0-E6K5-0106", "AUMA0-E6K5-0105", "AUMA0-E6K5-0104", "ROG STRIX ARION",
};

// A name on neither list, the empty one included, gets the default layout, so an unknown chip is
// not refused here.
EneLayout ene_layout_for(std::string_view name) {
  if (std::ranges::find(kEneWideNames, name) != std::end(kEneWideNames)) return kEneLayoutWide;
  if (std::ranges::find(kEneMidNames, name) != std::end(kEneMidNames)) return kEneLayoutMid;
  return kEneLayoutDefault;
}

// Limits the raw configuration byte to 1..64: 0 becomes 1, so there is a zone to write, and 200
// becomes 64.
std::uint32_t ene_zones_from(std::uint8_t value) {
  return std::clamp<std::uint32_t>(value, 1, kEneMaxZones);
}

// The chip's speed runs the other way: 0 is its fastest, 4 its slowest. Above 100 counts as 100.
std::uint8_t ene_speed_value(std::uint8_t percent) {
  const unsigned speed = std::min<unsigned>(percent, 100);
  // Adding 50 before dividing rounds to the nearest step: 50 percent gives 250 / 100 = 2, 87 gives
  // 102 / 100 = 1 and 88 gives 98 / 100 = 0.
  return static_cast<std::uint8_t>(((100 - speed) * 4 + 50) / 100);
}

std::uint8_t ene_direction_value(Direction direction) {
  return direction == Direction::right ? 1 : 0;
}

// One built-in effect: the form a request must have, and the value that goes into the mode
// register.
struct EneEffect {
  std::string_view mode;
  EffectForm form;
  std::uint8_t mode_value;
};
constexpr EneEffect kEneEffects[] = {
    {"off", EffectForm::none, 0},
    {"static", EffectForm::none, 1},
    {"breathing", EffectForm::speed, 2},
    {"flashing", EffectForm::speed, 3},
    {"spectrum-cycle", EffectForm::speed, 4},
    {"random-flicker", EffectForm::speed, 13},
    {"rainbow", EffectForm::speed_direction, 5},
    {"chase-fade", EffectForm::speed_direction, 7},
    {"chase", EffectForm::speed_direction, 9},
};
// Kept out of the table because it has no mode value; apply_effect sends it down the static colour
// path.
constexpr std::string_view kEneDirectMode = "direct";

// Mode and form must both match, so "rainbow" with EffectForm::speed finds nothing. The result
// points into the constant table and stays valid; null means the request has no encoding.
const EneEffect* ene_effect_for(const EffectParams& params) {
  for (const auto& effect : kEneEffects) {
    if (effect.mode == params.mode && effect.form == params.form) return &effect;
  }
  return nullptr;
}

// "Too short" means even the four control values are missing; "incomplete" means they are there
// but some zone's colours are not.
LedError ene_snapshot_too_short() { return LedError::unsupported("ENE snapshot too short"); }
LedError ene_snapshot_incomplete() { return LedError::unsupported("ENE snapshot is incomplete"); }

// Helpers over a bus that does not belong to a controller yet: construction reads the chip
// before the controller object exists.
LedResult<> ene_set_pointer(I2cBus& bus, std::uint8_t address, std::uint16_t reg) {
  // The register goes high byte first: 0x8160 is sent as 0x00, 0x81, 0x60.
  const std::array<std::uint8_t, 3> data{kEneCmdSetPointer, static_cast<std::uint8_t>(reg >> 8),
                                         static_cast<std::uint8_t>(reg & 0xff)};
  return bus.write(address, data);
}

// Takes two bus transactions, the pointer write and then the read, so nothing else may move the
// pointer between them.
LedResult<std::uint8_t> ene_read(I2cBus& bus, std::uint8_t address, std::uint16_t reg) {
  if (auto done = ene_set_pointer(bus, address, reg); !done) return std::unexpected(done.error());
  const std::array<std::uint8_t, 1> command{kEneCmdReadByte};
  auto reply = bus.write_read(address, command, 1);
  if (!reply) return std::unexpected(reply.error());
  // A read that succeeds with no data counts as 0, not as an error.
  return reply->empty() ? std::uint8_t{0} : reply->front();
}

class EneController final : public FamilyController {
 public:
  EneController(I2cBusPtr bus, std::uint8_t address, std::uint32_t zones, EneLayout layout)
      : FamilyController(ControllerKind::EneGpu, std::move(bus), address),
        zones_(zones),
        direct_base_(layout.direct_base),
        effect_base_(layout.effect_base) {}

  std::uint32_t zone_count() const override { return zones_; }

  LedResult<> set_static_color(Rgb color) override { return show_static(color); }

  LedResult<> turn_off() override { return show_static(kBlack); }

  // After the tag come direct switch, mode, speed and direction, then the effect colours and the
  // direct colours, three bytes per zone. With 3 zones that makes 1 + 4 + 9 + 9 = 23 bytes.
  // restore finds each value by position, so the two methods must change together.
  LedResult<Bytes> snapshot() override {
    Bytes out{tag()};
    out.reserve(1 + payload_size());
    for (std::uint16_t reg : {kEneRegDirectSwitch, kEneRegMode, kEneRegSpeed, kEneRegDirection}) {
      if (auto done = read_into(out, reg); !done) return std::unexpected(done.error());
    }
    // Colour bytes are kept in the chip's own order and restore writes them back as they are, so
    // no colour conversion belongs in either place.
    for (std::uint16_t base : {effect_base_, direct_base_}) {
      for (std::uint32_t i = 0; i < 3 * zones_; ++i) {
        if (auto done = read_into(out, static_cast<std::uint16_t>(base + i)); !done)
          return std::unexpected(done.error());
      }
    }
    return out;
  }

  LedResult<> restore(std::span<const std::uint8_t> snapshot) override {
    auto payload = snapshot_payload(snapshot, tag());
    if (!payload) return std::unexpected(payload.error());
    // Both length checks come before the first write, so a short snapshot leaves the chip
    // untouched. Bytes beyond the expected size are ignored.
    if (payload->size() < kEneSnapshotHeader) return std::unexpected(ene_snapshot_too_short());
    if (payload->size() < payload_size()) return std::unexpected(ene_snapshot_incomplete());
    const auto header = payload->first(kEneSnapshotHeader);
    // With 3 zones the effect colours are payload bytes 4 to 12 and the direct colours bytes 13 to
    // 21.
    const auto effect_colors = payload->subspan(kEneSnapshotHeader, 3 * zones_);
    const auto direct_colors = payload->subspan(kEneSnapshotHeader + 3 * zones_, 3 * zones_);
    // Cleared before the first write, so that if a write fails midway the next static colour sends
    // the direct switch again instead of relying on a half-restored chip.
    direct_active_ = false;
    for (auto [base, colors] :
         {std::pair{effect_base_, effect_colors}, std::pair{direct_base_, direct_colors}}) {
      for (std::uint32_t zone = 0; zone < zones_; ++zone) {
        if (auto done = write_block(zone_register(base, zone), colors.subspan(3 * zone, 3)); !done)
          return done;
      }
    }
    // The direct switch is saved first but written after mode, speed and direction, with apply at
    // the end, so the chip is told to apply only once the whole set is in place.
    const std::pair<std::uint16_t, std::uint8_t> controls[] = {
        {kEneRegMode, header[1]},         {kEneRegSpeed, header[2]}, {kEneRegDirection, header[3]},
        {kEneRegDirectSwitch, header[0]}, {kEneRegApply, kEneApply},
    };
    if (auto done = write_bytes(controls); !done) return done;
    // Reached only when all writes succeeded. A saved switch value other than 1 leaves the flag
    // false, and the next static colour then sends the switch.
    direct_active_ = header[0] == kEneDirectOn;
    return {};
  }

  // Refusals happen before the first write. Only the first colour is used, and it goes to all
  // zones.
  LedResult<> apply_effect(const EffectParams& params) override {
    if (params.mode == kEneDirectMode && params.form == EffectForm::none) {
      if (params.colors.empty()) return std::unexpected(unexpected_form(params));
      return show_static(params.colors.front());
    }
    const EneEffect* effect = ene_effect_for(params);
    if (effect == nullptr) return std::unexpected(unexpected_form(params));
    // A parameter the form lacks is still written, as 0, so the value of an earlier effect does
    // not stay in the register.
    const std::uint8_t speed = params.has_speed() ? ene_speed_value(params.speed) : 0;
    const std::uint8_t direction =
        params.has_direction() ? ene_direction_value(params.direction) : 0;
    // From the first write on the chip may have left direct mode, whatever happens next.
    direct_active_ = false;
    // Without a colour the effect table keeps what it held.
    if (!params.colors.empty()) {
      const auto color = ene_color_bytes(params.colors.front());
      for (std::uint32_t zone = 0; zone < zones_; ++zone) {
        if (auto done = write_block(zone_register(effect_base_, zone), color); !done) return done;
      }
    }
    // Direct mode is left only after speed, direction and mode are set, and apply comes last.
    const std::pair<std::uint16_t, std::uint8_t> controls[] = {
        {kEneRegSpeed, speed},
        {kEneRegDirection, direction},
        {kEneRegMode, effect->mode_value},
        {kEneRegDirectSwitch, kEneDirectOff},
        {kEneRegApply, kEneApply},
    };
    return write_bytes(controls);
  }

 private:
  // The chip stores a zone's colour as red, blue, green.
  static std::array<std::uint8_t, 3> ene_color_bytes(Rgb color) {
    return {color.red, color.blue, color.green};
  }

  // Zones lie three registers apart: with base 0x8160, zone 2 starts at 0x8166.
  static std::uint16_t zone_register(std::uint16_t base, std::uint32_t zone) {
    return static_cast<std::uint16_t>(base + 3 * zone);
  }

  // Length without the tag: the header plus three bytes per zone for each of the two tables, so 22
  // for 3 zones.
  std::size_t payload_size() const { return kEneSnapshotHeader + 6 * std::size_t{zones_}; }

  // The switch and its apply come before the colours. If either fails the flag stays false and the
  // next call tries again; a colour write that fails later leaves it true, because the switch
  // itself went through.
  LedResult<> show_static(Rgb color) {
    if (!direct_active_) {
      const std::pair<std::uint16_t, std::uint8_t> controls[] = {
          {kEneRegDirectSwitch, kEneDirectOn},
          {kEneRegApply, kEneApply},
      };
      if (auto done = write_bytes(controls); !done) return done;
      direct_active_ = true;
    }
    const auto bytes = ene_color_bytes(color);
    for (std::uint32_t zone = 0; zone < zones_; ++zone) {
      if (auto done = write_block(zone_register(direct_base_, zone), bytes); !done) return done;
    }
    return {};
  }

  LedResult<> read_into(Bytes& out, std::uint16_t reg) {
    auto value = ene_read(bus(), address(), reg);
    if (!value) return std::unexpected(value.error());
    out.push_back(*value);
    return {};
  }

  LedResult<> write_byte(std::uint16_t reg, std::uint8_t value) {
    if (auto done = ene_set_pointer(bus(), address(), reg); !done) return done;
    const std::array<std::uint8_t, 2> data{kEneCmdWriteByte, value};
    return bus().write(address(), data);
  }

  // Keeps the given order, which callers rely on to put apply last. Writes made before a failure
  // stay in place.
  LedResult<> write_bytes(std::span<const std::pair<std::uint16_t, std::uint8_t>> writes) {
    for (const auto& [reg, value] : writes) {
      if (auto done = write_byte(reg, value); !done) return done;
    }
    return {};
  }

  // bytes must hold at least three elements, and only the first three are sent. The pointer is set
  // once for all three registers.
  LedResult<> write_block(std::uint16_t reg, std::span<const std::uint8_t> bytes) {
    if (auto done = ene_set_pointer(bus(), address(), reg); !done) return done;
    const std::array<std::uint8_t, 5> data{kEneCmdWriteBlock, kEneBlockLength, bytes[0], bytes[1],
                                           bytes[2]};
    return bus().write(address(), data);
  }

  std::uint32_t zones_;
  std::uint16_t direct_base_;
  std::uint16_t effect_base_;
  // Whether this object last put the chip into direct mode; only then may a static colour skip
  // the switch.
  bool direct_active_ = false;
};

// The Aura chip's registers are plain bytes.
constexpr std::uint8_t kAuraRegRed = 0x04;
constexpr std::uint8_t kAuraRegGreen = 0x05;
constexpr std::uint8_t kAuraRegBlue = 0x06;
constexpr std::uint8_t kAuraRegMode = 0x07;
// snapshot stores the values in this order and restore writes them back in it, the mode after the
// colour. A new order would change the meaning of snapshots already saved.
constexpr std::uint8_t kAuraSnapshotRegisters[] = {kAuraRegRed, kAuraRegGreen, kAuraRegBlue,
                                                   kAuraRegMode};

constexpr std::uint8_t kAuraModeStatic = 1;
constexpr std::uint8_t kAuraModeBreathing = 2;
constexpr std::uint8_t kAuraModeFlashing = 3;
constexpr std::uint8_t kAuraModeSpectrumCycle = 4;

// Which colour a mode writes before its mode value.
enum class AuraColor { none, first, black };
struct AuraEffect {
  std::string_view mode;
  std::uint8_t mode_value;
  AuraColor color;
};
// "off" has no mode value of its own: it is the static mode with black. "direct" and "static"
// encode the same way.
constexpr AuraEffect kAuraEffects[] = {
    {"off", kAuraModeStatic, AuraColor::black},
    {"direct", kAuraModeStatic, AuraColor::first},
    {"static", kAuraModeStatic, AuraColor::first},
    {"breathing", kAuraModeBreathing, AuraColor::first},
    {"flashing", kAuraModeFlashing, AuraColor::first},
    {"spectrum-cycle", kAuraModeSpectrumCycle, AuraColor::none},
};

class AuraController final : public FamilyController {
 public:
  AuraController(I2cBusPtr bus, std::uint8_t address)
      : FamilyController(ControllerKind::AuraGpuDirect, std::move(bus), address) {}

  LedResult<> set_static_color(Rgb color) override { return show(color, kAuraModeStatic); }

  LedResult<> turn_off() override { return show(kBlack, kAuraModeStatic); }

  LedResult<Bytes> snapshot() override {
    Bytes out{tag()};
    for (std::uint8_t reg : kAuraSnapshotRegisters) {
      const std::array<std::uint8_t, 1> command{reg};
      auto reply = bus().write_read(address(), command, 1);
      if (!reply) return std::unexpected(reply.error());
      // An empty reply is stored as 0, which keeps the later values at the positions restore
      // expects.
      out.push_back(reply->empty() ? 0 : reply->front());
    }
    return out;
  }

  LedResult<> restore(std::span<const std::uint8_t> snapshot) override {
    auto payload = snapshot_payload(snapshot, tag());
    if (!payload) return std::unexpected(payload.error());
    // Checked before the first write; bytes after the fourth are ignored.
    if (payload->size() < std::size(kAuraSnapshotRegisters))
      return std::unexpected(LedError::unsupported("Aura snapshot too short"));
    for (std::size_t i = 0; i < std::size(kAuraSnapshotRegisters); ++i) {
      if (auto done = write_register(kAuraSnapshotRegisters[i], (*payload)[i]); !done) return done;
    }
    return {};
  }

  LedResult<> apply_effect(const EffectParams& params) override {
    // The lookup goes by name alone. All rows need EffectForm::none, so the form is tested once
    // here and not per row.
    const auto effect = std::ranges::find(kAuraEffects, params.mode, &AuraEffect::mode);
    if (effect == std::end(kAuraEffects) || params.form != EffectForm::none)
      return std::unexpected(unexpected_form(params));
    switch (effect->color) {
      case AuraColor::none:
        // Only the mode register is written, so the colour registers keep their values.
        return write_register(kAuraRegMode, effect->mode_value);
      case AuraColor::black:
        return show(kBlack, effect->mode_value);
      case AuraColor::first:
        break;
    }
    // Only modes that need a colour get this far, and nothing has been written yet, so the refusal
    // leaves the chip as it was.
    if (params.colors.empty()) return std::unexpected(unexpected_form(params));
    return show(params.colors.front(), effect->mode_value);
  }

 private:
  // Each register is its own message with the mode last, so a failure among the colour writes can
  // leave a mixed colour under the old mode.
  LedResult<> show(Rgb color, std::uint8_t mode) {
    const std::pair<std::uint8_t, std::uint8_t> writes[] = {
        {kAuraRegRed, color.red},
        {kAuraRegGreen, color.green},
        {kAuraRegBlue, color.blue},
        {kAuraRegMode, mode},
    };
    for (const auto& [reg, value] : writes) {
      if (auto done = write_register(reg, value); !done) return done;
    }
    return {};
  }

  LedResult<> write_register(std::uint8_t reg, std::uint8_t value) {
    const std::array<std::uint8_t, 2> data{reg, value};
    return bus().write(address(), data);
  }
};

}  // namespace

// Reads 16 name bytes and 64 configuration bytes one at a time and gives up at the first error, so
// a controller is returned only if all 80 reads succeeded.
LedResult<RgbControllerPtr> make_ene_controller(I2cBusPtr bus, std::uint8_t address) {
  std::string name;
  bool name_ended = false;
  for (std::size_t i = 0; i < kEneNameLength; ++i) {
    auto value = ene_read(*bus, address, static_cast<std::uint16_t>(kEneRegName + i));
    if (!value) return std::unexpected(value.error());
    if (*value == 0) name_ended = true;
    // Bytes after the first zero are read but dropped, so leftovers behind the terminator cannot
    // spoil the match.
    if (!name_ended) name.push_back(static_cast<char>(*value));
  }
  // A name that is not valid UTF-8 is treated as empty, which selects the default layout.
  if (!util::is_utf8(name)) name.clear();
  std::array<std::uint8_t, kEneConfigLength> config{};
  for (std::size_t i = 0; i < kEneConfigLength; ++i) {
    auto value = ene_read(*bus, address, static_cast<std::uint16_t>(kEneRegConfig + i));
    if (!value) return std::unexpected(value.error());
    config[i] = *value;
  }
  const EneLayout layout = ene_layout_for(name);
  // The bus is moved away only here, after the last read that needs it. The zone byte index is 2
  // or 3, inside the 64 bytes read.
  return std::make_unique<EneController>(std::move(bus), address,
                                         ene_zones_from(config[layout.zone_byte]), layout);
}

// Unlike make_ene_controller, this function reads nothing from the chip itself.
LedResult<RgbControllerPtr> make_aura_controller(I2cBusPtr bus, std::uint8_t address) {
  return std::make_unique<AuraController>(std::move(bus), address);
}

}  // namespace velmora::led
