// The controller families, each an RgbController over an owned bus. Construction does no probing
// (detection has done that); only ENE reads its chip's name and configuration, so it can fail.
// Every transfer blocks: build and drive controllers on the blocking pool or a thread of your own.
#pragma once

#include <cstdint>

#include "modules/led/i2c.hpp"
#include "modules/led/rgb.hpp"

namespace velmora::led {

// Per-card facts detection knows and some families need.
struct ControllerOptions {
  // PNY Epic-X: the card's subsystem device id was known, which selects the fourth zone.
  bool fourth_zone = false;
};

// Any family by kind.
LedResult<RgbControllerPtr> make_controller(ControllerKind kind, I2cBusPtr bus,
                                            std::uint8_t address,
                                            const ControllerOptions& options = {});

// EneGpu: reads the 16 name registers and the 64 configuration registers.
LedResult<RgbControllerPtr> make_ene_controller(I2cBusPtr bus, std::uint8_t address);
// AuraGpuDirect.
LedResult<RgbControllerPtr> make_aura_controller(I2cBusPtr bus, std::uint8_t address);
// MsiGpu or MsiGpuV2.
LedResult<RgbControllerPtr> make_msi_controller(ControllerKind kind, I2cBusPtr bus,
                                                std::uint8_t address);
// GigabyteFusionGpu, GigabyteFusion2Gpu or GigabyteFusion2Blackwell.
LedResult<RgbControllerPtr> make_gigabyte_controller(ControllerKind kind, I2cBusPtr bus,
                                                     std::uint8_t address);
// EvgaGpuV1, EvgaGpuV2, EvgaGpuV3 or EvgaGp102.
LedResult<RgbControllerPtr> make_evga_controller(ControllerKind kind, I2cBusPtr bus,
                                                 std::uint8_t address);
// PnyGpu, PnyLovelace or PnyArgbEpicX.
LedResult<RgbControllerPtr> make_pny_controller(ControllerKind kind, I2cBusPtr bus,
                                                std::uint8_t address, bool fourth_zone);
// GalaxV1, GalaxV2 or Colorful.
LedResult<RgbControllerPtr> make_galax_controller(ControllerKind kind, I2cBusPtr bus,
                                                  std::uint8_t address);

}  // namespace velmora::led
