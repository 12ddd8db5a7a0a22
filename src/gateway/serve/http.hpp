// The HTTP/1.1 core both listeners share: requests and answers as plain values, the bearer-token
// reading and comparison every authorised route uses, and the connection service that reads
// requests from one accepted connection (plain or TLS, gateway/serve/transport.hpp) and writes the
// handler's answers back.
//
// A connection chooses its protocol by its first bytes: a client that opens with the HTTP/2
// preface is served HTTP/2 (gateway/serve/http2.hpp); anything else is read as HTTP/1.1. The
// header read is bounded in time and size, also while a kept-alive connection waits for its next
// request, so idle clients hold no listener permit for long.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "util/fs.hpp"
#include "util/task.hpp"

namespace velmora::gateway {

struct HttpHeader {
  std::string name;  // lower case
  std::string value;
};

// The body of one request as the handler reads it, piece by piece, from the connection. A handler
// that does not read it (a refusal) leaves it to the server: after the answer, a small remainder
// is read and dropped and the connection kept, a large one closes the connection.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // The declared "content-length"; none for a chunked body.
  virtual std::optional<std::uint64_t> declared_length() const = 0;
  // The next piece (never empty), none at the end of the body, or why the body could not be read
  // ("connection closed inside a request body", "request body read timed out", "malformed
  // request: ..."). The view stays valid until the next call or the body's end. Call it from the
  // handler's own task only, one call at a time.
  virtual util::Task<std::expected<std::optional<std::string_view>, std::string>> next() = 0;
  // True when next() will complete without waiting for anything (its piece, its end or its
  // failure is already known). A server may then send that piece together with what precedes it
  // instead of watching the client meanwhile. False when unsure.
  virtual bool at_hand() const { return false; }
};

struct GatewayRequest {
  std::string method;  // as sent ("GET")
  std::string target;  // the request target as sent ("/files/models/x?y")
  std::vector<HttpHeader> headers;
  // Never null from the server; a request without a body ends at once.
  std::shared_ptr<RequestBody> body;

  // The value of the first header named `lower_name`, or null.
  const std::string* header(std::string_view lower_name) const;
  // The target without its query; "/" when it carries no path.
  std::string_view path() const;
};

// Sent in steps of this many bytes at most; each step is paced on its own.
inline constexpr std::uint64_t kFileBodyStep = 1u << 20;

// An answer body read from an open file: `length` bytes from `offset`. Before each step the
// server awaits `pace` (when set) with the step's size. A file that turns out shorter ends the
// body early and the connection with it, since the peer was promised `length` bytes. `hold`
// (for example a transfer session) is released when the body is dropped: sent, failed or
// abandoned by the client.
struct FileBody {
  util::UniqueFd file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::function<util::Task<void>(std::uint64_t)> pace;
  std::shared_ptr<void> hold;
};

// An answer body produced while it is sent (a relayed engine answer, a streamed blob). Each piece
// is sent as soon as it is produced. Dropping the body (sent whole, failed, or abandoned because
// the client went away) releases whatever it holds.
class StreamBody {
 public:
  virtual ~StreamBody() = default;
  // The length when known in advance (sent as "content-length"); none: the server frames the
  // body itself (chunked for HTTP/1.1, up to the connection's close for HTTP/1.0).
  virtual std::optional<std::uint64_t> length() const = 0;
  // The next piece (may be empty), none at the end, or the failure that aborts the answer (the
  // connection is cut: the head already went out). The view stays valid until the next call.
  virtual util::Task<std::expected<std::optional<std::string_view>, std::string>> next() = 0;
  // True when next() will complete without waiting for anything (its piece, its end or its
  // failure is already known). A server may then send that piece together with what precedes it
  // instead of watching the client meanwhile. False when unsure.
  virtual bool at_hand() const { return false; }
};

struct GatewayResponse {
  unsigned status = 200;
  // In this order, after which the server adds "content-length" (or its own framing) and "date".
  std::vector<HttpHeader> headers;
  std::string body;
  // When set, the body is this file range instead of `body`.
  std::optional<FileBody> file;
  // When set (and `file` is not), the body is this stream instead of `body`.
  std::unique_ptr<StreamBody> stream;
};

// The body length the answer's head announces: the file range's, the stream's (none when the
// stream frames itself) or the text's. HEAD answers announce it too and send nothing.
std::optional<std::uint64_t> announced_length(const GatewayResponse& response);

// The token of the first "authorization" header: visible ASCII, "bearer" (any ASCII case), one
// space, then the rest trimmed of white space; none when any of that fails or the rest is empty.
std::optional<std::string> bearer_token(std::span<const HttpHeader> headers);

// A method or header name: a non-empty token of visible characters without separators.
bool is_header_token(std::string_view text);
// A header value that cannot split a message: no CR, LF or NUL.
bool is_safe_header_value(std::string_view text);

// Equality whose time depends on the lengths only.
bool constant_time_eq(std::string_view a, std::string_view b);

// The "date" of an answer sent now (IMF-fixdate). The text is the calling thread's and stays
// valid until its next call.
std::string_view http_date();

// Bytes held right now and the most held at once; updated from any thread.
struct BufferGauge {
  std::atomic<std::uint64_t> held{0};
  std::atomic<std::uint64_t> peak{0};

  void add(std::uint64_t n) {
    const std::uint64_t now = held.fetch_add(n, std::memory_order_relaxed) + n;
    std::uint64_t seen = peak.load(std::memory_order_relaxed);
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
  }
  void remove(std::uint64_t n) { held.fetch_sub(n, std::memory_order_relaxed); }
};

struct HttpConnectionOptions {
  // Until the whole header of the next request has arrived (the first request's included).
  std::chrono::steady_clock::duration header_read_timeout = std::chrono::seconds(15);
  // Request line plus header fields.
  std::size_t header_limit = 16 * 1024;
  // A request body up to this size is read and dropped and the connection kept; a larger one is
  // answered and the connection closed.
  std::size_t body_discard_limit = 64 * 1024;
  // A client that accepts no byte of an answer for this long is cut off.
  std::chrono::steady_clock::duration send_stall_timeout = std::chrono::seconds(60);
  // When set, runs on the connection's task each time a request head is complete (an HTTP/2
  // request's HEADERS included): the listener learns the client is being served.
  std::function<void()> on_request_head;
  // When set, runs on the connection's task each time the connection has answered everything and
  // waits for the client's next request (HTTP/2: no stream is open any more): the listener may
  // give its place to a newcomer.
  std::function<void()> on_idle;
  // HTTP/2: answer bytes one connection holds at most, read from files or copied from streams
  // and not yet written to the socket. A stream reads no more than the client's flow-control
  // windows allow either, so streams the client does not read cost no memory beyond this.
  std::size_t http2_answer_budget = 2 * 1024 * 1024;
  // When set, follows the answer bytes the connection holds (for tests and benchmarks).
  std::shared_ptr<BufferGauge> answer_gauge;
};

using RequestHandler = std::function<util::Task<GatewayResponse>(GatewayRequest)>;

class Transport;

// Serves one connection until the client closes it, a time limit passes, or a protocol or I/O
// error ends it; the result is that error's description, if any. HTTP/1.1 requests are answered
// one after another, in order, on the calling task; a connection that opens with the HTTP/2
// preface is handed to serve_http2_connection, whose requests run concurrently. While a stream
// body waits for its next piece, a client that closes the connection is noticed at once and the
// stream dropped. Must run on the runtime; aborting it closes the connection.
util::Task<std::optional<std::string>> serve_http_connection(std::unique_ptr<Transport> transport,
                                                             RequestHandler handler,
                                                             HttpConnectionOptions options);

// serve_http_connection over the plain socket.
util::Task<std::optional<std::string>> serve_http1_connection(boost::asio::ip::tcp::socket socket,
                                                              RequestHandler handler,
                                                              HttpConnectionOptions options);

}  // namespace velmora::gateway
