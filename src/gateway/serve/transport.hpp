// The byte stream under one served connection: the accepted TCP socket itself, or TLS over it.
// The HTTP server reads and writes through this one interface, so both listeners share one
// request/answer engine; only the plain transport can hand file bodies to sendfile(2).
//
// A transport lives on its connection's task: its operations are called from that task's strand,
// with at most one read (read_some) and one write (try_write, wait_writable) in progress at a time,
// so a client can be watched while an answer is written. Cancelling the socket (the connection's
// time limits do so) from a handler on the same strand ends a pending wait with
// operation_aborted. The socket is non-blocking once a transport owns it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "util/task.hpp"

struct bio_st;
struct ssl_st;
struct ssl_ctx_st;

namespace velmora::gateway {

class Transport {
 public:
  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  boost::asio::ip::tcp::socket& socket() { return socket_; }

  // At most `max` bytes into `data`, waiting for the socket as needed. 0 bytes with no error is
  // the peer's orderly end (for TLS its close_notify, or a TCP end without one). A cancelled wait
  // gives operation_aborted.
  virtual util::Task<std::pair<boost::system::error_code, std::size_t>> read_some(
      void* data, std::size_t max) = 0;

  // Non-zero when the transport has already taken bytes off the socket (TLS records read or
  // decrypted ahead): read_some must be tried before waiting for socket readability, which alone
  // would miss them. A TLS record read only in part counts too; read_some then waits for its rest.
  virtual std::size_t pending() const = 0;

  // One non-blocking attempt to send from `pieces` in order: the number of bytes taken (0 when
  // the socket would block; wait_writable and try again). `more` tells the kernel that more data
  // follows at once (MSG_MORE), where the transport can.
  virtual std::expected<std::size_t, boost::system::error_code> try_write(
      std::span<const std::string_view> pieces, bool more) = 0;
  // Waits until try_write can make progress (for TLS this may be a wait for readability during
  // a renegotiation-free record exchange). A cancelled wait gives operation_aborted.
  virtual util::Task<boost::system::error_code> wait_writable() = 0;

  // True for plain TCP: a file body may go through sendfile(2) on socket().
  virtual bool sendfile_capable() const = 0;

  // Ends the sending direction: TCP's SHUT_WR, after a TLS close_notify for TLS. Best effort.
  virtual void shutdown_send() = 0;

 protected:
  explicit Transport(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  boost::asio::ip::tcp::socket socket_;
};

// The socket as it is. Error: setting it non-blocking failed.
std::expected<std::unique_ptr<Transport>, std::string> plain_transport(
    boost::asio::ip::tcp::socket socket);

enum class HandshakeOutcome { kDone, kTimedOut, kFailed };

struct HandshakeResult {
  HandshakeOutcome outcome = HandshakeOutcome::kFailed;
  std::string error;  // kFailed: the TLS library's reason, or the OS error
};

// Server-side TLS over the socket. The context must outlive the transport (it takes a reference
// on it). Reads and writes are valid only after a handshake that ended kDone.
class TlsTransport : public Transport {
 public:
  // Error: the SSL object could not be made or bound to the socket.
  static std::expected<std::unique_ptr<TlsTransport>, std::string> accept(
      boost::asio::ip::tcp::socket socket, ssl_ctx_st* context);
  ~TlsTransport() override;

  // Runs the server handshake; the whole handshake, the client's silence included, is bounded by
  // `limit`.
  util::Task<HandshakeResult> handshake(std::chrono::steady_clock::duration limit);

  // The connection's SSL object: the negotiated ALPN, the peer's chain and its verification
  // result. Owned by the transport.
  ssl_st* ssl() const { return ssl_; }

  util::Task<std::pair<boost::system::error_code, std::size_t>> read_some(void* data,
                                                                          std::size_t max) override;
  std::size_t pending() const override;
  std::expected<std::size_t, boost::system::error_code> try_write(
      std::span<const std::string_view> pieces, bool more) override;
  util::Task<boost::system::error_code> wait_writable() override;
  bool sendfile_capable() const override { return false; }
  void shutdown_send() override;

 private:
  // A record in the outgoing ring: its size there and the caller's bytes it carries.
  struct QueuedRecord {
    std::size_t cipher = 0;
    std::size_t plain = 0;
  };

  TlsTransport(boost::asio::ip::tcp::socket socket, ssl_st* ssl, bio_st* network);
  util::Task<HandshakeResult> run_handshake();
  // Bytes waiting in the outgoing ring.
  std::size_t queued() const;
  // Sends what the ring holds until the socket would block. Error: the socket failed.
  std::expected<void, boost::system::error_code> flush();
  // Flushes, waiting for the socket as needed, until the ring is empty.
  util::Task<boost::system::error_code> flush_all();
  // Encrypts from `pieces` (past the first `skip` bytes, which are in the ring already) into the
  // ring, a record at a time, while a whole record fits. Returns the caller's bytes encrypted.
  std::expected<std::size_t, boost::system::error_code> encrypt(
      std::span<const std::string_view> pieces, std::size_t skip);

  ssl_st* ssl_ = nullptr;
  // The transport's end of the pair whose other end is the library's write side: records are
  // encrypted into this ring and leave it in few large sends instead of a syscall each.
  bio_st* network_ = nullptr;
  // Records of the caller's bytes at the front of the ring, oldest first, and the caller's bytes
  // of records that left the ring whole but were not reported taken yet. The caller learns of
  // its bytes record by record as their ciphertext leaves, so a slow reader still shows
  // progress, and a write is never reported done while its bytes sit in the ring.
  std::deque<QueuedRecord> records_;
  std::size_t sent_plain_ = 0;
  // What the last SSL_write that wanted to wait was waiting for (read or write readiness).
  bool write_wants_read_ = false;
  // The bytes of an SSL_write that must be retried with the same buffer after a wait, and
  // whether that buffer is `gathered_` (else the caller's next piece).
  std::size_t retry_len_ = 0;
  bool retry_gathered_ = false;
  // Small pieces copied together so that they leave in one record.
  std::string gathered_;
  // After a fatal TLS error the library must not be asked to send close_notify.
  bool failed_ = false;
  bool shut_down_ = false;
};

}  // namespace velmora::gateway
