// Small awaitable network steps shared by the controller link and the discovery relay. Both run
// on the runtime; neither throws for network errors, they report them in the result.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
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

// A listening TCP socket on `endpoint`, opened by hand because asio opens sockets without
// close-on-exec and the worker starts child processes (engines) that must not inherit a port.
// SO_REUSEADDR is set so that a listener opened again (after a hand-over yield) does not trip
// over connections of the earlier one in TIME_WAIT; a port another socket listens on is refused
// all the same. The error is the OS error of the failed step.
std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> open_tcp_listener(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& endpoint,
    int backlog = 1024);

// The next connection of `acceptor`, close-on-exec and non-blocking, living on `home` (the I/O
// executor that will serve it). Fails with the OS error of accept, or with the abort of the wait.
Task<std::expected<boost::asio::ip::tcp::socket, boost::system::error_code>> accept_tcp(
    boost::asio::ip::tcp::acceptor& acceptor, boost::asio::any_io_executor home);

struct Received {
  boost::system::error_code ec;
  std::size_t size = 0;
  boost::asio::ip::udp::endpoint from;
};

// One datagram into `buffer`; the socket and buffer must outlive the await.
Task<Received> receive_datagram(boost::asio::ip::udp::socket& socket, std::span<char> buffer);

}  // namespace velmora::util
