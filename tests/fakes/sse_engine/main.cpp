// An inference engine double for the engine relay: HTTP/1.1 on 127.0.0.1, keep-alive, one thread
// per connection.
//
//   fake_sse_engine [PORT]     (0 or none: any free port; "PORT <n>" is printed once listening)
//
// GET /v1/stream?events=N&interval_ms=M   "content-type: text/event-stream", chunked: N events
//   "data: <i>\n\n" (i from 0), each its own chunk written at once, M ms apart (defaults 3, 0).
// ANY /echo...   200 JSON: {"method","target","headers":[[name,value]...] in the order received
//   (names lower-cased, repeats kept),"body_length","connection" (1-based number of the connection
//   it came on),"request" (1-based number of the request since start)}. With "close=1" in the
//   query the connection is closed after the answer, which itself does not say so.
// Anything else: 404 with an empty body.
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "util/json.hpp"
#include "util/text.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using velmora::json::OJson;

std::atomic<std::uint64_t> g_connections{0};
std::atomic<std::uint64_t> g_requests{0};

std::uint64_t query_number(std::string_view target, std::string_view name, std::uint64_t fallback) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return fallback;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=') {
      const std::string_view digits = pair.substr(name.size() + 1);
      std::uint64_t value = fallback;
      std::from_chars(digits.data(), digits.data() + digits.size(), value);
      return value;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return fallback;
}

bool stream_events(tcp::socket& socket, std::string_view target) {
  const std::uint64_t events = query_number(target, "events", 3);
  const std::uint64_t interval = query_number(target, "interval_ms", 0);
  boost::system::error_code ec;
  asio::write(socket,
              asio::buffer(std::string_view("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                                            "cache-control: no-cache\r\n"
                                            "transfer-encoding: chunked\r\n\r\n")),
              ec);
  for (std::uint64_t i = 0; i < events && !ec; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(interval));
    const std::string event = fmt::format("data: {}\n\n", i);
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n", event.size(), event);
    asio::write(socket, asio::buffer(chunk), ec);
  }
  if (!ec) asio::write(socket, asio::buffer(std::string_view("0\r\n\r\n")), ec);
  return !ec;
}

void serve(tcp::socket socket) {
  const std::uint64_t connection = ++g_connections;
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(256ull << 20);
    boost::system::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec) return;
    const std::uint64_t number = ++g_requests;
    const auto& request = parser.get();
    const std::string target(request.target());
    const std::string path = target.substr(0, target.find('?'));
    if (path == "/v1/stream") {
      if (!stream_events(socket, target)) return;
    } else {
      http::response<http::string_body> response;
      response.version(11);
      response.keep_alive(request.keep_alive());
      if (path.starts_with("/echo")) {
        OJson headers = OJson::array();
        for (const auto& field : request) {
          headers.push_back(OJson::array(
              {velmora::util::to_lower_ascii(field.name_string()), std::string(field.value())}));
        }
        OJson doc = OJson::object();
        doc["method"] = std::string(request.method_string());
        doc["target"] = target;
        doc["headers"] = std::move(headers);
        doc["body_length"] = request.body().size();
        doc["connection"] = connection;
        doc["request"] = number;
        response.result(http::status::ok);
        response.set(http::field::content_type, "application/json");
        response.body() = velmora::json::dump_compact(doc);
      } else {
        response.result(http::status::not_found);
      }
      response.prepare_payload();
      http::write(socket, response, ec);
      if (ec || query_number(target, "close", 0) == 1) return;
    }
    if (!request.keep_alive()) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long port = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0;
  asio::io_context io;
  tcp::acceptor acceptor(
      io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)));
  std::printf("PORT %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket);
    socket.set_option(tcp::no_delay(true));
    std::thread(serve, std::move(socket)).detach();
  }
}
