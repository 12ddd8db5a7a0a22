#include "gateway/serve/transport.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::gateway {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// sendmsg takes at most this many pieces at once; the rest wait for the next attempt.
constexpr std::size_t kMaxIov = 16;

// One TLS record's worth of plaintext: smaller pieces are gathered into a record of this size,
// larger ones are encrypted straight from the caller's memory.
constexpr std::size_t kRecordBytes = 16 * 1024;

error_code errno_code(int err) { return error_code(err, boost::system::system_category()); }

class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(tcp::socket socket) : Transport(std::move(socket)) {}

  util::Task<std::pair<error_code, std::size_t>> read_some(void* data, std::size_t max) override {
    auto reading =
        socket_.async_read_some(asio::buffer(data, max), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(reading);
    if (ec == asio::error::eof) co_return std::pair{error_code{}, std::size_t{0}};
    co_return std::pair{ec, n};
  }

  std::size_t pending() const override { return 0; }

  std::expected<std::size_t, error_code> try_write(std::span<const std::string_view> pieces,
                                                   bool more) override {
    std::array<iovec, kMaxIov> iov{};
    std::size_t count = 0;
    for (std::string_view piece : pieces) {
      if (count == iov.size()) break;
      if (piece.empty()) continue;
      iov[count++] = {const_cast<char*>(piece.data()), piece.size()};
    }
    if (count == 0) return 0;
    msghdr message{};
    message.msg_iov = iov.data();
    message.msg_iovlen = count;
    for (;;) {
      const ssize_t sent =
          ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      if (sent >= 0) return static_cast<std::size_t>(sent);
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return 0;
      return std::unexpected(errno_code(err));
    }
  }

  util::Task<error_code> wait_writable() override {
    auto waiting = socket_.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(waiting);
    co_return ec;
  }

  bool sendfile_capable() const override { return true; }

  void shutdown_send() override {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }
};

// The first reason on the thread's OpenSSL error queue, or the OS error, or `fallback`.
std::string tls_failure_text(int ssl_error, int saved_errno, std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return text.data();
  }
  if (ssl_error == SSL_ERROR_SYSCALL && saved_errno != 0) {
    return std::system_category().message(saved_errno);
  }
  return std::string(fallback);
}

// An error code for a failed SSL call: the library's reason when it queued one, else the OS error.
error_code tls_error_code(int saved_errno) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code != 0 && ERR_SYSTEM_ERROR(code)) {
    return errno_code(static_cast<int>(ERR_GET_REASON(code)));
  }
  // The whole packed code: the category looks its text up by library and reason together.
  if (code != 0) return error_code(static_cast<int>(code), asio::error::get_ssl_category());
  if (saved_errno != 0) return errno_code(saved_errno);
  return asio::error::connection_reset;
}

}  // namespace

std::expected<std::unique_ptr<Transport>, std::string> plain_transport(tcp::socket socket) {
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return std::unexpected("set the socket non-blocking: " + ec.message());
  return std::make_unique<PlainTransport>(std::move(socket));
}

TlsTransport::TlsTransport(tcp::socket socket, ssl_st* ssl)
    : Transport(std::move(socket)), ssl_(ssl) {}

TlsTransport::~TlsTransport() {
  // SSL_free does not close the socket: the bound descriptor stays the socket object's.
  SSL_free(ssl_);
}

std::expected<std::unique_ptr<TlsTransport>, std::string> TlsTransport::accept(
    tcp::socket socket, ssl_ctx_st* context) {
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return std::unexpected("set the socket non-blocking: " + ec.message());
  ERR_clear_error();
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr) return std::unexpected("create TLS session: " + tls_failure_text(0, 0, "?"));
  if (SSL_set_fd(ssl, socket.native_handle()) != 1) {
    std::string why = tls_failure_text(0, 0, "?");
    SSL_free(ssl);
    return std::unexpected("bind TLS session to the socket: " + why);
  }
  SSL_set_accept_state(ssl);
  // Partial writes let a slow reader show progress record by record (the send-stall limit counts
  // it); the moving buffer lets a retried write come from the gathered record or a caller's
  // piece, whose address may differ between attempts.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A client that drops TCP without close_notify ends its stream like any HTTP/1.1 client does;
  // a body cut short that way is caught by the HTTP framing, not by TLS.
  SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
  return std::unique_ptr<TlsTransport>(new TlsTransport(std::move(socket), ssl));
}

namespace {

util::Task<HandshakeResult> run_handshake(tcp::socket& socket, SSL* ssl) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_do_handshake(ssl);
    if (rc == 1) co_return HandshakeResult{HandshakeOutcome::kDone, {}};
    const int saved_errno = errno;
    const int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      auto waiting = socket.async_wait(
          err == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
          asio::as_tuple(asio::use_awaitable));
      auto [ec] = co_await std::move(waiting);
      if (ec) co_return HandshakeResult{HandshakeOutcome::kFailed, ec.message()};
      continue;
    }
    std::string why = tls_failure_text(err, saved_errno, "connection closed during the handshake");
    ERR_clear_error();
    co_return HandshakeResult{HandshakeOutcome::kFailed, std::move(why)};
  }
}

}  // namespace

util::Task<HandshakeResult> TlsTransport::handshake(std::chrono::steady_clock::duration limit) {
  util::Task<HandshakeResult> running = run_handshake(socket_, ssl_);
  util::Task<std::optional<HandshakeResult>> bounded =
      util::with_timeout(limit, std::move(running));
  std::optional<HandshakeResult> result = co_await std::move(bounded);
  if (!result) co_return HandshakeResult{HandshakeOutcome::kTimedOut, {}};
  co_return std::move(*result);
}

util::Task<std::pair<error_code, std::size_t>> TlsTransport::read_some(void* data,
                                                                       std::size_t max) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    const int rc = SSL_read_ex(ssl_, data, max, &n);
    if (rc == 1) co_return std::pair{error_code{}, n};
    const int saved_errno = errno;
    const int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_ZERO_RETURN) co_return std::pair{error_code{}, std::size_t{0}};
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      auto waiting = socket_.async_wait(
          err == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
          asio::as_tuple(asio::use_awaitable));
      auto [ec] = co_await std::move(waiting);
      if (ec) co_return std::pair{ec, std::size_t{0}};
      continue;
    }
    failed_ = true;
    co_return std::pair{tls_error_code(saved_errno), std::size_t{0}};
  }
}

std::size_t TlsTransport::pending() const {
  const int n = SSL_pending(ssl_);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::expected<std::size_t, error_code> TlsTransport::try_write(
    std::span<const std::string_view> pieces, bool /*more*/) {
  // A write that had to wait is repeated with the very bytes it was given, as the library
  // requires: still in `gathered_`, or still the first piece, since nothing of it was taken.
  const char* from = nullptr;
  std::size_t length = 0;
  if (retry_len_ > 0) {
    length = retry_len_;
    from = retry_gathered_ ? gathered_.data() : nullptr;
    if (from == nullptr) {
      for (std::string_view piece : pieces) {
        if (!piece.empty()) {
          from = piece.data();
          break;
        }
      }
    }
    if (from == nullptr) return std::unexpected(asio::error::invalid_argument);
  } else {
    std::size_t first = 0;
    while (first < pieces.size() && pieces[first].empty()) ++first;
    if (first == pieces.size()) return 0;
    if (pieces[first].size() >= kRecordBytes) {
      from = pieces[first].data();
      length = pieces[first].size();
      retry_gathered_ = false;
    } else {
      gathered_.resize(kRecordBytes);
      for (std::size_t i = first; i < pieces.size() && length < kRecordBytes; ++i) {
        const std::size_t n = std::min(pieces[i].size(), kRecordBytes - length);
        // An empty piece may have no storage at all.
        if (n == 0) continue;
        std::memcpy(gathered_.data() + length, pieces[i].data(), n);
        length += n;
      }
      from = gathered_.data();
      retry_gathered_ = true;
    }
  }

  ERR_clear_error();
  errno = 0;
  std::size_t written = 0;
  const int rc = SSL_write_ex(ssl_, from, length, &written);
  if (rc == 1) {
    retry_len_ = 0;
    return written;
  }
  const int saved_errno = errno;
  const int err = SSL_get_error(ssl_, rc);
  if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
    retry_len_ = length;
    write_wants_read_ = err == SSL_ERROR_WANT_READ;
    return 0;
  }
  failed_ = true;
  return std::unexpected(tls_error_code(saved_errno));
}

util::Task<error_code> TlsTransport::wait_writable() {
  auto waiting =
      socket_.async_wait(write_wants_read_ ? tcp::socket::wait_read : tcp::socket::wait_write,
                         asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(waiting);
  co_return ec;
}

void TlsTransport::shutdown_send() {
  if (shut_down_) return;
  shut_down_ = true;
  // One attempt: a close_notify that does not fit in the socket now is not waited for.
  if (!failed_ && SSL_is_init_finished(ssl_)) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  ::shutdown(socket_.native_handle(), SHUT_WR);
}

}  // namespace velmora::gateway
