#include "fakes/notify_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace velmora::testing {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "notify socket: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// Binds a datagram socket to `name` (leading NUL: abstract); aborts on failure.
int bind_datagram(const std::string& name, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() >= sizeof(address.sun_path)) {
    errno = ENAMETOOLONG;
    die("socket name");
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) die("bind");
  return fd;
}

}  // namespace

NotifySocket::NotifySocket(std::filesystem::path path)
    : fd_(bind_datagram(path.string(), false)), address_(path.string()), path_(std::move(path)) {}

NotifySocket NotifySocket::abstract(const std::string& name) {
  const int fd = bind_datagram(std::string(1, '\0') + name, true);
  return NotifySocket(fd, "@" + name, {});
}

NotifySocket::NotifySocket(NotifySocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      address_(std::move(other.address_)),
      path_(std::move(other.path_)) {
  other.path_.clear();
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
}

std::optional<std::string> NotifySocket::receive(std::chrono::milliseconds limit) {
  pollfd ready{fd_, POLLIN, 0};
  const int n = ::poll(&ready, 1, static_cast<int>(limit.count()));
  if (n <= 0) return std::nullopt;
  char buffer[4096];
  const ssize_t got = ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
  if (got < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(got));
}

std::vector<std::string> NotifySocket::drain() {
  std::vector<std::string> out;
  while (auto datagram = receive(std::chrono::milliseconds(0))) out.push_back(std::move(*datagram));
  return out;
}

}  // namespace velmora::testing
