/*
 * Turns error codes into text; the free functions build an IoError without context, so one method
 * decides the format.
 */
#include "util/error.hpp"

#include <fmt/format.h>

namespace velmora::util {

std::string IoError::system_message() const {
  // Only these categories carry errno values on Linux; another category's number would mislead as
  // "os error".
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    return fmt::format("{} (os error {})", code.message(), code.value());
  }
  return code.message();
}

std::string IoError::to_string() const {
  if (context.empty()) return system_message();
  return fmt::format("{}: {}", context, system_message());
}

std::string system_message(const std::error_code& code) {
  return IoError{code, {}}.system_message();
}

std::string errno_message(int err) { return IoError::from_errno({}, err).system_message(); }

}  // namespace velmora::util
