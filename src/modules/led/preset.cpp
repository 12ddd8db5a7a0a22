/*
 * Drives the cards without a user's request: it replays saved effects, and gives cards that have
 * none a default effect which it then saves. A discovery probes the cards, publishes the snapshot,
 * maps the controllable ones to GPU indices and hands these to the default preset. Session state
 * is the shared record of what is shown: each effect applied here is recorded there, and a GPU
 * with a locate or a recorded effect is passed over by the preset. Failures on one card are logged
 * and the loop goes on to the next.
 */
#include "modules/led/preset.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gpu/pci.hpp"
#include "modules/led/persist.hpp"
#include "util/log.hpp"

namespace velmora::led {
namespace {

constexpr std::string_view kPresetLogTarget = "led";
constexpr Rgb kPresetColor{0x00, 0x50, 0xff};
constexpr std::uint8_t kPresetSpeed = 50;
constexpr std::uint8_t kPresetBrightness = 100;

// Opens the card at `pci_bdf`, checks `request` against its modes and applies it. The controller
// is closed again on return.
LedResult<> preset_apply_on_card(const LedHardware& hardware, std::string_view pci_bdf,
                                 const EffectRequest& request) {
  auto controller = open_rgb_controller(hardware, pci_bdf);
  if (!controller) return std::unexpected(controller.error());
  // The request is checked against the modes of the card just opened, so one that does not fit is
  // refused before apply_effect runs.
  auto params = build_effect_params(request, (*controller)->modes());
  if (!params) return std::unexpected(params.error());
  return (*controller)->apply_effect(*params);
}

// Takes the session mutex itself and holds it for the lookup alone, not during the I2C work that
// follows.
bool preset_gpu_is_claimed(LedSessionState& sessions, std::uint32_t index) {
  std::lock_guard lock(sessions.mutex);
  return sessions.locates.contains(index) || sessions.last_effects.contains(index);
}

}  // namespace

std::optional<EffectRequest> default_preset_request(std::span<const LedModeInfo> modes) {
  auto mode_named = [&](std::string_view id) -> const LedModeInfo* {
    auto found = std::ranges::find(modes, id, &LedModeInfo::id);
    return found == modes.end() ? nullptr : &*found;
  };
  // "rainbow" wins whether or not it takes colours. The loop then tries the two solid modes in
  // order and stops at the first that accepts a colour. `mode` points into `modes`, which must
  // stay alive until the request is built.
  const LedModeInfo* mode = mode_named("rainbow");
  for (std::string_view colored : {"static", "direct"}) {
    if (mode != nullptr) break;
    const LedModeInfo* candidate = mode_named(colored);
    if (candidate != nullptr && candidate->colors_max > 0) mode = candidate;
  }
  if (mode == nullptr) return std::nullopt;

  EffectRequest request;
  request.effect = mode->id;
  if (mode->colors_max > 0) {
    // A minimum of 0 still gives one colour, and a minimum of 3 gives the same colour three times.
    request.colors.assign(std::max<std::size_t>(mode->colors_min, 1), kPresetColor);
  }
  if (mode->speed) request.speed = kPresetSpeed;
  if (mode->brightness) request.brightness = kPresetBrightness;
  if (mode->direction) request.direction = Direction::right;
  return request;
}

LedReplayResult replay_durable_led_state(LedShared& shared,
                                         const std::filesystem::path& manifest_path,
                                         std::span<const gpu::GpuInventoryEntry> inventory) {
  auto persisted = load_persisted_led_effects(manifest_path);
  // Nothing is logged here; the caller learns of the failure from the result, with `replayed` left
  // at 0.
  if (!persisted) return {.load_failed = true, .load_error = persisted.error()};

  for (const std::string& rejected : persisted->rejected) {
    log::warn(kPresetLogTarget, "ignoring invalid durable LED state entry", {{"error", rejected}});
  }
  LedReplayResult result;
  // Entries run in file order, so if two name the same GPU the later one is applied and recorded
  // last.
  for (const auto& [identity, request] : persisted->effects) {
    // Every step's failure becomes a text, so one warning below covers them all. The effect is
    // recorded after the card accepted it, never for a failed write.
    auto replayed = [&]() -> std::expected<void, std::string> {
      auto gpu = match_saved_gpu(identity, inventory);
      if (!gpu) return std::unexpected(gpu.error());
      auto applied = preset_apply_on_card(shared.hardware, gpu->pci_bdf, request);
      if (!applied) return std::unexpected(applied.error().display());
      record_last_effect(shared.sessions, gpu->index, request);
      return {};
    }();
    if (!replayed) {
      log::warn(
          kPresetLogTarget, "could not replay durable LED effect",
          {{"pci_bdf", identity.pci_bdf}, {"effect", request.effect}, {"error", replayed.error()}});
      continue;
    }
    // Counts entries that succeeded, not distinct GPUs.
    ++result.replayed;
  }
  return result;
}

void apply_default_led_preset(LedShared& shared, const std::filesystem::path& manifest_path,
                              std::span<const gpu::GpuInventoryEntry> inventory,
                              std::optional<std::vector<std::uint32_t>> wanted) {
  // Held until return, across the load, the I2C writes and the save, so the caller must not
  // already hold it.
  std::lock_guard operation(shared.operation_lock);

  auto persisted = load_persisted_led_effects(manifest_path);
  // Without the saved entries there is no telling which GPUs to leave alone, so no card is
  // touched.
  if (!persisted) {
    log::warn(kPresetLogTarget, "could not read durable LED state; no default preset applied",
              {{"error", persisted.error()}});
    return;
  }
  const std::vector<std::uint32_t> excluded = persisted_gpu_indices(persisted->effects, inventory);
  std::optional<std::span<const std::uint32_t>> wanted_span;
  // The span views the vector inside `wanted`, which lives as long as this call. No list means no
  // restriction, while an empty list selects no GPU.
  if (wanted) wanted_span = *wanted;

  std::vector<AppliedEffect> applied;
  for (const gpu::GpuInventoryEntry& gpu :
       gpus_for_default_preset(inventory, excluded, wanted_span)) {
    // A locate or an effect may have reached this GPU since the caller chose it.
    if (preset_gpu_is_claimed(shared.sessions, gpu.index)) continue;
    // Has three outcomes: an error text, which is logged; an empty optional when no mode suits the
    // preset, which is skipped silently; or the applied effect, to be saved.
    auto done = [&]() -> std::expected<std::optional<AppliedEffect>, std::string> {
      auto identity = led_identity_from_gpu(gpu);
      if (!identity) {
        return std::unexpected("GPU " + std::to_string(gpu.index) + " has no usable PCI bus id");
      }
      auto controller = open_rgb_controller(shared.hardware, identity->pci_bdf);
      if (!controller) return std::unexpected(controller.error().display());
      // Kept in a local so that the request is chosen from and checked against the same table.
      const std::vector<LedModeInfo> modes = (*controller)->modes();
      std::optional<EffectRequest> request = default_preset_request(modes);
      if (!request) return std::nullopt;
      auto params = build_effect_params(*request, modes);
      if (!params) return std::unexpected(params.error().display());
      if (auto shown = (*controller)->apply_effect(*params); !shown) {
        return std::unexpected(shown.error().display());
      }
      // Must come before the return, which moves the request away. The record stands even if
      // saving to the file fails later.
      record_last_effect(shared.sessions, gpu.index, *request);
      return AppliedEffect{std::move(*identity), std::move(*request)};
    }();
    if (!done) {
      log::warn(kPresetLogTarget, "could not apply the default LED preset",
                {{"gpu_index", gpu.index}, {"error", done.error()}});
      continue;
    }
    if (*done) applied.push_back(std::move(**done));
  }
  // With nothing applied the state file is not opened for a merge.
  if (applied.empty()) return;

  // All cards are saved in one merge after the loop. If it fails, the lights stay on and the
  // session records remain, but the file lacks these effects.
  if (auto saved = update_led_state(manifest_path, applied); !saved) {
    log::warn(kPresetLogTarget, "default LED preset applied but could not be saved",
              {{"count", applied.size()}, {"error", saved.error()}});
    return;
  }
  log::info(kPresetLogTarget, "default LED preset applied to cards without one",
            {{"count", applied.size()}});
}

void apply_default_preset_to_new_cards(LedShared& shared,
                                       const std::filesystem::path& manifest_path,
                                       std::span<const gpu::GpuInventoryEntry> inventory,
                                       const LedDiscoverySnapshot& detection) {
  std::vector<std::uint32_t> indices;
  for (const ControllableCard& card : detection.controllable) {
    // A detected card is known by its address, the preset works by GPU index. The inventory's bus
    // id is converted to sysfs form to compare the two, and a card with no matching entry is
    // dropped.
    auto gpu = std::ranges::find_if(inventory, [&](const gpu::GpuInventoryEntry& entry) {
      std::optional<std::string_view> bus_id;
      if (entry.pci_bus_id) bus_id = *entry.pci_bus_id;
      return gpu::to_sysfs_bdf(bus_id) == card.pci_bdf;
    });
    if (gpu != inventory.end()) indices.push_back(gpu->index);
  }
  {
    // The inner scope frees the session mutex before apply_default_led_preset, which locks it
    // again for each GPU.
    std::lock_guard lock(shared.sessions.mutex);
    std::erase_if(indices, [&](std::uint32_t index) {
      return shared.sessions.locates.contains(index) ||
             shared.sessions.last_effects.contains(index);
    });
  }
  // Saves taking the operation lock and reading the file when every card is already in use.
  if (indices.empty()) return;
  apply_default_led_preset(shared, manifest_path, inventory, std::move(indices));
}

LedDiscoverySnapshot run_led_discovery(LedShared& shared,
                                       const std::filesystem::path& manifest_path,
                                       std::span<const gpu::GpuInventoryEntry> inventory) {
  LedDiscoverySnapshot snapshot;
  {
    std::lock_guard operation(shared.operation_lock);
    snapshot = probe_card_rgb(shared.detection, shared.hardware, shared.report);
  }
  {
    // The snapshot is copied into the cache before the preset runs, so readers need not wait for
    // the I2C writes, and the local copy serves the preset and the return value.
    std::lock_guard lock(shared.discovery.mutex);
    shared.discovery.snapshot = snapshot;
  }
  // The preset takes the operation lock itself, so the discovery must have released it first.
  apply_default_preset_to_new_cards(shared, manifest_path, inventory, snapshot);
  return snapshot;
}

}  // namespace velmora::led
