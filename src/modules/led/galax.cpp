// The two generations of the Galax / KFA2 single-byte register controller and the Colorful iGame
// controller, which takes one checksummed colour frame per write.
#include "modules/led/galax.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modules/led/families.hpp"
#include "modules/led/i2c.hpp"
#include "modules/led/rgb.hpp"

namespace velmora::led {

namespace galax_detail {

// Percent to the second generation's ten speed steps, rounded; above 100 counts as 100.
std::uint8_t galax_v2_speed_value(std::uint8_t speed) {
  return static_cast<std::uint8_t>((std::min<unsigned>(speed, 100) * 9 + 50) / 100);
}

// Percent to the second generation's three brightness steps (1 to 3): the chip has no dark step,
// so brightness 0 still lights at the lowest level. Above 100 counts as 100.
std::uint8_t galax_v2_brightness_value(std::uint8_t brightness) {
  return static_cast<std::uint8_t>((std::min<unsigned>(brightness, 100) * 2 + 150) / 100);
}

// The sum of the bytes modulo 65536.
std::uint16_t colorful_checksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (std::uint8_t b : bytes) sum += b;
  return static_cast<std::uint16_t>(sum & 0xffff);
}

// Header, red, green, blue, then the checksum of the nine bytes before it, low byte first.
std::array<std::uint8_t, kColorfulFrameSize> colorful_frame(Rgb color) {
  std::array<std::uint8_t, kColorfulFrameSize> frame{
      0xaa, 0xef, 0x12, 0x03, 0x01, 0xff, color.red, color.green, color.blue, 0, 0};
  const std::uint16_t sum = colorful_checksum(std::span(frame).first(9));
  frame[9] = static_cast<std::uint8_t>(sum & 0xff);
  frame[10] = static_cast<std::uint8_t>(sum >> 8);
  return frame;
}

}  // namespace galax_detail

namespace {

using galax_detail::colorful_frame;
using galax_detail::galax_v2_brightness_value;
using galax_detail::galax_v2_speed_value;

struct GalaxRegisterWrite {
  std::uint8_t reg;
  std::uint8_t value;
};

constexpr std::uint8_t kGalaxRegRed = 0x02;
constexpr std::uint8_t kGalaxRegGreen = 0x03;
constexpr std::uint8_t kGalaxRegBlue = 0x04;

// The first generation keeps its mode in two registers.
constexpr std::uint8_t kGalaxV1RegModeA = 0x05;
constexpr std::uint8_t kGalaxV1RegModeB = 0x06;
constexpr std::array<std::uint8_t, 5> kGalaxV1SnapshotRegs{0x02, 0x03, 0x04, 0x05, 0x06};

constexpr std::uint8_t kGalaxV2RegSpeedA = 0x21;
constexpr std::uint8_t kGalaxV2RegSpeedB = 0x22;
constexpr std::uint8_t kGalaxV2RegSync = 0x27;
constexpr std::uint8_t kGalaxV2RegBrightness = 0x2d;
constexpr std::uint8_t kGalaxV2RegMode = 0x30;
constexpr std::uint8_t kGalaxV2StaticMode = 0x01;
// What the static colour leaves in the brightness register.
constexpr std::uint8_t kGalaxV2StaticBrightness = 0x64;
constexpr std::array<std::uint8_t, 8> kGalaxV2SnapshotRegs{0x02, 0x03, 0x04, 0x21,
                                                           0x22, 0x27, 0x2d, 0x30};

struct GalaxV1Encoding {
  std::string_view id;
  std::uint8_t mode_a;
  std::uint8_t mode_b;
};
constexpr GalaxV1Encoding kGalaxV1Encodings[] = {
    {"static", 0x00, 0x01},
    {"breathing", 0x04, 0x00},
    {"rainbow", 0x84, 0x02},
    {"cycle-breathing", 0x84, 0x40},
};

struct GalaxV2Encoding {
  std::string_view id;
  EffectForm form;
  std::uint8_t code;
  std::uint8_t sync;
};
constexpr GalaxV2Encoding kGalaxV2Encodings[] = {
    {"off", EffectForm::none, 0x19, 0},
    {"static", EffectForm::speed_brightness, 0x01, 0},
    {"breathing", EffectForm::speed_brightness, 0x02, 0},
    {"rainbow", EffectForm::speed_brightness, 0x16, 0},
    {"external-sync", EffectForm::none, 0x01, 1},
};

template <typename Mode, std::size_t N>
const Mode* galax_find_mode(const Mode (&modes)[N], std::string_view id) {
  for (const Mode& mode : modes) {
    if (mode.id == id) return &mode;
  }
  return nullptr;
}

// The colour registers are written only when the request names exactly one colour; a request
// without a colour keeps the colour the chip shows.
void galax_add_color(std::vector<GalaxRegisterWrite>& writes, const EffectParams& params) {
  if (params.colors.size() != 1) return;
  const Rgb c = params.colors.front();
  writes.push_back({kGalaxRegRed, c.red});
  writes.push_back({kGalaxRegGreen, c.green});
  writes.push_back({kGalaxRegBlue, c.blue});
}

class GalaxController : public FamilyController {
 protected:
  using FamilyController::FamilyController;

  // Stops at the first failed write; the registers written before it keep their values.
  LedResult<> write_registers(std::span<const GalaxRegisterWrite> writes) {
    for (const GalaxRegisterWrite& w : writes) {
      const std::array<std::uint8_t, 2> data{w.reg, w.value};
      if (auto written = bus().write(address(), data); !written) return written;
    }
    return {};
  }

  LedResult<Bytes> read_registers(std::span<const std::uint8_t> regs) {
    Bytes values{tag()};
    for (std::uint8_t r : regs) {
      const std::array<std::uint8_t, 1> pointer{r};
      auto reply = bus().write_read(address(), pointer, 1);
      if (!reply) return std::unexpected(reply.error());
      values.push_back(reply->empty() ? 0 : reply->front());
    }
    return values;
  }

  LedResult<> write_from_payload(std::span<const std::uint8_t> regs,
                                 std::span<const std::uint8_t> payload) {
    std::vector<GalaxRegisterWrite> writes;
    for (std::size_t i = 0; i < regs.size(); ++i) writes.push_back({regs[i], payload[i]});
    return write_registers(writes);
  }
};

class GalaxV1Controller final : public GalaxController {
 public:
  GalaxV1Controller(I2cBusPtr bus, std::uint8_t address)
      : GalaxController(ControllerKind::GalaxV1, std::move(bus), address) {}

  LedResult<> set_static_color(Rgb color) override {
    const GalaxRegisterWrite writes[] = {{kGalaxRegRed, color.red},
                                         {kGalaxRegGreen, color.green},
                                         {kGalaxRegBlue, color.blue},
                                         {kGalaxV1RegModeA, 0x00},
                                         {kGalaxV1RegModeB, 0x01}};
    return write_registers(writes);
  }

  LedResult<Bytes> snapshot() override { return read_registers(kGalaxV1SnapshotRegs); }

  // A payload too short to hold the five registers cannot bring anything back, so the light goes
  // off; bytes past the fifth are ignored.
  LedResult<> restore(std::span<const std::uint8_t> snapshot) override {
    auto payload = snapshot_payload(snapshot, tag());
    if (!payload) return std::unexpected(payload.error());
    if (payload->size() < kGalaxV1SnapshotRegs.size()) return turn_off();
    return write_from_payload(kGalaxV1SnapshotRegs, *payload);
  }

  LedResult<> turn_off() override { return set_static_color(kBlack); }

  LedResult<> apply_effect(const EffectParams& params) override {
    const GalaxV1Encoding* mode = galax_find_mode(kGalaxV1Encodings, params.mode);
    if (mode == nullptr || params.form != EffectForm::none) {
      return std::unexpected(unexpected_form(params));
    }
    std::vector<GalaxRegisterWrite> writes;
    galax_add_color(writes, params);
    writes.push_back({kGalaxV1RegModeA, mode->mode_a});
    writes.push_back({kGalaxV1RegModeB, mode->mode_b});
    return write_registers(writes);
  }
};

class GalaxV2Controller final : public GalaxController {
 public:
  GalaxV2Controller(I2cBusPtr bus, std::uint8_t address)
      : GalaxController(ControllerKind::GalaxV2, std::move(bus), address) {}

  LedResult<> set_static_color(Rgb color) override {
    const GalaxRegisterWrite writes[] = {{kGalaxRegRed, color.red},
                                         {kGalaxRegGreen, color.green},
                                         {kGalaxRegBlue, color.blue},
                                         {kGalaxV2RegSync, 0x00},
                                         {kGalaxV2RegMode, kGalaxV2StaticMode},
                                         {kGalaxV2RegBrightness, kGalaxV2StaticBrightness}};
    return write_registers(writes);
  }

  LedResult<Bytes> snapshot() override { return read_registers(kGalaxV2SnapshotRegs); }

  // Only a payload of exactly the eight registers is trusted; anything else switches the light
  // off rather than writing registers from bytes of unknown meaning.
  LedResult<> restore(std::span<const std::uint8_t> snapshot) override {
    auto payload = snapshot_payload(snapshot, tag());
    if (!payload) return std::unexpected(payload.error());
    if (payload->size() != kGalaxV2SnapshotRegs.size()) return turn_off();
    return write_from_payload(kGalaxV2SnapshotRegs, *payload);
  }

  LedResult<> turn_off() override { return set_static_color(kBlack); }

  LedResult<> apply_effect(const EffectParams& params) override {
    const GalaxV2Encoding* mode = galax_find_mode(kGalaxV2Encodings, params.mode);
    if (mode == nullptr || params.form != mode->form) {
      return std::unexpected(unexpected_form(params));
    }
    std::vector<GalaxRegisterWrite> writes;
    galax_add_color(writes, params);
    if (mode->form == EffectForm::speed_brightness) {
      const std::uint8_t speed = galax_v2_speed_value(params.speed);
      writes.push_back({kGalaxV2RegSpeedA, speed});
      writes.push_back({kGalaxV2RegSpeedB, speed});
      writes.push_back({kGalaxV2RegBrightness, galax_v2_brightness_value(params.brightness)});
    }
    writes.push_back({kGalaxV2RegSync, mode->sync});
    writes.push_back({kGalaxV2RegMode, mode->code});
    return write_registers(writes);
  }
};

// The chip cannot be read back: its snapshot is the tag alone and restoring switches it off.
class ColorfulController final : public FamilyController {
 public:
  ColorfulController(I2cBusPtr bus, std::uint8_t address)
      : FamilyController(ControllerKind::Colorful, std::move(bus), address) {}

  LedResult<> set_static_color(Rgb color) override {
    const auto frame = colorful_frame(color);
    return bus().write(address(), frame);
  }

  LedResult<Bytes> snapshot() override { return tag_only_snapshot(); }

  LedResult<> restore(std::span<const std::uint8_t> snapshot) override {
    return restore_by_turning_off(snapshot);
  }

  LedResult<> turn_off() override { return set_static_color(kBlack); }

  // One colour per frame: colours after the first are dropped.
  LedResult<> apply_effect(const EffectParams& params) override {
    if (params.mode != "direct" || params.form != EffectForm::none) {
      return std::unexpected(unexpected_form(params));
    }
    if (params.colors.empty()) {
      return std::unexpected(
          LedError::invalid_color("effect direct on Colorful needs a colour and got none"));
    }
    return set_static_color(params.colors.front());
  }
};

}  // namespace

LedResult<RgbControllerPtr> make_galax_controller(ControllerKind kind, I2cBusPtr bus,
                                                  std::uint8_t address) {
  switch (kind) {
    case ControllerKind::GalaxV1:
      return std::make_unique<GalaxV1Controller>(std::move(bus), address);
    case ControllerKind::GalaxV2:
      return std::make_unique<GalaxV2Controller>(std::move(bus), address);
    case ControllerKind::Colorful:
      return std::make_unique<ColorfulController>(std::move(bus), address);
    default:
      return std::unexpected(LedError::unsupported("controller kind " +
                                                   std::string(controller_kind_name(kind)) +
                                                   " is not a Galax or Colorful kind"));
  }
}

}  // namespace velmora::led
