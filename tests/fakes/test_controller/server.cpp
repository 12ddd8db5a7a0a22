/*
 * Runs one accepted TLS connection as a coroutine, from handshake to shutdown, and turns each
 * Answer into the bytes sent. The client certificate is judged once, after the handshake, and that
 * verdict is copied into the Request built for each message. A request then goes either to an
 * upgrade handler, which keeps the connection until it returns, or to the router's HTTP handler,
 * whose Answer is framed and written before the next read.
 */
#include "fakes/test_controller/server.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using nlohmann::json;

namespace velmora::testing::controller {
namespace {

constexpr auto kServerUseTuple = asio::as_tuple(asio::use_awaitable);

// An empty reason falls back to Beast's phrase, so 404 gives "HTTP/1.1 404 Not Found". A code
// Beast does not know keeps the reason empty, and the line then ends in a space.
std::string status_line(const Answer& a) {
  std::string reason = a.reason;
  if (reason.empty()) {
    auto phrase = http::obsolete_reason(static_cast<http::status>(a.status));
    if (phrase != "<unknown-status>") reason = std::string(phrase);
  }
  return fmt::format("HTTP/1.1 {} {}\r\n", a.status, reason);
}

// Written by hand so the test knows every byte of the head (no Date or Server header).
std::string serialize_head(const Answer& a) {
  std::string head = status_line(a);
  for (const auto& [name, value] : a.headers) head += fmt::format("{}: {}\r\n", name, value);
  if (a.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    head += fmt::format("Content-Length: {}\r\n", a.body.size());
  }
  if (a.close) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

std::string serialize_body(const Answer& a) {
  if (!a.chunked) return a.body;
  std::string out;
  constexpr std::size_t kChunk = 16 * 1024;
  // A body of 20000 bytes goes out as a chunk of 16384 (size line "4000") and one of 3616 ("e20").
  // An empty body skips the loop and sends only the closing zero chunk.
  for (std::size_t off = 0; off < a.body.size(); off += kChunk) {
    std::string_view piece = std::string_view(a.body).substr(off, kChunk);
    out += fmt::format("{:x}\r\n", piece.size());
    out += piece;
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

std::vector<std::string> server_chain(const json& script) {
  std::vector<std::string> names;
  if (auto it = script.find("server_chain"); it != script.end() && it->is_array()) {
    for (const auto& n : *it) {
      if (n.is_string()) names.push_back(n.get<std::string>());
    }
  }
  // Reached for a missing, non-array or empty list, and also for one that holds no strings.
  if (names.empty()) names = {"leaf", "intermediate"};
  return names;
}

}  // namespace

void Router::add_upgrade(std::string path, UpgradeHandler handler) {
  upgrades_[std::move(path)] = std::move(handler);
}

const UpgradeHandler* Router::upgrade_for(const std::string& target) const {
  // Without a '?', find gives npos and substr keeps the whole target. The returned pointer refers
  // into the map, so the router must outlive its use.
  auto it = upgrades_.find(target.substr(0, target.find('?')));
  return it == upgrades_.end() ? nullptr : &it->second;
}

asio::awaitable<void> serve_connection(tcp::socket socket, Controller& controller,
                                       const Router& router) {
  const json script = controller.script();
  auto credentials = controller.pki().server_credentials(server_chain(script));
  if (!credentials) {
    std::cerr << "test controller: " << credentials.error() << "\n";
    co_return;
  }
  ssl::context ctx(ssl::context::tls_server);
  ctx.set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                  ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  ctx.use_certificate_chain(asio::buffer(credentials->chain_pem), ec);
  if (!ec) ctx.use_private_key(asio::buffer(credentials->key_pem), ssl::context::pem, ec);
  if (ec) {
    std::cerr << "test controller: server credentials: " << ec.message() << "\n";
    co_return;
  }
  // Client certificates are asked for but judged per request, so that a missing one can be
  // answered with an HTTP status the worker sees.
  SSL_CTX_set_verify(ctx.native_handle(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });

  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), ctx);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
  auto [hs_ec] = co_await stream.async_handshake(ssl::stream_base::server, kServerUseTuple);
  if (hs_ec) co_return;

  Request base;
  // get0 lends the certificate without adding a reference, so nothing is freed here. Without a
  // certificate the pin and verdict keep their defaults. On the server side OpenSSL's peer chain
  // leaves out the leaf, hence the separate argument.
  if (X509* peer = SSL_get0_peer_certificate(stream.native_handle())) {
    base.client_pin = ControllerPki::pin_of(peer);
    base.client_verified = controller.pki().chains_to(
        current_ca(controller.script()), peer, SSL_get_peer_cert_chain(stream.native_handle()));
  }

  // Kept across requests, because a read may already take in the first bytes of the next one.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles one message, so each request gets its own. A body above 16 MiB fails the
    // read and ends the connection without an answer.
    http::request_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(120));
    auto [read_ec, read_n] = co_await http::async_read(stream, buffer, parser, kServerUseTuple);
    if (read_ec) break;
    HttpRequest req = parser.release();
    Request request = base;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    request.content_type = std::string(req[http::field::content_type]);
    request.body = req.body();

    // An upgrade request for a path nobody registered falls through to the HTTP handler.
    if (beast::websocket::is_upgrade(req)) {
      if (const UpgradeHandler* upgrade = router.upgrade_for(request.target)) {
        // The request deadline would otherwise cut off a long-lived upgraded connection.
        beast::get_lowest_layer(stream).expires_never();
        co_await (*upgrade)(stream, std::move(req), std::move(request));
        co_return;
      }
    }
    Answer answer = router.answer(request);
    if (answer.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, answer.delay);
      co_await timer.async_wait(kServerUseTuple);
    }
    // Must stay alive until the write completes, since asio::buffer only refers to it.
    const std::string wire = serialize_head(answer) + serialize_body(answer);
    auto [write_ec, write_n] =
        co_await asio::async_write(stream, asio::buffer(wire), kServerUseTuple);
    if (write_ec || answer.close || !req.keep_alive()) break;
  }
  // Bounds the wait for the peer's own close_notify; the result is ignored because the connection
  // ends either way.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
  co_await stream.async_shutdown(kServerUseTuple);
}

}  // namespace velmora::testing::controller
