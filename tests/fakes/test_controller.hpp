// Runs the test controller program (tests/fakes/test_controller) for one test: starts it in its
// own directory, learns its port and CA, lets the test change its script, reads back the
// requests it received, and plays the controller's side of the "/ws/worker" WebSocket (commands,
// close codes, recorded frames) through the program's control and record files. The program is
// killed and reaped when the object goes away.
//
// Test helper: failures to start throw std::runtime_error (GoogleTest reports them). Not
// thread-safe; use it from the test's own thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/ws_close_end.hpp"

namespace velmora::testing {

class TestController {
 public:
  // `dir` is created if needed and holds the script, "controller.json" and "requests.jsonl".
  explicit TestController(std::filesystem::path dir,
                          const nlohmann::json& script = nlohmann::json::object());
  ~TestController();
  TestController(const TestController&) = delete;
  TestController& operator=(const TestController&) = delete;

  std::uint16_t port() const { return port_; }
  // "wss://127.0.0.1:<port>": what `enroll --controller` takes.
  std::string url() const;
  // The controller CA handed out at enrollment, and its pin.
  std::string ca_pin() const;
  std::string ca_pem() const;
  // "controller.json": also "root_pin"/"root_pem" and "intermediate_pin"/"intermediate_pem".
  const nlohmann::json& info() const { return info_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Replaces the script; the next request follows it (counters of routes carry on).
  void set_script(const nlohmann::json& script);

  // Every request so far, oldest first ({"method", "path", "route", "content_type", "body",
  // "client_pin", "client_verified", "at_ms"}); optionally only those of one route ("/enroll",
  // "/enroll/discovery", "claim", "/renew").
  std::vector<nlohmann::json> requests() const;
  std::vector<nlohmann::json> requests(std::string_view route) const;

  // A well-formed enrollment token naming the CA pin (or `pin`).
  std::string token() const;
  static std::string token_for(std::string_view pin);

  // ---- the WebSocket endpoint "/ws/worker" (script member "ws", see ws_endpoint.hpp) ----
  // Connections are numbered from 0 in arrival order. Frames keep their members' order.
  std::vector<nlohmann::ordered_json> ws_events() const;
  std::size_t ws_connection_count() const;
  bool wait_ws_connections(std::size_t count,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::vector<nlohmann::ordered_json> ws_frames(std::size_t connection) const;
  // The first frame of the connection that matches, waiting for it.
  std::optional<nlohmann::ordered_json> wait_ws_frame(
      std::size_t connection, std::function<bool(const nlohmann::ordered_json&)> match,
      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::optional<nlohmann::ordered_json> wait_ws_type(
      std::size_t connection, std::string_view type,
      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_ws_ended(std::size_t connection,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  void ws_send(std::size_t connection, const nlohmann::ordered_json& message);
  // Sends a command with a fresh request id and returns the id.
  std::string ws_command(std::size_t connection, std::string_view type,
                         const nlohmann::ordered_json& payload = nlohmann::ordered_json::object());
  // The payload of the "worker:command_response" for `request_id`.
  std::optional<nlohmann::ordered_json> wait_ws_reply(
      std::size_t connection, const std::string& request_id,
      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void ws_close(std::size_t connection, std::uint16_t code, std::string_view reason = {},
                WsCloseEnd end = WsCloseEnd::kCloseNotify);

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  nlohmann::json info_;
  mutable std::uint64_t next_request_ = 1;

  void control(const nlohmann::ordered_json& op) const;
};

}  // namespace velmora::testing
