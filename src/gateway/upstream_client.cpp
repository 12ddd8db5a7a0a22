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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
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
// Beast's HTTP reads take at most this much at once.
constexpr std::size_t kReadAheadSize = 64 * 1024;

// The buffers live with the connection, so a pooled connection serves request after request
// without asking the allocator (and the kernel, for fresh pages) for them again.
struct UpstreamClientConnection {
  explicit UpstreamClientConnection(tcp::socket s) : socket(std::move(s)) {}

  // Where answer bytes go when they bypass `buffer`: made on first use, at most a piece.
  char* piece_of(std::size_t want) {
    if (piece_size < want) {
      piece_size = std::max(want, std::min(kPieceSize, 2 * piece_size));
      piece = std::make_unique_for_overwrite<char[]>(piece_size);
    }
    return piece.get();
  }

  tcp::socket socket;
  tcp protocol = tcp::v4();
  Clock::time_point idle_since;
  // What the head read took off the socket beyond the head; empty again before the connection
  // goes back to the pool.
  beast::flat_buffer buffer;
  std::unique_ptr<char[]> piece;
  std::size_t piece_size = 0;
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

const asio::execution_context* context_of(const asio::any_io_executor& executor) {
  return &asio::query(executor, asio::execution::context);
}

// Idle connections per host and port. Shared by the client and the answer bodies it hands out,
// any of which may give a connection back from its own task.
struct IdlePool {
  std::mutex mu;
  std::map<PoolKey, std::deque<std::unique_ptr<UpstreamClientConnection>>>
      idle;  // guarded by mu; newest last
  std::size_t max_idle_per_host = 0;
  Clock::duration idle_timeout{};

  // The most recently kept connection that is still open, preferably one whose socket already
  // belongs to `home` (the I/O context of the caller's thread), or null.
  std::unique_ptr<UpstreamClientConnection> take(const PoolKey& key,
                                                 const asio::execution_context* home) {
    for (;;) {
      std::vector<std::unique_ptr<UpstreamClientConnection>> expired;
      std::unique_ptr<UpstreamClientConnection> candidate;
      {
        std::lock_guard lock(mu);
        auto it = idle.find(key);
        if (it == idle.end()) return nullptr;
        auto& kept = it->second;
        const Clock::time_point oldest = Clock::now() - idle_timeout;
        while (!kept.empty() && kept.front()->idle_since < oldest) {
          expired.push_back(std::move(kept.front()));
          kept.pop_front();
        }
        auto pick = kept.end();
        for (auto c = kept.rbegin(); c != kept.rend(); ++c) {
          if (context_of((*c)->socket.get_executor()) == home) {
            pick = std::prev(c.base());
            break;
          }
        }
        if (pick == kept.end() && !kept.empty()) pick = std::prev(kept.end());
        if (pick != kept.end()) {
          candidate = std::move(*pick);
          kept.erase(pick);
        }
        if (kept.empty()) idle.erase(it);
      }
      // Checked outside the lock: a syscall there would hold up every other relay.
      if (!candidate) return nullptr;
      if (still_open(candidate->socket)) return candidate;
    }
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

// Moves a kept connection's socket to the caller's I/O context. Left where it was, each of its
// reads and writes would be completed by another thread and handed back across threads, a
// wake-up per step. Null when the socket could not be moved (it is closed then).
std::unique_ptr<UpstreamClientConnection> rehome(
    std::unique_ptr<UpstreamClientConnection> connection, const asio::any_io_executor& executor) {
  error_code ec;
  const tcp::socket::native_handle_type fd = connection->socket.release(ec);
  if (ec) return nullptr;
  tcp::socket moved(executor);
  moved.assign(connection->protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return nullptr;
  }
  connection->socket = std::move(moved);
  return connection;
}

// The engine's answer body, read from the connection as the caller asks for it. The connection
// goes back to the pool only when the answer ended cleanly and both sides keep it alive.
class UpstreamBody final : public StreamBody {
 public:
  UpstreamBody(std::shared_ptr<IdlePool> pool, PoolKey key,
               std::unique_ptr<UpstreamClientConnection> connection,
               std::unique_ptr<ResponseParser> parser, std::optional<std::uint64_t> length)
      : pool_(std::move(pool)),
        key_(std::move(key)),
        connection_(std::move(connection)),
        parser_(std::move(parser)),
        length_(length),
        remaining_(length.value_or(0)) {}

  ~UpstreamBody() override { keep_if_reusable(); }

  std::optional<std::uint64_t> length() const override { return length_; }

  bool at_hand() const override {
    if (!connection_) return true;
    if (length_ && *length_ > 0) return remaining_ == 0 || connection_->buffer.size() > lent_;
    return parser_->is_done();
  }

  util::Task<std::expected<std::optional<std::string_view>, std::string>> next() override {
    release_lent();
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
      char* piece = connection_->piece_of(kPieceSize);
      auto& body = parser_->get().body();
      body.data = piece;
      body.size = kPieceSize;
      body.more = true;
      auto reading =
          http::async_read_some(connection_->socket, connection_->buffer, *parser_, kUseTuple);
      std::tuple<error_code, std::size_t> read = co_await std::move(reading);
      error_code ec = std::get<0>(read);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        connection_.reset();
        co_return std::unexpected("read response body: " + ec.message());
      }
      const std::size_t got = kPieceSize - parser_->get().body().size;
      if (got > 0) co_return std::optional<std::string_view>(std::string_view(piece, got));
    }
  }

 private:
  // A body of declared length is its raw bytes: what the head read buffered is handed out where
  // it lies, the rest goes from the socket straight into the connection's piece, without the
  // parser's buffer and copy in between.
  util::Task<std::expected<std::optional<std::string_view>, std::string>> next_of_known_length() {
    if (remaining_ == 0) {
      keep_if_reusable();
      co_return std::optional<std::string_view>();
    }
    if (!connection_)
      co_return std::unexpected(std::string("read response body: the answer already failed"));
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kPieceSize));
    beast::flat_buffer& buffered = connection_->buffer;
    if (buffered.size() > 0) {
      const std::size_t n = std::min(want, buffered.size());
      lent_ = n;
      remaining_ -= n;
      co_return std::optional<std::string_view>(
          std::string_view(static_cast<const char*>(buffered.data().data()), n));
    }
    char* piece = connection_->piece_of(want);
    auto reading = connection_->socket.async_read_some(asio::buffer(piece, want), kUseTuple);
    auto [ec, n] = co_await std::move(reading);
    if (n == 0) {
      connection_.reset();
      if (!ec) ec = asio::error::eof;
      co_return std::unexpected("read response body: " + ec.message());
    }
    remaining_ -= n;
    co_return std::optional<std::string_view>(std::string_view(piece, n));
  }

  // The bytes of the buffer handed out last are the caller's until it asks for more.
  void release_lent() {
    if (lent_ > 0 && connection_) connection_->buffer.consume(lent_);
    lent_ = 0;
  }

  void keep_if_reusable() {
    release_lent();
    const bool ended = length_ && *length_ > 0 ? remaining_ == 0 : parser_->is_done();
    if (!connection_ || !ended) return;
    if (parser_->keep_alive() && connection_->buffer.size() == 0) {
      pool_->give_back(key_, std::move(connection_));
    } else {
      connection_.reset();
    }
  }

  std::shared_ptr<IdlePool> pool_;
  PoolKey key_;
  std::unique_ptr<UpstreamClientConnection> connection_;
  std::unique_ptr<ResponseParser> parser_;
  std::optional<std::uint64_t> length_;
  std::uint64_t remaining_ = 0;  // of a body of declared length
  std::size_t lent_ = 0;         // of the connection's buffer, handed out by the last next()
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
    auto connection = std::make_unique<UpstreamClientConnection>(std::move(socket));
    connection->protocol = endpoint.protocol();
    co_return connection;
  }
  co_return std::unexpected("connect " + where + ": " + last.message());
}

struct Exchanged {
  std::unique_ptr<UpstreamClientConnection> connection;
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
  beast::flat_buffer& buffer = connection->buffer;
  // Beast reads no more than the buffer's free capacity (512 bytes for a fresh buffer) and never
  // more than 64 KiB at once: with less room, a chunked answer would cross in a syscall and a TLS
  // record per 512 bytes. Kept by the connection, so this costs once per connection.
  buffer.reserve(kReadAheadSize);
  for (bool first = true;; first = false) {
    auto parser = std::make_unique<ResponseParser>();
    parser->header_limit(static_cast<std::uint32_t>(header_limit));
    parser->body_limit(boost::none);
    if (head_only) parser->skip(true);
    auto reading = http::async_read_header(connection->socket, buffer, *parser, kUseTuple);
    std::tuple<error_code, std::size_t> read = co_await std::move(reading);
    if (const error_code ec = std::get<0>(read); ec) {
      const bool nothing = first && buffer.size() == 0 && !parser->got_some();
      co_return std::unexpected(ExchangeFailure{"read response head: " + ec.message(), nothing});
    }
    if (parser->get().result_int() / 100 != 1) {
      co_return Exchanged{std::move(connection), std::move(parser)};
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
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::unique_ptr<UpstreamClientConnection> kept = pool_->take(key, context_of(executor));
  if (kept && context_of(kept->socket.get_executor()) != context_of(executor)) {
    kept = rehome(std::move(kept), executor);
  }
  if (kept) {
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
  response.body = std::make_unique<UpstreamBody>(pool_, std::move(key), std::move(got.connection),
                                                 std::move(got.parser), length);
  co_return response;
}

std::size_t UpstreamClient::idle_connections() const { return pool_->count(); }

}  // namespace velmora::gateway
