/*
 * Plays the controller's side of the worker's WebSocket, with a script deciding how each
 * connection starts and a control file steering it afterwards. The router hands an upgraded stream
 * to serve(), which loads that connection's script step into the embedded WsController and waits
 * there until the connection is over. Meanwhile run_control() polls for new lines and control()
 * turns each into a call on the same WsController. Connections, frames and refused lines all go
 * through record() into one log.
 */
#include "fakes/test_controller/ws_endpoint.hpp"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::testing::controller {
namespace {

namespace asio = boost::asio;
using ojson = nlohmann::ordered_json;

constexpr auto kControlPoll = std::chrono::milliseconds(20);

// "end" of a close: "close_notify" (the default) or "drop_tcp"; none for anything else.
std::optional<WsCloseEnd> close_end(const nlohmann::json& close) {
  // The callers treat an unknown value differently: a script step falls back to close_notify,
  // while a control line is refused.
  const std::string end = close.value("end", std::string("close_notify"));
  if (end == "close_notify") return WsCloseEnd::kCloseNotify;
  if (end == "drop_tcp") return WsCloseEnd::kDropTcp;
  return std::nullopt;
}

// What the n-th connection gets, from the script's "ws" steps.
WsConnectionScript connection_script(const nlohmann::json& script, std::size_t index) {
  WsConnectionScript out;
  auto steps = script.find("ws");
  if (steps == script.end() || !steps->is_array() || steps->empty()) return out;
  // Past the end the index sticks to the last step: with two steps, connections 0, 1 and 5 take
  // steps 0, 1 and 1.
  const nlohmann::json& step = (*steps)[std::min(index, steps->size() - 1)];
  if (!step.is_object()) return out;
  if (auto it = step.find("reject"); it != step.end() && it->is_object()) {
    // The round trip through text converts to the ordered type. The members come out sorted by
    // key, because the script's own JSON type has already sorted them. A "reject" wins over an
    // "ack" in the same step.
    out.on_register = register_rejected(ojson::parse(it->dump()));
  } else if (auto ack = step.find("ack"); ack != step.end() && ack->is_object()) {
    out.on_register = register_ack(ojson::parse(ack->dump()));
  }
  // Applied after both, so "answer": false silences a "reject" or "ack" too.
  if (!step.value("answer", true)) out.on_register.reset();
  if (auto it = step.find("close"); it != step.end() && it->is_object()) {
    out.close_at_once = std::make_pair(static_cast<std::uint16_t>(it->value("code", 1000)),
                                       it->value("reason", std::string()));
    out.close_end = close_end(*it).value_or(WsCloseEnd::kCloseNotify);
  }
  out.silent = step.value("silent", false);
  return out;
}

}  // namespace

WsEndpoint::WsEndpoint(asio::any_io_executor executor, std::filesystem::path dir,
                       Controller& controller)
    : dir_(std::move(dir)), controller_(controller), ws_(std::move(executor)) {
  // The observer keeps a bare `this`, as does the handler in install(), so the endpoint must stay
  // at one address while either can be called.
  ws_.set_frame_observer([this](std::size_t connection, const ojson& frame) {
    ojson entry = ojson::object();
    entry["event"] = "frame";
    entry["connection"] = connection;
    entry["frame"] = frame;
    record(std::move(entry));
  });
}

void WsEndpoint::install(Router& router) {
  router.add_upgrade("/ws/worker", [this](TlsStream& stream, HttpRequest request, Request info) {
    return serve(stream, std::move(request), std::move(info));
  });
}

void WsEndpoint::record(ojson entry) {
  // Counted on the steady clock from the endpoint's construction, so changes to the wall clock do
  // not disturb the intervals.
  entry["at_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started_)
                       .count();
  // Opened and closed for each entry, which flushes every line before record() returns and lets
  // another process follow the log.
  std::ofstream out(dir_ / "ws.jsonl", std::ios::app | std::ios::binary);
  // Invalid UTF-8, possible in a refused control line, is replaced; the default handler would
  // throw.
  out << entry.dump(-1, ' ', false, ojson::error_handler_t::replace) << "\n";
}

asio::awaitable<void> WsEndpoint::serve(TlsStream& stream, HttpRequest request, Request info) {
  // The count before this connection joins is its zero-based number. Nothing suspends between here
  // and ws_.serve(), so two connections arriving together cannot mix up their numbers or scripts.
  const std::size_t index = ws_.connection_count();
  std::vector<WsConnectionScript> scripts{connection_script(controller_.script(), index)};
  ws_.set_scripts(std::move(scripts));
  ojson connected = ojson::object();
  connected["event"] = "connected";
  connected["connection"] = index;
  connected["client_pin"] = info.client_pin ? ojson(*info.client_pin) : ojson(nullptr);
  record(std::move(connected));

  co_await ws_.serve(stream, std::move(request), info.client_pin);

  ojson ended = ojson::object();
  ended["event"] = "ended";
  ended["connection"] = index;
  record(std::move(ended));
}

void WsEndpoint::control(const std::string& line) {
  try {
    const nlohmann::json op = nlohmann::json::parse(line);
    const std::size_t count = ws_.connection_count();
    // Also keeps count - 1 below from wrapping around at zero. With three connections so far, the
    // default is number 2.
    if (count == 0) throw std::runtime_error("no WebSocket connection yet");
    const std::size_t connection = op.value("connection", count - 1);
    const std::string what = op.value("op", std::string());
    if (what == "send") {
      // "text" can carry malformed JSON or an exact member order; "message" is parsed first, so
      // its object members go out sorted by key.
      if (auto text = op.find("text"); text != op.end() && text->is_string()) {
        ws_.send_text(connection, text->get<std::string>());
      } else {
        ws_.send_text(connection, op.at("message").dump());
      }
    } else if (what == "command") {
      ojson payload = ojson::parse(op.value("payload", nlohmann::json::object()).dump());
      ws_.send(connection, ws_envelope(op.at("type").get<std::string>(), std::move(payload),
                                       op.at("requestId").get<std::string>()));
    } else if (what == "close") {
      const std::optional<WsCloseEnd> end = close_end(op);
      if (!end) throw std::runtime_error("unknown close end '" + op.value("end", "") + "'");
      ws_.close(connection, static_cast<std::uint16_t>(op.value("code", 1000)),
                op.value("reason", std::string()), *end);
    } else if (what == "stop_reading") {
      ws_.stop_reading(connection);
    } else {
      throw std::runtime_error("unknown op '" + what + "'");
    }
  } catch (const std::exception& e) {
    ojson entry = ojson::object();
    entry["event"] = "control_error";
    entry["line"] = line;
    entry["error"] = e.what();
    record(std::move(entry));
    std::cerr << "test controller: control line refused: " << e.what() << "\n";
  }
}

asio::awaitable<void> WsEndpoint::run_control() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const std::filesystem::path path = dir_ / "control.jsonl";
  for (;;) {
    timer.expires_after(kControlPoll);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::ifstream in(path, std::ios::binary);
    // The file need not exist yet; the next poll tries again.
    if (!in) continue;
    in.seekg(static_cast<std::streamoff>(control_offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only whole lines: a writer may be half-way through the next one.
    const std::size_t end = chunk.rfind('\n');
    if (end == std::string::npos) continue;
    // If the unread part is "a\nbc", end is 1 and the offset grows by 2, leaving "bc" for a later
    // poll. Moving it before the lines run means a refused line is not tried again.
    control_offset_ += end + 1;
    std::size_t start = 0;
    // The last pass finds the line feed at end and sets start to end + 1, which stops the loop.
    while (start <= end) {
      const std::size_t nl = chunk.find('\n', start);
      std::string line = chunk.substr(start, nl - start);
      start = nl + 1;
      if (line.find_first_not_of(" \t\r") != std::string::npos) control(line);
    }
  }
}

}  // namespace velmora::testing::controller
