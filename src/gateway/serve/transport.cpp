#include "gateway/serve/transport.hpp"

#include <openssl/bio.h>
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
// A record's header, nonce, tag and padding, generously.
constexpr std::size_t kRecordSlack = 256;
// The outgoing ring: eight whole records, so a bulk answer leaves in sends of about 128 KiB.
constexpr std::size_t kRingBytes = 8 * (kRecordBytes + kRecordSlack);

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

TlsTransport::TlsTransport(tcp::socket socket, ssl_st* ssl, bio_st* network)
    : Transport(std::move(socket)), ssl_(ssl), network_(network) {}

TlsTransport::~TlsTransport() {
  // SSL_free does not close the socket: the bound descriptor stays the socket object's.
  SSL_free(ssl_);
  BIO_free(network_);
}

std::expected<std::unique_ptr<TlsTransport>, std::string> TlsTransport::accept(
    tcp::socket socket, ssl_ctx_st* context) {
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return std::unexpected("set the socket non-blocking: " + ec.message());
  ERR_clear_error();
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr) return std::unexpected("create TLS session: " + tls_failure_text(0, 0, "?"));
  // Records are read from the socket as they come, but written into a ring that the transport
  // sends from in large pieces: a syscall per record would cost more than the record's
  // encryption. The ring's buffer is allocated on the first write.
  BIO* internal = nullptr;
  BIO* network = nullptr;
  BIO* reading = BIO_new_socket(socket.native_handle(), BIO_NOCLOSE);
  if (reading == nullptr || BIO_new_bio_pair(&internal, kRingBytes, &network, 0) != 1) {
    std::string why = tls_failure_text(0, 0, "?");
    BIO_free(reading);
    SSL_free(ssl);
    return std::unexpected("bind TLS session to the socket: " + why);
  }
  SSL_set_bio(ssl, reading, internal);
  SSL_set_accept_state(ssl);
  // Partial writes hand the ring one record per call, so the transport knows which of the
  // caller's bytes each record carries; the moving buffer lets a retried write come from the
  // gathered record or a caller's piece, whose address may differ between attempts.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A client that drops TCP without close_notify ends its stream like any HTTP/1.1 client does;
  // a body cut short that way is caught by the HTTP framing, not by TLS.
  SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A record comes off the socket in one read rather than its header and its body in two.
  SSL_set_read_ahead(ssl, 1);
  return std::unique_ptr<TlsTransport>(new TlsTransport(std::move(socket), ssl, network));
}

std::size_t TlsTransport::queued() const {
  return static_cast<std::size_t>(BIO_ctrl_pending(network_));
}

std::expected<void, error_code> TlsTransport::flush() {
  for (;;) {
    char* data = nullptr;
    const int available = BIO_nread0(network_, &data);
    if (available <= 0) return {};
    const ssize_t sent =
        ::send(socket_.native_handle(), data, static_cast<std::size_t>(available), MSG_NOSIGNAL);
    if (sent < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return {};
      failed_ = true;
      return std::unexpected(errno_code(err));
    }
    BIO_nread(network_, &data, static_cast<int>(sent));
    // Whole records that left make their caller's bytes taken; what follows the records (an
    // alert, a close_notify) counts for nobody.
    std::size_t left = static_cast<std::size_t>(sent);
    while (left > 0 && !records_.empty()) {
      QueuedRecord& front = records_.front();
      const std::size_t n = std::min(left, front.cipher);
      front.cipher -= n;
      left -= n;
      if (front.cipher == 0) {
        sent_plain_ += front.plain;
        records_.pop_front();
      }
    }
  }
}

util::Task<error_code> TlsTransport::flush_all() {
  for (;;) {
    if (std::expected<void, error_code> flushed = flush(); !flushed) co_return flushed.error();
    if (queued() == 0) co_return error_code{};
    auto waiting = socket_.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(waiting);
    if (ec) co_return ec;
  }
}

util::Task<HandshakeResult> TlsTransport::run_handshake() {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_do_handshake(ssl_);
    const int saved_errno = errno;
    const int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    const bool going_on =
        err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
    if (!going_on) {
      std::string why =
          tls_failure_text(err, saved_errno, "connection closed during the handshake");
      ERR_clear_error();
      // The alert that tells the client why, if the socket takes it.
      (void)flush();
      co_return HandshakeResult{HandshakeOutcome::kFailed, std::move(why)};
    }
    // The library's flight goes out before its answer is awaited.
    util::Task<error_code> flushing = flush_all();
    if (const error_code ec = co_await std::move(flushing); ec) {
      co_return HandshakeResult{HandshakeOutcome::kFailed, ec.message()};
    }
    if (rc == 1) co_return HandshakeResult{HandshakeOutcome::kDone, {}};
    if (err == SSL_ERROR_WANT_READ) {
      auto waiting =
          socket_.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      auto [ec] = co_await std::move(waiting);
      if (ec) co_return HandshakeResult{HandshakeOutcome::kFailed, ec.message()};
    }
  }
}

util::Task<HandshakeResult> TlsTransport::handshake(std::chrono::steady_clock::duration limit) {
  util::Task<HandshakeResult> running = run_handshake();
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
    const int saved_errno = errno;
    const int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    // Whatever reading made the library write (an answer to a key update, an alert) goes out
    // now if the socket takes it, else with the next write.
    if (queued() > 0) (void)flush();
    if (rc == 1) co_return std::pair{error_code{}, n};
    if (err == SSL_ERROR_ZERO_RETURN) co_return std::pair{error_code{}, std::size_t{0}};
    if (err == SSL_ERROR_WANT_WRITE) {
      util::Task<error_code> flushing = flush_all();
      if (const error_code ec = co_await std::move(flushing); ec) {
        co_return std::pair{ec, std::size_t{0}};
      }
      continue;
    }
    if (err == SSL_ERROR_WANT_READ) {
      auto waiting =
          socket_.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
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
  if (n > 0) return static_cast<std::size_t>(n);
  // Read ahead but not yet decrypted: at least a byte will come without waiting.
  return SSL_has_pending(ssl_) == 1 ? 1 : 0;
}

std::expected<std::size_t, error_code> TlsTransport::encrypt(
    std::span<const std::string_view> pieces, std::size_t skip) {
  // Where the caller's next byte is: piece `at`, `offset` bytes in.
  std::size_t at = 0;
  std::size_t offset = skip;
  const auto settle = [&] {
    while (at < pieces.size() && offset >= pieces[at].size()) {
      offset -= pieces[at].size();
      ++at;
    }
  };
  settle();
  BIO* ring = SSL_get_wbio(ssl_);
  std::size_t consumed = 0;
  // Only while a whole record fits: a record the ring took in part would have to be retried with
  // the same bytes.
  while (BIO_ctrl_get_write_guarantee(ring) >= kRecordBytes + kRecordSlack) {
    const char* from = nullptr;
    std::size_t length = 0;
    bool gathered = false;
    if (retry_len_ > 0) {
      length = retry_len_;
      gathered = retry_gathered_;
      if (gathered) {
        from = gathered_.data();
      } else if (at < pieces.size()) {
        from = pieces[at].data() + offset;
      } else {
        return std::unexpected(asio::error::invalid_argument);
      }
    } else if (at == pieces.size()) {
      break;
    } else if (pieces[at].size() - offset >= kRecordBytes) {
      // A large piece is encrypted straight from the caller's memory.
      from = pieces[at].data() + offset;
      length = kRecordBytes;
    } else {
      gathered_.resize(kRecordBytes);
      std::size_t from_offset = offset;
      for (std::size_t i = at; i < pieces.size() && length < kRecordBytes; ++i, from_offset = 0) {
        const std::size_t n = std::min(pieces[i].size() - from_offset, kRecordBytes - length);
        // An empty piece may have no storage at all.
        if (n == 0) continue;
        std::memcpy(gathered_.data() + length, pieces[i].data() + from_offset, n);
        length += n;
      }
      from = gathered_.data();
      gathered = true;
    }

    const std::size_t before = queued();
    ERR_clear_error();
    errno = 0;
    std::size_t written = 0;
    const int rc = SSL_write_ex(ssl_, from, length, &written);
    if (rc != 1) {
      const int saved_errno = errno;
      const int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
        // Repeated with the very bytes it was given, as the library requires: still in
        // `gathered_`, or still at the caller's next byte, since nothing of it was taken.
        retry_len_ = length;
        retry_gathered_ = gathered;
        write_wants_read_ = err == SSL_ERROR_WANT_READ;
        break;
      }
      failed_ = true;
      return std::unexpected(tls_error_code(saved_errno));
    }
    retry_len_ = 0;
    write_wants_read_ = false;
    records_.push_back({queued() - before, written});
    consumed += written;
    offset += written;
    settle();
  }
  return consumed;
}

std::expected<std::size_t, error_code> TlsTransport::try_write(
    std::span<const std::string_view> pieces, bool /*more*/) {
  if (std::expected<void, error_code> flushed = flush(); !flushed) {
    return std::unexpected(flushed.error());
  }
  // The caller's bytes whose records have left; the pieces given start with them.
  std::size_t taken = std::exchange(sent_plain_, 0);
  // New records only into an empty ring: the records queued are then always its front.
  if (queued() > 0) return taken;
  std::expected<std::size_t, error_code> encrypted = encrypt(pieces, taken);
  if (!encrypted) return std::unexpected(encrypted.error());
  if (std::expected<void, error_code> flushed = flush(); !flushed) {
    return std::unexpected(flushed.error());
  }
  taken += std::exchange(sent_plain_, 0);
  return taken;
}

util::Task<error_code> TlsTransport::wait_writable() {
  // Only a write the library could not make for want of a read waits for readability; records
  // still in the ring wait for the socket to take them.
  const bool for_read = queued() == 0 && retry_len_ > 0 && write_wants_read_;
  auto waiting = socket_.async_wait(for_read ? tcp::socket::wait_read : tcp::socket::wait_write,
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
    (void)flush();
  }
  ::shutdown(socket_.native_handle(), SHUT_WR);
}

}  // namespace velmora::gateway
