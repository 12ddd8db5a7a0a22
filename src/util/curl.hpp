// Outbound HTTP through libcurl: URL parsing as libcurl itself reads URLs, and one request that
// runs on the runtime's blocking pool.
//
// By default a request uses no proxy, whatever the environment says (http_proxy, HTTPS_PROXY,
// ALL_PROXY...): targets are often on this host or its LAN, and a proxy would see them from
// elsewhere. Nor does it follow redirects: a caller that follows them checks every hop first.
// A request for the open web (HttpRequest::web) does both as a browser would.
//
// Cancellation: when the awaiting task is aborted (a command time-out, the session's end), the
// transfer is woken and stops at once; its connection is closed and nothing it owns outlives
// the blocking-pool job, which ends within milliseconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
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
  // Streams only: a body that delivers no byte for this long fails the transfer ("stalled"); 0
  // means never. Time the consumer spends before taking the next block does not count.
  std::chrono::milliseconds stall_timeout{0};
  // The open web: follow up to 10 redirects (never from https to plain http; the Authorization
  // header goes to the first host only) and take the proxy the environment names (https_proxy
  // or HTTPS_PROXY, http_proxy or HTTP_PROXY, all_proxy, no_proxy or NO_PROXY).
  bool web = false;
  // The certificate authorities trusted for https, in a PEM file; none: the system's store.
  std::optional<std::string> ca_file;
  // Set by set_request_header when a header could not be added; sending the request then fails
  // with this text, without touching the network.
  std::optional<std::string> invalid;
};

// Appends one header. A name that is not an HTTP token, or a value holding CR, LF or NUL, leaves
// the headers as they were and marks the request failed ("invalid HTTP header <name>").
void set_request_header(HttpRequest& request, std::string_view name, std::string_view value);

struct HttpResponse {
  long status = 0;
  // The final answer's headers as received (interim 1xx answers are dropped), in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The Location of a redirect answer resolved against the request URL, when there is one.
  std::optional<std::string> redirect_url;
};

struct HttpError {
  enum class Kind { kTransport, kBodyLimit, kRedirectRefused, kTooManyRedirects };
  Kind kind = Kind::kTransport;
  // libcurl's text of the failure; for a redirect, why it was not followed (the hop check's
  // text, or "more than N redirects").
  std::string message;
  std::string detail;    // libcurl's own account of it (may be empty)
  std::string location;  // the redirects' kinds: the hop that was not requested
};

// Performs one request on the blocking pool of Runtime::current(). Callable from any task.
Task<std::expected<HttpResponse, HttpError>> http_request(HttpRequest request);

// A URL host in one spelling per host: lower case, brackets gone, an IPv6 address in its canonical
// form, so "[0:0::1]" and "[::1]" compare equal.
std::string normalise_url_host(std::string_view host);

// ---- redirects followed hop by hop ---------------------------------------------------------

// 301, 302, 303, 307 or 308.
bool is_redirect_status(long status);

// The redirects of one request, followed by the caller one hop at a time so that every hop is
// checked before anything is sent to it. Not thread-safe; one per request.
class RedirectHops {
 public:
  // Accepts a hop (the URL to request) or gives the reason it is refused.
  using Check = std::function<std::expected<CurlUrl, std::string>(const std::string& next)>;

  RedirectHops(CurlUrl first, int max_redirects, Check check);

  const CurlUrl& current() const { return current_; }

  // Given the answer to `request` (sent to current()): false when the answer is final (not a
  // redirect, or one without a usable Location); true when the hop passed the check and
  // `request` has been rewritten for it as browsers do (its URL; a 303, or a POST answered with
  // 301 or 302, turns into a GET without body; Authorization, Cookie and Proxy-Authorization do
  // not travel to another origin); an HttpError of a redirect kind otherwise.
  std::expected<bool, HttpError> follow(
      HttpRequest& request, long status,
      const std::vector<std::pair<std::string, std::string>>& headers);

 private:
  CurlUrl current_;
  int max_redirects_;
  int redirects_ = 0;
  Check check_;
};

// http_request, following redirects through `hops` (the request's URL is set from it);
// request.timeout bounds all hops together.
Task<std::expected<HttpResponse, HttpError>> http_request_following(HttpRequest request,
                                                                    RedirectHops& hops);

// ---- streamed bodies over a shared client -----------------------------------------------------

// The client that transfers of one kind share (model downloads): its idle connections, DNS cache
// and TLS sessions serve every stream it opens, on whatever thread, so a stream to an origin that
// an ended stream talked to reuses that connection. Concurrent streams each get a connection of
// their own; a stream that ends mid-body closes its connection. Shared by std::shared_ptr;
// thread-safe.
class HttpClient {
 public:
  // Fails with libcurl's text when its handles cannot be made. Every stream of the client sends
  // `user_agent` when one is given, else no User-Agent header.
  static std::expected<std::shared_ptr<HttpClient>, std::string> create(
      std::optional<std::string> user_agent = std::nullopt);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // libcurl's share handle and its locks; opaque outside curl.cpp.
  struct Shared;
  Shared& shared() const { return *shared_; }

 private:
  explicit HttpClient(std::unique_ptr<Shared> shared);
  std::unique_ptr<Shared> shared_;
};

// One block of a streamed body: at most HttpStream::kBlockSize bytes, never empty. Immutable and
// shared, so that one block can be written and hashed at the same time.
using HttpBlock = std::shared_ptr<const std::string>;

// An answer whose headers are in and whose body is still arriving. The transfer runs on the
// blocking pool and fills a short queue of blocks ahead of the reader; when the queue is full
// it waits for the reader, so a slow reader slows the source instead of filling memory.
// Destroying the stream (or aborting a task awaiting it) stops the transfer at once and closes
// its connection. Move-only; one reader at a time.
class HttpStream {
 public:
  static constexpr std::size_t kBlockSize = 1 << 20;
  static constexpr std::size_t kQueuedBlocks = 2;

  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream();

  long status() const;
  // The final answer's headers, in order.
  const std::vector<std::pair<std::string, std::string>>& headers() const;
  // The last value of the header (case-insensitive name), if it was sent.
  std::optional<std::string_view> header(std::string_view name) const;

  // The next block; nullopt once the body ended cleanly; an error when it broke off (the
  // transport's text, or "stalled: no data for <n> ms"). After nullopt or an error every call
  // gives the same again.
  Task<std::expected<std::optional<HttpBlock>, HttpError>> next();

  struct State;

 private:
  friend Task<std::expected<HttpStream, HttpError>> open_http_stream(std::shared_ptr<HttpClient>,
                                                                     HttpRequest);
  explicit HttpStream(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Sends the request through the client and returns once the final answer's headers are in,
// whatever its status (redirects are not followed). A failure before that is an HttpError of
// kind kTransport. request.body_limit and headers_only do not apply to streams; request.timeout
// bounds the whole transfer, the time it waits for its reader included. A stream whose runtime
// ends stops within a fraction of a second, so the runtime's end does not wait for its reader.
Task<std::expected<HttpStream, HttpError>> open_http_stream(std::shared_ptr<HttpClient> client,
                                                            HttpRequest request);

// open_http_stream, following redirects through `hops` (the request's URL is set from it); the
// body of a redirect answer is dropped unread. request.timeout bounds all hops together.
Task<std::expected<HttpStream, HttpError>> open_http_stream_following(
    std::shared_ptr<HttpClient> client, HttpRequest request, RedirectHops& hops);

}  // namespace velmora::util
