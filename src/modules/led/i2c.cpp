#include "modules/led/i2c.hpp"

#include <cstring>

namespace velmora::led {

std::string LedError::display() const {
  switch (kind_) {
    case Kind::no_controller:
      return "no controllable RGB controller for " + text_;
    case Kind::i2c:
      return "i2c error: " + text_;
    case Kind::invalid_color:
      return "invalid color: " + text_;
    case Kind::unsupported:
      return "unsupported: " + text_;
  }
  return text_;
}

LedError i2c_transfer_error(int error_number) {
  return LedError::i2c(std::string("I2C_RDWR ioctl failed: ") + std::strerror(error_number));
}

}  // namespace velmora::led
