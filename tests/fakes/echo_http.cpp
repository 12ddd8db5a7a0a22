/*
 * Runs a small HTTP server on its own thread and keeps a copy of what it was sent. Each accepted
 * connection gets a coroutine that reads a request, records it under the mutex, then either echoes
 * the body or, while `hold` is set, waits on the client. All network work happens on the one
 * io_context thread; callers share only the log, the counter and the flag with it.
 */
#include "fakes/echo_http.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "util/text.hpp"

namespace velmora::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

}  // namespace

EchoHttp::EchoHttp() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  // Port 0 in the bind lets the system pick a free port, so the real number has to be read back
  // here.
  port_ = acceptor_.local_endpoint().port();
  // Queued before the thread starts: run() returns at once when the context has no work.
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

EchoHttp::~EchoHttp() {
  // An accept is always pending, so run() would not return by itself and the join would hang
  // without stop().
  io_.stop();
  thread_.join();
}

std::string EchoHttp::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<EchoedRequest> EchoHttp::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void EchoHttp::accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    ++open_;
    asio::co_spawn(
        io_,
        [this, socket = std::move(socket)]() mutable -> asio::awaitable<void> {
          // Outlives the single request, because a read may already take in bytes of the next one.
          boost::beast::flat_buffer buffer;
          try {
            for (;;) {
              http::request<http::string_body> request;
              co_await http::async_read(socket, buffer, request, asio::use_awaitable);
              EchoedRequest seen;
              seen.method = std::string(request.method_string());
              seen.target = std::string(request.target());
              for (const auto& field : request) {
                seen.headers[util::to_lower_ascii(field.name_string())] =
                    std::string(field.value());
              }
              seen.body = request.body();
              {
                std::lock_guard lock(mu_);
                // Logged before the answer is written, so a client that has its answer finds its
                // request in requests().
                requests_.push_back(seen);
              }
              if (hold.load()) {
                // Wait for the client to go away.
                char byte;
                // A client that closes makes this read throw, which leaves the loop and lowers
                // open_.
                co_await socket.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
                continue;
              }
              http::response<http::string_body> response(http::status::ok, request.version());
              response.set(http::field::content_type, "text/plain");
              response.set("x-echo-method", seen.method);
              response.body() = seen.body;
              response.keep_alive(request.keep_alive());
              // Derives Content-Length from the body, so it must come after the body is set.
              response.prepare_payload();
              co_await http::async_write(socket, response, asio::use_awaitable);
              if (!request.keep_alive()) break;
            }
          } catch (const boost::system::system_error&) {
          }
          --open_;
        },
        asio::detached);
    accept();
  });
}

}  // namespace velmora::testing
