// The test controller's HTTPS server: TLS with the chain the script names, HTTP/1.1 framing
// written by hand (so tests know every byte of an answer's head), and a small router that sends
// each request either to a plain HTTPS handler or to an upgrade handler that takes the
// connection over (a WebSocket endpoint registers itself here).
//
// Everything runs on the one io_context thread of the program.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "fakes/test_controller/controller.hpp"

namespace velmora::testing::controller {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Answers one plain request (never an upgrade).
using HttpHandler = std::function<Answer(const Request&)>;
// Owns the connection from the upgrade request on: `request` is the raw upgrade request (hand it
// to websocket::stream::async_accept), `info` the same request as the router saw it, with the
// client certificate's pin and verdict. The connection ends when the coroutine returns.
using UpgradeHandler = std::function<boost::asio::awaitable<void>(
    TlsStream& stream, HttpRequest request, Request info)>;

class Router {
 public:
  explicit Router(HttpHandler http) : http_(std::move(http)) {}

  // Requests for exactly `path` (query ignored) that ask for an upgrade go to `handler`; the
  // same path without an upgrade header is answered by the HTTP handler.
  void add_upgrade(std::string path, UpgradeHandler handler);

  const UpgradeHandler* upgrade_for(const std::string& target) const;
  Answer answer(const Request& request) const { return http_(request); }

 private:
  HttpHandler http_;
  std::map<std::string, UpgradeHandler> upgrades_;
};

// Serves one accepted connection: TLS handshake with the script's server chain (client
// certificates requested, judged per request against the current CA), then requests until the
// peer closes, an answer says close, or an upgrade handler returns.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              Controller& controller, const Router& router);

}  // namespace velmora::testing::controller
