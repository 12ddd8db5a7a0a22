/*
 * Plays back scripted answers to HTTP requests on a Unix socket. One coroutine accepts connections
 * and starts a session for each; a session reads one request, logs it, picks a reply by rule and
 * writes it in the form the reply asks for. Both run on a single background thread, while rules
 * and the log are shared with the test's threads under one mutex. Rules may be added while the
 * server runs and count from the next lookup.
 */
#include "fakes/fake_engine.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace velmora::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using local = asio::local::stream_protocol;
// Makes each operation return its error code as a value, so a client hanging up is an ordinary
// result and not an exception.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Ties the count to a coroutine frame: it falls on every co_return and also when a suspended frame
// is destroyed. The counter must therefore outlive the frames.
class OpenCount {
 public:
  explicit OpenCount(std::atomic<std::size_t>& count) : count_(count) { ++count_; }
  ~OpenCount() { --count_; }
  OpenCount(const OpenCount&) = delete;
  OpenCount& operator=(const OpenCount&) = delete;

 private:
  std::atomic<std::size_t>& count_;
};

// Takes the bytes by value so that they live in this frame until the write ends. A write error is
// dropped; the caller carries on.
asio::awaitable<void> write_all(local::socket& peer, std::string bytes) {
  auto writing = asio::async_write(peer, asio::buffer(bytes), kUseTuple);
  co_await std::move(writing);
}

// Writes the chunk framing by hand so that each piece leaves as a chunk of its own. Pieces must
// not be empty, since a chunk of size 0 ends the body.
asio::awaitable<void> answer_chunked(local::socket& peer, const EngineReply& reply) {
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\n", reply.status,
      std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(reply.status)))));
  if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
  head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  auto heading = write_all(peer, std::move(head));
  co_await std::move(heading);
  asio::steady_timer timer(peer.get_executor());
  for (const auto& piece : reply.chunks) {
    timer.expires_after(reply.pause);
    auto waiting = timer.async_wait(kUseTuple);
    co_await std::move(waiting);
    // The size is in hexadecimal: a piece of 26 bytes is sent as 1a, a line break, the bytes and a
    // line break.
    auto writing = write_all(peer, fmt::format("{:x}\r\n{}\r\n", piece.size(), piece));
    co_await std::move(writing);
  }
  auto ending = write_all(peer, "0\r\n\r\n");
  co_await std::move(ending);
}

}  // namespace

EngineReply EngineReply::json(int status, std::string body) {
  EngineReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

EngineReply EngineReply::text(int status, std::string body) {
  EngineReply reply = json(status, std::move(body));
  reply.content_type = "text/plain; charset=utf-8";
  return reply;
}

// The status stays at 200. With no pieces the session takes the plain branch and sends an empty
// body.
EngineReply EngineReply::chunked(std::vector<std::string> pieces, std::chrono::milliseconds pause) {
  EngineReply reply;
  reply.content_type = "application/octet-stream";
  reply.chunks = std::move(pieces);
  reply.pause = pause;
  return reply;
}

// The optional counts as set even for an empty string, which closes the connection without a byte
// of answer.
EngineReply EngineReply::raw_bytes(std::string bytes) {
  EngineReply reply;
  reply.raw = std::move(bytes);
  return reply;
}

EngineReply EngineReply::never_answer() {
  EngineReply reply;
  reply.never = true;
  return reply;
}

// The acceptor binds and listens while it is constructed, so clients can connect as soon as this
// returns. serve() is spawned before the thread starts, which gives run() work to wait for.
FakeEngine::FakeEngine(std::filesystem::path socket)
    : socket_(std::move(socket)),
      io_(std::make_unique<asio::io_context>()),
      acceptor_(std::make_unique<local::acceptor>(*io_, local::endpoint(socket_.string()))) {
  asio::co_spawn(*io_, serve(), asio::detached);
  thread_ = std::thread([this] { io_->run(); });
}

asio::awaitable<void> FakeEngine::serve() {
  for (;;) {
    auto accepting = acceptor_->async_accept(kUseTuple);
    auto [ec, accepted] = co_await std::move(accepting);
    if (ec) co_return;
    // A coroutine per connection keeps a session that never answers from blocking later clients.
    asio::co_spawn(*io_, session(std::move(accepted)), asio::detached);
  }
}

asio::awaitable<void> FakeEngine::session(local::socket peer) {
  OpenCount open(open_);
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto reading = http::async_read(peer, buffer, request, kUseTuple);
  auto [read_ec, size] = co_await std::move(reading);
  if (read_ec) co_return;
  EngineRequest seen{std::string(request.method_string()), std::string(request.target()),
                     request.body(), std::string(request[http::field::content_type]),
                     std::string(request[http::field::host])};
  {
    std::lock_guard lock(mu_);
    requests_.push_back(seen);
  }
  // A copy held in this frame, so rules added meanwhile cannot disturb it while answer_chunked()
  // refers to it.
  const EngineReply reply = reply_for(seen);
  // Checked in the order never, raw, chunks, body; the first that applies decides, whatever else
  // the reply holds.
  if (reply.never) {
    char sink[512];
    for (;;) {
      auto draining = peer.async_read_some(asio::buffer(sink), kUseTuple);
      auto [sink_ec, n] = co_await std::move(draining);
      // The client's close surfaces as an error here and ends the session, which lowers the open
      // count.
      if (sink_ec) co_return;
    }
  }
  if (reply.raw) {
    auto writing = write_all(peer, *reply.raw);
    co_await std::move(writing);
  } else if (!reply.chunks.empty()) {
    auto streaming = answer_chunked(peer, reply);
    co_await std::move(streaming);
  } else {
    http::response<http::string_body> answer;
    answer.result(static_cast<unsigned>(reply.status));
    answer.version(11);
    if (!reply.content_type.empty()) answer.set(http::field::content_type, reply.content_type);
    answer.keep_alive(false);
    answer.body() = reply.body;
    answer.prepare_payload();
    auto writing = http::async_write(peer, answer, kUseTuple);
    co_await std::move(writing);
  }
  boost::system::error_code ignored;
  peer.shutdown(local::socket::shutdown_both, ignored);
}

// The order matters. The loop is stopped and joined first, so no coroutine is running; the
// acceptor goes before the context it belongs to; resetting the context then destroys suspended
// sessions, whose OpenCount still writes to open_.
FakeEngine::~FakeEngine() {
  io_->stop();
  thread_.join();
  acceptor_.reset();
  io_.reset();
  std::error_code ignored;
  std::filesystem::remove(socket_, ignored);
}

// `remaining` stays unset, so the rule never runs out.
void FakeEngine::on(std::string method, std::string target, EngineReply reply, bool prefix) {
  std::lock_guard lock(mu_);
  rules_.push_back({std::move(method), std::move(target), prefix, std::move(reply)});
}

void FakeEngine::on_times(std::string method, std::string target, EngineReply reply,
                          std::size_t times) {
  std::lock_guard lock(mu_);
  rules_.push_back({std::move(method), std::move(target), false, std::move(reply), times});
}

std::vector<EngineRequest> FakeEngine::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Exact rules are tried in the order added, before any prefix rule. The lock also covers the
// countdown, so each use is counted once.
EngineReply FakeEngine::reply_for(const EngineRequest& request) {
  std::lock_guard lock(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    // The target is compared whole, query string included.
    if (it->prefix || it->method != request.method || it->target != request.target) continue;
    // An unset count never equals 0, so unlimited rules pass. With `times` 2 the count goes 2, 1,
    // 0; the third request skips this rule, which stays in the list, and reaches a later one.
    if (it->remaining == std::optional<std::size_t>(0)) continue;
    EngineReply reply = it->reply;
    if (it->remaining) --*it->remaining;
    return reply;
  }
  for (const auto& rule : rules_) {
    // The first match wins, not the longest: /a added before /a/b also takes /a/b.
    if (rule.prefix && rule.method == request.method && request.target.starts_with(rule.target)) {
      return rule.reply;
    }
  }
  return EngineReply::json(404, R"({"message":"page not found"})");
}

}  // namespace velmora::testing
