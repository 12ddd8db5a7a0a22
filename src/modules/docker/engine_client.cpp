/*
 * Sends HTTP requests to the Docker engine over its Unix socket and turns the answers into values,
 * JSON or a stream of body pieces. EngineClient builds the target and hands it to a coroutine that
 * opens one Exchange, which connects, writes the request and feeds what it reads to an
 * AnswerReader. The order is fixed: send, then header, then body. whole_exchange reads everything
 * and closes, while streamed_exchange stops after a 2xx header and passes the open Exchange on to
 * EngineStream. Both run inside within(), so the time-out covers the whole answer in the first
 * case and only the opening in the second.
 */
#include "modules/docker/engine_client.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

#include "config.hpp"
#include "modules/docker/engine_http.hpp"
#include "util/fs.hpp"

namespace velmora::docker {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local = asio::local::stream_protocol;
using boost::system::error_code;

// With this token an asio operation returns its error code as the first tuple element instead of
// throwing, so the callers decide which errors become an EngineError and which unwind.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBufferBytes = 64 * 1024;
constexpr std::string_view kUnixScheme = "unix://";

// Status stays 0 because no HTTP answer is involved. The step leads the text, as in "sending the
// request: Broken pipe".
EngineError socket_error(std::string step, const error_code& ec) {
  return EngineError{EngineError::Kind::kSocket, 0, std::move(step) + ": " + ec.message()};
}

// A cancelled read or write is the caller's task being aborted (or its time-out firing): it
// must unwind the caller, not come back as an engine error.
void rethrow_if_aborted(const error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// Whole seconds print as seconds and the rest as milliseconds: 120000 ms gives "120s", 1500 ms
// gives "1500ms". Fractions of a millisecond are cut off.
std::string duration_text(std::chrono::steady_clock::duration duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // char may be signed, so a byte from 0x80 up could be negative. The unsigned copy keeps the
    // range tests and the kHex index below correct.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // The high four bits come first: "/" is 0x2F, which gives index 2 and then 15, so "%2F".
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

// Version "1.45", path "/containers/json" and the pairs all=1, limit=5 give
// "/v1.45/containers/json?all=1&limit=5". Only the values are encoded here; path and keys are
// appended as they stand, so they must arrive ready for a URL.
std::string target_of(std::string_view api_version, std::string_view path, const Query& query) {
  std::string target = "/v" + std::string(api_version) + std::string(path);
  char separator = '?';
  for (const auto& [key, value] : query) {
    target.push_back(separator);
    target += key;
    target.push_back('=');
    target += percent_encode(value);
    separator = '&';
  }
  return target;
}

// What one request sends, handed by value into the coroutines so that it lives as long as they do.
// content_type is used only when body is set.
struct Outgoing {
  std::string method;
  std::string target;
  std::optional<std::string> body;
  std::string content_type;
  Headers headers;
};

// One request on a connection of its own; the connection closes when this is destroyed.
class Exchange {
 public:
  Exchange(const asio::any_io_executor& executor, std::optional<std::uint64_t> body_limit)
      : socket_(executor), reader_(body_limit), buffer_(kReadBufferBytes) {}

  AnswerReader& reader() { return reader_; }

  util::Task<EngineResult<void>> send(std::filesystem::path path, Outgoing outgoing) {
    const std::string where = "connecting to " + path.string();
    local::endpoint endpoint;
    // The endpoint constructor throws when the path does not fit the fixed-size socket address.
    // Catching it here gives the caller the same kind of error as a failed connect.
    try {
      endpoint = local::endpoint(path.string());
    } catch (const boost::system::system_error& e) {
      co_return std::unexpected(socket_error(where, e.code()));
    }
    // Opened by hand: asio opens sockets without close-on-exec, and the worker starts children.
    util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
      co_return std::unexpected(
          socket_error(where, error_code(errno, boost::system::system_category())));
    error_code ec;
    // The descriptor has one owner at each point: if assign fails, fd still holds it and closes it
    // on return. Only after success does release() give it up, since otherwise both fd and socket_
    // would close it.
    socket_.assign(local(), fd.get(), ec);
    if (ec) co_return std::unexpected(socket_error(where, ec));
    fd.release();
    auto connecting = socket_.async_connect(endpoint, kUseTuple);
    const auto [connected] = co_await std::move(connecting);
    if (connected) {
      rethrow_if_aborted(connected);
      co_return std::unexpected(socket_error(where, connected));
    }

    http::request<http::string_body> request;
    request.method_string(outgoing.method);
    request.target(outgoing.target);
    request.version(11);
    request.set(http::field::host, "docker");
    request.set(http::field::user_agent, "gpu-velmora-worker");
    // set() replaces a field of the same name, so a caller's header overrides the host or user
    // agent above, and the content type of a body, set afterwards, overrides a caller's.
    for (const auto& [name, value] : outgoing.headers) request.set(name, value);
    if (outgoing.body) {
      request.set(http::field::content_type, outgoing.content_type);
      request.body() = std::move(*outgoing.body);
    }
    // Derives Content-Length from the body, so it must run after the body is in place and before
    // the write.
    request.prepare_payload();
    // The write refers to request without copying it. It stays valid because it lives in this
    // coroutine's frame until the await ends.
    auto writing = http::async_write(socket_, request, kUseTuple);
    const auto [written, size] = co_await std::move(writing);
    std::ignore = size;
    if (written) {
      rethrow_if_aborted(written);
      co_return std::unexpected(socket_error("sending the request", written));
    }
    co_return EngineResult<void>();
  }

  // Reads once from the socket and parses what came.
  util::Task<EngineResult<void>> read_more() {
    auto reading = socket_.async_read_some(asio::buffer(buffer_), kUseTuple);
    const auto [ec, size] = co_await std::move(reading);
    // Bytes are parsed before the error code is looked at, so data delivered together with an
    // error is not lost.
    if (size > 0) {
      if (auto fed = reader_.feed(std::string_view(buffer_.data(), size)); !fed) {
        co_return std::unexpected(fed.error());
      }
    }
    // A closed connection is not an error by itself: the reader decides whether the answer was
    // complete. When it accepts the end, done() is true, so the loops that call this method stop
    // instead of reading a closed socket again.
    if (ec == asio::error::eof) co_return reader_.end_of_input();
    if (ec) {
      rethrow_if_aborted(ec);
      co_return std::unexpected(socket_error("reading the answer", ec));
    }
    co_return EngineResult<void>();
  }

  // A read may carry the end of the header and the start of the body together. Those body bytes
  // stay in the reader until take_body() fetches them.
  util::Task<EngineResult<void>> read_header() {
    while (!reader_.header_done()) {
      auto reading = read_more();
      EngineResult<void> more = co_await std::move(reading);
      if (!more) co_return more;
    }
    co_return EngineResult<void>();
  }

  // The rest of the body; the reader's limit applies, or kMaxEngineAnswerBytes when it has none.
  util::Task<EngineResult<std::string>> read_body() {
    // Starts with the body bytes that came in along with the header; a short answer may already be
    // complete, and then the loop does not run.
    std::string body = reader_.take_body();
    while (!reader_.done()) {
      auto reading = read_more();
      EngineResult<void> more = co_await std::move(reading);
      if (!more) co_return std::unexpected(more.error());
      body += reader_.take_body();
      // This bounds the error body of a streamed request, whose reader was made without a limit.
      // For a whole exchange the reader applies the same limit itself.
      if (body.size() > kMaxEngineAnswerBytes) {
        co_return std::unexpected(
            EngineError{EngineError::Kind::kMalformed, 0, "answer body larger than 64 MiB"});
      }
    }
    co_return body;
  }

 private:
  local::socket socket_;
  AnswerReader reader_;
  // Keeps its full size for the life of the exchange, since asio::buffer() takes the vector's size
  // as the room for a read.
  std::vector<char> buffer_;
};

bool is_success(int status) { return status >= 200 && status < 300; }

// Runs one request to the end of its body. The Exchange is a local of this coroutine, so the
// connection closes on each way out, including when an abort unwinds it.
util::Task<EngineResult<EngineAnswer>> whole_exchange(std::filesystem::path socket,
                                                      Outgoing outgoing) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Exchange exchange(executor, kMaxEngineAnswerBytes);
  auto sending = exchange.send(std::move(socket), std::move(outgoing));
  EngineResult<void> sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error());
  auto heading = exchange.read_header();
  EngineResult<void> header = co_await std::move(heading);
  if (!header) co_return std::unexpected(header.error());
  auto reading = exchange.read_body();
  EngineResult<std::string> body = co_await std::move(reading);
  if (!body) co_return std::unexpected(body.error());
  // The status is judged only after the body is read, because the engine's explanation of an error
  // is in the body.
  const AnswerReader& reader = exchange.reader();
  if (!is_success(reader.status())) {
    co_return std::unexpected(error_from_answer(reader.status(), reader.reason(), *body));
  }
  co_return EngineAnswer{reader.status(), reader.content_type(), std::move(*body)};
}

// Opens a request whose body is left unread on success. The Exchange is on the heap because it
// must outlive this coroutine, and its reader has no limit because a followed log or event stream
// may grow without end.
util::Task<EngineResult<std::unique_ptr<Exchange>>> streamed_exchange(std::filesystem::path socket,
                                                                      Outgoing outgoing) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto exchange = std::make_unique<Exchange>(executor, std::nullopt);
  auto sending = exchange->send(std::move(socket), std::move(outgoing));
  EngineResult<void> sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error());
  auto heading = exchange->read_header();
  EngineResult<void> header = co_await std::move(heading);
  if (!header) co_return std::unexpected(header.error());
  const AnswerReader& reader = exchange->reader();
  // An error answer is not a stream: its body is read whole here, still under the caller's
  // time-out, and the connection closes when exchange goes out of scope.
  if (!is_success(reader.status())) {
    auto reading = exchange->read_body();
    EngineResult<std::string> body = co_await std::move(reading);
    if (!body) co_return std::unexpected(body.error());
    co_return std::unexpected(error_from_answer(reader.status(), reader.reason(), *body));
  }
  co_return exchange;
}

// Races a task against the time-out. An empty outcome means the time ran out and becomes kTimeout;
// otherwise the task's own result, value or error, passes through unchanged.
template <class T>
util::Task<EngineResult<T>> within(std::chrono::steady_clock::duration timeout,
                                   util::Task<EngineResult<T>> task) {
  auto racing = util::with_timeout(timeout, std::move(task));
  std::optional<EngineResult<T>> outcome = co_await std::move(racing);
  if (!outcome) {
    co_return std::unexpected(
        EngineError{EngineError::Kind::kTimeout, 0, "no answer within " + duration_text(timeout)});
  }
  co_return std::move(*outcome);
}

}  // namespace

// Only kAnswer errors carry a status, so only they get the prefix: 404 with "No such container: x"
// gives "HTTP 404: No such container: x", and an empty message leaves "HTTP 404".
std::string docker_error_text(const EngineError& error) {
  if (error.kind != EngineError::Kind::kAnswer) return error.message;
  std::string text = "HTTP " + std::to_string(error.status);
  if (!error.message.empty()) text += ": " + error.message;
  return text;
}

// Encode a segment exactly once: a second pass would turn the "%" of "a%2Fb" into "%25" and name
// something else.
std::string path_segment(std::string_view segment) { return percent_encode(segment); }

// Owns the open Exchange behind an EngineStream. It stays at one heap address when the stream is
// moved, but a task from next() uses it directly, so the stream must live until that task ends.
class EngineStream::Impl {
 public:
  explicit Impl(std::unique_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}

  int status() const { return exchange_->reader().status(); }
  const std::string& content_type() const { return exchange_->reader().content_type(); }

  util::Task<EngineResult<std::optional<std::string>>> next() {
    // An error is final: later calls repeat it rather than read again from a connection whose
    // parser has failed.
    if (failed_) co_return std::unexpected(*failed_);
    AnswerReader& reader = exchange_->reader();
    for (;;) {
      // Parsed bytes are handed out before done() is asked, because the last piece and the end of
      // the body can come in one read. Asking first would drop that piece. Once the end is
      // reached, each further call gives an empty optional again.
      std::string piece = reader.take_body();
      if (!piece.empty()) co_return std::optional<std::string>(std::move(piece));
      if (reader.done()) co_return std::optional<std::string>();
      // A read can yield no body bytes, for instance only part of a chunk header, so the loop goes
      // on until there is a piece, the end or an error.
      auto reading = exchange_->read_more();
      EngineResult<void> more = co_await std::move(reading);
      if (!more) {
        failed_ = more.error();
        co_return std::unexpected(more.error());
      }
    }
  }

 private:
  std::unique_ptr<Exchange> exchange_;
  std::optional<EngineError> failed_;
};

// These members are defined here, below Impl, because the header only declares it and destroying a
// unique_ptr needs the complete type. A moved-from stream has a null impl_, so it may only be
// assigned to or destroyed.
EngineStream::EngineStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EngineStream::EngineStream(EngineStream&&) noexcept = default;
EngineStream& EngineStream::operator=(EngineStream&&) noexcept = default;
EngineStream::~EngineStream() = default;

int EngineStream::status() const { return impl_->status(); }
const std::string& EngineStream::content_type() const { return impl_->content_type(); }
util::Task<EngineResult<std::optional<std::string>>> EngineStream::next() { return impl_->next(); }

EngineClient::EngineClient(std::filesystem::path socket, std::string api_version,
                           std::chrono::steady_clock::duration request_timeout)
    : socket_(std::move(socket)),
      api_version_(std::move(api_version)),
      request_timeout_(request_timeout) {}

// The operations run on a copy of the client, so that a task started from a client that goes
// away before the task ends still finds the socket path and time-out.
util::Task<EngineResult<EngineAnswer>> EngineClient::request(
    std::string method, std::string path, Query query, std::optional<std::string> json_body) const {
  // This is a plain function, not a coroutine: the target is built and the socket path copied
  // during the call, so the returned task holds no pointer to the client.
  Outgoing outgoing{std::move(method),
                    target_of(api_version_, path, query),
                    std::move(json_body),
                    "application/json",
                    {}};
  return within(request_timeout_, whole_exchange(socket_, std::move(outgoing)));
}

namespace {

util::Task<EngineResult<json::Value>> parse_answer(util::Task<EngineResult<EngineAnswer>> request) {
  EngineResult<EngineAnswer> answer = co_await std::move(request);
  if (!answer) co_return std::unexpected(answer.error());
  // An empty body is not valid JSON, yet a successful answer may have none, so it is handled
  // before the parser sees it.
  if (answer->body.empty()) co_return json::Value();
  auto parsed = json::parse(answer->body);
  if (!parsed) {
    co_return std::unexpected(
        EngineError{EngineError::Kind::kMalformed, 0,
                    "answer body is not JSON: " + parsed.error().to_string()});
  }
  co_return std::move(*parsed);
}

// Awaits the opening, which already carries the time-out, and wraps the Exchange. No timer is left
// running once the stream exists.
util::Task<EngineResult<EngineStream>> begin_stream(
    util::Task<EngineResult<std::unique_ptr<Exchange>>> opening) {
  EngineResult<std::unique_ptr<Exchange>> exchange = co_await std::move(opening);
  if (!exchange) co_return std::unexpected(exchange.error());
  co_return EngineStream(std::make_unique<EngineStream::Impl>(std::move(*exchange)));
}

// Keeps only success or failure; the body has been read by then and is dropped.
util::Task<EngineResult<void>> answered(util::Task<EngineResult<EngineAnswer>> request) {
  EngineResult<EngineAnswer> answer = co_await std::move(request);
  if (!answer) co_return std::unexpected(answer.error());
  co_return EngineResult<void>();
}

}  // namespace

util::Task<EngineResult<json::Value>> EngineClient::request_json(
    std::string method, std::string path, Query query, std::optional<std::string> json_body) const {
  return parse_answer(
      request(std::move(method), std::move(path), std::move(query), std::move(json_body)));
}

util::Task<EngineResult<EngineStream>> EngineClient::stream(std::string method, std::string path,
                                                            Query query,
                                                            std::optional<std::string> body,
                                                            std::string content_type,
                                                            Headers headers) const {
  Outgoing outgoing{std::move(method), target_of(api_version_, path, query), std::move(body),
                    std::move(content_type), std::move(headers)};
  // within() wraps only streamed_exchange, which ends at the header on success. Wrapping the reads
  // of the stream as well would cut off long-lived bodies.
  return begin_stream(within(request_timeout_, streamed_exchange(socket_, std::move(outgoing))));
}

util::Task<EngineResult<void>> EngineClient::ping() const {
  return answered(request("GET", "/_ping"));
}

std::expected<EngineClient, std::string> open_docker_socket(
    const std::filesystem::path& path, std::string api_version,
    std::chrono::steady_clock::duration request_timeout) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // A missing file can show up as an error code or as a not-found status, so both are tested, and
  // the text below covers the case where ec is empty. Only existence is checked; the first
  // connection is made by a request.
  if (ec || !std::filesystem::exists(status)) {
    const std::string why =
        ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
    return std::unexpected("docker socket unavailable: " + path.string() + ": " + why);
  }
  return EngineClient(path, std::move(api_version), request_timeout);
}

std::expected<EngineClient, std::string> connect_docker(
    std::string api_version, std::chrono::steady_clock::duration request_timeout) {
  std::string host = std::string(kDefaultDockerHost);
  if (auto configured = core::env_string("DOCKER_HOST");
      configured && configured->starts_with(kUnixScheme)) {
    host = std::move(*configured);
  }
  return open_docker_socket(host.substr(kUnixScheme.size()), std::move(api_version),
                            request_timeout);
}

}  // namespace velmora::docker
