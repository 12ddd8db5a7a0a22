// WorkerError: the error of start-up, enrollment, identity and the controller
// connection. Its display texts are a contract with operators and scripts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "util/error.hpp"

namespace velmora::core {

class WorkerError {
 public:
  enum class Kind {
    Io,
    Json,
    Tls,
    PinVerification,
    TokenMalformed,
    EnrollHttp,
    TokenlessRefused,
    KeyGeneration,
    IdentityStore,
    NotEnrolled,
    WebSocket,
    Config,
    NodeLockHeld,
    NodeLockUnavailable,
  };

  static WorkerError io(const util::IoError& e);
  static WorkerError json(std::string text) { return {Kind::Json, std::move(text)}; }
  static WorkerError tls(std::string text) { return {Kind::Tls, std::move(text)}; }
  static WorkerError pin_verification(std::string text) {
    return {Kind::PinVerification, std::move(text)};
  }
  static WorkerError token_malformed(std::string text) {
    return {Kind::TokenMalformed, std::move(text)};
  }
  static WorkerError enroll_http(std::uint16_t status, std::string text);
  static WorkerError tokenless_refused(std::string text) {
    return {Kind::TokenlessRefused, std::move(text)};
  }
  static WorkerError key_generation(std::string text) {
    return {Kind::KeyGeneration, std::move(text)};
  }
  static WorkerError identity_store(std::string text) {
    return {Kind::IdentityStore, std::move(text)};
  }
  static WorkerError not_enrolled() { return {Kind::NotEnrolled, {}}; }
  static WorkerError websocket(std::string text) { return {Kind::WebSocket, std::move(text)}; }
  static WorkerError config(std::string text) { return {Kind::Config, std::move(text)}; }
  static WorkerError node_lock_held(std::string lock_path) {
    return {Kind::NodeLockHeld, std::move(lock_path)};
  }
  // `cause` is the display text of an operating-system or hand-over error.
  static WorkerError node_lock_unavailable(std::string lock_path, std::string cause);

  Kind kind() const { return kind_; }
  // The variant's payload text (for NodeLockHeld/NodeLockUnavailable: the lock path).
  const std::string& text() const { return text_; }
  std::uint16_t http_status() const { return status_; }
  const std::string& cause() const { return cause_; }
  // Present for Io errors: lets callers tell "not found" from other failures.
  const std::optional<std::error_code>& io_code() const { return io_code_; }

  std::string to_string() const;
  // 75 for NodeLockHeld, 1 for every other variant.
  int exit_status() const { return kind_ == Kind::NodeLockHeld ? 75 : 1; }

 private:
  WorkerError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::uint16_t status_ = 0;
  std::string cause_;
  std::optional<std::error_code> io_code_;
};

}  // namespace velmora::core
