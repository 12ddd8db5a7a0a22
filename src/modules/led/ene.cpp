#include "modules/led/families.hpp"

namespace velmora::led {

LedResult<RgbControllerPtr> make_ene_controller(I2cBusPtr, std::uint8_t) {
  return std::unexpected(LedError::unsupported("ENE controllers are not available in this build"));
}

LedResult<RgbControllerPtr> make_aura_controller(I2cBusPtr, std::uint8_t) {
  return std::unexpected(LedError::unsupported("Aura controllers are not available in this build"));
}

}  // namespace velmora::led
