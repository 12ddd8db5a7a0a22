/*
 * Turns what a caller asks of the lights into checked, uniform values: colours and directions to
 * and from text, a GPU inventory entry into the identity its board is known by, and an effect
 * request into parameters that fit one of the modes passed in. Identity text goes through one
 * normaliser, so two identities can be compared field by field. Request checking stops at the
 * first mismatch and returns it as an error; nothing here touches hardware or keeps state between
 * calls.
 */
#include "modules/led/effect.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "gpu/pci.hpp"
#include "util/text.hpp"

namespace velmora::led {

namespace {

// Accepts either case; an empty result marks a non-digit, since 0 is itself a valid digit.
std::optional<std::uint8_t> effect_hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// Names and vendors come from NVML and from hand-edited files, so blanks of any kind around them
// must not make two spellings of one board differ.
std::string effect_normalised(std::string_view text) {
  return util::to_lower_ascii(util::trim_unicode(text));
}

// A UUID that is blank after trimming counts as absent, so two boards with blank UUIDs do not
// appear to share one.
std::optional<std::string> effect_normalised_uuid(const std::optional<std::string>& uuid) {
  if (!uuid) return std::nullopt;
  std::string out = effect_normalised(*uuid);
  if (out.empty()) return std::nullopt;
  return out;
}

// A parameter the request and the mode must agree on: both have it or neither does.
std::optional<LedError> effect_parameter_mismatch(std::string_view mode, std::string_view name,
                                                  bool given, bool taken) {
  if (given == taken) return std::nullopt;
  // The two flags differ here, so `given` alone picks the wording: given but not taken is "does
  // not accept", taken but not given is "requires".
  return LedError::unsupported(
      fmt::format("effect {} {} parameter {}", mode, given ? "does not accept" : "requires", name));
}

// Tests run from three parameters down to none, because a request with speed and brightness would
// also satisfy the later speed test. Only the three-parameter case splits by left or right; speed
// with direction gives speed_direction, and the side travels in EffectParams::direction.
EffectForm effect_form_of(const EffectRequest& request) {
  const bool speed = request.speed.has_value();
  const bool brightness = request.brightness.has_value();
  const bool direction = request.direction.has_value();
  if (speed && brightness && direction) {
    return *request.direction == Direction::right ? EffectForm::speed_brightness_right
                                                  : EffectForm::speed_brightness_left;
  }
  if (speed && brightness) return EffectForm::speed_brightness;
  if (speed && direction) return EffectForm::speed_direction;
  if (brightness && direction) return EffectForm::brightness_direction;
  if (speed) return EffectForm::speed;
  if (brightness) return EffectForm::brightness;
  if (direction) return EffectForm::direction;
  return EffectForm::none;
}

}  // namespace

std::string_view direction_name(Direction direction) {
  return direction == Direction::right ? "right" : "left";
}

// Matches the exact lower-case words that direction_name produces; "Left" or a padded word gives
// no direction.
std::optional<Direction> direction_from_name(std::string_view name) {
  if (name == "left") return Direction::left;
  if (name == "right") return Direction::right;
  return std::nullopt;
}

std::string color_hex(Rgb color) {
  return fmt::format("{:02x}{:02x}{:02x}", color.red, color.green, color.blue);
}

// Inverse of color_hex that also takes upper-case digits. "ff8000" becomes the digits 15, 15, 8,
// 0, 0, 0 and so red 255, green 128, blue 0.
LedResult<Rgb> parse_color_hex(std::string_view text) {
  std::array<std::uint8_t, 6> digits{};
  // The length is settled before the loop, which therefore never reads past a short text; the
  // first bad digit ends it.
  bool ok = text.size() == digits.size();
  for (std::size_t i = 0; ok && i < digits.size(); ++i) {
    const auto digit = effect_hex_digit(text[i]);
    ok = digit.has_value();
    if (ok) digits[i] = *digit;
  }
  if (!ok) {
    return std::unexpected(
        LedError::invalid_color(fmt::format("expected 6 hex digits without '#', got {}", text)));
  }
  return Rgb{static_cast<std::uint8_t>(digits[0] << 4 | digits[1]),
             static_cast<std::uint8_t>(digits[2] << 4 | digits[3]),
             static_cast<std::uint8_t>(digits[4] << 4 | digits[5])};
}

LedIdentity normalise_identity(LedIdentity identity) {
  identity.pci_bdf = effect_normalised(identity.pci_bdf);
  identity.gpu_name = effect_normalised(identity.gpu_name);
  identity.vendor = effect_normalised(identity.vendor);
  identity.gpu_uuid = effect_normalised_uuid(identity.gpu_uuid);
  return identity;
}

// A MIG entry without a parent UUID yields none rather than falling back to its own.
std::optional<std::string> board_uuid(const gpu::GpuInventoryEntry& entry) {
  // A MIG instance has a UUID of its own, but the lights belong to the board it lives on.
  return effect_normalised_uuid(entry.kind == "mig" ? entry.parent_gpu_uuid : entry.gpu_uuid);
}

// No identity results when the PCI bus id cannot be turned into a sysfs address.
std::optional<LedIdentity> led_identity_from_gpu(const gpu::GpuInventoryEntry& entry) {
  auto bdf = gpu::to_sysfs_bdf(entry.pci_bus_id);
  if (!bdf) return std::nullopt;
  return normalise_identity(LedIdentity{.pci_bdf = std::move(*bdf),
                                        .gpu_name = entry.name,
                                        .vendor = entry.vendor,
                                        .gpu_uuid = board_uuid(entry)});
}

// Checks the effect id, then the colour count, then the parameters, so a request with several
// faults reports only the earliest.
LedResult<EffectParams> build_effect_params(const EffectRequest& request,
                                            std::span<const LedModeInfo> modes) {
  // The id must match exactly; the request's effect is neither trimmed nor lower-cased.
  const auto mode = std::ranges::find(modes, request.effect, &LedModeInfo::id);
  if (mode == modes.end()) {
    return std::unexpected(LedError::unsupported("unknown RGB effect " + request.effect));
  }
  const std::size_t count = std::min<std::size_t>(request.colors.size(), 255);
  if (count < mode->colors_min || count > mode->colors_max) {
    return std::unexpected(
        LedError::unsupported(fmt::format("effect {} expects {}..={} colors, got {}", mode->id,
                                          mode->colors_min, mode->colors_max, count)));
  }
  // All three checks are evaluated before the loop starts, and their order decides which mismatch
  // is reported. The loop variable is a copy because initializer-list elements are const and could
  // not be moved from.
  for (auto mismatch : {
           effect_parameter_mismatch(mode->id, "speed", request.speed.has_value(), mode->speed),
           effect_parameter_mismatch(mode->id, "brightness", request.brightness.has_value(),
                                     mode->brightness),
           effect_parameter_mismatch(mode->id, "direction", request.direction.has_value(),
                                     mode->direction),
       }) {
    if (mismatch) return std::unexpected(std::move(*mismatch));
  }
  // Absent parameters get filler values (0, 0, left), so `form` is what tells a requested speed of
  // 0 from no speed at all.
  return EffectParams{.mode = mode->id,
                      .colors = request.colors,
                      .form = effect_form_of(request),
                      .speed = request.speed.value_or(0),
                      .brightness = request.brightness.value_or(0),
                      .direction = request.direction.value_or(Direction::left)};
}

}  // namespace velmora::led
