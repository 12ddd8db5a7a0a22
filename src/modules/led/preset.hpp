// What the worker does to the lights on its own: the start-up replay of the durable effects, the
// default preset for cards without one, and a discovery that presets the cards it newly finds.
// All of it blocks in I2C and file I/O: run it on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gpu/records.hpp"
#include "modules/led/detect.hpp"
#include "modules/led/effect.hpp"
#include "modules/led/rgb.hpp"
#include "modules/led/session.hpp"

namespace velmora::led {

struct LedReplayResult {
  bool load_failed = false;
  std::string load_error;  // why the state could not be read, when load_failed
  std::size_t replayed = 0;
};

// Applies every readable persisted effect to the GPU it names today and records it as that GPU's
// last effect; failures are logged per entry. Takes no operation lock (it runs before any
// controller session exists) and never writes the file.
LedReplayResult replay_durable_led_state(LedShared& shared,
                                         const std::filesystem::path& manifest_path,
                                         std::span<const gpu::GpuInventoryEntry> inventory);

// The default preset's effect for a controller with these modes: the first of "rainbow", "static"
// (when it takes colours) and "direct" (likewise) that the table has, in 0050ff as many times as
// the mode needs (at least once, none when it takes no colours), speed 50, brightness 100 and
// direction right where the mode takes them. None when no mode qualifies.
std::optional<EffectRequest> default_preset_request(std::span<const LedModeInfo> modes);

// The default preset ("rainbow", else "static" or "direct" in 0050ff) on every GPU of the
// inventory (or of `wanted`) that has no persisted effect, no locate and no last effect; the
// applied ones are merged into the state file. Takes the operation lock.
void apply_default_led_preset(LedShared& shared, const std::filesystem::path& manifest_path,
                              std::span<const gpu::GpuInventoryEntry> inventory,
                              std::optional<std::vector<std::uint32_t>> wanted = std::nullopt);

// The default preset for the controllable cards of a discovery that have no locate and no last
// effect.
void apply_default_preset_to_new_cards(LedShared& shared,
                                       const std::filesystem::path& manifest_path,
                                       std::span<const gpu::GpuInventoryEntry> inventory,
                                       const LedDiscoverySnapshot& detection);

// One board discovery: the detection under the operation lock (a probe must never fall between
// two writes of an effect being applied), its snapshot stored in the discovery cache, then the
// default preset for new cards once the lock is released.
LedDiscoverySnapshot run_led_discovery(LedShared& shared,
                                       const std::filesystem::path& manifest_path,
                                       std::span<const gpu::GpuInventoryEntry> inventory);

}  // namespace velmora::led
