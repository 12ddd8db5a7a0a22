// The HTTP/1.1 core both listeners share: requests and answers as plain values, the bearer-token
// reading and comparison every authorised route uses, and the connection service that reads
// requests from one accepted socket and writes the handler's answers back.
//
// A connection chooses its protocol by its first bytes: a client that opens with the HTTP/2
// preface is closed (this build speaks HTTP/1.1 only); anything else is read as HTTP/1.1. The
// header read is bounded in time and size, also while a kept-alive connection waits for its next
// request, so idle clients hold no listener permit for long.
#pragma once

#include <chrono>
#include <cstdint>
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

struct GatewayRequest {
  std::string method;  // as sent ("GET")
  std::string target;  // the request target as sent ("/files/models/x?y")
  std::vector<HttpHeader> headers;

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

struct GatewayResponse {
  unsigned status = 200;
  // In this order, after which the server adds "content-length" and "date".
  std::vector<HttpHeader> headers;
  std::string body;
  // When set, the body is this file range instead of `body`.
  std::optional<FileBody> file;
};

// The token of the first "authorization" header: visible ASCII, "bearer" (any ASCII case), one
// space, then the rest trimmed of white space; none when any of that fails or the rest is empty.
std::optional<std::string> bearer_token(std::span<const HttpHeader> headers);

// Equality whose time depends on the lengths only.
bool constant_time_eq(std::string_view a, std::string_view b);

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
};

using RequestHandler = std::function<util::Task<GatewayResponse>(GatewayRequest)>;

// Serves one plain TCP connection until the client closes it, a time limit passes, or a protocol
// or I/O error ends it; the result is that error's description, if any. Requests are answered one
// after another, in order, on the calling task. Must run on the runtime; aborting it closes the
// socket.
util::Task<std::optional<std::string>> serve_http1_connection(boost::asio::ip::tcp::socket socket,
                                                              RequestHandler handler,
                                                              HttpConnectionOptions options);

}  // namespace velmora::gateway
