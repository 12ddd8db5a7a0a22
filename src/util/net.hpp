// Small awaitable network steps shared by the controller link and the discovery relay. Both run
// on the runtime; neither throws for network errors, they report them in the result.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "util/task.hpp"

namespace velmora::util {

struct Resolved {
  boost::asio::ip::tcp::resolver::results_type endpoints;
  bool timed_out = false;
  boost::system::error_code error;
};

// Resolves `host` ("[v6]" brackets allowed; an address literal is taken as is) within
// `deadline`. A time-out cancels the lookup and reports timed_out.
Task<Resolved> resolve_with_deadline(std::string host, std::uint16_t port,
                                     std::chrono::steady_clock::time_point deadline);

struct Received {
  boost::system::error_code ec;
  std::size_t size = 0;
  boost::asio::ip::udp::endpoint from;
};

// One datagram into `buffer`; the socket and buffer must outlive the await.
Task<Received> receive_datagram(boost::asio::ip::udp::socket& socket, std::span<char> buffer);

}  // namespace velmora::util
