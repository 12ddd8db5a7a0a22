#include "support/idle_clients.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <vector>

#include "util/fs.hpp"

namespace velmora::testing {
namespace {

util::UniqueFd connect_to(std::uint16_t port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return util::UniqueFd();
  }
  return fd;
}

}  // namespace

ReconnectingIdleClients::ReconnectingIdleClients(std::uint16_t port, std::size_t count)
    : thread_([this, port, count] { run(port, count); }) {}

ReconnectingIdleClients::~ReconnectingIdleClients() {
  stop_.store(true);
  thread_.join();
}

void ReconnectingIdleClients::run(std::uint16_t port, std::size_t count) {
  std::vector<util::UniqueFd> fds(count);
  std::vector<pollfd> polls(count);
  while (!stop_.load()) {
    for (std::size_t i = 0; i < count; ++i) {
      if (!fds[i]) fds[i] = connect_to(port);
      polls[i] = pollfd{fds[i].get(), POLLIN, 0};
    }
    if (::poll(polls.data(), polls.size(), 10) <= 0) continue;
    for (std::size_t i = 0; i < count; ++i) {
      if (polls[i].revents == 0) continue;
      char buf[512];
      if (::recv(fds[i].get(), buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
      fds[i] = connect_to(port);
      reopened_.fetch_add(1);
    }
  }
}

}  // namespace velmora::testing
