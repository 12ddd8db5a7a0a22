// The test controller's "/ws/worker" endpoint: the embedded WsController behind the program's own
// TLS server, scripted through the same script file as the HTTPS routes and driven by a control
// file, so that a test (or a shell script) in another process can play the controller's side.
//
// Script (the "ws" member of the script file, read when a WebSocket connection arrives): an array
// of steps; the n-th connection takes step n, the last step repeats, none acknowledges every
// registration. A step is one of:
//   {}                                  acknowledge the registration (the default)
//   {"ack": {payload members}}          acknowledge with these members ("dataToken", ...)
//   {"reject": {payload members}}       "controller:register_rejected" ("reason", "leader_addr",
//                                       "expectedRevision", "receivedRevision", "releaseBase",
//                                       "buildId")
//   {"answer": false}                   leave the registration unanswered
//   {"close": {"code": N, "reason": T, "end": E}}
//                                       close right after the WebSocket handshake; after the
//                                       closing handshake E "close_notify" (the default) ends TLS
//                                       cleanly, "drop_tcp" closes TCP without a close_notify
//   {"silent": true}                    never read: no frame recorded, no ping answered
//
// Record: DIR/ws.jsonl, one JSON line per event, in order:
//   {"event": "connected", "connection": n, "client_pin": pin or null, "at_ms": t}
//   {"event": "frame", "connection": n, "frame": <the text frame, parsed; a string when not JSON>,
//    "at_ms": t}
//   {"event": "ended", "connection": n, "at_ms": t}
//   {"event": "control_error", "line": <the control line>, "error": text, "at_ms": t}
//
// Control: lines appended to DIR/control.jsonl (each written whole, ending with a line feed) are
// carried out in order within a few tens of milliseconds. "connection" may be left out for the
// newest connection.
//   {"op": "send", "connection": n, "message": <JSON value sent compact> | "text": <sent as is>}
//   {"op": "command", "connection": n, "type": "cmd:...", "payload": {...}, "requestId": id}
//   {"op": "close", "connection": n, "code": 4401, "reason": "...", "end": E}  (E as above)
//   {"op": "stop_reading", "connection": n}
//
// Everything runs on the program's one io_context thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "fakes/test_controller/controller.hpp"
#include "fakes/test_controller/server.hpp"
#include "fakes/ws_controller.hpp"

namespace velmora::testing::controller {

class WsEndpoint {
 public:
  WsEndpoint(boost::asio::any_io_executor executor, std::filesystem::path dir,
             Controller& controller);

  // Registers "/ws/worker" with the router; the endpoint must outlive it.
  void install(Router& router);

  // Carries out the control file's lines as they arrive; runs until the program ends.
  boost::asio::awaitable<void> run_control();

 private:
  boost::asio::awaitable<void> serve(TlsStream& stream, HttpRequest request, Request info);
  void record(nlohmann::ordered_json entry);
  void control(const std::string& line);

  std::filesystem::path dir_;
  Controller& controller_;
  WsController ws_;
  std::uintmax_t control_offset_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace velmora::testing::controller
