#include "gateway/upstream_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <cerrno>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "util/net.hpp"
#include "util/text.hpp"

namespace velmora::gateway {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPieceSize = 256 * 1024;

struct UpstreamClientConnection {
  explicit UpstreamClientConnection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  Clock::time_point idle_since;
};

using PoolKey = std::pair<std::string, std::uint16_t>;

// An IPv6 literal needs its brackets in "host:port" texts.
std::string host_port(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos && !host.starts_with('[')) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

// A kept connection the engine has closed (or that holds bytes nobody asked for) is useless; a
// peek that would block means it is still open and quiet.
bool still_open(tcp::socket& socket) {
  char byte = 0;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool is_target(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return true;
}

// The request head, written by hand so that the headers reach the engine in the caller's order
// (repeats interleaved as sent). The caller's framing headers are replaced by the client's own,
// so the engine can never read a body of another length than the one sent.
std::expected<std::string, std::string> request_head(const UpstreamRequest& request) {
  if (!is_header_token(request.method))
    return std::unexpected(std::string("send request: invalid method"));
  if (!is_target(request.target))
    return std::unexpected(std::string("send request: invalid target"));
  std::string head = fmt::format("{} {} HTTP/1.1\r\nhost: {}\r\n", request.method, request.target,
                                 host_port(request.host, request.port));
  for (const HttpHeader& h : request.headers) {
    if (util::iequals_ascii(h.name, "host") || util::iequals_ascii(h.name, "content-length") ||
        util::iequals_ascii(h.name, "transfer-encoding")) {
      continue;
    }
    if (!is_header_token(h.name) || !is_safe_header_value(h.value)) {
      return std::unexpected("send request: invalid header \"" + util::to_lower_ascii(h.name) +
                             "\"");
    }
    fmt::format_to(std::back_inserter(head), "{}: {}\r\n", h.name, h.value);
  }
  const bool expects_body =
      request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  if (!request.body.empty() || expects_body) {
    fmt::format_to(std::back_inserter(head), "content-length: {}\r\n", request.body.size());
  }
  head += "\r\n";
  return head;
}

using ResponseParser = http::response_parser<http::buffer_body>;

// Idle connections per host and port. Shared by the client and the answer bodies it hands out,
// any of which may give a connection back from its own task.
struct IdlePool {
  std::mutex mu;
  std::map<PoolKey, std::deque<std::unique_ptr<UpstreamClientConnection>>>
      idle;  // guarded by mu; newest last
  std::size_t max_idle_per_host = 0;
  Clock::duration idle_timeout{};

  // The most recently kept connection that is still open, or null.
  std::unique_ptr<UpstreamClientConnection> take(const PoolKey& key) {
    std::vector<std::unique_ptr<UpstreamClientConnection>> closing;
    std::unique_ptr<UpstreamClientConnection> found;
    {
      std::lock_guard lock(mu);
      auto it = idle.find(key);
      if (it == idle.end()) return nullptr;
      const Clock::time_point oldest = Clock::now() - idle_timeout;
      while (!it->second.empty()) {
        std::unique_ptr<UpstreamClientConnection> candidate = std::move(it->second.back());
        it->second.pop_back();
        if (candidate->idle_since >= oldest && still_open(candidate->socket)) {
          found = std::move(candidate);
          break;
        }
        closing.push_back(std::move(candidate));
      }
      if (it->second.empty()) idle.erase(it);
    }
    return found;
  }

  void give_back(const PoolKey& key, std::unique_ptr<UpstreamClientConnection> connection) {
    connection->idle_since = Clock::now();
    std::lock_guard lock(mu);
    auto& kept = idle[key];
    if (kept.size() < max_idle_per_host) kept.push_back(std::move(connection));
    if (kept.empty()) idle.erase(key);
  }

  std::size_t count() {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& [key, kept] : idle) n += kept.size();
    return n;
  }
};

// The engine's answer body, read from the connection as the caller asks for it. The connection
// goes back to the pool only when the answer ended cleanly and both sides keep it alive.
class UpstreamBody final : public StreamBody {
 public:
  UpstreamBody(std::shared_ptr<IdlePool> pool, PoolKey key,
               std::unique_ptr<UpstreamClientConnection> connection,
               std::unique_ptr<beast::flat_buffer> buffer, std::unique_ptr<ResponseParser> parser,
               std::optional<std::uint64_t> length)
      : pool_(std::move(pool)),
        key_(std::move(key)),
        connection_(std::move(connection)),
        buffer_(std::move(buffer)),
        parser_(std::move(parser)),
        length_(length),
        remaining_(length.value_or(0)) {}

  ~UpstreamBody() override { keep_if_reusable(); }

  std::optional<std::uint64_t> length() const override { return length_; }

  util::Task<std::expected<std::optional<std::string_view>, std::string>> next() override {
    if (length_ && *length_ > 0) {
      util::Task<std::expected<std::optional<std::string_view>, std::string>> reading =
          next_of_known_length();
      co_return co_await std::move(reading);
    }
    for (;;) {
      if (parser_->is_done()) {
        keep_if_reusable();
        co_return std::optional<std::string_view>();
      }
      if (!connection_)
        co_return std::unexpected(std::string("read response body: the answer already failed"));
      auto& body = parser_->get().body();
      body.data = piece_.data();
      body.size = piece_.size();
      body.more = true;
      auto reading = http::async_read_some(connection_->socket, *buffer_, *parser_, kUseTuple);
      std::tuple<error_code, std::size_t> read = co_await std::move(reading);
      error_code ec = std::get<0>(read);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        connection_.reset();
        co_return std::unexpected("read response body: " + ec.message());
      }
      const std::size_t got = piece_.size() - parser_->get().body().size;
      if (got > 0) co_return std::optional<std::string_view>(std::string_view(piece_.data(), got));
    }
  }

 private:
  // A body of declared length is its raw bytes: they go from the socket straight into the piece,
  // without the parser's buffer and copy in between (what the header read buffered comes first).
  util::Task<std::expected<std::optional<std::string_view>, std::string>> next_of_known_length() {
    if (remaining_ == 0) {
      keep_if_reusable();
      co_return std::optional<std::string_view>();
    }
    if (!connection_)
      co_return std::unexpected(std::string("read response body: the answer already failed"));
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kPieceSize));
    if (buffer_->size() > 0) {
      const std::size_t n = std::min(want, buffer_->size());
      std::memcpy(piece_.data(), buffer_->data().data(), n);
      buffer_->consume(n);
      remaining_ -= n;
      co_return std::optional<std::string_view>(std::string_view(piece_.data(), n));
    }
    auto reading =
        connection_->socket.async_read_some(asio::buffer(piece_.data(), want), kUseTuple);
    auto [ec, n] = co_await std::move(reading);
    if (n == 0) {
      connection_.reset();
      if (!ec) ec = asio::error::eof;
      co_return std::unexpected("read response body: " + ec.message());
    }
    remaining_ -= n;
    co_return std::optional<std::string_view>(std::string_view(piece_.data(), n));
  }

  void keep_if_reusable() {
    const bool ended = length_ && *length_ > 0 ? remaining_ == 0 : parser_->is_done();
    if (!connection_ || !ended) return;
    if (parser_->keep_alive() && buffer_->size() == 0) {
      pool_->give_back(key_, std::move(connection_));
    } else {
      connection_.reset();
    }
  }

  std::shared_ptr<IdlePool> pool_;
  PoolKey key_;
  std::unique_ptr<UpstreamClientConnection> connection_;
  std::unique_ptr<beast::flat_buffer> buffer_;
  std::unique_ptr<ResponseParser> parser_;
  std::optional<std::uint64_t> length_;
  std::uint64_t remaining_ = 0;  // of a body of declared length
  std::array<char, kPieceSize> piece_{};
};

util::Task<error_code> connect_socket(tcp::socket& socket, tcp::endpoint endpoint) {
  auto connecting = socket.async_connect(endpoint, kUseTuple);
  std::tuple<error_code> connected = co_await std::move(connecting);
  co_return std::get<0>(connected);
}

// A new connection to the first address of `host` that accepts within `timeout`. Sockets are
// opened by hand: asio would open them without close-on-exec, and engines are child processes.
util::Task<std::expected<std::unique_ptr<UpstreamClientConnection>, std::string>> open_connection(
    std::string host, std::uint16_t port, Clock::duration timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  const std::string where = host_port(host, port);
  util::Task<util::Resolved> resolving = util::resolve_with_deadline(host, port, deadline);
  util::Resolved resolved = co_await std::move(resolving);
  if (resolved.timed_out) co_return std::unexpected("resolve " + host + ": timed out");
  if (resolved.error)
    co_return std::unexpected("resolve " + host + ": " + resolved.error.message());

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  error_code last = asio::error::host_not_found;
  for (const auto& entry : resolved.endpoints) {
    const tcp::endpoint endpoint = entry.endpoint();
    const int fd = ::socket(endpoint.protocol().family(),
                            SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      last = error_code(errno, boost::system::system_category());
      continue;
    }
    tcp::socket socket(executor);
    error_code ec;
    socket.assign(endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      last = ec;
      continue;
    }
    const Clock::duration remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) {
      last = asio::error::timed_out;
      break;
    }
    util::Task<error_code> connecting = connect_socket(socket, endpoint);
    util::Task<std::optional<error_code>> bounded =
        util::with_timeout(remaining, std::move(connecting));
    const std::optional<error_code> connected = co_await std::move(bounded);
    if (!connected) {
      last = asio::error::timed_out;
      break;
    }
    if (*connected) {
      last = *connected;
      continue;
    }
    // Streamed answers are relayed piece by piece; small writes must not wait for an ACK.
    socket.set_option(tcp::no_delay(true), ec);
    co_return std::make_unique<UpstreamClientConnection>(std::move(socket));
  }
  co_return std::unexpected("connect " + where + ": " + last.message());
}

struct Exchanged {
  std::unique_ptr<UpstreamClientConnection> connection;
  std::unique_ptr<beast::flat_buffer> buffer;
  std::unique_ptr<ResponseParser> parser;
};

struct ExchangeFailure {
  std::string text;
  // Nothing of an answer arrived: a kept connection the engine had closed meanwhile.
  bool before_answer = false;
};

// Writes the request and reads the answer head (past any interim 1xx answer).
util::Task<std::expected<Exchanged, ExchangeFailure>> exchange(
    std::unique_ptr<UpstreamClientConnection> connection, const std::string& head,
    const std::string& body, bool head_only, std::size_t header_limit) {
  const std::array<asio::const_buffer, 2> message = {asio::buffer(head), asio::buffer(body)};
  auto writing = asio::async_write(connection->socket, message, kUseTuple);
  std::tuple<error_code, std::size_t> written = co_await std::move(writing);
  if (const error_code ec = std::get<0>(written); ec) {
    co_return std::unexpected(ExchangeFailure{"send request: " + ec.message(), true});
  }
  auto buffer = std::make_unique<beast::flat_buffer>();
  // Beast reads no more than the buffer's free capacity (512 bytes for a fresh buffer): without
  // room for a whole piece, a large answer would cross in a syscall and a TLS record per 512 bytes.
  buffer->reserve(kPieceSize);
  for (bool first = true;; first = false) {
    auto parser = std::make_unique<ResponseParser>();
    parser->header_limit(static_cast<std::uint32_t>(header_limit));
    parser->body_limit(boost::none);
    if (head_only) parser->skip(true);
    auto reading = http::async_read_header(connection->socket, *buffer, *parser, kUseTuple);
    std::tuple<error_code, std::size_t> read = co_await std::move(reading);
    if (const error_code ec = std::get<0>(read); ec) {
      const bool nothing = first && buffer->size() == 0 && !parser->got_some();
      co_return std::unexpected(ExchangeFailure{"read response head: " + ec.message(), nothing});
    }
    if (parser->get().result_int() / 100 != 1) {
      co_return Exchanged{std::move(connection), std::move(buffer), std::move(parser)};
    }
  }
}

}  // namespace

struct UpstreamClient::Pool : IdlePool {};

UpstreamClient::UpstreamClient(UpstreamClientOptions options)
    : options_(options), pool_(std::make_shared<Pool>()) {
  pool_->max_idle_per_host = options_.max_idle_per_host;
  pool_->idle_timeout = options_.idle_timeout;
}

UpstreamClient::~UpstreamClient() = default;

util::Task<std::expected<UpstreamResponse, std::string>> UpstreamClient::send(
    UpstreamRequest request) {
  const bool head_only = util::iequals_ascii(request.method, "HEAD");
  PoolKey key{request.host, request.port};
  const std::expected<std::string, std::string> head = request_head(request);
  if (!head) co_return std::unexpected(head.error());

  std::optional<std::expected<Exchanged, ExchangeFailure>> outcome;
  if (std::unique_ptr<UpstreamClientConnection> kept = pool_->take(key)) {
    util::Task<std::expected<Exchanged, ExchangeFailure>> attempt =
        exchange(std::move(kept), *head, request.body, head_only, options_.header_limit);
    outcome.emplace(co_await std::move(attempt));
    if (!*outcome && outcome->error().before_answer) outcome.reset();
  }
  if (!outcome) {
    util::Task<std::expected<std::unique_ptr<UpstreamClientConnection>, std::string>> opening =
        open_connection(request.host, request.port, options_.connect_timeout);
    std::expected<std::unique_ptr<UpstreamClientConnection>, std::string> fresh =
        co_await std::move(opening);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    util::Task<std::expected<Exchanged, ExchangeFailure>> attempt =
        exchange(std::move(*fresh), *head, request.body, head_only, options_.header_limit);
    outcome.emplace(co_await std::move(attempt));
  }
  if (!*outcome) co_return std::unexpected(std::move(outcome->error().text));

  Exchanged& got = **outcome;
  UpstreamResponse response;
  const auto& answer = got.parser->get();
  response.status = answer.result_int();
  for (const auto& field : answer) {
    response.headers.push_back(
        {util::to_lower_ascii(std::string(field.name_string())), std::string(field.value())});
  }
  std::optional<std::uint64_t> length;
  if (got.parser->is_done()) {
    length = 0;
  } else if (!got.parser->chunked() && got.parser->content_length()) {
    length = *got.parser->content_length();
  }
  response.body =
      std::make_unique<UpstreamBody>(pool_, std::move(key), std::move(got.connection),
                                     std::move(got.buffer), std::move(got.parser), length);
  co_return response;
}

std::size_t UpstreamClient::idle_connections() const { return pool_->count(); }

}  // namespace velmora::gateway
