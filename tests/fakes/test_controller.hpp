// Runs the test controller program (tests/fakes/test_controller) for one test: starts it in its
// own directory, learns its port and CA, lets the test change its script, and reads back the
// requests it received. The program is killed and reaped when the object goes away.
//
// Test helper: failures to start throw std::runtime_error (GoogleTest reports them). Not
// thread-safe; use it from the test's own thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  nlohmann::json info_;
};

}  // namespace velmora::testing
