// The operations that drive a card's lights for the controller: locate (a card lit fixed white
// until cleared, then put back as it was), clear, one effect on one card, and one effect on many
// cards at once. Each holds the LED operation lock from start to end and blocks in I2C transfers
// and file I/O: run it on the blocking pool. Answers are the JSON objects the controller gets.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "modules/led/effect.hpp"
#include "modules/led/session.hpp"

namespace velmora::led {

// The locate colour: 80 % white.
inline constexpr Rgb kLocateColor{204, 204, 204};

// Ends every other GPU's locate, then lights this one white (or lights it again when it is
// already being located). The session is kept even when the colour could not be set, so a clear
// can still put the card back.
LedResult<nlohmann::ordered_json> run_locate_session(LedShared& shared, const LedIdentity& identity,
                                                     std::uint32_t gpu_index);

// Puts a located card back (its last effect when that fits the controller, else its snapshot)
// and ends the locate; a failed clear keeps it. "note": "no active locate" without touching any
// device when the card was not being located.
LedResult<nlohmann::ordered_json> stop_locate(LedShared& shared, std::uint32_t gpu_index);

// Checks the request against the controller's modes, applies it and records it as the GPU's last
// effect: {"ok","gpuIndex","intent":"effect","effect","vendor","chip"}.
LedResult<nlohmann::ordered_json> apply_effect_on_controller(LedSessionState& state,
                                                             RgbController& controller,
                                                             std::uint32_t gpu_index,
                                                             const EffectRequest& request);

// One effect on one card, then merged into the durable state ("durable", and
// "persistenceError" when the merge failed; the effect stays applied). A card being located is
// refused before anything is opened: "GPU <index> is being located; clear locate before applying
// an effect", which is no error of the lighting layer, so errors here are display texts.
std::expected<nlohmann::ordered_json, std::string> apply_single_effect(
    LedShared& shared, const std::filesystem::path& manifest_path, const LedIdentity& identity,
    std::uint32_t gpu_index, const EffectRequest& request);

using EffectTarget = std::pair<std::uint32_t, LedIdentity>;

// Where a test makes an effect thread of a batch fail before it reaches the barrier. Production
// passes none.
struct EffectBatchSeams {
  // Starts the effect thread of `gpu_index` in place of std::thread; throws std::system_error
  // when the thread cannot be started.
  std::function<std::thread(std::uint32_t gpu_index, std::function<void()> body)> start_thread;
  // Runs on the effect thread of `gpu_index` just before it waits at the barrier.
  std::function<void(std::uint32_t gpu_index)> before_barrier;
};

// One effect on every target, started together once every controller is open; one result per
// target in request order, one merge for all successes. An effect thread that cannot start or
// fails before the barrier leaves it, so the others still go ahead and the lock is released.
nlohmann::ordered_json apply_effect_batch(LedShared& shared,
                                          const std::filesystem::path& manifest_path,
                                          const std::vector<EffectTarget>& targets,
                                          const EffectRequest& request,
                                          const EffectBatchSeams& seams = {});

}  // namespace velmora::led
