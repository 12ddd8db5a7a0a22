#include "util/sd_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::util {

std::expected<void, std::string> notify_systemd_status(std::string_view text) {
  const char* socket_env = std::getenv("NOTIFY_SOCKET");
  if (socket_env == nullptr || *socket_env == '\0' || !is_utf8(socket_env)) return {};
  const std::string_view socket_name(socket_env);
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(std::string("systemd status must be one line"));
  }
  constexpr std::string_view kContext = "send systemd status notification";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_name.size() >= sizeof(address.sun_path)) {
    return std::unexpected(IoError::from_errno(std::string(kContext), ENAMETOOLONG).to_string());
  }
  std::memcpy(address.sun_path, socket_name.data(), socket_name.size());
  // A leading "@" names an abstract socket.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(IoError::from_errno(std::string(kContext)).to_string());
  const std::string message = "STATUS=" + std::string(text);
  if (::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address), length) < 0) {
    return std::unexpected(IoError::from_errno(std::string(kContext)).to_string());
  }
  return {};
}

}  // namespace velmora::util
