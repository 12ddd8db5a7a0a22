#include "modules/led/families.hpp"

namespace velmora::led {

LedResult<RgbControllerPtr> make_pny_controller(ControllerKind, I2cBusPtr, std::uint8_t, bool) {
  return std::unexpected(LedError::unsupported("PNY controllers are not available in this build"));
}

}  // namespace velmora::led
