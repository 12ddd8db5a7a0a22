// A UDP peer on 127.0.0.1 that plays a controller (or a worker's discovery relay) answering LAN
// discovery: it records every datagram it receives and answers each one with what the test's
// responder returns, optionally from other sockets (to show that source checks hold), and can
// keep flooding the last querier with a datagram at a fixed pace.
//
// It runs on a thread of its own with plain blocking sockets, so it does not depend on the
// runtime under test. All public members are thread-safe; the responder is called on the
// announcer's thread and must not call back into the announcer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

// One datagram the announcer received.
struct ReceivedDatagram {
  std::string payload;
  std::string from_address;  // dotted IPv4
  std::uint16_t from_port = 0;
  // When the kernel received it (not when the announcer's thread got to it).
  std::chrono::steady_clock::time_point at;
};

// One datagram to send back to the sender of a query.
struct AnnounceReply {
  std::string payload;
  // Empty: sent from the announcer's own socket. Otherwise from a fresh socket bound to this
  // IPv4 address and an ephemeral port ("127.0.0.1" gives the same address but another port).
  std::optional<std::string> from_address;
};

using AnnounceResponder = std::function<std::vector<AnnounceReply>(const ReceivedDatagram&)>;

// The fields of an announce; announce_datagram() writes them in the relay's key order.
struct AnnounceSpec {
  std::string cluster = "default";
  std::string host = "127.0.0.1";
  std::uint16_t mtls_port = 8443;
  std::string spki_pin = "pin-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  std::string enrollment_mode = "automatic";
  std::optional<std::string> enrollment_expires_at;
};

std::string announce_datagram(const AnnounceSpec& spec);

// A responder that answers every datagram with the same replies.
AnnounceResponder always_reply(std::vector<AnnounceReply> replies);

class UdpAnnouncer {
 public:
  // Binds `address`:`port` (0: an ephemeral port) and starts answering with `responder`
  // (none: received datagrams are only recorded). Aborts the test binary when the socket
  // cannot be set up.
  explicit UdpAnnouncer(AnnounceResponder responder = {}, std::string address = "127.0.0.1",
                        std::uint16_t port = 0);
  ~UdpAnnouncer();
  UdpAnnouncer(const UdpAnnouncer&) = delete;
  UdpAnnouncer& operator=(const UdpAnnouncer&) = delete;

  std::uint16_t port() const { return port_; }
  void set_responder(AnnounceResponder responder);

  // From now on, sends `payload` from the announcer's socket to the sender of the most recent
  // datagram every `interval`, until stop_flood().
  void start_flood(std::string payload, std::chrono::milliseconds interval);
  void stop_flood();

  std::vector<ReceivedDatagram> received() const;
  // Waits until at least `count` datagrams arrived; false after `limit`.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  void run();

  int fd_ = -1;
  int wake_fd_ = -1;
  std::uint16_t port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  AnnounceResponder responder_;
  std::vector<ReceivedDatagram> received_;
  std::optional<std::string> flood_payload_;
  std::chrono::milliseconds flood_interval_{0};
  bool stopping_ = false;

  std::thread thread_;
};

}  // namespace velmora::testing
