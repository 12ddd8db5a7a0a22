/*
 * Turns colour and effect requests into the I2C messages of four EVGA GPU lighting generations,
 * and picks the controller class for a given kind. The functions in evga_detail are encoders
 * without bus access: they map percentages, colours and mode names to frames or register lists.
 * The controller classes combine them with EvgaController, which sends the result message by
 * message and reads registers back. Pascal and Turing save and restore register values, while
 * Ampere and GP102 leave both to shared helpers. The classes add no fields, so each operation
 * sends its full sequence, with any preamble or unlock it needs.
 */
#include "modules/led/evga.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "modules/led/families.hpp"

// The four EVGA generations share nothing on the wire but the habit of one write per register or
// frame. Every operation first builds its whole list of writes (refusing anything without an
// encoding), then sends it, so a refused request writes nothing and a failed write stops the rest.
namespace velmora::led::evga_detail {

// One register write: a single write message of register, value.
struct RegWrite {
  std::uint8_t reg;
  std::uint8_t value;
  friend bool operator==(const RegWrite&, const RegWrite&) = default;
};

// The formulas below subtract in unsigned arithmetic, so a percentage above 100 could wrap around
// to a huge number without this limit.
std::uint8_t clamp_percent(std::uint8_t percent) { return std::min<std::uint8_t>(percent, 100); }

// Percent to 0..255, rounded to nearest; above 100 counts as 100.
std::uint8_t ampere_brightness_byte(std::uint8_t brightness) {
  // Example: 50 percent gives (12750 + 50) / 100 = 128.
  return static_cast<std::uint8_t>((clamp_percent(brightness) * 255u + 50u) / 100u);
}

// The period of "breathing", "spectrum-cycle", "color-cycle", "rainbow-wave" and "color-stack":
// 20000 at speed 0 down to 1000 at speed 100; above 100 counts as 100.
std::uint16_t ampere_period(std::uint8_t speed) {
  // Works in hundredths, with 50 added for rounding: speed 50 gives (2000050 - 950000) / 100 =
  // 10500.
  return static_cast<std::uint16_t>((2000050u - clamp_percent(speed) * 19000u) / 100u);
}

// "star": 10000 at speed 0 down to 500 at speed 100.
std::uint16_t ampere_star_period(std::uint8_t speed) {
  // Speed 50 gives (1000050 - 475000) / 100 = 5250.
  return static_cast<std::uint16_t>((1000050u - clamp_percent(speed) * 9500u) / 100u);
}

// "wave": 355 at speed 0 down to 10 at speed 100.
std::uint16_t ampere_wave_period(std::uint8_t speed) {
  // Speed 50 gives (35550 - 17250) / 100 = 183, rounded up from 182.5.
  return static_cast<std::uint16_t>((35550u - clamp_percent(speed) * 345u) / 100u);
}

// Each mode's data frame lives four registers after the previous one's.
std::uint8_t ampere_data_register(std::uint8_t mode) {
  // Mode 1 gives 0xc1 and mode 8 gives 0xdd.
  return static_cast<std::uint8_t>(4u * mode + 0xbdu);
}

// Sent ahead of each Ampere operation by send_with_preamble. The second byte is the number of
// bytes after it, here 4. The other Ampere frames follow the same rule, so a frame that grows or
// shrinks needs a new count.
Bytes ampere_preamble() { return {0xb2, 0x04, 0xc6, 0xeb, 0xea, 0x15}; }

// Selects the mode, and goes out after the frames that carry the mode's data.
Bytes ampere_mode_frame(std::uint8_t mode) {
  return {0xc0, 0x09, mode, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
}

// Writes to the data register of mode 1, so it belongs with the mode frame for 1.
Bytes ampere_color_frame(std::uint8_t brightness_byte, Rgb color) {
  return {ampere_data_register(1), 0x04, brightness_byte, color.red, color.green, color.blue};
}

// Seven slots of four bytes make 28, and the two period bytes complete the 30 data bytes of the
// frame.
inline constexpr std::size_t kAmpereMaxColors = 7;

// The 30 data bytes of "color-cycle" and "color-stack": brightness and colour per slot, unused
// slots left 0xff, the period in the last two bytes. More than seven colours are cut.
Bytes ampere_multi_color_frame(std::uint8_t reg, std::span<const Rgb> colors,
                               std::uint8_t brightness_byte, std::uint16_t period) {
  Bytes frame(2 + 30, 0xff);
  frame[0] = reg;
  frame[1] = 0x1e;
  const std::size_t count = std::min(colors.size(), kAmpereMaxColors);
  for (std::size_t i = 0; i < count; ++i) {
    // Slot i starts at byte 2 + 4 * i, so the last slot, 6, fills bytes 26 to 29, right before the
    // period. With two colours, bytes 10 to 29 stay 0xff. The one brightness is repeated in each
    // used slot.
    frame[2 + 4 * i] = brightness_byte;
    frame[3 + 4 * i] = colors[i].red;
    frame[4 + 4 * i] = colors[i].green;
    frame[5 + 4 * i] = colors[i].blue;
  }
  // Low byte first: a period of 10500 is 0x2904, stored as 0x04, 0x29.
  frame[30] = static_cast<std::uint8_t>(period & 0xff);
  frame[31] = static_cast<std::uint8_t>(period >> 8);
  return frame;
}

std::uint8_t lo(std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xff); }
std::uint8_t hi(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }

// The frames of an effect after the preamble, ending with the mode frame.
LedResult<std::vector<Bytes>> ampere_effect_frames(const EffectParams& params) {
  const auto& m = params.mode;
  const auto form = params.form;
  // Each branch below checks the form against its mode before building anything, and all
  // mismatches end in this one error.
  const auto refuse = [&] { return std::unexpected(unexpected_form(params)); };
  const std::uint8_t bright = ampere_brightness_byte(params.brightness);
  const Rgb c0 = color_or_last(params.colors, 0);
  const Rgb c1 = color_or_last(params.colors, 1);
  // Appends the mode frame for every branch, so the data frames cannot end up behind it.
  const auto with_mode = [](std::uint8_t mode, std::vector<Bytes> frames) {
    frames.push_back(ampere_mode_frame(mode));
    return frames;
  };
  // Capped like the multi-colour frame, so the two agree: nine colours give a count of 7 and seven
  // filled slots.
  const auto count_frame = [&](std::uint8_t count_reg) {
    const auto count = static_cast<std::uint8_t>(std::min(params.colors.size(), kAmpereMaxColors));
    return Bytes{count_reg, 0x04, count, 0xff, 0xff, 0xff};
  };

  // No data frame is needed; the mode frame for 0 is the whole list.
  if (m == "off") {
    if (form != EffectForm::none) return refuse();
    return with_mode(0, {});
  }
  if (m == "static") {
    if (form != EffectForm::brightness) return refuse();
    return with_mode(1, {ampere_color_frame(bright, c0)});
  }
  // The only mode with a direction, which is part of the form itself, so it is handled before the
  // shared form check. The direction has its own frame, 1 for left and 0 for right, between the
  // count and the colours.
  if (m == "color-stack") {
    if (form != EffectForm::speed_brightness_left && form != EffectForm::speed_brightness_right)
      return refuse();
    const std::uint8_t left = form == EffectForm::speed_brightness_left ? 1 : 0;
    return with_mode(8, {count_frame(0xe6),
                         {0xeb, 0x04, left, 0xff, 0xff, 0xff},
                         ampere_multi_color_frame(ampere_data_register(8), params.colors, bright,
                                                  ampere_period(params.speed))});
  }
  // Every other mode takes speed and brightness.
  const bool speed_brightness = form == EffectForm::speed_brightness;
  const std::uint16_t t = ampere_period(params.speed);
  // Both colours share one brightness byte and one frame: 1 + 3 + 3 + 2 = 9 data bytes, the count
  // in its second byte.
  if (m == "breathing") {
    if (!speed_brightness) return refuse();
    return with_mode(2, {{ampere_data_register(2), 0x09, bright, c0.red, c0.green, c0.blue, c1.red,
                          c1.green, c1.blue, lo(t), hi(t)}});
  }
  if (m == "spectrum-cycle") {
    if (!speed_brightness) return refuse();
    return with_mode(3, {{ampere_data_register(3), 0x03, bright, lo(t), hi(t)}});
  }
  if (m == "color-cycle") {
    if (!speed_brightness) return refuse();
    return with_mode(4, {count_frame(0xe5), ampere_multi_color_frame(ampere_data_register(4),
                                                                     params.colors, bright, t)});
  }
  // Same layout as "spectrum-cycle"; only the data register and the mode number differ. The
  // request's colours are not used.
  if (m == "rainbow-wave") {
    if (!speed_brightness) return refuse();
    return with_mode(5, {{ampere_data_register(5), 0x03, bright, lo(t), hi(t)}});
  }
  if (m == "wave") {
    if (!speed_brightness) return refuse();
    const std::uint16_t w = ampere_wave_period(params.speed);
    return with_mode(
        6, {{ampere_data_register(6), 0x06, bright, c0.red, c0.green, c0.blue, lo(w), hi(w)}});
  }
  if (m == "star") {
    if (!speed_brightness) return refuse();
    const std::uint16_t s = ampere_star_period(params.speed);
    return with_mode(7, {{ampere_data_register(7), 0x03, bright, lo(s), hi(s)}});
  }
  // Reached by mode names that match no branch.
  return refuse();
}

// Register 0x0c holds the mode, 0x01 for a static colour, and is written after the three colour
// registers.
std::vector<RegWrite> pascal_color_writes(Rgb color) {
  return {{0x09, color.red}, {0x0a, color.green}, {0x0b, color.blue}, {0x0c, 0x01}};
}

// Order of the snapshot bytes and of the restore writes, with the mode register last.
inline constexpr std::uint8_t kPascalRegisters[] = {0x09, 0x0a, 0x0b, 0x0c};

LedResult<std::vector<RegWrite>> pascal_effect_writes(const EffectParams& params) {
  const auto& m = params.mode;
  const bool known = m == "off" || m == "static" || m == "rainbow" || m == "breathing";
  // After this check the last return can only mean "breathing". A new mode needs its own branch
  // above that return as well as a place in the known list, or it would be encoded as breathing.
  if (!known || params.form != EffectForm::none) return std::unexpected(unexpected_form(params));
  const Rgb c0 = color_or_last(params.colors, 0);
  if (m == "off") return std::vector<RegWrite>{{0x0c, 0x00}};
  if (m == "static") return pascal_color_writes(c0);
  // Only the mode register is written; the colour registers keep their values.
  if (m == "rainbow") return std::vector<RegWrite>{{0x0c, 0x02}};
  return std::vector<RegWrite>{{0x09, c0.red}, {0x0a, c0.green}, {0x0b, c0.blue}, {0x0c, 0x05}};
}

// The GP102 chip answers only here, whatever address the catalogue row gave.
inline constexpr std::uint8_t kGp102Address = 0x4a;

// Unlike the Pascal list, the mode register comes first here, and the colour sits between writes
// of 0xe5, 0xe9 and 0xe0 to register 0x0e. That register appears three times, so the list must not
// be sorted or merged by register.
std::vector<RegWrite> gp102_color_writes(Rgb color) {
  return {{0x0c, 0x01},        {0x0e, 0xe5},       {0x0e, 0xe9}, {0x09, color.red},
          {0x0a, color.green}, {0x0b, color.blue}, {0x0e, 0xe0}};
}

// Both modes are the same static sequence; "off" just sends it with black.
LedResult<std::vector<RegWrite>> gp102_effect_writes(const EffectParams& params) {
  if (params.form == EffectForm::none) {
    if (params.mode == "off") return gp102_color_writes(kBlack);
    if (params.mode == "direct") return gp102_color_writes(color_or_last(params.colors, 0));
  }
  return std::unexpected(unexpected_form(params));
}

// Turing timing values before the chip's factor of ten; above 100 counts as 100.
std::uint16_t turing_breathing_timing(std::uint8_t speed) {
  const unsigned s = clamp_percent(speed);
  // Blends from 125 at speed 0 to 25 at speed 100: speed 50 gives (6250 + 1250 + 50) / 100 = 75.
  return static_cast<std::uint16_t>((125u * (100u - s) + 25u * s + 50u) / 100u);
}

std::uint16_t turing_flashing_timing(std::uint8_t speed) {
  const unsigned s = clamp_percent(speed);
  // The same blend from 250 down to 50: speed 50 gives (12500 + 2500 + 50) / 100 = 150.
  return static_cast<std::uint16_t>((250u * (100u - s) + 50u * s + 50u) / 100u);
}

// The chip ignores colour and mode registers unless these surround them.
void append_turing_unlock(std::vector<RegWrite>& writes) {
  for (std::uint8_t v : {0xe5, 0xe9, 0xf5, 0xf9}) writes.push_back({0x0e, v});
}

// Closes the section opened by append_turing_unlock. Each Turing list in this file begins with the
// one and ends with the other, and register 0x0e is written twice here, so the order counts.
void append_turing_lock(std::vector<RegWrite>& writes) {
  writes.insert(writes.end(), {{0x08, 0x01}, {0x0e, 0xf0}, {0x0e, 0xe0}});
}

struct TuringTiming {
  std::uint16_t value;  // before the factor of ten
  bool zero_w;          // flashing holds the W registers at 0
};

// Builds a complete sequence from unlock to lock. Both colours get the same brightness. Without a
// timing the timing registers are not written and keep their earlier values.
std::vector<RegWrite> turing_mode_writes(std::uint8_t mode, Rgb a, Rgb b, std::uint8_t brightness,
                                         std::optional<TuringTiming> timing) {
  std::vector<RegWrite> writes;
  append_turing_unlock(writes);
  writes.insert(writes.end(), {{0x6c, a.red},
                               {0x6d, a.green},
                               {0x6e, a.blue},
                               {0x6f, brightness},
                               {0x70, b.red},
                               {0x71, b.green},
                               {0x72, b.blue},
                               {0x73, brightness}});
  if (timing) {
    // Breathing at speed 50 has the value 75, so v is 750, or 0x02ee, sent as 0xee then 0x02. The
    // largest value is 250, and 2500 fits easily in 16 bits.
    const auto v = static_cast<std::uint16_t>(10u * timing->value);
    const std::uint16_t w = timing->zero_w ? 0 : v;
    // The pairs at 0x74, 0x68 and 0x66 take v, and those at 0x64 and 0x62 take w, each with its
    // low byte at the lower register.
    writes.insert(writes.end(), {{0x74, lo(v)},
                                 {0x75, hi(v)},
                                 {0x64, lo(w)},
                                 {0x65, hi(w)},
                                 {0x68, lo(v)},
                                 {0x69, hi(v)},
                                 {0x62, lo(w)},
                                 {0x63, hi(w)},
                                 {0x66, lo(v)},
                                 {0x67, hi(v)}});
  }
  // The mode is written after its colours and timing but still before the lock, since the chip
  // would ignore it afterwards.
  writes.push_back({0x60, mode});
  append_turing_lock(writes);
  return writes;
}

// The same order as turing_mode_writes uses for mode 0x01, with the second colour zero and both
// brightness registers fixed at 0x64, which is 100.
std::vector<RegWrite> turing_static_writes(Rgb color) {
  std::vector<RegWrite> writes;
  append_turing_unlock(writes);
  writes.insert(writes.end(), {{0x6c, color.red},
                               {0x6d, color.green},
                               {0x6e, color.blue},
                               {0x6f, 0x64},
                               {0x70, 0x00},
                               {0x71, 0x00},
                               {0x72, 0x00},
                               {0x73, 0x64},
                               {0x60, 0x01}});
  append_turing_lock(writes);
  return writes;
}

// Also clears both colours and both brightness registers along with setting mode 0; the timing
// registers are left alone.
std::vector<RegWrite> turing_off_writes() {
  return turing_mode_writes(0x00, kBlack, kBlack, 0, std::nullopt);
}

// Register 0x19, then 0x60..0x73, then 0x74 and 0x75: the snapshot's order.
std::vector<std::uint8_t> turing_snapshot_registers() {
  std::vector<std::uint8_t> regs{0x19};
  // 0x60 to 0x75 are 22 registers and 0x19 makes 23, the number kTuringSnapshotSize must match.
  // The range covers the mode, timing, colour and brightness registers that turing_mode_writes
  // sets.
  for (unsigned r = 0x60; r <= 0x75; ++r) regs.push_back(static_cast<std::uint8_t>(r));
  return regs;
}

inline constexpr std::size_t kTuringSnapshotSize = 23;

LedResult<std::vector<RegWrite>> turing_effect_writes(const EffectParams& params) {
  const auto& m = params.mode;
  const auto form = params.form;
  // Turing takes brightness as 0 to 100, not scaled to 255 as on Ampere.
  const std::uint8_t b = clamp_percent(params.brightness);
  const Rgb c0 = color_or_last(params.colors, 0);
  const Rgb c1 = color_or_last(params.colors, 1);
  if (m == "off" && form == EffectForm::none) return turing_off_writes();
  if (m == "static" && form == EffectForm::brightness)
    return turing_mode_writes(0x01, c0, kBlack, b, std::nullopt);
  // Any colours in the request are ignored; both colour slots are written black.
  if (m == "spectrum-cycle" && form == EffectForm::brightness)
    return turing_mode_writes(0x0f, kBlack, kBlack, b, std::nullopt);
  if (m == "breathing" && form == EffectForm::speed_brightness)
    return turing_mode_writes(0x22, c0, c1, b,
                              TuringTiming{turing_breathing_timing(params.speed), false});
  if (m == "flashing" && form == EffectForm::speed_brightness)
    return turing_mode_writes(0x33, c0, c1, b,
                              TuringTiming{turing_flashing_timing(params.speed), true});
  return std::unexpected(unexpected_form(params));
}

}  // namespace velmora::led::evga_detail

namespace velmora::led {
namespace {

using evga_detail::RegWrite;

// Shared sending: stops at the first failed write, leaving the earlier ones in place.
class EvgaController : public FamilyController {
 protected:
  using FamilyController::FamilyController;

  LedResult<> send_frames(std::span<const Bytes> frames) {
    for (const auto& frame : frames) {
      if (auto written = bus().write(address(), frame); !written) return written;
    }
    return {};
  }

  // Each pair is its own two-byte message, sent in list order, because the encoders rely on order
  // and on repeated registers. An empty list succeeds without a write.
  LedResult<> send_registers(std::span<const RegWrite> writes) {
    for (const auto& w : writes) {
      const std::uint8_t message[] = {w.reg, w.value};
      if (auto written = bus().write(address(), message); !written) return written;
    }
    return {};
  }

  // An encoding's writes, or its refusal before anything is written.
  LedResult<> send_encoded(const LedResult<std::vector<RegWrite>>& writes) {
    if (!writes) return std::unexpected(writes.error());
    return send_registers(*writes);
  }

  // The tag, then each register's value; each register is its own write_read with a one-byte
  // reply.
  LedResult<Bytes> read_snapshot(std::span<const std::uint8_t> regs) {
    Bytes values{tag()};
    values.reserve(1 + regs.size());
    for (std::uint8_t reg : regs) {
      const std::uint8_t request[] = {reg};
      auto reply = bus().write_read(address(), request, 1);
      // One failed read drops the values gathered so far, so a partial snapshot is never returned.
      if (!reply) return std::unexpected(reply.error());
      values.push_back(reply->front());
    }
    return values;
  }
};

// Sends length-prefixed frames where the other three generations send register and value pairs.
class EvgaAmpereController final : public EvgaController {
 public:
  EvgaAmpereController(I2cBusPtr bus, std::uint8_t address)
      : EvgaController(ControllerKind::EvgaGpuV3, std::move(bus), address) {}

  // Uses full brightness, 0xff, since the call carries none of its own.
  LedResult<> set_static_color(Rgb color) override {
    return send_with_preamble(
        {evga_detail::ampere_color_frame(0xff, color), evga_detail::ampere_mode_frame(1)});
  }
  LedResult<Bytes> snapshot() override { return tag_only_snapshot(); }
  LedResult<> restore(std::span<const std::uint8_t> snapshot) override {
    return restore_by_turning_off(snapshot);
  }
  // Shows black in mode 1, whereas the "off" effect selects mode 0 and sends no colour frame.
  LedResult<> turn_off() override { return set_static_color(kBlack); }
  LedResult<> apply_effect(const EffectParams& params) override {
    auto frames = evga_detail::ampere_effect_frames(params);
    if (!frames) return std::unexpected(frames.error());
    return send_with_preamble(std::move(*frames));
  }

 private:
  // Takes the list by value so the preamble can be put in front of it. Both ways of sending frames
  // in this class pass through here, so neither can omit the preamble.
  LedResult<> send_with_preamble(std::vector<Bytes> frames) {
    frames.insert(frames.begin(), evga_detail::ampere_preamble());
    return send_frames(frames);
  }
};

class EvgaPascalController final : public EvgaController {
 public:
  EvgaPascalController(I2cBusPtr bus, std::uint8_t address)
      : EvgaController(ControllerKind::EvgaGpuV1, std::move(bus), address) {}

  LedResult<> set_static_color(Rgb color) override {
    return send_registers(evga_detail::pascal_color_writes(color));
  }
  LedResult<Bytes> snapshot() override { return read_snapshot(evga_detail::kPascalRegisters); }
  LedResult<> restore(std::span<const std::uint8_t> snapshot) override {
    auto payload = snapshot_payload(snapshot, tag());
    if (!payload) return std::unexpected(payload.error());
    // Too few bytes for the four registers turn the light off instead of giving an error; bytes
    // after the fourth are ignored. A snapshot that snapshot_payload refuses is an error, and
    // nothing is written.
    if (payload->size() < std::size(evga_detail::kPascalRegisters)) return turn_off();
    std::vector<RegWrite> writes;
    for (std::size_t i = 0; i < std::size(evga_detail::kPascalRegisters); ++i) {
      writes.push_back({evga_detail::kPascalRegisters[i], (*payload)[i]});
    }
    return send_registers(writes);
  }
  // Only the mode register changes, the same single write as the "off" effect, so the stored
  // colour stays in its registers.
  LedResult<> turn_off() override {
    const RegWrite off[] = {{0x0c, 0x00}};
    return send_registers(off);
  }
  LedResult<> apply_effect(const EffectParams& params) override {
    return send_encoded(evga_detail::pascal_effect_writes(params));
  }
};

class EvgaGp102Controller final : public EvgaController {
 public:
  // Takes no address, because the chip's fixed one is passed to the base class.
  explicit EvgaGp102Controller(I2cBusPtr bus)
      : EvgaController(ControllerKind::EvgaGp102, std::move(bus), evga_detail::kGp102Address) {}

  LedResult<> set_static_color(Rgb color) override {
    return send_registers(evga_detail::gp102_color_writes(color));
  }
  LedResult<Bytes> snapshot() override { return tag_only_snapshot(); }
  LedResult<> restore(std::span<const std::uint8_t> snapshot) override {
    return restore_by_turning_off(snapshot);
  }
  // Gives the same writes as the "off" effect, which also sends black through gp102_color_writes.
  LedResult<> turn_off() override { return set_static_color(kBlack); }
  LedResult<> apply_effect(const EffectParams& params) override {
    return send_encoded(evga_detail::gp102_effect_writes(params));
  }
};

class EvgaTuringController final : public EvgaController {
 public:
  EvgaTuringController(I2cBusPtr bus, std::uint8_t address)
      : EvgaController(ControllerKind::EvgaGpuV2, std::move(bus), address) {}

  LedResult<> set_static_color(Rgb color) override {
    return send_registers(evga_detail::turing_static_writes(color));
  }
  LedResult<Bytes> snapshot() override {
    return read_snapshot(evga_detail::turing_snapshot_registers());
  }
  LedResult<> restore(std::span<const std::uint8_t> snapshot) override {
    auto payload = snapshot_payload(snapshot, tag());
    if (!payload) return std::unexpected(payload.error());
    // Anything but a whole snapshot cannot say what the registers held: dark is the safe state.
    if (payload->size() != evga_detail::kTuringSnapshotSize) return turn_off();
    // The same list the snapshot was read with, so value i belongs to register i. Changing the
    // list changes how saved snapshots are understood.
    const auto regs = evga_detail::turing_snapshot_registers();
    std::vector<RegWrite> writes;
    // Saved values need the same unlock and lock around them as a new effect, or the chip would
    // ignore them.
    evga_detail::append_turing_unlock(writes);
    for (std::size_t i = 0; i < regs.size(); ++i) writes.push_back({regs[i], (*payload)[i]});
    evga_detail::append_turing_lock(writes);
    return send_registers(writes);
  }
  LedResult<> turn_off() override { return send_registers(evga_detail::turing_off_writes()); }
  LedResult<> apply_effect(const EffectParams& params) override {
    return send_encoded(evga_detail::turing_effect_writes(params));
  }
};

}  // namespace

// Maps each EVGA kind to its class: V1 is Pascal, V2 Turing and V3 Ampere. The bus is moved only
// in the branch that matches.
LedResult<RgbControllerPtr> make_evga_controller(ControllerKind kind, I2cBusPtr bus,
                                                 std::uint8_t address) {
  switch (kind) {
    case ControllerKind::EvgaGpuV1:
      return std::make_unique<EvgaPascalController>(std::move(bus), address);
    case ControllerKind::EvgaGpuV2:
      return std::make_unique<EvgaTuringController>(std::move(bus), address);
    case ControllerKind::EvgaGpuV3:
      return std::make_unique<EvgaAmpereController>(std::move(bus), address);
    case ControllerKind::EvgaGp102:
      // The address argument is not used for this kind.
      return std::make_unique<EvgaGp102Controller>(std::move(bus));
    default:
      // Any other kind is answered with an error that names it, and no controller is built.
      return std::unexpected(LedError::unsupported(
          "controller kind " + std::string(controller_kind_name(kind)) + " is not an EVGA family"));
  }
}

}  // namespace velmora::led
