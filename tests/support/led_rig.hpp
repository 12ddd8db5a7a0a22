// One lighting controller alone on a simulated adapter, and effect requests written in one line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/records.hpp"
#include "modules/led/families.hpp"
#include "modules/led/rgb.hpp"
#include "support/i2c_sim.hpp"

namespace velmora::testing {

// An inventory entry as NVML reports a board on PCI bus `bus` (none: no bus id).
inline gpu::GpuInventoryEntry led_gpu_entry(std::uint32_t index, std::optional<std::uint8_t> bus,
                                            std::string uuid) {
  gpu::GpuInventoryEntry entry;
  entry.index = index;
  entry.name = "NVIDIA GeForce RTX 4090";
  entry.kind = "physical";
  if (bus) {
    char text[24];
    std::snprintf(text, sizeof text, "00000000:%02X:00.0", *bus);
    entry.pci_bus_id = text;
  }
  entry.gpu_uuid = std::move(uuid);
  return entry;
}

// The chip sits at `address`; the controller is built on the adapter by kind, so a construction
// that fails is reported as a test failure and leaves `controller` empty.
struct ControllerRig {
  explicit ControllerRig(
      led::ControllerKind kind, std::uint8_t address,
      std::shared_ptr<i2c::Device> chip = std::make_shared<i2c::ScriptedDevice>(),
      led::ControllerOptions options = {}) {
    adapter->attach(address, std::move(chip));
    auto made = led::make_controller(kind, i2c::make_bus(adapter), address, options);
    if (!made) {
      ADD_FAILURE() << made.error().display();
      return;
    }
    controller = std::move(*made);
  }

  std::vector<std::string> transcript() const { return i2c::describe(adapter->transcript()); }

  std::shared_ptr<i2c::SimBus> adapter = std::make_shared<i2c::SimBus>();
  led::RgbControllerPtr controller;
};

// Direction follows the form: right only for speed_brightness_right, as validation leaves it.
inline led::EffectParams effect_params(std::string mode, std::vector<led::Rgb> colors = {},
                                       led::EffectForm form = led::EffectForm::none,
                                       std::uint8_t speed = 0, std::uint8_t brightness = 0) {
  led::EffectParams params;
  params.mode = std::move(mode);
  params.colors = std::move(colors);
  params.form = form;
  params.speed = speed;
  params.brightness = brightness;
  params.direction = form == led::EffectForm::speed_brightness_right ? led::Direction::right
                                                                     : led::Direction::left;
  return params;
}

}  // namespace velmora::testing
