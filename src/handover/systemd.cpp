#include "handover/systemd.hpp"

#include <cstdlib>
#include <string_view>

#include "util/text.hpp"

namespace velmora::update {

std::expected<void, HandoverError> transfer_systemd_main_pid(std::uint32_t) {
  // Read raw: an empty or non-UTF-8 value must not count as unset.
  const char* notify_socket = std::getenv("NOTIFY_SOCKET");
  if (notify_socket == nullptr) {
    if (std::getenv("INVOCATION_ID") == nullptr) return {};
    return std::unexpected(HandoverError::systemd(
        "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all"));
  }
  if (!util::is_utf8(std::string_view(notify_socket))) {
    return std::unexpected(HandoverError::systemd("NOTIFY_SOCKET is not valid UTF-8"));
  }
  return std::unexpected(
      HandoverError::systemd("systemd MainPID hand-off is not available in this build"));
}

}  // namespace velmora::update
