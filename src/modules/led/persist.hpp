// The LED half of the durable worker state: the form of one "ledEffects" entry, the merge of
// applied effects into the file, and how the entries are read back and matched to today's GPUs.
//
// Entries come from older builds and hand edits, so reading them is strict and an entry that
// cannot be read is kept in the file untouched rather than dropped. Everything here that touches
// the file holds worker_state_lock() (state.hpp) for its whole read-modify-write and blocks on
// disk I/O: call it from the blocking pool or a thread of its own. Errors are display texts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gpu/records.hpp"
#include "modules/led/effect.hpp"
#include "util/json.hpp"

namespace velmora::led {

using AppliedEffect = std::pair<LedIdentity, EffectRequest>;

// The entry {"gpuUuid" (when known), "pciBdf", "gpuName", "vendor", "effect", "colors" (when not
// empty), "speed", "brightness", "direction" (each when set)}. Refuses an incomplete identity
// ("LED identity requires a PCI address, GPU name and vendor") and any case of "locate"
// ("Locate is transient and cannot be persisted").
std::expected<json::Value, std::string> persisted_effect_from_request(const LedIdentity& identity,
                                                                      const EffectRequest& request);

// An entry read back, first failure wins: the JSON reader's error for unknown, missing, repeated
// or mistyped keys; the identity refusal; "Locate is transient and cannot be restored"; "invalid
// color: expected 6 hex digits without '#', got <text>"; "LED speed and brightness must be between
// 0 and 100".
std::expected<AppliedEffect, std::string> effect_from_persisted(const json::Value& entry);

// Merges applied effects into "ledEffects": each replaces the first readable entry naming the same
// GPU (same UUID when both have one, else same address, name and vendor) or is appended. Writes
// nothing when the result equals the file and the file is private (0600).
std::expected<void, std::string> update_led_state(const std::filesystem::path& manifest_path,
                                                  std::span<const AppliedEffect> applied);

struct PersistedLedEffects {
  std::vector<AppliedEffect> effects;  // file order
  // "LED state entry <position>: <error>" per entry that could not be read.
  std::vector<std::string> rejected;
};

// Every entry of the file, under the worker state lock; the load error when the file cannot be
// read.
std::expected<PersistedLedEffects, std::string> load_persisted_led_effects(
    const std::filesystem::path& manifest_path);

struct SavedGpuMatch {
  std::uint32_t index = 0;
  std::string pci_bdf;  // the GPU's current address, sysfs form
  friend bool operator==(const SavedGpuMatch&, const SavedGpuMatch&) = default;
};

// The GPU a saved identity names today: by UUID when it has one, else by address, name and
// vendor. "saved GPU identity is not present (uuid=Some(\"...\")|None, pciBdf=...)" when none
// does; "GPU <index> has no usable PCI bus id" when the match has no sysfs address.
std::expected<SavedGpuMatch, std::string> match_saved_gpu(
    const LedIdentity& identity, std::span<const gpu::GpuInventoryEntry> inventory);

// The index each persisted effect resolves to, one per effect that matches a GPU.
std::vector<std::uint32_t> persisted_gpu_indices(std::span<const AppliedEffect> effects,
                                                 std::span<const gpu::GpuInventoryEntry> inventory);

// The inventory entries, in order, whose index is not excluded and, when `wanted` is given, is
// wanted.
std::vector<gpu::GpuInventoryEntry> gpus_for_default_preset(
    std::span<const gpu::GpuInventoryEntry> inventory, std::span<const std::uint32_t> excluded,
    std::optional<std::span<const std::uint32_t>> wanted);

}  // namespace velmora::led
