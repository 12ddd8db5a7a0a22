/*
 * Opens and accepts TCP sockets through direct system calls, resolves names against a deadline and
 * receives single datagrams. New descriptors are made non-blocking and close-on-exec in the call
 * that creates them, then handed to an asio object, which owns them once assign succeeds. Address
 * literals are answered at once; other names go to the blocking pool.
 */
#include "util/net.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/fs.hpp"

namespace velmora::util {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
// Makes an await yield the error code beside the size instead of throwing it.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
using boost::system::error_code;

// Call it straight after the failing call, before another one can overwrite errno.
error_code last_os_error() { return error_code(errno, boost::system::system_category()); }

}  // namespace

std::expected<tcp::acceptor, error_code> open_tcp_listener(const asio::any_io_executor& executor,
                                                           const tcp::endpoint& endpoint,
                                                           int backlog) {
  // Setting the flags here, not with a later fcntl, leaves no gap in which another thread could
  // start a child that inherits the socket.
  UniqueFd fd(::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                       IPPROTO_TCP));
  if (!fd) return std::unexpected(last_os_error());
  const int one = 1;
  // Has to precede bind, which is where the address conflict is judged.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return std::unexpected(last_os_error());
  }
  if (::bind(fd.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    return std::unexpected(last_os_error());
  }
  if (::listen(fd.get(), backlog) != 0) return std::unexpected(last_os_error());
  tcp::acceptor acceptor(executor);
  error_code ec;
  acceptor.assign(endpoint.protocol(), fd.get(), ec);
  if (ec) return std::unexpected(ec);
  // Only after assign succeeded: before that UniqueFd must still close the descriptor on failure,
  // and afterwards the acceptor is its single owner.
  fd.release();
  return acceptor;
}

Task<std::expected<tcp::socket, error_code>> accept_tcp(tcp::acceptor& acceptor,
                                                        asio::any_io_executor home) {
  error_code local_ec;
  const tcp protocol = acceptor.local_endpoint(local_ec).protocol();
  for (;;) {
    // Accept comes first and the wait only when nothing is queued, so a pending connection is
    // taken without suspending.
    const int fd =
        ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      tcp::socket socket(home);
      error_code ec;
      socket.assign(protocol, fd, ec);
      // A failed assign leaves the descriptor with this function, which must close it.
      if (ec) {
        ::close(fd);
        co_return std::unexpected(ec);
      }
      co_return socket;
    }
    const int err = errno;
    // An empty queue or an interrupted call leads to the wait and another try; other errors,
    // ECONNABORTED included, go to the caller.
    if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
      co_return std::unexpected(error_code(err, boost::system::system_category()));
    }
    error_code ec;
    co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
    // Only an abort ends the wait with an error, and that ends the task at its next await.
    if (ec) co_return std::unexpected(ec);
  }
}

// The lookup runs on the blocking pool with a synchronous getaddrinfo: asio's asynchronous
// resolver would start a hidden thread of its own that stays for the life of the io_context.
// getaddrinfo cannot be interrupted, so a lookup past its deadline is abandoned, not stopped.
Task<Resolved> resolve_with_deadline(std::string host, std::uint16_t port,
                                     std::chrono::steady_clock::time_point deadline) {
  // "[::1]" becomes "::1". The length test also keeps front() and back() off an empty string.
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
  // Captures nothing, so a lookup still running after the deadline does not reach into this
  // coroutine's frame through the lambda.
  auto lookup = [](const asio::any_io_executor& on, const std::string& name,
                   const std::string& port_text) {
    tcp::resolver resolver(on);
    Resolved found;
    found.endpoints = resolver.resolve(name, port_text, found.error);
    return found;
  };
  auto resolving = with_timeout(
      deadline - std::chrono::steady_clock::now(),
      spawn_blocking_detachable(lookup, executor, std::move(host), std::move(service)));
  std::optional<Resolved> found = co_await std::move(resolving);
  // Empty means the deadline passed; a lookup that failed in time arrives as a value with its
  // error set.
  if (!found) {
    out.timed_out = true;
    co_return out;
  }
  co_return std::move(*found);
}

Task<Received> receive_datagram(udp::socket& socket, std::span<char> buffer) {
  Received out;
  const asio::mutable_buffer into(buffer.data(), buffer.size());
  // A datagram longer than the buffer is cut to fit, and its remainder is lost.
  std::tuple<boost::system::error_code, std::size_t> result =
      co_await socket.async_receive_from(into, out.from, kUseTuple);
  out.ec = std::get<0>(result);
  out.size = std::get<1>(result);
  co_return out;
}

}  // namespace velmora::util
