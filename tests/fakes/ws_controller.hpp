// The controller's WebSocket endpoint "/ws/worker" as a test double: mutually authenticated TLS,
// scriptable per connection (answer the registration, reject or redirect it, close with a code
// at once, stay silent), driven from the test thread (send commands and messages, wait for
// replies, close with a code and end TLS cleanly or drop TCP, stop reading) and recording every
// text frame it receives.
//
// Two ways to run it: WsController(Options) listens on 127.0.0.1 with an ephemeral port and runs
// its own I/O thread; WsController(executor) only serves connections handed to serve() by a
// server that already did the TLS and HTTP part (the test controller program). Either way the
// connection coroutines run on one single-threaded executor; every public method except serve()
// is thread-safe and meant for the test's own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <nlohmann/json.hpp>

#include "fakes/ws_close_end.hpp"

namespace velmora::testing {

using namespace std::chrono_literals;

// {"type", "requestId"?, "payload", "timestamp"} as the controller sends it.
nlohmann::ordered_json ws_envelope(std::string_view type, nlohmann::ordered_json payload,
                                   std::optional<std::string> request_id = std::nullopt);
nlohmann::ordered_json register_ack(
    nlohmann::ordered_json payload = nlohmann::ordered_json::object());
// Payload members as the controller sends them: "reason", "leader_addr", "expectedRevision",
// "receivedRevision", "releaseBase", "buildId".
nlohmann::ordered_json register_rejected(nlohmann::ordered_json payload);

// What one worker connection gets.
struct WsConnectionScript {
  // Close right after the WebSocket handshake with this code and reason.
  std::optional<std::pair<std::uint16_t, std::string>> close_at_once;
  // Sent as soon as "worker:register" arrives; none: the registration is not answered.
  std::optional<nlohmann::ordered_json> on_register = register_ack();
  // Close with this code and reason as soon as "worker:register" arrives (after on_register,
  // if any), then wait for the worker's answer: the worker has frames in flight by then.
  std::optional<std::pair<std::uint16_t, std::string>> close_after_register;
  // How either close above ends the transport.
  WsCloseEnd close_end = WsCloseEnd::kCloseNotify;
  // Never read from the socket: no frame is recorded and no ping is answered.
  bool silent = false;
};

class WsController {
 public:
  using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

  struct Options {
    // The server's chain (leaf first) and key, PEM; empty: the shared test PKI's leaf and
    // intermediate, which a worker pins by the intermediate's pin.
    std::string chain_pem;
    std::string key_pem;
    std::vector<WsConnectionScript> scripts = {WsConnectionScript{}};
  };

  // A listener of its own on 127.0.0.1:0.
  explicit WsController(Options options);
  WsController() : WsController(Options{}) {}
  // Serves only what serve() is given; `executor` must be single-threaded.
  explicit WsController(boost::asio::any_io_executor executor,
                        std::vector<WsConnectionScript> scripts = {WsConnectionScript{}});
  ~WsController();
  WsController(const WsController&) = delete;
  WsController& operator=(const WsController&) = delete;

  // Listener mode only.
  std::uint16_t port() const { return port_; }
  // "wss://127.0.0.1:<port>/ws/worker".
  std::string url() const;
  // New connections present this chain from now on.
  void set_server_certificate(std::string chain_pem, std::string key_pem);

  // Each new connection takes the next script; the last one repeats.
  void set_scripts(std::vector<WsConnectionScript> scripts);

  // Called on the executor with the connection's number and each text frame it receives (after
  // it is recorded), for a host program that logs what arrived; empty: none.
  using FrameObserver = std::function<void(std::size_t connection, const nlohmann::ordered_json&)>;
  void set_frame_observer(FrameObserver observer);

  // Takes the connection over after the server read the upgrade request; returns when the
  // connection has ended. Runs on the executor; `stream` must outlive it.
  boost::asio::awaitable<void> serve(TlsStream& stream, HttpRequest request,
                                     std::optional<std::string> client_pin);

  // ---- the test thread's side: connections are numbered from 0 in arrival order ----
  std::size_t connection_count() const;
  bool wait_connections(std::size_t count, std::chrono::milliseconds limit = 10s) const;
  std::size_t last() const { return connection_count() - 1; }

  // Every text frame received on the connection, parsed (a frame that is not JSON is kept as a
  // JSON string).
  std::vector<nlohmann::ordered_json> frames(std::size_t connection) const;
  // The first received frame (in order) that matches; waits for it.
  std::optional<nlohmann::ordered_json> wait_frame(
      std::size_t connection, std::function<bool(const nlohmann::ordered_json&)> match,
      std::chrono::milliseconds limit = 10s) const;
  std::optional<nlohmann::ordered_json> wait_type(std::size_t connection, std::string_view type,
                                                  std::chrono::milliseconds limit = 10s) const;

  void send(std::size_t connection, const nlohmann::ordered_json& message);
  void send_text(std::size_t connection, std::string text);
  // Sends a command with a fresh request id and returns the id.
  std::string send_command(std::size_t connection, std::string_view type,
                           nlohmann::ordered_json payload = nlohmann::ordered_json::object());
  // The payload of the "worker:command_response" for `request_id`.
  std::optional<nlohmann::ordered_json> wait_reply(std::size_t connection,
                                                   const std::string& request_id,
                                                   std::chrono::milliseconds limit = 10s) const;
  void close(std::size_t connection, std::uint16_t code, std::string reason = {},
             WsCloseEnd end = WsCloseEnd::kCloseNotify);
  // Stops reading after the frame being read now: the worker's writes back up.
  void stop_reading(std::size_t connection);

  // Whether `count` pings have arrived on the connection (each is answered as it is read).
  bool wait_pings(std::size_t connection, std::size_t count,
                  std::chrono::milliseconds limit = 10s) const;
  // Whether the connection has ended (the worker closed it or it failed).
  bool ended(std::size_t connection) const;
  bool wait_ended(std::size_t connection, std::chrono::milliseconds limit = 10s) const;
  // The code of the close frame the worker sent first on the connection, if it sent one.
  std::optional<std::uint16_t> close_code_received(std::size_t connection) const;
  std::optional<std::string> client_pin(std::size_t connection) const;

  struct Connection;
  struct State;

 private:
  void start_listener();

  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  // Declared last: destroyed first, with every coroutine frame still referring to state_.
  std::unique_ptr<boost::asio::io_context> io_;
  std::thread thread_;
};

}  // namespace velmora::testing
