// An inference engine double for the engine relay: HTTP/1.1 on 127.0.0.1, keep-alive, one thread
// per connection, request bodies framed by content-length only.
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
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <fmt/format.h>

#include "util/json.hpp"
#include "util/text.hpp"

namespace {

namespace asio = boost::asio;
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

struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, names lower-cased
  std::string body;
  bool keep_alive = true;
};

// The header is parsed by hand: a general-purpose parser would group repeated names and hide the
// order the relay sent them in. Bodies come with a content-length only (the relay buffers them).
std::optional<Request> read_request(tcp::socket& socket, std::string& buffer) {
  boost::system::error_code ec;
  const std::size_t end = asio::read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", ec);
  if (ec) return std::nullopt;
  const std::string head = buffer.substr(0, end);
  buffer.erase(0, end);
  Request request;
  std::size_t line_end = head.find("\r\n");
  std::string_view line(head.data(), line_end);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) return std::nullopt;
  request.method = line.substr(0, sp1);
  request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t length = 0;
  for (std::size_t at = line_end + 2; at < head.size() - 2; at = line_end + 2) {
    line_end = head.find("\r\n", at);
    const std::string_view field(head.data() + at, line_end - at);
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string name = velmora::util::to_lower_ascii(field.substr(0, colon));
    std::string value(velmora::util::trim(field.substr(colon + 1)));
    if (name == "content-length") length = std::stoull(value);
    if (name == "connection" && velmora::util::iequals_ascii(value, "close")) {
      request.keep_alive = false;
    }
    request.headers.emplace_back(std::move(name), std::move(value));
  }
  if (buffer.size() < length) {
    asio::read(socket, asio::dynamic_buffer(buffer), asio::transfer_exactly(length - buffer.size()),
               ec);
    if (ec) return std::nullopt;
  }
  request.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return request;
}

void serve(tcp::socket socket) {
  const std::uint64_t connection = ++g_connections;
  std::string buffer;
  for (;;) {
    std::optional<Request> request = read_request(socket, buffer);
    if (!request) return;
    const std::uint64_t number = ++g_requests;
    const std::string& target = request->target;
    const std::string path = target.substr(0, target.find('?'));
    boost::system::error_code ec;
    if (path == "/v1/stream") {
      if (!stream_events(socket, target)) return;
    } else {
      std::string status = "404 Not Found";
      std::string body;
      if (path.starts_with("/echo")) {
        OJson headers = OJson::array();
        for (const auto& [name, value] : request->headers) {
          headers.push_back(OJson::array({name, value}));
        }
        OJson doc = OJson::object();
        doc["method"] = request->method;
        doc["target"] = target;
        doc["headers"] = std::move(headers);
        doc["body_length"] = request->body.size();
        doc["connection"] = connection;
        doc["request"] = number;
        status = "200 OK";
        body = velmora::json::dump_compact(doc);
      }
      const std::string answer = fmt::format(
          "HTTP/1.1 {}\r\ncontent-type: application/json\r\ncontent-length: {}\r\n{}\r\n{}", status,
          body.size(), request->keep_alive ? "" : "connection: close\r\n", body);
      asio::write(socket, asio::buffer(answer), ec);
      if (ec || query_number(target, "close", 0) == 1) return;
    }
    if (!request->keep_alive) return;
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
