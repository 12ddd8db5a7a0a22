/*
 * Keeps a fixed number of loopback TCP connections occupied from a background thread. The
 * constructor starts run(), which opens missing connections, sends a trickle byte when one is due,
 * then polls for up to 10 ms and replaces those that ended. The destructor sets stop_ and joins
 * the thread.
 */
#include "support/idle_clients.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.hpp"
#include "util/fs.hpp"

namespace velmora::testing {

ReconnectingIdleClients::ReconnectingIdleClients(std::uint16_t port, std::size_t count)
    : ReconnectingIdleClients(port, count, Trickle{}) {}

// thread_ is declared last, so stop_ and reopened_ are ready before run() uses them.
ReconnectingIdleClients::ReconnectingIdleClients(std::uint16_t port, std::size_t count,
                                                 Trickle trickle)
    : thread_([this, port, count, trickle = std::move(trickle)] { run(port, count, trickle); }) {}

ReconnectingIdleClients::~ReconnectingIdleClients() {
  stop_.store(true);
  thread_.join();
}

void ReconnectingIdleClients::run(std::uint16_t port, std::size_t count, const Trickle& trickle) {
  using Clock = std::chrono::steady_clock;
  std::vector<util::UniqueFd> fds(count);
  std::vector<std::size_t> sent(count, 0);  // bytes of the trickle each connection has sent
  std::vector<pollfd> polls(count);
  const bool trickling = !trickle.start.empty() || !trickle.repeat.empty();
  Clock::time_point next_byte = Clock::now() + trickle.every;
  auto reopen = [&](std::size_t i) {
    fds[i] = connect_loopback_tcp(port);
    sent[i] = 0;
  };
  while (!stop_.load()) {
    for (std::size_t i = 0; i < count; ++i) {
      if (!fds[i]) reopen(i);
      polls[i] = pollfd{fds[i].get(), POLLIN, 0};
    }
    if (trickling && Clock::now() >= next_byte) {
      // Moves on by a fixed step, so a late pass is made up for by sending sooner afterwards.
      next_byte += trickle.every;
      for (std::size_t i = 0; i < count; ++i) {
        if (!fds[i]) continue;
        const std::size_t at = sent[i];
        char byte;
        if (at < trickle.start.size()) {
          byte = trickle.start[at];
        } else if (!trickle.repeat.empty()) {
          // With a four-byte start and a two-byte repeat, position 7 sends repeat[1], as (7 - 4) %
          // 2 is 1.
          byte = trickle.repeat[(at - trickle.start.size()) % trickle.repeat.size()];
        } else {
          continue;
        }
        // Counted only once sent, so a byte the socket cannot take is tried again next time.
        if (::send(fds[i].get(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++sent[i];
      }
    }
    if (::poll(polls.data(), polls.size(), 10) <= 0) continue;
    for (std::size_t i = 0; i < count; ++i) {
      if (polls[i].revents == 0) continue;
      char buf[512];
      // Data from the server is dropped; end of stream or an error leads to a new connection.
      if (::recv(fds[i].get(), buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
      reopen(i);
      reopened_.fetch_add(1);
    }
  }
}

}  // namespace velmora::testing
