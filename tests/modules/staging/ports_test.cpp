#include "modules/staging/ports.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/fs.hpp"

namespace velmora::staging {
namespace {

// A port the kernel just handed out and nobody holds any more.
std::uint16_t released_port() {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

TEST(ProbeFreeHostPort, TellsAListenedPortFromAFreeOne) {
  const testing::SilentTcpListener listener;
  EXPECT_FALSE(probe_free_host_port(listener.port()));

  const std::uint16_t port = released_port();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(probe_free_host_port(port));
  // The probe holds nothing afterwards: the same port is free again.
  EXPECT_TRUE(probe_free_host_port(port));
}

}  // namespace
}  // namespace velmora::staging
