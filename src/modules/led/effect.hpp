// An effect as the controller asks for it and as the state file keeps it, the identity of the
// GPU board it was applied to, and the check of an effect against a controller's mode table.
// Pure; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/records.hpp"
#include "modules/led/i2c.hpp"
#include "modules/led/rgb.hpp"

namespace velmora::led {

// A parsed effect: a mode id and the parameters the request gave, not yet checked against any
// controller.
struct EffectRequest {
  std::string effect;
  std::vector<Rgb> colors;
  std::optional<std::uint8_t> speed;       // 0 to 100
  std::optional<std::uint8_t> brightness;  // 0 to 100
  std::optional<Direction> direction;
  friend bool operator==(const EffectRequest&, const EffectRequest&) = default;
};

// "left" / "right".
std::string_view direction_name(Direction direction);
std::optional<Direction> direction_from_name(std::string_view name);

// Six lower-case hexadecimal digits, red first.
std::string color_hex(Rgb color);
// Exactly six hexadecimal digits of either case, no "#". Else the invalid-colour error "expected
// 6 hex digits without '#', got <text>".
LedResult<Rgb> parse_color_hex(std::string_view text);

// Who a GPU board is, in the normalised form every comparison uses: each field trimmed, ASCII
// letters lower-cased; a UUID that is empty after trimming is absent.
struct LedIdentity {
  std::string pci_bdf;  // sysfs form, "0000:01:00.0"
  std::string gpu_name;
  std::string vendor;
  std::optional<std::string> gpu_uuid;
  friend bool operator==(const LedIdentity&, const LedIdentity&) = default;
};

LedIdentity normalise_identity(LedIdentity identity);

// The UUID that names an inventory entry's board: its own, or for a MIG instance its parent's;
// trimmed and lower-cased, none when empty.
std::optional<std::string> board_uuid(const gpu::GpuInventoryEntry& entry);

// The entry's identity; none when its PCI bus id has no sysfs form.
std::optional<LedIdentity> led_identity_from_gpu(const gpu::GpuInventoryEntry& entry);

// The request checked against a mode table, first failure wins (all unsupported):
// "unknown RGB effect <effect>"; "effect <id> expects <min>..=<max> colors, got <n>"; then speed,
// brightness, direction: "effect <id> does not accept parameter <name>" or "effect <id> requires
// parameter <name>".
LedResult<EffectParams> build_effect_params(const EffectRequest& request,
                                            std::span<const LedModeInfo> modes);

}  // namespace velmora::led
