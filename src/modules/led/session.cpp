/*
 * Opens the RGB controller of the card at a PCI address by probing that card's i2c adapters in
 * turn, and records the last effect applied to each GPU. The first adapter on which a known
 * controller is identified ends the search. When none is, how far the search got decides the text
 * of the error.
 */
#include "modules/led/session.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "modules/led/i2c.hpp"

namespace velmora::led {

LedResult<RgbControllerPtr> open_rgb_controller(const LedHardware& hardware,
                                                std::string_view pci_bdf) {
  bool probed = false;
  std::optional<std::uint32_t> unopenable;
  std::optional<PciIdentity> identity;
  std::vector<RgbCandidate> candidates;
  for (const I2cAdapter& adapter : list_i2c_adapters(hardware.paths)) {
    if (adapter.pci_bdf != pci_bdf) continue;
    auto bus = hardware.open_adapter(adapter.number);
    if (!bus) {
      if (!unopenable) unopenable = adapter.number;
      continue;
    }
    // Looked up once, on the first adapter that opens, and reused for the others because they
    // share the same PCI address.
    if (!identity) {
      identity = adapter_pci_identity(pci_bdf, hardware.paths);
      candidates = catalog_candidates(*identity);
    }
    auto identified =
        identify_controller(std::move(*bus), identity->subsystem_device.has_value(), candidates);
    if (auto* found = std::get_if<IdentifiedController>(&identified)) {
      return std::move(found->controller);
    }
    probed = true;
  }
  std::string reason;
  // A finished probe outranks an adapter that would not open: with one of each, the error says
  // that nothing answered.
  if (probed) {
    reason = "i2c bus present but no known RGB controller answered";
  } else if (unopenable) {
    reason = "i2c bus present but /dev/i2c-" + std::to_string(*unopenable) +
             " is not openable (load the i2c-dev kernel module, run the worker as root)";
  } else {
    reason = "no GPU i2c bus found in sysfs";
  }
  return std::unexpected(LedError::no_controller(std::string(pci_bdf) + ": " + reason));
}

void record_last_effect(LedSessionState& state, std::uint32_t gpu_index,
                        const EffectRequest& request) {
  std::lock_guard lock(state.mutex);
  state.last_effects.insert_or_assign(gpu_index, request);
}

}  // namespace velmora::led
