#include "util/net.hpp"

#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::util {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// The lookup runs on the blocking pool with a synchronous getaddrinfo: asio's asynchronous
// resolver would start a hidden thread of its own that stays for the life of the io_context.
// getaddrinfo cannot be interrupted, so a lookup past its deadline is abandoned, not stopped.
Task<Resolved> resolve_with_deadline(std::string host, std::uint16_t port,
                                     std::chrono::steady_clock::time_point deadline) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string service = std::to_string(port);
  Resolved out;
  boost::system::error_code literal_ec;
  const asio::ip::address address = asio::ip::make_address(host, literal_ec);
  if (!literal_ec) {
    out.endpoints =
        tcp::resolver::results_type::create(tcp::endpoint(address, port), host, service);
    co_return out;
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto lookup = [executor, host = std::move(host), service = std::move(service)] {
    tcp::resolver resolver(executor);
    Resolved found;
    found.endpoints = resolver.resolve(host, service, found.error);
    return found;
  };
  auto resolving =
      with_timeout(deadline - std::chrono::steady_clock::now(), spawn_blocking(std::move(lookup)));
  std::optional<Resolved> found = co_await std::move(resolving);
  if (!found) {
    out.timed_out = true;
    co_return out;
  }
  co_return std::move(*found);
}

Task<Received> receive_datagram(udp::socket& socket, std::span<char> buffer) {
  Received out;
  const asio::mutable_buffer into(buffer.data(), buffer.size());
  std::tuple<boost::system::error_code, std::size_t> result =
      co_await socket.async_receive_from(into, out.from, kUseTuple);
  out.ec = std::get<0>(result);
  out.size = std::get<1>(result);
  co_return out;
}

}  // namespace velmora::util
