/*
 * Drives the lighting of MSI GPU boards through register writes on an I2C bus, for two chip
 * generations that share most registers but differ in pacing, brightness range and colour set-up.
 * A change starts by writing zero to the generation's prepare register, goes on with colours,
 * brightness and speed as needed, and ends with the mode register. Requests to apply an effect are
 * resolved against a table of mode codes before the first write. The first failed write ends a
 * sequence and is returned, with the earlier writes left in place. Only the first generation can
 * be read back, so a snapshot of the second restores to dark.
 */
#include "modules/led/msi.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "modules/led/families.hpp"

namespace velmora::led {

namespace msi_detail {

// Register 0x38 has three speeds, slowest first in the chip's numbering: 0x04, 0x02, 0x01. A
// percentage above 100 counts as 100.
std::uint8_t speed_value(std::uint8_t percent) {
  static constexpr std::array<std::uint8_t, 3> kSteps{0x04, 0x02, 0x01};
  const unsigned s = std::min<unsigned>(percent, 100);
  // Adding 50 before the division rounds to the nearest of the three steps: 24 gives 98 / 100 = 0,
  // 25 gives index 1, 74 still gives 1, and 75 to 100 give 2. The cap above keeps the index inside
  // the table.
  return kSteps[(2 * s + 50) / 100];
}

// The first generation takes the percentage as it is; the second goes dark below 20, so its
// range is 20 to 100. A percentage above 100 counts as 100.
std::uint8_t brightness_value(bool second_generation, std::uint8_t percent) {
  const unsigned b = std::min<unsigned>(percent, 100);
  // This is 20 + 0.8 * b in whole numbers, with the extra 50 in 2050 rounding to nearest: 0 gives
  // 20, 1 gives 2130 / 100 = 21, 50 gives 60 and 100 gives 100.
  return static_cast<std::uint8_t>(second_generation ? (80 * b + 2050) / 100 : b);
}

// The second generation's four-byte colour register write, blue first.
std::array<std::uint8_t, 4> color_register_frame(std::uint8_t reg, Rgb color) {
  // All three channels travel in one bus write, so the second generation pauses once per colour
  // here, against three times in write_slot.
  return {reg, color.blue, color.green, color.red};
}

}  // namespace msi_detail

namespace {

constexpr std::uint8_t kMsiRegMode = 0x22;
constexpr std::uint8_t kMsiRegBrightness = 0x36;
constexpr std::uint8_t kMsiRegSpeed = 0x38;
constexpr std::uint8_t kMsiRegEffectFlags = 0x46;
constexpr std::uint8_t kMsiRegPrepareV1 = 0x26;
constexpr std::uint8_t kMsiRegPrepareV2 = 0x2e;

constexpr std::uint8_t kMsiModeOff = 0x01;
constexpr std::uint8_t kMsiModeStatic = 0x13;
// The second generation takes its colours and flags only after being switched to this mode.
constexpr std::uint8_t kMsiModeEffectSetup = 0x1c;
constexpr std::uint8_t kMsiFullBrightness = 0x64;

// Red, green and blue registers of the three colour slots.
constexpr std::array<std::array<std::uint8_t, 3>, 3> kMsiSlots{{
    {0x30, 0x31, 0x32},
    {0x27, 0x28, 0x29},
    {0x2a, 0x2b, 0x2c},
}};
// On the second generation the registers of slot 1 double as whole-colour registers.
constexpr std::array<std::uint8_t, 3> kMsiColorRegisters{0x27, 0x28, 0x29};

// First byte of a snapshot payload: only a read-back payload (first generation) can be restored
// register by register; anything else restores to off. A read-back payload goes on with the mode,
// brightness and speed registers, then the nine colour-slot registers in slot order.
constexpr std::uint8_t kMsiReadBackPayload = 0x01;
constexpr std::uint8_t kMsiNoReadBackPayload = 0x00;
// One marker byte, three registers and nine colour bytes. The family tag in front of the payload
// is not counted, so a whole read-back snapshot has 14 bytes.
constexpr std::size_t kMsiReadBackPayloadSize = 13;

// The pause adds up: a static colour on the second generation takes seven writes, hence at least
// 140 ms.
constexpr auto kMsiSecondGenerationPause = std::chrono::milliseconds(20);

// One effect name with its mode register value per generation. takes_colors decides whether
// colours from the request reach the chip.
struct MsiModeCode {
  std::string_view mode;
  std::optional<std::uint8_t> first;   // absent: not available on the first generation
  std::optional<std::uint8_t> second;  // absent: not available on the second generation
  bool takes_colors;
};

// Several names share a code. On the second generation rainbow, rainbow-wave and wave are all
// 0x08, and magic and color-cycle are both 0x07 on either generation; what sets such modes apart
// is the flags or colours written before the mode.
constexpr std::array kMsiModeCodes{
    MsiModeCode{"static", 0x13, 0x13, true},          MsiModeCode{"rainbow", 0x08, 0x08, false},
    MsiModeCode{"rainbow-wave", 0x08, 0x08, false},   MsiModeCode{"wave", 0x1f, 0x08, true},
    MsiModeCode{"raindrop", 0x1a, 0x1a, true},        MsiModeCode{"magic", 0x07, 0x07, false},
    MsiModeCode{"color-cycle", 0x07, 0x07, true},     MsiModeCode{"patrolling", 0x05, 0x05, true},
    MsiModeCode{"streaming", 0x06, 0x06, false},      MsiModeCode{"lightning", 0x15, 0x15, false},
    MsiModeCode{"meteor", 0x16, 0x16, true},          MsiModeCode{"stack", 0x0d, 0x0d, true},
    MsiModeCode{"rhythm", 0x0b, std::nullopt, true},  MsiModeCode{"flowing", 0x09, 0x09, true},
    MsiModeCode{"whirling", 0x0f, 0x0f, true},        MsiModeCode{"twisting", 0x11, 0x11, true},
    MsiModeCode{"laminating", 0x1d, 0x1d, true},      MsiModeCode{"fade-in", 0x14, 0x14, true},
    MsiModeCode{"breathing", 0x04, 0x04, true},       MsiModeCode{"flashing", 0x02, 0x02, true},
    MsiModeCode{"double-flashing", 0x03, 0x03, true},
};

// A table row already resolved for one generation, so its code is known to exist.
struct MsiEffect {
  std::uint8_t code;
  bool takes_colors;
};

// Names are matched exactly, case included. An unknown name and a mode the generation lacks give
// the same empty answer: "rhythm" yields 0x0b on the first generation and nothing on the second.
std::optional<MsiEffect> msi_effect(std::string_view mode, bool second_generation) {
  for (const auto& row : kMsiModeCodes) {
    if (row.mode != mode) continue;
    const auto code = second_generation ? row.second : row.first;
    if (!code) return std::nullopt;
    return MsiEffect{*code, row.takes_colors};
  }
  return std::nullopt;
}

// A form that is not listed here is refused, and that includes EffectForm::none, which
// apply_effect accepts only together with "off".
bool msi_accepts_form(EffectForm form) {
  switch (form) {
    case EffectForm::brightness:
    case EffectForm::speed_brightness:
    case EffectForm::speed_brightness_left:
    case EffectForm::speed_brightness_right:
      return true;
    default:
      return false;
  }
}

// Both generations share this class; second_generation_ picks the registers, the pauses and the
// set-up steps. The private write helpers take the pacing as an argument, so one sequence serves
// both chips.
class MsiController final : public FamilyController {
 public:
  MsiController(ControllerKind kind, I2cBusPtr bus, std::uint8_t address)
      : FamilyController(kind, std::move(bus), address),
        second_generation_(kind == ControllerKind::MsiGpuV2) {}

  // Uses colour slot 0 alone and always sets full brightness. The mode comes last, after its
  // colour and brightness are in place; on the second generation the set-up mode must precede the
  // colour.
  LedResult<> set_static_color(Rgb color) override {
    const Pacing pacing = change_pacing();
    if (auto r = write_register(prepare_register(), 0, pacing); !r) return r;
    if (second_generation_) {
      if (auto r = write_register(kMsiRegMode, kMsiModeEffectSetup, pacing); !r) return r;
    }
    if (auto r = write_slot(0, color, pacing); !r) return r;
    if (auto r = write_register(kMsiRegBrightness, kMsiFullBrightness, pacing); !r) return r;
    return write_register(kMsiRegMode, kMsiModeStatic, pacing);
  }

  // Reads twelve registers one at a time, and a single failed read gives up the whole snapshot.
  // The colours are read first but stored last, because restore expects mode, brightness and speed
  // ahead of them.
  LedResult<Bytes> snapshot() override {
    if (second_generation_) return Bytes{tag(), kMsiNoReadBackPayload};
    std::array<std::uint8_t, 9> colors{};
    for (std::size_t i = 0; i < colors.size(); ++i) {
      auto value = read_register(kMsiSlots[i / 3][i % 3]);
      if (!value) return std::unexpected(value.error());
      colors[i] = *value;
    }
    Bytes out{tag(), kMsiReadBackPayload};
    for (std::uint8_t reg : {kMsiRegMode, kMsiRegBrightness, kMsiRegSpeed}) {
      auto value = read_register(reg);
      if (!value) return std::unexpected(value.error());
      out.push_back(*value);
    }
    out.insert(out.end(), colors.begin(), colors.end());
    return out;
  }

  // A payload that is too short or not marked as read back turns the light off instead of failing;
  // extra bytes after the thirteenth are ignored. Otherwise the registers are written back with
  // the mode last, as in the other changes.
  LedResult<> restore(std::span<const std::uint8_t> snapshot) override {
    auto payload = snapshot_payload(snapshot, tag());
    if (!payload) return std::unexpected(payload.error());
    const auto p = *payload;
    if (p.size() < kMsiReadBackPayloadSize || p[0] != kMsiReadBackPayload) return turn_off();
    // Only the first generation reads its state back, and it takes writes without pauses.
    constexpr Pacing kNone = Pacing::none;
    if (auto r = write_register(prepare_register(), 0, kNone); !r) return r;
    for (std::size_t i = 0; i < 9; ++i) {
      // The colours start at p[4], after the marker, mode, brightness and speed. For i = 4 this
      // writes p[8] to slot 1, green, which is register 0x28.
      if (auto r = write_register(kMsiSlots[i / 3][i % 3], p[4 + i], kNone); !r) return r;
    }
    if (auto r = write_register(kMsiRegSpeed, p[3], kNone); !r) return r;
    if (auto r = write_register(kMsiRegBrightness, p[2], kNone); !r) return r;
    return write_register(kMsiRegMode, p[1], kNone);
  }

  // Dark here means static mode showing black, with the brightness register at full. The "off"
  // effect goes another way and writes mode 0x01.
  LedResult<> turn_off() override { return set_static_color(kBlack); }

  LedResult<> apply_effect(const EffectParams& params) override {
    const Pacing pacing = change_pacing();
    // This has to come before the form check, which refuses EffectForm::none. "off" with any other
    // form ends as unsupported, since the mode table has no such row.
    if (params.mode == "off" && params.form == EffectForm::none) {
      if (auto r = write_register(prepare_register(), 0, pacing); !r) return r;
      return write_register(kMsiRegMode, kMsiModeOff, pacing);
    }
    // Form and mode are both checked before the first write, so a refused effect leaves the
    // board's lighting as it was.
    if (!msi_accepts_form(params.form)) return std::unexpected(unexpected_form(params));
    const auto effect = msi_effect(params.mode, second_generation_);
    if (!effect) {
      return std::unexpected(
          LedError::unsupported("effect " + params.mode + " is not available on MSI GPU"));
    }

    const std::span<const Rgb> colors = params.colors;
    if (auto r = write_register(prepare_register(), 0, pacing); !r) return r;
    if (second_generation_) {
      if (auto r = write_second_generation_setup(params, *effect, pacing); !r) return r;
    } else if (effect->takes_colors) {
      // All three slots are written whatever number of colours the request brings, so no slot
      // keeps a colour from an earlier effect.
      for (std::size_t slot = 0; slot < kMsiSlots.size(); ++slot) {
        if (auto r = write_slot(slot, color_or_last(colors, slot), pacing); !r) {
          return r;
        }
      }
    }
    const auto brightness = msi_detail::brightness_value(second_generation_, params.brightness);
    if (auto r = write_register(kMsiRegBrightness, brightness, pacing); !r) return r;
    // Without a speed in the request, register 0x38 keeps the value it already had.
    if (params.has_speed()) {
      const auto speed = msi_detail::speed_value(params.speed);
      if (auto r = write_register(kMsiRegSpeed, speed, pacing); !r) return r;
    }
    return write_register(kMsiRegMode, effect->code, pacing);
  }

 private:
  enum class Pacing { none, pause_after_write };

  // The second generation needs 20 ms after each write while its light is being changed.
  Pacing change_pacing() const {
    return second_generation_ ? Pacing::pause_after_write : Pacing::none;
  }

  std::uint8_t prepare_register() const {
    return second_generation_ ? kMsiRegPrepareV2 : kMsiRegPrepareV1;
  }

  // Every write of this class ends up here. The pause follows only a successful write and blocks
  // the calling thread.
  LedResult<> write_bytes(std::span<const std::uint8_t> bytes, Pacing pacing) {
    if (auto r = bus().write(address(), bytes); !r) return r;
    if (pacing == Pacing::pause_after_write) std::this_thread::sleep_for(kMsiSecondGenerationPause);
    return {};
  }

  LedResult<> write_register(std::uint8_t reg, std::uint8_t value, Pacing pacing) {
    const std::array<std::uint8_t, 2> bytes{reg, value};
    return write_bytes(bytes, pacing);
  }

  // Three separate writes, so a failure part way leaves the slot with a mix of new and old
  // channels.
  LedResult<> write_slot(std::size_t slot, Rgb color, Pacing pacing) {
    const auto& regs = kMsiSlots[slot];
    if (auto r = write_register(regs[0], color.red, pacing); !r) return r;
    if (auto r = write_register(regs[1], color.green, pacing); !r) return r;
    return write_register(regs[2], color.blue, pacing);
  }

  LedResult<> write_color_register(std::uint8_t reg, Rgb color, Pacing pacing) {
    return write_bytes(msi_detail::color_register_frame(reg, color), pacing);
  }

  // Mode 0x1c, the effect flags some modes need, then the colours where this generation keeps
  // them for the mode.
  LedResult<> write_second_generation_setup(const EffectParams& params, MsiEffect effect,
                                            Pacing pacing) {
    if (auto r = write_register(kMsiRegMode, kMsiModeEffectSetup, pacing); !r) return r;
    // Only forms 0 and 1 carry a direction; any other accepted form counts as not left.
    const bool left = params.form == EffectForm::speed_brightness_left;
    // Empty means the flags register is not written at all, which differs from writing 0 as magic
    // does. Among the values, 2 is added for left and 1 for the modes that bring their own
    // colours: wave to the left is 3, rainbow-wave to the left is 2.
    std::optional<std::uint8_t> flags;
    if (params.mode == "rainbow-wave") {
      flags = left ? 2 : 0;
    } else if (params.mode == "wave") {
      flags = left ? 3 : 1;
    } else if (params.mode == "color-cycle") {
      flags = 1;
    } else if (params.mode == "magic") {
      flags = 0;
    }
    if (flags) {
      if (auto r = write_register(kMsiRegEffectFlags, *flags, pacing); !r) return r;
    }

    const std::span<const Rgb> colors = params.colors;
    // The modes named below take whole colours in registers 0x27 onwards: three for color-cycle
    // and wave, two for breathing and fade-in. Zero sends the other colour-taking modes, such as
    // meteor, to slot 0 with one colour.
    std::size_t color_registers = 0;
    if (params.mode == "color-cycle" || params.mode == "wave") {
      color_registers = 3;
    } else if (params.mode == "breathing" || params.mode == "fade-in") {
      color_registers = 2;
    }
    for (std::size_t i = 0; i < color_registers; ++i) {
      const auto color = color_or_last(colors, i);
      if (auto r = write_color_register(kMsiColorRegisters[i], color, pacing); !r) return r;
    }
    if (color_registers == 0 && effect.takes_colors) {
      return write_slot(0, color_or_last(colors, 0), pacing);
    }
    return {};
  }

  // Sends the register number and asks for one byte back. A reply that succeeds but is empty
  // counts as 0, so it does not make a snapshot fail.
  LedResult<std::uint8_t> read_register(std::uint8_t reg) {
    const std::array<std::uint8_t, 1> request{reg};
    auto reply = bus().write_read(address(), request, 1);
    if (!reply) return std::unexpected(reply.error());
    return reply->empty() ? std::uint8_t{0} : reply->front();
  }

  bool second_generation_;
};

}  // namespace

// The constructor treats any kind other than MsiGpuV2 as first generation, so the check here is
// what keeps a foreign kind from being driven with MSI registers.
LedResult<RgbControllerPtr> make_msi_controller(ControllerKind kind, I2cBusPtr bus,
                                                std::uint8_t address) {
  if (kind != ControllerKind::MsiGpu && kind != ControllerKind::MsiGpuV2) {
    return std::unexpected(LedError::unsupported("an MSI controller cannot be built for kind " +
                                                 std::string(controller_kind_name(kind))));
  }
  return std::make_unique<MsiController>(kind, std::move(bus), address);
}

}  // namespace velmora::led
