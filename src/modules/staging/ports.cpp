/*
 * Tests a port by performing the real steps of a listening TCP server, socket, bind and listen,
 * and reporting the first that fails; the descriptor closes on return.
 */
#include "modules/staging/ports.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "util/fs.hpp"

namespace velmora::staging {

std::expected<void, std::string> try_listen_host_port(std::uint16_t port) {
  // Reads errno when called, so it must directly follow the failed call.
  const auto error_text = [] { return std::generic_category().message(errno); };
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return std::unexpected(error_text());
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return std::unexpected(error_text());
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(error_text());
  }
  // Bind alone proves too little: with SO_REUSEADDR it can succeed where listen still reports a
  // conflict.
  if (::listen(fd.get(), 128) != 0) return std::unexpected(error_text());
  return {};
}

bool probe_free_host_port(std::uint16_t port) { return try_listen_host_port(port).has_value(); }

}  // namespace velmora::staging
