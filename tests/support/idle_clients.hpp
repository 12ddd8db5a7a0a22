// TCP clients that hold a server's places without ever asking anything (or while trickling a
// request head that never ends), for tests and benchmarks of a server's connection cap.
#pragma once

#include <atomic>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace velmora::testing {

// Keeps `count` connections to 127.0.0.1:`port` open without ever sending on them (or trickling),
// and opens a new one as soon as the server closes one, on a thread of its own until destroyed.
class ReconnectingIdleClients {
 public:
  // What a slow client sends: `start` one byte at a time, then `repeat` over and over, a byte
  // every `every` on each connection. Empty: the clients never send.
  struct Trickle {
    std::string start;
    std::string repeat;
    std::chrono::milliseconds every{100};
  };

  ReconnectingIdleClients(std::uint16_t port, std::size_t count);
  ReconnectingIdleClients(std::uint16_t port, std::size_t count, Trickle trickle);
  ~ReconnectingIdleClients();
  ReconnectingIdleClients(const ReconnectingIdleClients&) = delete;
  ReconnectingIdleClients& operator=(const ReconnectingIdleClients&) = delete;

  // Connections the server closed and that were opened again.
  std::size_t reopened() const { return reopened_.load(); }

 private:
  void run(std::uint16_t port, std::size_t count, const Trickle& trickle);

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reopened_{0};
  std::thread thread_;
};

}  // namespace velmora::testing
