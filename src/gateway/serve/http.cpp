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

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "util/text.hpp"

namespace velmora::gateway {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kReadChunk = 16 * 1024;
// An oversized request body is drained this long at most after the answer, so that closing with
// unread bytes does not reset the connection before the client has read the answer.
constexpr std::chrono::seconds kLingerLimit{2};
constexpr std::size_t kLingerBytes = 1024 * 1024;

bool is_visible_ascii(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte >= 0x7f) return false;
  }
  return true;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header the handler could not have meant to split the answer with: a token name and a value
// without line breaks or NUL.
bool is_sendable_header(const HttpHeader& header) {
  if (header.name.empty()) return false;
  for (char c : header.name) {
    if (!is_token_char(c)) return false;
  }
  return header.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// Framing and persistence are the server's: the handler's own copies of these would contradict
// what is actually sent.
bool is_server_header(std::string_view lower_name) {
  return lower_name == "content-length" || lower_name == "date" || lower_name == "connection" ||
         lower_name == "transfer-encoding";
}

// A request body that is counted and dropped as it arrives; nothing of it is kept.
struct DiscardBody {
  // A class, not a bare integer: the message default-initialises its body.
  struct value_type {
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
      const std::size_t n = asio::buffer_size(buffers);
      seen_.bytes += n;
      ec = {};
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& seen_;
  };
};

using RequestParser = http::request_parser<DiscardBody>;

// RFC 7231 IMF-fixdate, formatted once per second per thread.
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

std::string describe_errno(int err) { return std::system_category().message(err); }

// The socket with the one timer that bounds every wait on it. The timer's handler cancels the
// socket's pending operations; it holds the state weakly, so a connection whose task is aborted
// closes its socket at once instead of when the timer would have run out. A limit can be pushed
// back (extend) without touching the timer: the handler re-arms itself for the later deadline,
// so progress on a fast transfer costs a clock read rather than a timer operation.
struct Connection : std::enable_shared_from_this<Connection> {
  using Clock = std::chrono::steady_clock;

  Connection(tcp::socket s, const asio::any_io_executor& strand)
      : socket(std::move(s)), timer(strand) {}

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

  tcp::socket socket;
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
      conn->socket.cancel(ignored);
    });
  }
};

enum class ReadOutcome { kData, kClosed, kTimedOut, kFailed };

struct ReadResult {
  ReadOutcome outcome;
  error_code ec;
};

util::Task<ReadResult> read_more(Connection& conn, beast::flat_buffer& buffer) {
  // The limit may have run out while the previous read was completing: no wait without one.
  if (conn.expired) co_return ReadResult{ReadOutcome::kTimedOut, {}};
  auto [ec, n] = co_await conn.socket.async_read_some(buffer.prepare(kReadChunk),
                                                      asio::as_tuple(asio::use_awaitable));
  buffer.commit(n);
  if (n > 0) co_return ReadResult{ReadOutcome::kData, {}};
  if (conn.expired) co_return ReadResult{ReadOutcome::kTimedOut, ec};
  if (ec == asio::error::eof || ec == asio::error::connection_reset) {
    co_return ReadResult{ReadOutcome::kClosed, ec};
  }
  if (!ec) co_return ReadResult{ReadOutcome::kData, {}};
  co_return ReadResult{ReadOutcome::kFailed, ec};
}

// Waits until the socket takes more bytes, within the stall limit the caller armed.
util::Task<std::optional<std::string>> wait_writable(Connection& conn,
                                                     std::chrono::steady_clock::duration stall) {
  auto [ec] =
      co_await conn.socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
  if (conn.expired) {
    co_return fmt::format("client accepted no data for {} ms",
                          std::chrono::duration_cast<std::chrono::milliseconds>(stall).count());
  }
  if (ec) co_return "wait to send: " + ec.message();
  co_return std::nullopt;
}

// Sends both pieces whole (either may be empty). `more` tells the kernel that a file body
// follows, so the head and the first file bytes leave in full segments.
util::Task<std::optional<std::string>> send_all(Connection& conn, std::string_view first,
                                                std::string_view second, bool more,
                                                std::chrono::steady_clock::duration stall) {
  const int fd = conn.socket.native_handle();
  conn.arm(stall);
  while (!first.empty() || !second.empty()) {
    std::array<iovec, 2> iov{};
    int count = 0;
    if (!first.empty()) iov[count++] = {const_cast<char*>(first.data()), first.size()};
    if (!second.empty()) iov[count++] = {const_cast<char*>(second.data()), second.size()};
    msghdr message{};
    message.msg_iov = iov.data();
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (sent >= 0) {
      auto n = static_cast<std::size_t>(sent);
      const std::size_t from_first = std::min(n, first.size());
      first.remove_prefix(from_first);
      second.remove_prefix(n - from_first);
      conn.extend(stall);
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return "send answer: " + describe_errno(err);
    std::optional<std::string> waited = co_await wait_writable(conn, stall);
    if (waited) co_return waited;
  }
  conn.disarm();
  co_return std::nullopt;
}

// Streams the file range straight from the page cache to the socket. Any outcome but the whole
// range leaves the connection unusable: the client was promised `length` bytes.
util::Task<std::optional<std::string>> send_file(Connection& conn, FileBody& body,
                                                 std::chrono::steady_clock::duration stall) {
  const int socket_fd = conn.socket.native_handle();
  auto offset = static_cast<off_t>(body.offset);
  std::uint64_t remaining = body.length;
  while (remaining > 0) {
    const std::uint64_t step = std::min(remaining, kFileBodyStep);
    if (body.pace) {
      // Waiting for the pace is the server's own delay, not the client's stall.
      conn.disarm();
      util::Task<void> paced = body.pace(step);
      co_await std::move(paced);
    }
    conn.arm(stall);
    std::uint64_t left = step;
    while (left > 0) {
      const ssize_t sent = ::sendfile(socket_fd, body.file.get(), &offset, left);
      if (sent > 0) {
        left -= static_cast<std::uint64_t>(sent);
        conn.extend(stall);
        continue;
      }
      if (sent == 0) {
        co_return fmt::format("file body ended after {} of {} bytes",
                              body.length - remaining + (step - left), body.length);
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) co_return "send file: " + describe_errno(err);
      std::optional<std::string> waited = co_await wait_writable(conn, stall);
      if (waited) co_return waited;
    }
    remaining -= step;
  }
  conn.disarm();
  co_return std::nullopt;
}

std::string response_head(const GatewayResponse& response, unsigned status,
                          std::optional<std::uint64_t> content_length, bool close,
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
  if (content_length)
    fmt::format_to(std::back_inserter(head), "content-length: {}\r\n", *content_length);
  head.append("date: ").append(http_date()).append("\r\n");
  if (close) {
    head.append("connection: close\r\n");
  } else if (keep_alive_http10) {
    head.append("connection: keep-alive\r\n");
  }
  head.append("\r\n");
  return head;
}

// Reads and drops what the client still sends, briefly, so that closing does not turn into a
// reset that could destroy the answer before the client read it.
util::Task<void> linger(Connection& conn, beast::flat_buffer& buffer) {
  error_code ignored;
  conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
  conn.arm(kLingerLimit);
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    buffer.clear();
    ReadResult read = co_await read_more(conn, buffer);
    if (read.outcome != ReadOutcome::kData) break;
    drained += buffer.size();
  }
  conn.disarm();
}

std::string timed_out_text(std::chrono::steady_clock::duration limit) {
  return fmt::format("no complete request header within {} ms",
                     std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
}

util::Task<std::optional<std::string>> serve(std::shared_ptr<Connection> conn,
                                             RequestHandler handler,
                                             HttpConnectionOptions options) {
  beast::flat_buffer buffer;
  bool first_request = true;
  for (;;) {
    // One limit from the end of the previous answer to the end of this header: an idle
    // kept-alive client is closed like a slow one.
    conn->arm(options.header_read_timeout);

    if (first_request) {
      first_request = false;
      for (;;) {
        const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
        const std::size_t n = std::min(seen.size(), kHttp2Preface.size());
        if (seen.substr(0, n) != kHttp2Preface.substr(0, n)) break;
        if (n == kHttp2Preface.size()) co_return std::string("HTTP/2 is not served");
        ReadResult read = co_await read_more(*conn, buffer);
        if (read.outcome == ReadOutcome::kClosed) co_return std::nullopt;
        if (read.outcome == ReadOutcome::kTimedOut) {
          co_return timed_out_text(options.header_read_timeout);
        }
        if (read.outcome == ReadOutcome::kFailed) co_return "read request: " + read.ec.message();
      }
    }

    std::optional<RequestParser> parser(std::in_place);
    parser->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(options.header_limit, std::numeric_limits<std::uint32_t>::max())));
    // The body's size is judged here, not by the parser, so that an oversized body is answered.
    parser->body_limit(boost::none);

    for (;;) {
      if (buffer.size() > 0) {
        error_code ec;
        const std::size_t used = parser->put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == http::error::header_limit) co_return std::string("request header too large");
        if (ec && ec != http::error::need_more) co_return "malformed request: " + ec.message();
        if (parser->is_header_done()) break;
      }
      ReadResult read = co_await read_more(*conn, buffer);
      if (read.outcome == ReadOutcome::kClosed) {
        if (buffer.size() == 0 && !parser->got_some()) co_return std::nullopt;
        co_return std::string("connection closed inside a request header");
      }
      if (read.outcome == ReadOutcome::kTimedOut) {
        co_return timed_out_text(options.header_read_timeout);
      }
      if (read.outcome == ReadOutcome::kFailed) co_return "read request: " + read.ec.message();
    }
    conn->disarm();

    const auto& message = parser->get();
    const bool keep_alive = message.keep_alive();
    const bool http10 = message.version() < 11;
    const bool head_only = message.method() == http::verb::head;
    bool body_too_large = false;

    if (!parser->is_done()) {
      const boost::optional<std::uint64_t> declared = parser->content_length();
      if (declared && *declared > options.body_discard_limit) {
        body_too_large = true;
      } else {
        conn->arm(options.header_read_timeout);
        parser->eager(true);
        for (;;) {
          while (buffer.size() > 0 && !parser->is_done()) {
            error_code ec;
            const std::size_t used = parser->put(buffer.data(), ec);
            buffer.consume(used);
            if (ec == http::error::need_more) break;
            if (ec) co_return "malformed request: " + ec.message();
            if (used == 0) break;
          }
          // Checked also when the whole body came at once: the limit is a rule, not a
          // question of what happened to be buffered.
          if (parser->get().body().bytes > options.body_discard_limit) {
            body_too_large = true;
            break;
          }
          if (parser->is_done()) break;
          ReadResult read = co_await read_more(*conn, buffer);
          if (read.outcome == ReadOutcome::kClosed) {
            co_return std::string("connection closed inside a request body");
          }
          if (read.outcome == ReadOutcome::kTimedOut) {
            co_return std::string("request body read timed out");
          }
          if (read.outcome == ReadOutcome::kFailed) co_return "read request: " + read.ec.message();
        }
        conn->disarm();
      }
    }

    GatewayRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.push_back(
          {util::to_lower_ascii(field.name_string()), std::string(field.value())});
    }
    parser.reset();

    util::Task<GatewayResponse> handled = handler(std::move(request));
    GatewayResponse response = co_await std::move(handled);

    const bool close = !keep_alive || body_too_large;
    unsigned status = response.status;
    if (status < 100 || status > 999) status = 500;
    // 1xx and 204 answers carry neither a length nor a body.
    const bool bodiless_status = status < 200 || status == 204;
    const bool send_body = !head_only && !bodiless_status;
    std::optional<std::uint64_t> length;
    if (!bodiless_status) {
      length = response.file ? response.file->length : response.body.size();
    }
    const std::string head = response_head(response, status, length, close, http10 && keep_alive);

    std::optional<std::string> failure;
    if (send_body && response.file && response.file->length > 0) {
      failure = co_await send_all(*conn, head, {}, true, options.send_stall_timeout);
      if (!failure) {
        failure = co_await send_file(*conn, *response.file, options.send_stall_timeout);
      }
    } else {
      const std::string_view body =
          send_body && !response.file ? std::string_view(response.body) : std::string_view();
      failure = co_await send_all(*conn, head, body, false, options.send_stall_timeout);
    }
    // Releases what the body held (a transfer session) before waiting for another request.
    response.file.reset();
    if (failure) co_return failure;

    if (close) {
      // Unread request bytes would turn the close into a reset that can destroy the answer.
      if (body_too_large || buffer.size() > 0) {
        co_await linger(*conn, buffer);
      } else {
        error_code ignored;
        conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
      }
      co_return std::nullopt;
    }
  }
}

}  // namespace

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

bool constant_time_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from ending the loop at the first difference.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

util::Task<std::optional<std::string>> serve_http1_connection(boost::asio::ip::tcp::socket socket,
                                                              RequestHandler handler,
                                                              HttpConnectionOptions options) {
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) co_return "set the socket non-blocking: " + ec.message();
  // The tail of an answer must not wait for the client's acknowledgement of the previous one;
  // the head of a file body is still coalesced with its first bytes by MSG_MORE.
  socket.set_option(tcp::no_delay(true), ec);
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Connection>(std::move(socket), strand);
  try {
    auto served = serve(conn, std::move(handler), options);
    std::optional<std::string> result = co_await std::move(served);
    co_return result;
  } catch (const std::exception& error) {
    co_return std::string(error.what());
  }
}

}  // namespace velmora::gateway
