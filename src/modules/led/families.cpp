/*
 * Routes a controller kind to the factory of its family and hands over the bus, address and, where
 * one factory serves several kinds, the kind itself. Whatever that factory returns, error
 * included, goes back unchanged.
 */
#include "modules/led/families.hpp"

#include <utility>

namespace velmora::led {

LedResult<RgbControllerPtr> make_controller(ControllerKind kind, I2cBusPtr bus,
                                            std::uint8_t address,
                                            const ControllerOptions& options) {
  // Without a default label, compilers that check enum switches can report a new kind that has no
  // case here.
  switch (kind) {
    case ControllerKind::EneGpu:
      return make_ene_controller(std::move(bus), address);
    case ControllerKind::AuraGpuDirect:
      return make_aura_controller(std::move(bus), address);
    case ControllerKind::MsiGpu:
    case ControllerKind::MsiGpuV2:
      return make_msi_controller(kind, std::move(bus), address);
    case ControllerKind::GigabyteFusionGpu:
    case ControllerKind::GigabyteFusion2Gpu:
    case ControllerKind::GigabyteFusion2Blackwell:
      // The kind must match the factory: this one returns an unsupported error for, say, GalaxV1.
      return make_gigabyte_controller(kind, std::move(bus), address);
    case ControllerKind::EvgaGpuV1:
    case ControllerKind::EvgaGpuV2:
    case ControllerKind::EvgaGpuV3:
    case ControllerKind::EvgaGp102:
      return make_evga_controller(kind, std::move(bus), address);
    case ControllerKind::PnyGpu:
    case ControllerKind::PnyLovelace:
    case ControllerKind::PnyArgbEpicX:
      // Only this family reads the options; for other kinds they have no effect.
      return make_pny_controller(kind, std::move(bus), address, options.fourth_zone);
    case ControllerKind::GalaxV1:
    case ControllerKind::GalaxV2:
    case ControllerKind::Colorful:
      return make_galax_controller(kind, std::move(bus), address);
  }
  // Reached when no case matches, with the bus not yet moved, so this function's own hold on it
  // ends on return.
  return std::unexpected(LedError::unsupported("unknown controller kind"));
}

}  // namespace velmora::led
