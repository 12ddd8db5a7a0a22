// The process-wide lighting state every controller session's LED module, the start-up replay and
// the default preset share, and the opening of one card's controller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "modules/led/detect.hpp"
#include "modules/led/effect.hpp"
#include "modules/led/rgb.hpp"

namespace velmora::led {

// One card being located: what it showed before, and the controller held open until the locate
// ends.
struct LocateSession {
  Bytes snapshot;
  std::optional<EffectRequest> restore_preset;
  RgbControllerPtr controller;
};

struct LedSessionState {
  std::mutex mutex;
  std::map<std::uint32_t, LocateSession> locates;       // guarded by mutex
  std::map<std::uint32_t, EffectRequest> last_effects;  // guarded by mutex; never shrinks
};

struct LedDiscoveryCache {
  std::mutex mutex;
  std::optional<LedDiscoverySnapshot>
      snapshot;  // guarded by mutex; empty until the first discovery
};

// Created once per process (a module host service) and shared from then on.
struct LedShared {
  LedSessionState sessions;
  // Held by every operation that drives controllers, from start to end, so no two of them talk
  // to a chip at the same time; a plain mutex, taken only on blocking-pool threads.
  std::mutex operation_lock;
  LedDiscoveryCache discovery;
  std::atomic<bool> discovery_started{false};
  DetectionCache detection;

  LedHardware hardware;
  RgbDiagnosticReporter report = ring_reporter();
  // How long the manifest's LED program may run before it is killed with its process group: it
  // sets a few lights, and a hung one must not hold the command (or the session's end) with it.
  std::chrono::nanoseconds program_limit = std::chrono::seconds(30);
};

// The controller of the card at `pci_bdf`, probed on each of its adapters in listed order. Else a
// no-controller error "<pci_bdf>: i2c bus present but no known RGB controller answered", "...
// /dev/i2c-N is not openable (load the i2c-dev kernel module, run the worker as root)" or "no GPU
// i2c bus found in sysfs".
LedResult<RgbControllerPtr> open_rgb_controller(const LedHardware& hardware,
                                                std::string_view pci_bdf);

// Records `request` as the GPU's last applied effect.
void record_last_effect(LedSessionState& state, std::uint32_t gpu_index,
                        const EffectRequest& request);

}  // namespace velmora::led
