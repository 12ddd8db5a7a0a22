#include "util/sd_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "util/text.hpp"

namespace velmora::util {

std::expected<UniqueFd, IoError> connect_notify_socket(std::string_view address) {
  // Non-blocking: a service manager that stopped reading fails a send at once (EAGAIN) instead of
  // holding the thread that sends, and with it the hand-over or the shutdown behind it.
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(IoError::from_errno("open systemd notify socket"));
  sockaddr_un socket_address{};
  socket_address.sun_family = AF_UNIX;
  socklen_t length = 0;
  if (address.starts_with('@')) {
    const std::string_view name = address.substr(1);
    // The leading NUL of an abstract address takes one byte of sun_path.
    if (name.size() >= sizeof(socket_address.sun_path)) {
      return std::unexpected(IoError::from_errno("parse abstract NOTIFY_SOCKET", ENAMETOOLONG));
    }
    std::memcpy(socket_address.sun_path + 1, name.data(), name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  } else {
    // A path keeps room for its terminating NUL.
    if (address.size() >= sizeof(socket_address.sun_path)) {
      return std::unexpected(IoError::from_errno("connect systemd notify socket", ENAMETOOLONG));
    }
    std::memcpy(socket_address.sun_path, address.data(), address.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&socket_address), length) != 0) {
    return std::unexpected(IoError::from_errno("connect systemd notify socket"));
  }
  return fd;
}

std::expected<void, std::string> notify_systemd_status(std::string_view text) {
  const char* socket_env = std::getenv("NOTIFY_SOCKET");
  if (socket_env == nullptr || *socket_env == '\0' || !is_utf8(socket_env)) return {};
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(std::string("systemd status must be one line"));
  }
  constexpr std::string_view kContext = "send systemd status notification";
  std::expected<UniqueFd, IoError> fd = connect_notify_socket(socket_env);
  if (!fd) return std::unexpected(std::string(kContext) + ": " + fd.error().to_string());
  const std::string message = "STATUS=" + std::string(text);
  if (::send(fd->get(), message.data(), message.size(), MSG_NOSIGNAL) < 0) {
    return std::unexpected(IoError::from_errno(std::string(kContext)).to_string());
  }
  return {};
}

}  // namespace velmora::util
