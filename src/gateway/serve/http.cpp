#include "gateway/serve/http.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "gateway/serve/http2.hpp"
#include "gateway/serve/transport.hpp"
#include "util/text.hpp"

namespace velmora::gateway {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using linger_option = asio::socket_base::linger;

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kReadChunk = 16 * 1024;
// An oversized request body is drained this long at most after the answer, so that closing with
// unread bytes does not reset the connection before the client has read the answer.
constexpr std::chrono::seconds kLingerLimit{2};
constexpr std::size_t kLingerBytes = 1024 * 1024;
// A file body on a transport that cannot sendfile is read in slices of this size.
constexpr std::uint64_t kFileReadSlice = 256 * 1024;

bool is_visible_ascii(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte >= 0x7f) return false;
  }
  return true;
}

// A header the handler could not have meant to split the answer with.
bool is_sendable_header(const HttpHeader& header) {
  return is_header_token(header.name) && is_safe_header_value(header.value);
}

// Framing and persistence are the server's: the handler's own copies of these would contradict
// what is actually sent.
bool is_server_header(std::string_view lower_name) {
  return lower_name == "content-length" || lower_name == "date" || lower_name == "connection" ||
         lower_name == "transfer-encoding";
}

// A request body as the parser hands it over: appended to `sink` while a handler reads it,
// counted only while the server drops it. Nothing is kept beyond the current piece.
struct SinkBody {
  // A class, not a bare integer: the message default-initialises its body.
  struct value_type {
    std::string* sink = nullptr;
    std::uint64_t bytes = 0;
  };

  static std::uint64_t size(const value_type& seen) { return seen.bytes; }

  class reader {
   public:
    template <bool IsRequest, class Fields>
    reader(http::header<IsRequest, Fields>&, value_type& seen) : seen_(seen) {}

    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      std::size_t n = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
           ++it) {
        const asio::const_buffer piece = *it;
        if (seen_.sink != nullptr) {
          seen_.sink->append(static_cast<const char*>(piece.data()), piece.size());
        }
        n += piece.size();
      }
      seen_.bytes += n;
      ec = {};
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& seen_;
  };
};

using RequestParser = http::request_parser<SinkBody>;

std::string describe_errno(int err) { return std::system_category().message(err); }

long long millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The transport, the bytes read ahead of the parser, and the one timer that bounds every wait on
// the connection. The timer's handler cancels the socket's pending operations; it holds the state
// weakly, so a connection whose task is aborted closes its socket at once instead of when the
// timer would have run out. A limit can be pushed back (extend) without touching the timer: the
// handler re-arms itself for the later deadline, so progress on a fast transfer costs a clock
// read rather than a timer operation.
struct Connection : std::enable_shared_from_this<Connection> {
  using Clock = std::chrono::steady_clock;

  Connection(std::unique_ptr<Transport> t, const asio::any_io_executor& strand)
      : transport(std::move(t)), timer(strand) {}

  void arm(Clock::duration limit) {
    const std::uint64_t armed = ++generation;
    expired = false;
    deadline = Clock::now() + limit;
    watch(armed);
  }

  void extend(Clock::duration limit) { deadline = Clock::now() + limit; }

  void disarm() {
    ++generation;
    timer.cancel();
  }

  std::unique_ptr<Transport> transport;
  // Received and not yet parsed: the rest of a request, or a pipelined next one.
  beast::flat_buffer buffer;
  asio::steady_timer timer;
  Clock::time_point deadline;
  std::uint64_t generation = 0;
  bool expired = false;

 private:
  void watch(std::uint64_t armed) {
    timer.expires_at(deadline);
    timer.async_wait([weak = weak_from_this(), armed](error_code ec) {
      if (ec) return;
      std::shared_ptr<Connection> conn = weak.lock();
      // A wait that completed just before the expiry and re-armed the timer is not cut short.
      if (!conn || conn->generation != armed) return;
      if (Clock::now() < conn->deadline) {
        conn->watch(armed);
        return;
      }
      conn->expired = true;
      error_code ignored;
      conn->transport->socket().cancel(ignored);
    });
  }
};

enum class ReadOutcome { kData, kClosed, kTimedOut, kFailed };

struct ReadResult {
  ReadOutcome outcome;
  error_code ec;
};

// Up to `max` more bytes into the connection's buffer.
util::Task<ReadResult> read_more(Connection& conn, std::size_t max = kReadChunk) {
  // The limit may have run out while the previous read was completing: no wait without one.
  if (conn.expired) co_return ReadResult{ReadOutcome::kTimedOut, {}};
  void* into = conn.buffer.prepare(max).data();
  util::Task<std::pair<error_code, std::size_t>> reading = conn.transport->read_some(into, max);
  auto [ec, n] = co_await std::move(reading);
  conn.buffer.commit(n);
  if (n > 0) co_return ReadResult{ReadOutcome::kData, {}};
  if (conn.expired) co_return ReadResult{ReadOutcome::kTimedOut, ec};
  if (!ec || ec == asio::error::eof || ec == asio::error::connection_reset) {
    co_return ReadResult{ReadOutcome::kClosed, ec};
  }
  co_return ReadResult{ReadOutcome::kFailed, ec};
}

// Sends every piece whole, in order. The stall limit is armed only once the client makes the
// server wait, so an answer the socket takes at once costs no timer operation.
util::Task<std::optional<std::string>> send_pieces(Connection& conn,
                                                   std::span<std::string_view> pieces, bool more,
                                                   std::chrono::steady_clock::duration stall) {
  std::size_t first = 0;
  bool armed = false;
  for (;;) {
    while (first < pieces.size() && pieces[first].empty()) ++first;
    if (first == pieces.size()) break;
    std::expected<std::size_t, error_code> taken =
        conn.transport->try_write(pieces.subspan(first), more);
    if (!taken) co_return "send answer: " + taken.error().message();
    if (*taken > 0) {
      std::size_t n = *taken;
      for (std::size_t i = first; i < pieces.size() && n > 0; ++i) {
        const std::size_t from_this = std::min(n, pieces[i].size());
        pieces[i].remove_prefix(from_this);
        n -= from_this;
      }
      if (armed) conn.extend(stall);
      continue;
    }
    if (!armed) {
      conn.arm(stall);
      armed = true;
    }
    util::Task<error_code> waiting = conn.transport->wait_writable();
    const error_code ec = co_await std::move(waiting);
    if (conn.expired) co_return fmt::format("client accepted no data for {} ms", millis(stall));
    if (ec) co_return "wait to send: " + ec.message();
  }
  if (armed) conn.disarm();
  co_return std::nullopt;
}

util::Task<std::optional<std::string>> send_text(Connection& conn, std::string_view first,
                                                 std::string_view second, bool more,
                                                 std::chrono::steady_clock::duration stall) {
  std::array<std::string_view, 2> pieces{first, second};
  util::Task<std::optional<std::string>> sending = send_pieces(conn, pieces, more, stall);
  std::optional<std::string> failure = co_await std::move(sending);
  co_return failure;
}

// Waits until the socket takes more bytes, within the stall limit the caller armed.
util::Task<std::optional<std::string>> wait_socket_writable(
    Connection& conn, std::chrono::steady_clock::duration stall) {
  auto waiting = conn.transport->socket().async_wait(tcp::socket::wait_write,
                                                     asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(waiting);
  if (conn.expired) co_return fmt::format("client accepted no data for {} ms", millis(stall));
  if (ec) co_return "wait to send: " + ec.message();
  co_return std::nullopt;
}

std::string short_file_text(std::uint64_t sent, std::uint64_t length) {
  return fmt::format("file body ended after {} of {} bytes", sent, length);
}

// Streams the file range straight from the page cache to the socket. Any outcome but the whole
// range leaves the connection unusable: the client was promised `length` bytes.
util::Task<std::optional<std::string>> sendfile_body(Connection& conn, FileBody& body,
                                                     std::chrono::steady_clock::duration stall) {
  const int socket_fd = conn.transport->socket().native_handle();
  auto offset = static_cast<off_t>(body.offset);
  std::uint64_t remaining = body.length;
  // The stall limit is armed only once the client makes the server wait, so a step the socket
  // takes at once costs no timer operation.
  bool armed = false;
  while (remaining > 0) {
    const std::uint64_t step = std::min(remaining, kFileBodyStep);
    if (body.pace) {
      // Waiting for the pace is the server's own delay, not the client's stall.
      if (std::exchange(armed, false)) conn.disarm();
      util::Task<void> paced = body.pace(step);
      co_await std::move(paced);
    }
    std::uint64_t left = step;
    while (left > 0) {
      const ssize_t sent = ::sendfile(socket_fd, body.file.get(), &offset, left);
      if (sent > 0) {
        left -= static_cast<std::uint64_t>(sent);
        if (armed) conn.extend(stall);
        continue;
      }
      if (sent == 0)
        co_return short_file_text(body.length - remaining + (step - left), body.length);
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) co_return "send file: " + describe_errno(err);
      if (!std::exchange(armed, true)) conn.arm(stall);
      util::Task<std::optional<std::string>> waiting = wait_socket_writable(conn, stall);
      std::optional<std::string> waited = co_await std::move(waiting);
      if (waited) co_return waited;
    }
    remaining -= step;
  }
  if (armed) conn.disarm();
  co_return std::nullopt;
}

// The same range for a transport that encrypts: read into memory a slice at a time and written
// through the transport, paced per step like the sendfile path.
util::Task<std::optional<std::string>> copy_file_body(Connection& conn, FileBody& body,
                                                      std::chrono::steady_clock::duration stall) {
  std::string slice(static_cast<std::size_t>(std::min(body.length, kFileReadSlice)), '\0');
  std::uint64_t offset = body.offset;
  std::uint64_t remaining = body.length;
  while (remaining > 0) {
    const std::uint64_t step = std::min(remaining, kFileBodyStep);
    if (body.pace) {
      util::Task<void> paced = body.pace(step);
      co_await std::move(paced);
    }
    std::uint64_t left = step;
    while (left > 0) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, slice.size()));
      const ssize_t got = ::pread(body.file.get(), slice.data(), want, static_cast<off_t>(offset));
      if (got == 0) co_return short_file_text(offset - body.offset, body.length);
      if (got < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        co_return "read file: " + describe_errno(err);
      }
      const auto n = static_cast<std::size_t>(got);
      std::array<std::string_view, 1> piece{std::string_view(slice.data(), n)};
      util::Task<std::optional<std::string>> sending = send_pieces(conn, piece, false, stall);
      std::optional<std::string> failure = co_await std::move(sending);
      if (failure) co_return failure;
      offset += n;
      left -= n;
    }
    remaining -= step;
  }
  co_return std::nullopt;
}

// ---- request bodies ----

// What a request's body reader and the connection loop share. The reader may outlive the
// request (a handler can keep the object); once the handler has answered, `conn` is cleared and
// the body belongs to the server again.
struct BodyState {
  std::shared_ptr<Connection> conn;
  std::optional<RequestParser> parser;
  std::chrono::steady_clock::duration stall{};
  std::chrono::steady_clock::duration send_stall{};
  std::optional<std::uint64_t> declared;
  // The client waits for "100 Continue" before it sends the body.
  bool expect_continue = false;
  bool continue_sent = false;
  std::string piece;
  // Sticky: the connection cannot be read further once a body read failed.
  std::optional<std::string> failure;
};

using BodyPiece = std::expected<std::optional<std::string_view>, std::string>;

// Parses what is buffered into `sink` (null: count only) and reads more when the parser needs
// it, until `sink` holds something, the body ends, or `stop` says enough was dropped. A read
// waits at most the stall limit for each new byte.
template <class Stop>
util::Task<std::optional<std::string>> advance_body(BodyState& state, std::string* sink,
                                                    Stop stop) {
  Connection& conn = *state.conn;
  RequestParser& parser = *state.parser;
  parser.get().body().sink = sink;
  bool armed = false;
  std::optional<std::string> failure;
  for (;;) {
    if (parser.is_done()) break;
    bool need_more = conn.buffer.size() == 0;
    if (!need_more) {
      error_code ec;
      const std::size_t used = parser.put(conn.buffer.data(), ec);
      conn.buffer.consume(used);
      if (ec && ec != http::error::need_more) {
        failure = "malformed request: " + ec.message();
        break;
      }
      if ((sink != nullptr && !sink->empty()) || parser.is_done() || stop()) break;
      need_more = used == 0 || ec == http::error::need_more || conn.buffer.size() == 0;
    } else if (stop()) {
      break;
    }
    if (!need_more) continue;
    if (!armed) {
      conn.arm(state.stall);
      armed = true;
    }
    util::Task<ReadResult> reading = read_more(conn);
    const ReadResult read = co_await std::move(reading);
    if (read.outcome == ReadOutcome::kData) {
      conn.extend(state.stall);
      continue;
    }
    if (read.outcome == ReadOutcome::kClosed) {
      failure = "connection closed inside a request body";
    } else if (read.outcome == ReadOutcome::kTimedOut) {
      failure = "request body read timed out";
    } else {
      failure = "read request: " + read.ec.message();
    }
    break;
  }
  parser.get().body().sink = nullptr;
  if (armed) conn.disarm();
  if (failure) state.failure = failure;
  co_return failure;
}

util::Task<BodyPiece> read_body_piece(std::shared_ptr<BodyState> state) {
  if (state->failure) co_return std::unexpected(*state->failure);
  if (!state->conn) co_return std::unexpected(std::string("request body read after the answer"));
  if (state->parser->is_done()) co_return std::nullopt;
  if (state->expect_continue && !state->continue_sent) {
    state->continue_sent = true;
    util::Task<std::optional<std::string>> sending =
        send_text(*state->conn, "HTTP/1.1 100 Continue\r\n\r\n", {}, false, state->send_stall);
    std::optional<std::string> failure = co_await std::move(sending);
    if (failure) {
      state->failure = failure;
      co_return std::unexpected(*failure);
    }
  }
  state->piece.clear();
  util::Task<std::optional<std::string>> advancing =
      advance_body(*state, &state->piece, [] { return false; });
  std::optional<std::string> failure = co_await std::move(advancing);
  if (failure) co_return std::unexpected(*failure);
  if (state->piece.empty()) co_return std::nullopt;
  co_return std::string_view(state->piece);
}

class ConnectionBody final : public RequestBody {
 public:
  explicit ConnectionBody(std::shared_ptr<BodyState> state) : state_(std::move(state)) {}

  std::optional<std::uint64_t> declared_length() const override { return state_->declared; }

  util::Task<BodyPiece> next() override { return read_body_piece(state_); }

 private:
  std::shared_ptr<BodyState> state_;
};

enum class BodyRest { kNone, kDropped, kTooLarge, kFailed };

// What the handler left of the body: dropped when small, so the connection can carry the next
// request; too large (or never asked for) ends the connection after the answer.
util::Task<BodyRest> settle_body(BodyState& state, std::size_t discard_limit) {
  RequestParser& parser = *state.parser;
  if (state.failure) co_return BodyRest::kFailed;
  if (parser.is_done()) co_return BodyRest::kNone;
  // The client still waits for a go-ahead it will not get: it may never send the body at all.
  if (state.expect_continue && !state.continue_sent) co_return BodyRest::kTooLarge;
  const std::uint64_t start = parser.get().body().bytes;
  if (state.declared && *state.declared - start > discard_limit) co_return BodyRest::kTooLarge;
  auto too_large = [&parser, start, discard_limit] {
    return parser.get().body().bytes - start > discard_limit;
  };
  util::Task<std::optional<std::string>> advancing = advance_body(state, nullptr, too_large);
  std::optional<std::string> failure = co_await std::move(advancing);
  if (failure) co_return BodyRest::kFailed;
  // Judged also when the whole body had already arrived: the limit is a rule, not a question of
  // what happened to be buffered.
  co_return too_large() ? BodyRest::kTooLarge : BodyRest::kDropped;
}

// ---- answers ----

enum class Framing { kNone, kLength, kChunked, kUntilClose };

std::string response_head(const GatewayResponse& response, unsigned status,
                          std::optional<std::uint64_t> content_length, bool chunked, bool close,
                          bool keep_alive_http10) {
  std::string_view reason = http::obsolete_reason(http::int_to_status(status));
  if (!reason.empty() && reason.front() == '<') reason = {};
  std::string head;
  head.reserve(256);
  fmt::format_to(std::back_inserter(head), "HTTP/1.1 {} {}\r\n", status, reason);
  for (const HttpHeader& header : response.headers) {
    if (!is_sendable_header(header)) continue;
    if (is_server_header(util::to_lower_ascii(header.name))) continue;
    head.append(header.name).append(": ").append(header.value).append("\r\n");
  }
  if (content_length) {
    fmt::format_to(std::back_inserter(head), "content-length: {}\r\n", *content_length);
  }
  if (chunked) head.append("transfer-encoding: chunked\r\n");
  head.append("date: ").append(http_date()).append("\r\n");
  if (close) {
    head.append("connection: close\r\n");
  } else if (keep_alive_http10) {
    head.append("connection: keep-alive\r\n");
  }
  head.append("\r\n");
  return head;
}

// Completes only when the client has gone (its end of the stream, or a failed connection). Bytes
// it sends meanwhile (a pipelined request) are kept for later, up to the header limit; beyond
// that it stops reading and only waits to be cancelled. It reads while the answer is being
// written: the transport allows one read and one write in progress at once.
util::Task<void> client_gone(Connection& conn, std::size_t header_limit) {
  for (;;) {
    if (conn.buffer.size() >= header_limit) {
      for (;;) {
        auto sleeping = util::sleep_for(std::chrono::hours(24));
        co_await std::move(sleeping);
      }
    }
    const std::size_t room = std::min(kReadChunk, header_limit - conn.buffer.size());
    void* into = conn.buffer.prepare(room).data();
    util::Task<std::pair<error_code, std::size_t>> reading = conn.transport->read_some(into, room);
    auto [ec, n] = co_await std::move(reading);
    conn.buffer.commit(n);
    if (n > 0) continue;
    // The send-stall limit cancelled the read too: the writer reports that failure itself.
    if (conn.expired) {
      for (;;) {
        auto sleeping = util::sleep_for(std::chrono::hours(24));
        co_await std::move(sleeping);
      }
    }
    co_return;
  }
}

std::string chunk_size_line(std::size_t size, std::array<char, 24>& storage) {
  auto end = fmt::format_to(storage.data(), "{:x}\r\n", size);
  return std::string(storage.data(), end);
}

struct StreamFailure {
  std::string text;
  // The answer went out in part: the client must not take the connection's end for its end.
  bool broken = true;
};

// Where a streamed answer stands: its head until it has gone out, the body bytes sent, whether
// the stream has ended.
struct StreamProgress {
  std::string_view head;
  std::uint64_t sent = 0;
  bool ended = false;
};

// Sends the stream's pieces in the chosen framing as they come, the head (while not yet sent)
// in front of the first of them. With `only_at_hand` it stops before a piece the stream would
// have to wait for. A failure means the answer is broken and the connection must be cut without
// a proper end.
util::Task<std::optional<StreamFailure>> pump_stream(Connection& conn, StreamBody& stream,
                                                     Framing framing,
                                                     std::optional<std::uint64_t> length,
                                                     const HttpConnectionOptions& options,
                                                     StreamProgress& progress, bool only_at_hand) {
  std::array<char, 24> size_line{};
  for (;;) {
    if (only_at_hand && !stream.at_hand()) co_return std::nullopt;
    util::Task<BodyPiece> producing = stream.next();
    const BodyPiece got = co_await std::move(producing);
    if (!got) co_return StreamFailure{"streamed answer failed: " + got.error()};
    if (!*got) {
      if (length && progress.sent != *length) {
        co_return StreamFailure{
            fmt::format("streamed answer ended after {} of {} bytes", progress.sent, *length)};
      }
      const std::string_view end = framing == Framing::kChunked ? "0\r\n\r\n" : "";
      if (!progress.head.empty() || !end.empty()) {
        util::Task<std::optional<std::string>> ending =
            send_text(conn, progress.head, end, false, options.send_stall_timeout);
        std::optional<std::string> failure = co_await std::move(ending);
        if (failure) co_return StreamFailure{*failure};
        progress.head = {};
      }
      progress.ended = true;
      co_return std::nullopt;
    }
    const std::string_view piece = **got;
    if (piece.empty()) continue;
    if (length && piece.size() > *length - progress.sent) {
      co_return StreamFailure{
          fmt::format("streamed answer ran over its declared {} bytes", *length)};
    }
    std::optional<std::string> failure;
    if (framing == Framing::kChunked) {
      const std::string line = chunk_size_line(piece.size(), size_line);
      std::array<std::string_view, 4> pieces{progress.head, line, piece, "\r\n"};
      util::Task<std::optional<std::string>> sending =
          send_pieces(conn, pieces, false, options.send_stall_timeout);
      failure = co_await std::move(sending);
    } else {
      std::array<std::string_view, 2> pieces{progress.head, piece};
      util::Task<std::optional<std::string>> sending =
          send_pieces(conn, pieces, false, options.send_stall_timeout);
      failure = co_await std::move(sending);
    }
    if (failure) co_return StreamFailure{*failure};
    progress.head = {};
    progress.sent += piece.size();
  }
}

// Sends the head and the streamed body. What the stream has at hand goes out first, the head
// with it, so a small answer leaves in one record and one syscall without any watch on the
// client. The rest is pumped beside a watch on the client for the whole answer rather than per
// piece: a relay's pieces come in the tens of thousands, and a race per piece would cost more
// than the encryption of the bytes. A client that leaves while the stream waits ends the pump,
// and with it the wait for the stream's next piece.
util::Task<std::optional<StreamFailure>> send_stream(Connection& conn, std::string_view head,
                                                     StreamBody& stream, Framing framing,
                                                     std::optional<std::uint64_t> length,
                                                     const HttpConnectionOptions& options) {
  StreamProgress progress{head};
  util::Task<std::optional<StreamFailure>> prompt =
      pump_stream(conn, stream, framing, length, options, progress, true);
  if (std::optional<StreamFailure> failure = co_await std::move(prompt); failure) {
    co_return failure;
  }
  if (progress.ended) co_return std::nullopt;
  if (!progress.head.empty()) {
    util::Task<std::optional<std::string>> sending =
        send_text(conn, progress.head, {}, false, options.send_stall_timeout);
    if (std::optional<std::string> failure = co_await std::move(sending); failure) {
      co_return StreamFailure{std::move(*failure), false};
    }
    progress.head = {};
  }
  util::Task<std::optional<StreamFailure>> pumping =
      pump_stream(conn, stream, framing, length, options, progress, false);
  util::Task<void> watching = client_gone(conn, options.header_limit);
  util::Task<std::variant<std::optional<StreamFailure>, std::monostate>> raced =
      util::race(std::move(pumping), std::move(watching));
  std::variant<std::optional<StreamFailure>, std::monostate> outcome = co_await std::move(raced);
  if (outcome.index() == 1) {
    co_return StreamFailure{"client closed the connection during a streamed answer"};
  }
  co_return std::move(std::get<0>(outcome));
}

// Reads and drops what the client still sends, briefly, so that closing does not turn into a
// reset that could destroy the answer before the client read it.
util::Task<void> linger(Connection& conn) {
  conn.transport->shutdown_send();
  conn.arm(kLingerLimit);
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    conn.buffer.clear();
    util::Task<ReadResult> reading = read_more(conn);
    ReadResult read = co_await std::move(reading);
    if (read.outcome != ReadOutcome::kData) break;
    drained += conn.buffer.size();
  }
  conn.disarm();
}

// A broken answer whose end the client could take for a proper one (a body delimited by the
// close) is reset instead of closed.
void reset_connection(Connection& conn) {
  error_code ignored;
  conn.transport->socket().set_option(linger_option(true, 0), ignored);
  // Closed here: closing by the socket's destructor would clear the linger option first.
  conn.transport->socket().close(ignored);
}

std::string timed_out_text(std::chrono::steady_clock::duration limit) {
  return fmt::format("no complete request header within {} ms", millis(limit));
}

util::Task<std::optional<std::string>> serve(std::shared_ptr<Connection> conn,
                                             RequestHandler handler,
                                             HttpConnectionOptions options) {
  bool first_request = true;
  for (;;) {
    // One limit from the end of the previous answer to the end of this header: an idle
    // kept-alive client is closed like a slow one.
    conn->arm(options.header_read_timeout);

    if (first_request) {
      first_request = false;
      for (;;) {
        const std::string_view seen(static_cast<const char*>(conn->buffer.data().data()),
                                    conn->buffer.size());
        const std::size_t n = std::min(seen.size(), kHttp2Preface.size());
        if (seen.substr(0, n) != kHttp2Preface.substr(0, n)) break;
        if (n == kHttp2Preface.size()) {
          // The HTTP/2 server takes the transport over with what was read so far; this
          // connection's timer stops first, since it would cancel the socket it no longer owns.
          conn->disarm();
          std::string received(seen);
          conn->buffer.clear();
          std::unique_ptr<Transport> transport = std::move(conn->transport);
          util::Task<std::optional<std::string>> served = serve_http2_connection(
              std::move(transport), std::move(received), std::move(handler), options);
          std::optional<std::string> result = co_await std::move(served);
          co_return result;
        }
        util::Task<ReadResult> reading = read_more(*conn);
        ReadResult read = co_await std::move(reading);
        if (read.outcome == ReadOutcome::kClosed) co_return std::nullopt;
        if (read.outcome == ReadOutcome::kTimedOut) {
          co_return timed_out_text(options.header_read_timeout);
        }
        if (read.outcome == ReadOutcome::kFailed) co_return "read request: " + read.ec.message();
      }
    }

    auto body = std::make_shared<BodyState>();
    body->conn = conn;
    body->stall = options.header_read_timeout;
    body->send_stall = options.send_stall_timeout;
    RequestParser& parser = body->parser.emplace();
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(options.header_limit, std::numeric_limits<std::uint32_t>::max())));
    // The body's size is the handler's to judge (and the server's for what it drops).
    parser.body_limit(boost::none);

    for (;;) {
      if (conn->buffer.size() > 0) {
        error_code ec;
        const std::size_t used = parser.put(conn->buffer.data(), ec);
        conn->buffer.consume(used);
        if (ec == http::error::header_limit) co_return std::string("request header too large");
        if (ec && ec != http::error::need_more) co_return "malformed request: " + ec.message();
        if (parser.is_header_done()) break;
      }
      util::Task<ReadResult> reading = read_more(*conn);
      ReadResult read = co_await std::move(reading);
      if (read.outcome == ReadOutcome::kClosed) {
        if (conn->buffer.size() == 0 && !parser.got_some()) co_return std::nullopt;
        co_return std::string("connection closed inside a request header");
      }
      if (read.outcome == ReadOutcome::kTimedOut) {
        co_return timed_out_text(options.header_read_timeout);
      }
      if (read.outcome == ReadOutcome::kFailed) co_return "read request: " + read.ec.message();
    }
    conn->disarm();
    if (options.on_request_head) options.on_request_head();
    parser.eager(true);

    const auto& message = parser.get();
    const bool keep_alive = message.keep_alive();
    const bool http10 = message.version() < 11;
    const bool head_only = message.method() == http::verb::head;
    if (const boost::optional<std::uint64_t> declared = parser.content_length()) {
      body->declared = *declared;
    }
    if (!parser.is_done() && !http10) {
      const auto expect = message.find(http::field::expect);
      body->expect_continue =
          expect != message.end() && util::iequals_ascii(expect->value(), "100-continue");
    }

    GatewayRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.push_back(
          {util::to_lower_ascii(field.name_string()), std::string(field.value())});
    }
    request.body = std::make_shared<ConnectionBody>(body);

    util::Task<GatewayResponse> handled = handler(std::move(request));
    GatewayResponse response = co_await std::move(handled);

    util::Task<BodyRest> settling = settle_body(*body, options.body_discard_limit);
    const BodyRest rest = co_await std::move(settling);
    body->conn.reset();
    const std::optional<std::string> body_failure = body->failure;

    unsigned status = response.status;
    if (status < 100 || status > 999) status = 500;
    // 1xx, 204 and 304 answers carry neither a length nor a body.
    const bool bodiless_status = status < 200 || status == 204 || status == 304;
    const bool send_body = !head_only && !bodiless_status;

    Framing framing = Framing::kNone;
    std::optional<std::uint64_t> length;
    if (!bodiless_status) {
      length = announced_length(response);
      if (length) {
        framing = Framing::kLength;
      } else if (send_body) {
        framing = http10 ? Framing::kUntilClose : Framing::kChunked;
      }
    }
    const bool close = !keep_alive || rest == BodyRest::kTooLarge || rest == BodyRest::kFailed ||
                       framing == Framing::kUntilClose;
    const std::string head = response_head(response, status, length, framing == Framing::kChunked,
                                           close, http10 && keep_alive && !close);
    // Neither read nor waited for: what it holds is released before the answer goes out.
    if (response.file || !send_body) response.stream.reset();

    std::optional<std::string> failure;
    bool broken_answer = false;
    if (send_body && response.file && response.file->length > 0) {
      const bool by_sendfile = conn->transport->sendfile_capable();
      util::Task<std::optional<std::string>> sending =
          send_text(*conn, head, {}, by_sendfile, options.send_stall_timeout);
      failure = co_await std::move(sending);
      if (!failure) {
        util::Task<std::optional<std::string>> streaming =
            by_sendfile ? sendfile_body(*conn, *response.file, options.send_stall_timeout)
                        : copy_file_body(*conn, *response.file, options.send_stall_timeout);
        failure = co_await std::move(streaming);
      }
    } else if (response.stream) {
      util::Task<std::optional<StreamFailure>> streaming =
          send_stream(*conn, head, *response.stream, framing, length, options);
      std::optional<StreamFailure> broken = co_await std::move(streaming);
      if (broken) {
        failure = std::move(broken->text);
        broken_answer = broken->broken;
      }
    } else {
      const std::string_view text =
          send_body && !response.file ? std::string_view(response.body) : std::string_view();
      util::Task<std::optional<std::string>> sending =
          send_text(*conn, head, text, false, options.send_stall_timeout);
      failure = co_await std::move(sending);
    }
    // Releases what the body held (a transfer session, a relay) before waiting for another
    // request.
    response.file.reset();
    response.stream.reset();
    if (failure) {
      if (broken_answer && framing == Framing::kUntilClose) reset_connection(*conn);
      co_return failure;
    }

    if (close) {
      // Unread request bytes would turn the close into a reset that can destroy the answer.
      if (rest == BodyRest::kTooLarge || rest == BodyRest::kFailed || conn->buffer.size() > 0) {
        util::Task<void> lingering = linger(*conn);
        co_await std::move(lingering);
      } else {
        conn->transport->shutdown_send();
      }
      co_return body_failure;
    }
    if (options.on_idle) options.on_idle();
  }
}

}  // namespace

// Formatted once per second per thread.
std::string_view http_date() {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    cached =
        fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                    kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_second = now;
  }
  return cached;
}

const std::string* GatewayRequest::header(std::string_view lower_name) const {
  for (const HttpHeader& h : headers) {
    if (h.name == lower_name) return &h.value;
  }
  return nullptr;
}

std::string_view GatewayRequest::path() const {
  std::string_view rest = target;
  if (rest == "*") return rest;
  if (!rest.starts_with('/')) {
    // Absolute form: the path starts after "scheme://authority"; anything else has no path.
    const std::size_t scheme_end = rest.find("://");
    const std::size_t query = rest.find('?');
    if (scheme_end == std::string_view::npos ||
        (query != std::string_view::npos && query < scheme_end)) {
      return "/";
    }
    rest.remove_prefix(scheme_end + 3);
    const std::size_t authority_end = rest.find_first_of("/?");
    if (authority_end == std::string_view::npos || rest[authority_end] != '/') return "/";
    rest.remove_prefix(authority_end);
  }
  return rest.substr(0, rest.find('?'));
}

std::optional<std::uint64_t> announced_length(const GatewayResponse& response) {
  if (response.file) return response.file->length;
  if (response.stream) return response.stream->length();
  return response.body.size();
}

std::optional<std::string> bearer_token(std::span<const HttpHeader> headers) {
  for (const HttpHeader& header : headers) {
    if (header.name != "authorization") continue;
    const std::string_view value = header.value;
    if (!is_visible_ascii(value)) return std::nullopt;
    const std::size_t space = value.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    if (!util::iequals_ascii(value.substr(0, space), "bearer")) return std::nullopt;
    const std::string_view token = util::trim_unicode(value.substr(space + 1));
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  return std::nullopt;
}

bool is_header_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool is_safe_header_value(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool constant_time_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from ending the loop at the first difference.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

util::Task<std::optional<std::string>> serve_http_connection(std::unique_ptr<Transport> transport,
                                                             RequestHandler handler,
                                                             HttpConnectionOptions options) {
  // The tail of an answer and every streamed piece must not wait for the client's
  // acknowledgement of the previous segment; the head of a file body is still coalesced with its
  // first bytes by MSG_MORE.
  error_code ec;
  transport->socket().set_option(tcp::no_delay(true), ec);
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Connection>(std::move(transport), strand);
  try {
    util::Task<std::optional<std::string>> served = serve(conn, std::move(handler), options);
    std::optional<std::string> result = co_await std::move(served);
    co_return result;
  } catch (const std::exception& error) {
    co_return std::string(error.what());
  }
}

util::Task<std::optional<std::string>> serve_http1_connection(boost::asio::ip::tcp::socket socket,
                                                              RequestHandler handler,
                                                              HttpConnectionOptions options) {
  std::expected<std::unique_ptr<Transport>, std::string> transport =
      plain_transport(std::move(socket));
  if (!transport) co_return std::move(transport.error());
  util::Task<std::optional<std::string>> served =
      serve_http_connection(std::move(*transport), std::move(handler), options);
  std::optional<std::string> result = co_await std::move(served);
  co_return result;
}

}  // namespace velmora::gateway
