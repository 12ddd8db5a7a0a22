/*
 * Answers HTTP/1.1 requests on a loopback port from buffers and queued scripts that a test sets
 * up, with broken or slow answers on demand. One background thread runs the io_context: accept()
 * takes connections in a loop and spawns a coroutine for each, which reads a request, has answer()
 * turn it into a Plan, and writes the head and body the Plan describes. The buffers, scripts and
 * request log are shared with the test's threads under mu_. A Plan holds its own reference to the
 * buffer, so sending needs no lock.
 */
#include "fakes/scripted_http.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace velmora::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

// [first, last] of "bytes=a-b" or "bytes=a-" within `size`; none for anything else.
std::optional<std::pair<std::size_t, std::size_t>> parse_range(const std::string& text,
                                                               std::size_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (text.rfind(kPrefix, 0) != 0) return std::nullopt;
  const std::string_view bounds = std::string_view(text).substr(kPrefix.size());
  const std::size_t dash = bounds.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::size_t first = 0;
  // Without an end the range runs to the last byte. Size 0 is split off because size - 1 would
  // wrap around; every range on an empty buffer is then refused by the check on first.
  std::size_t last = size == 0 ? 0 : size - 1;
  const std::string_view a = bounds.substr(0, dash);
  const std::string_view b = bounds.substr(dash + 1);
  // An empty first number does not parse, so the suffix form "bytes=-5" gives none.
  if (std::from_chars(a.data(), a.data() + a.size(), first).ec != std::errc()) return std::nullopt;
  if (!b.empty()) {
    if (std::from_chars(b.data(), b.data() + b.size(), last).ec != std::errc()) return std::nullopt;
  }
  if (first >= size || last < first) return std::nullopt;
  // An end past the buffer is clamped: with size 10, "bytes=4-99" gives (4, 9), while "bytes=10-"
  // was refused above.
  if (last >= size) last = size - 1;
  return std::make_pair(first, last);
}

}  // namespace

ScriptedHttp::ScriptedHttp()
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  // The first accept must be pending before run() starts: without any work run() returns at once
  // and nothing would be served.
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

ScriptedHttp::ScriptedHttp(const std::filesystem::path& network_namespace) : acceptor_(io_) {
  // A socket belongs to the namespace of the thread that made it, so a short-lived thread enters
  // the namespace (leaving the rest of the process where it is) and makes the listener there.
  std::optional<tcp::acceptor> made;
  std::string failure;
  std::thread([&] {
    const int ns = ::open(network_namespace.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      // The message is built before the close below, which could overwrite errno.
      failure = "enter " + network_namespace.string() + ": " + std::strerror(errno);
      if (ns >= 0) ::close(ns);
      return;
    }
    ::close(ns);
    // An exception leaving a thread's function would terminate the process, so it is carried out
    // as text and thrown again after the join.
    try {
      made.emplace(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    } catch (const boost::system::system_error& error) {
      failure = error.what();
    }
  }).join();
  if (!made) throw std::runtime_error("scripted HTTP server: " + failure);
  // The moved acceptor keeps its socket, and with it the namespace, so the server thread can
  // accept on it without entering the namespace itself.
  acceptor_ = std::move(*made);
  port_ = acceptor_.local_endpoint().port();
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

ScriptedHttp::~ScriptedHttp() {
  // Stopping makes run() return even with connections open or stalled. The join must come before
  // the members go, since handlers on that thread use them.
  io_.stop();
  thread_.join();
}

std::string ScriptedHttp::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ScriptedHttp::serve(const std::string& path, std::string content) {
  std::lock_guard lock(mu_);
  // Replaces the pointer, not the bytes: an answer already being sent keeps the old buffer alive
  // through its Plan.
  content_[path] = std::make_shared<const std::string>(std::move(content));
}

void ScriptedHttp::script(const std::string& path, std::vector<ScriptedAnswer> answers) {
  std::lock_guard lock(mu_);
  auto& queue = scripts_[path];
  for (auto& answer : answers) queue.push_back(std::move(answer));
}

std::vector<ScriptedRequest> ScriptedHttp::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<ScriptedRequest> ScriptedHttp::requests(const std::string& path) const {
  std::vector<ScriptedRequest> out;
  // requests() takes mu_ itself and returns a copy; holding the lock here as well would deadlock.
  // The match is on the whole target, query string included.
  for (auto& request : requests()) {
    if (request.target == path) out.push_back(request);
  }
  return out;
}

ScriptedHttp::Plan ScriptedHttp::answer(const ScriptedRequest& request) {
  ScriptedAnswer script;
  std::shared_ptr<const std::string> content;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    auto queued = scripts_.find(request.target);
    // Each request uses up at most one queued answer. With none left, the default ScriptedAnswer
    // stays, whose status 0 means normal serving.
    if (queued != scripts_.end() && !queued->second.empty()) {
      script = std::move(queued->second.front());
      queued->second.pop_front();
    }
    if (auto found = content_.find(request.target); found != content_.end()) {
      content = found->second;
    }
  }
  Plan plan;
  std::string extra_headers;
  for (const auto& [name, value] : script.headers) extra_headers += name + ": " + value + "\r\n";
  // A scripted status wins over content. Without either the answer is 404, still carrying the
  // script's headers.
  if (script.status != 0 || !content) {
    const int status = script.status != 0 ? script.status : 404;
    plan.head =
        fmt::format("HTTP/1.1 {} Scripted\r\n{}Content-Length: 0\r\n\r\n", status, extra_headers);
    return plan;
  }
  int status = 200;
  std::string content_range;
  plan.content = content;
  plan.length = content->size();
  if (request.range && !script.ignore_range) {
    const auto range = parse_range(*request.range, content->size());
    // A refused range ends here, so the script's headers, extra bytes, cut and stall play no part,
    // though its queue entry is spent.
    if (!range) {
      plan.head = fmt::format(
          "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */{}\r\n"
          "Content-Length: 0\r\n\r\n",
          content->size());
      plan.content.reset();
      plan.length = 0;
      return plan;
    }
    status = 206;
    content_range = fmt::format("Content-Range: bytes {}-{}/{}\r\n", range->first, range->second,
                                content->size());
    plan.offset = range->first;
    // Both ends are inclusive: (4, 9) is 6 bytes from offset 4.
    plan.length = range->second - range->first + 1;
  }
  plan.extra = script.extra;
  plan.head = fmt::format("HTTP/1.1 {} Scripted\r\n{}{}Content-Length: {}\r\n\r\n", status,
                          content_range, extra_headers, plan.length + plan.extra);
  // The head already declares the full length, so a cut leaves the client short. If both cuts are
  // set, stall_after replaces truncate_after.
  if (script.truncate_after) plan.cut = script.truncate_after;
  if (script.stall_after) {
    plan.cut = script.stall_after;
    plan.stall = script.stall;
  }
  return plan;
}

void ScriptedHttp::accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    asio::co_spawn(
        io_,
        [this, socket = std::move(socket)]() mutable -> asio::awaitable<void> {
          // Lives across requests, because one read may also take in the start of the next request
          // on the connection.
          boost::beast::flat_buffer buffer;
          // A client that disconnects surfaces here as a system_error; it ends this connection
          // only, through the close below.
          try {
            for (;;) {
              http::request<http::string_body> request;
              co_await http::async_read(socket, buffer, request, asio::use_awaitable);
              ScriptedRequest seen;
              seen.method = std::string(request.method_string());
              seen.target = std::string(request.target());
              if (auto it = request.find(http::field::range); it != request.end()) {
                seen.range = std::string(it->value());
              }
              if (auto it = request.find(http::field::authorization); it != request.end()) {
                seen.authorization = std::string(it->value());
              }
              Plan plan = answer(seen);
              co_await asio::async_write(socket, asio::buffer(plan.head), asio::use_awaitable);
              // Works out the body bytes really sent. With length 6, extra 2 and cut 7, the head
              // declares 8, but 7 go out: 6 from the content and 1 filler.
              std::size_t length = plan.length + plan.extra;
              if (plan.cut) length = std::min(*plan.cut, length);
              // HEAD gets the same head, declared length included, but no body.
              if (seen.method == "HEAD") length = 0;
              const std::size_t from_content = std::min(length, plan.length);
              if (from_content > 0) {
                co_await asio::async_write(
                    socket, asio::buffer(plan.content->data() + plan.offset, from_content),
                    asio::use_awaitable);
              }
              if (length > from_content) {
                const std::string filler(length - from_content, 'X');
                co_await asio::async_write(socket, asio::buffer(filler), asio::use_awaitable);
              }
              if (plan.cut) {
                // An asynchronous wait, so other connections are still served by the single thread
                // during a stall.
                if (plan.stall.count() > 0) {
                  asio::steady_timer timer(socket.get_executor(), plan.stall);
                  co_await timer.async_wait(asio::use_awaitable);
                }
                break;
              }
              if (!request.keep_alive()) break;
            }
          } catch (const boost::system::system_error&) {
          }
          boost::system::error_code ignored;
          socket.shutdown(tcp::socket::shutdown_both, ignored);
          socket.close(ignored);
        },
        asio::detached);
    // Takes the next connection. This only queues another accept and returns, so it does not
    // recurse; after an error the loop ends.
    accept();
  });
}

}  // namespace velmora::testing
