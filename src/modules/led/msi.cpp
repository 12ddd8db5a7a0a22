#include "modules/led/families.hpp"

namespace velmora::led {

LedResult<RgbControllerPtr> make_msi_controller(ControllerKind, I2cBusPtr, std::uint8_t) {
  return std::unexpected(LedError::unsupported("MSI controllers are not available in this build"));
}

}  // namespace velmora::led
