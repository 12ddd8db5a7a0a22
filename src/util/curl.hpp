// Outbound HTTP through libcurl: URL parsing as libcurl itself reads URLs, and one request that
// runs on the runtime's blocking pool.
//
// A request never uses a proxy, whatever the environment says (http_proxy, HTTPS_PROXY,
// ALL_PROXY...): targets are often on this host, and a proxy would see them from elsewhere. It
// never follows redirects either: a caller that follows them checks every hop first.
//
// Cancellation: when the awaiting task is aborted (a command time-out, the session's end), the
// transfer is woken and stops at once; its connection is closed and nothing it owns outlives
// the blocking-pool job, which ends within milliseconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/task.hpp"

namespace velmora::util {

// A parsed absolute URL. Immutable; safe to share between threads once built.
class CurlUrl {
 public:
  // Any scheme parses (so callers can name the one they refuse); the error is libcurl's text.
  static std::expected<CurlUrl, std::string> parse(std::string_view text);

  const std::string& text() const { return text_; }      // normalised by libcurl
  const std::string& scheme() const { return scheme_; }  // lower case
  // As written (libcurl keeps the case), an IPv6 literal with its brackets.
  const std::string& host() const { return host_; }
  // The URL's port, else the scheme's default; none for an unknown scheme without a port.
  std::optional<std::uint16_t> port() const { return port_; }
  bool has_user_info() const { return user_info_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  bool user_info_ = false;
};

struct HttpRequest {
  std::string method = "GET";  // any token; "HEAD" asks for no body
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given, in order
  std::optional<std::string> body;       // sent with a Content-Length; no Content-Type is added
  std::chrono::milliseconds timeout{0};  // the whole transfer; 0 means none
  // A body declared longer than this is refused before any of it is read; a body that grows
  // past it stops the transfer.
  std::size_t body_limit = std::numeric_limits<std::size_t>::max();
  // Stop once the final answer's headers are in: for callers that only want the status.
  bool headers_only = false;
};

struct HttpResponse {
  long status = 0;
  // The final answer's headers as received (interim 1xx answers are dropped), in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The Location of a redirect answer resolved against the request URL, when there is one.
  std::optional<std::string> redirect_url;
};

struct HttpError {
  enum class Kind { kTransport, kBodyLimit };
  Kind kind = Kind::kTransport;
  std::string message;  // libcurl's text of the failure
  std::string detail;   // libcurl's own account of it (may be empty)
};

// Performs one request on the blocking pool of Runtime::current(). Callable from any task.
Task<std::expected<HttpResponse, HttpError>> http_request(HttpRequest request);

}  // namespace velmora::util
