/*
 * Turns applied lighting effects into JSON entries of the worker's local state and back, and finds
 * the boards they belong to. An update builds its entries first, then loads the state, replaces or
 * appends per board and saves, all under the worker state lock. Loading holds that lock only while
 * the state is read, then sorts entries into usable effects and rejection messages. The matching
 * functions tie a saved identity to the current GPU inventory and select which boards are left for
 * a default preset. Identities are normalised before they are compared, so both sides of a
 * comparison have the same form.
 */
#include "modules/led/persist.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gpu/pci.hpp"
#include "modules/led/state.hpp"
#include "util/binder.hpp"
#include "util/text.hpp"

namespace velmora::led::persist_detail {

// One "ledEffects" entry exactly as the file spells it, before any of its values is checked.
struct PersistedLedEffect {
  std::optional<std::string> gpu_uuid;
  std::string pci_bdf;
  std::string gpu_name;
  std::string vendor;
  std::string effect;
  std::vector<std::string> colors;
  // The type admits values up to 255, so effect_from_persisted still has to check speed and
  // brightness against 100.
  std::optional<std::uint8_t> speed;
  std::optional<std::uint8_t> brightness;
  std::optional<Direction> direction;
};

}  // namespace velmora::led::persist_detail

namespace velmora::json {

// The writer spells a direction with direction_name, so these strings have to agree with it or a
// saved direction cannot be read back.
template <>
struct Enum<led::Direction> {
  static constexpr std::array kValues = {
      std::pair{led::Direction::left, std::string_view{"left"}},
      std::pair{led::Direction::right, std::string_view{"right"}},
  };
};

// The keys must stay the same as those persisted_effect_from_request writes. colors has a default
// because the writer leaves the key out when the list is empty.
template <>
struct Record<led::persist_detail::PersistedLedEffect> {
  using Entry = led::persist_detail::PersistedLedEffect;
  static constexpr std::string_view kName = "PersistedLedEffect";
  static constexpr bool kDenyUnknown = true;
  static constexpr auto kFields =
      std::make_tuple(field("gpuUuid", &Entry::gpu_uuid), field("pciBdf", &Entry::pci_bdf),
                      field("gpuName", &Entry::gpu_name), field("vendor", &Entry::vendor),
                      field("effect", &Entry::effect), field("colors", &Entry::colors, kDefault),
                      field("speed", &Entry::speed), field("brightness", &Entry::brightness),
                      field("direction", &Entry::direction));
};

}  // namespace velmora::json

namespace velmora::led {

namespace {

// Normalising comes first, so the emptiness test sees the values that are later stored and
// compared. A missing UUID is accepted; the other three parts are required.
std::expected<LedIdentity, std::string> persist_checked_identity(LedIdentity identity) {
  identity = normalise_identity(std::move(identity));
  if (identity.pci_bdf.empty() || identity.gpu_name.empty() || identity.vendor.empty()) {
    return std::unexpected("LED identity requires a PCI address, GPU name and vendor");
  }
  return identity;
}

// Case does not matter, so "Locate" and "LOCATE" are refused as well, both when saving and when
// reading.
bool persist_is_locate(std::string_view effect) { return util::iequals_ascii(effect, "locate"); }

// Both sides normalised. A UUID settles it when both know one, so two boards swapped between the
// same slot never stand for each other; without one, the slot, name and vendor have to do.
bool persist_same_gpu(const LedIdentity& a, const LedIdentity& b) {
  if (a.gpu_uuid && b.gpu_uuid) return *a.gpu_uuid == *b.gpu_uuid;
  return a.pci_bdf == b.pci_bdf && a.gpu_name == b.gpu_name && a.vendor == b.vendor;
}

}  // namespace

// Optional parts that are absent get no key at all, rather than a null. The stored identity is the
// normalised one, while the effect name is kept as the request spells it.
std::expected<json::Value, std::string> persisted_effect_from_request(
    const LedIdentity& identity, const EffectRequest& request) {
  auto checked = persist_checked_identity(identity);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (persist_is_locate(request.effect)) {
    return std::unexpected("Locate is transient and cannot be persisted");
  }
  json::Value::Object entry;
  auto add = [&entry](std::string key, json::Value value) {
    entry.push_back(json::Member{.key = std::move(key), .value = std::move(value), .key_end = {}});
  };
  if (checked->gpu_uuid) add("gpuUuid", json::Value(*checked->gpu_uuid));
  add("pciBdf", json::Value(checked->pci_bdf));
  add("gpuName", json::Value(checked->gpu_name));
  add("vendor", json::Value(checked->vendor));
  add("effect", json::Value(request.effect));
  if (!request.colors.empty()) {
    json::Value::Array colors;
    colors.reserve(request.colors.size());
    for (const Rgb& color : request.colors) colors.emplace_back(color_hex(color));
    add("colors", json::Value(std::move(colors)));
  }
  if (request.speed) add("speed", json::Value(*request.speed));
  if (request.brightness) add("brightness", json::Value(*request.brightness));
  if (request.direction) add("direction", json::Value(direction_name(*request.direction)));
  return json::Value(std::move(entry));
}

// An entry is taken whole or not at all: the first problem in its shape, identity, effect, colours
// or ranges becomes the error text, and nothing partial is returned.
std::expected<AppliedEffect, std::string> effect_from_persisted(const json::Value& entry) {
  auto read = json::bind<persist_detail::PersistedLedEffect>(entry);
  if (!read) return std::unexpected(read.error().to_string());
  auto identity = persist_checked_identity(LedIdentity{.pci_bdf = std::move(read->pci_bdf),
                                                       .gpu_name = std::move(read->gpu_name),
                                                       .vendor = std::move(read->vendor),
                                                       .gpu_uuid = std::move(read->gpu_uuid)});
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (persist_is_locate(read->effect)) {
    return std::unexpected("Locate is transient and cannot be restored");
  }
  EffectRequest request{.effect = std::move(read->effect),
                        .colors = {},
                        .speed = read->speed,
                        .brightness = read->brightness,
                        .direction = read->direction};
  request.colors.reserve(read->colors.size());
  for (const std::string& text : read->colors) {
    auto color = parse_color_hex(text);
    if (!color) return std::unexpected(color.error().display());
    request.colors.push_back(*color);
  }
  // An absent value counts as 0 here only to pass the test and stays absent in the request. 100 is
  // accepted, 101 is not.
  if (request.speed.value_or(0) > 100 || request.brightness.value_or(0) > 100) {
    return std::unexpected("LED speed and brightness must be between 0 and 100");
  }
  return AppliedEffect{std::move(*identity), std::move(request)};
}

// All new entries are built before the lock is taken, so one that cannot be persisted fails the
// call with the state untouched. If two effects name the same board, the later one replaces the
// earlier, because the search also covers entries just appended.
std::expected<void, std::string> update_led_state(const std::filesystem::path& manifest_path,
                                                  std::span<const AppliedEffect> applied) {
  std::vector<std::pair<LedIdentity, json::Value>> incoming;
  incoming.reserve(applied.size());
  for (const auto& [identity, request] : applied) {
    auto entry = persisted_effect_from_request(identity, request);
    if (!entry) return std::unexpected(std::move(entry.error()));
    incoming.emplace_back(normalise_identity(identity), std::move(*entry));
  }

  // Held from the load to the save. Released in between, another holder of this lock could save
  // its own change, and this save would then overwrite it.
  std::lock_guard lock(worker_state_lock());
  const std::filesystem::path path = worker_state_path(manifest_path);
  auto loaded = load_worker_state(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // A copy, so that the loaded state stays unchanged for the comparison at the end.
  WorkerLocalState state = *loaded;
  for (auto& [identity, entry] : incoming) {
    auto same = std::ranges::find_if(state.led_effects, [&identity](const json::Value& existing) {
      // An entry this build cannot read, a locate among them, is never taken for the board's.
      auto read = effect_from_persisted(existing);
      return read && persist_same_gpu(read->first, identity);
    });
    if (same != state.led_effects.end()) {
      *same = std::move(entry);
    } else {
      state.led_effects.push_back(std::move(entry));
    }
  }
  // An unchanged state is not written again, unless the file's mode is not private; then it is
  // saved even with the same content.
  if (state == *loaded && file_mode_is_private(path)) return {};
  return save_worker_state(path, state);
}

std::expected<PersistedLedEffects, std::string> load_persisted_led_effects(
    const std::filesystem::path& manifest_path) {
  std::expected<WorkerLocalState, std::string> state;
  {
    // The lock covers only the load; the entries are parsed afterwards from this call's own copy.
    std::lock_guard lock(worker_state_lock());
    state = load_worker_state(worker_state_path(manifest_path));
  }
  if (!state) return std::unexpected(std::move(state.error()));
  PersistedLedEffects out;
  for (std::size_t i = 0; i < state->led_effects.size(); ++i) {
    auto read = effect_from_persisted(state->led_effects[i]);
    if (read) {
      out.effects.push_back(std::move(*read));
    } else {
      // A bad entry does not stop the others. With three entries of which the middle one is
      // unreadable, two effects come back and one message for entry 1, counted from zero.
      out.rejected.push_back(fmt::format("LED state entry {}: {}", i, read.error()));
    }
  }
  return out;
}

// Finds the board a saved identity stands for now. The result carries the address from the
// inventory, not the saved one, so a board known by UUID is found even after moving to another
// slot.
std::expected<SavedGpuMatch, std::string> match_saved_gpu(
    const LedIdentity& identity, std::span<const gpu::GpuInventoryEntry> inventory) {
  const LedIdentity saved = normalise_identity(identity);
  const auto names_saved = [&saved](const gpu::GpuInventoryEntry& entry) {
    // A saved UUID decides alone: a board without one does not match, even in the same slot with
    // the same name and vendor. This is stricter than persist_same_gpu, which falls back to those
    // when either side lacks a UUID.
    if (saved.gpu_uuid) return board_uuid(entry) == saved.gpu_uuid;
    const auto current = led_identity_from_gpu(entry);
    return current && current->pci_bdf == saved.pci_bdf && current->gpu_name == saved.gpu_name &&
           current->vendor == saved.vendor;
  };
  const auto found = std::ranges::find_if(inventory, names_saved);
  if (found == inventory.end()) {
    return std::unexpected(fmt::format(
        "saved GPU identity is not present (uuid={}, pciBdf={})",
        saved.gpu_uuid ? fmt::format("Some({})", json::detail::debug_quote(*saved.gpu_uuid))
                       : std::string("None"),
        saved.pci_bdf));
  }
  auto bdf = gpu::to_sysfs_bdf(found->pci_bus_id);
  if (!bdf) return std::unexpected(fmt::format("GPU {} has no usable PCI bus id", found->index));
  return SavedGpuMatch{.index = found->index, .pci_bdf = std::move(*bdf)};
}

// Effects whose board is not present are skipped without an error. The result follows the order of
// the effects, and an index appears twice if two effects match the same board.
std::vector<std::uint32_t> persisted_gpu_indices(
    std::span<const AppliedEffect> effects, std::span<const gpu::GpuInventoryEntry> inventory) {
  std::vector<std::uint32_t> out;
  for (const auto& [identity, request] : effects) {
    if (auto match = match_saved_gpu(identity, inventory)) out.push_back(match->index);
  }
  return out;
}

// No wanted list means every board, while an empty one means none. Exclusion wins over wanting:
// with boards 0, 1 and 2, excluded {1} and wanted {1, 2}, only board 2 remains. Inventory order is
// kept.
std::vector<gpu::GpuInventoryEntry> gpus_for_default_preset(
    std::span<const gpu::GpuInventoryEntry> inventory, std::span<const std::uint32_t> excluded,
    std::optional<std::span<const std::uint32_t>> wanted) {
  std::vector<gpu::GpuInventoryEntry> out;
  for (const auto& entry : inventory) {
    if (std::ranges::find(excluded, entry.index) != excluded.end()) continue;
    if (wanted && std::ranges::find(*wanted, entry.index) == wanted->end()) continue;
    out.push_back(entry);
  }
  return out;
}

}  // namespace velmora::led
