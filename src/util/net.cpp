#include "util/net.hpp"

#include <memory>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::util {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// The resolver lives in shared state because the guard timer's handler may still run after this
// coroutine has moved on.
Task<Resolved> resolve_with_deadline(std::string host, std::uint16_t port,
                                     std::chrono::steady_clock::time_point deadline) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string service = std::to_string(port);
  Resolved out;
  boost::system::error_code literal_ec;
  const asio::ip::address address = asio::ip::make_address(host, literal_ec);
  if (!literal_ec) {
    out.endpoints =
        tcp::resolver::results_type::create(tcp::endpoint(address, port), host, service);
    co_return out;
  }
  struct Shared {
    explicit Shared(const asio::any_io_executor& ex) : resolver(ex), guard(ex) {}
    tcp::resolver resolver;
    asio::steady_timer guard;
    bool timed_out = false;
  };
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(executor);
  shared->guard.expires_at(deadline);
  shared->guard.async_wait([shared](const boost::system::error_code& ec) {
    if (ec) return;
    shared->timed_out = true;
    shared->resolver.cancel();
  });
  auto resolving = shared->resolver.async_resolve(host, service, kUseTuple);
  std::tuple<boost::system::error_code, tcp::resolver::results_type> result =
      co_await std::move(resolving);
  shared->guard.cancel();
  out.timed_out = shared->timed_out;
  out.error = std::get<0>(result);
  out.endpoints = std::move(std::get<1>(result));
  co_return out;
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
