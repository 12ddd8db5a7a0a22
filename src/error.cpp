/*
 * Builds the WorkerError values that need more than a kind and one text, and renders every kind as
 * its display text. Each factory sets kind and text through the private constructor and then fills
 * the extra field its kind uses: the error code, the HTTP status or the cause. to_string chooses
 * the wording by kind and reads the status and cause back.
 */
#include "error.hpp"

#include <fmt/format.h>

namespace velmora::core {

// The text is rendered here without a prefix; to_string adds "io: " in front of it.
WorkerError WorkerError::io(const util::IoError& e) {
  WorkerError err(Kind::Io, e.to_string());
  err.io_code_ = e.code;
  return err;
}

WorkerError WorkerError::enroll_http(std::uint16_t status, std::string text) {
  WorkerError err(Kind::EnrollHttp, std::move(text));
  err.status_ = status;
  return err;
}

WorkerError WorkerError::node_lock_unavailable(std::string lock_path, std::string cause) {
  WorkerError err(Kind::NodeLockUnavailable, std::move(lock_path));
  err.cause_ = std::move(cause);
  return err;
}

// Status 403 with text "expired" gives "enroll HTTP 403: expired".
std::string WorkerError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("io: {}", text_);
    case Kind::Json:
      return fmt::format("json: {}", text_);
    case Kind::Tls:
      return fmt::format("tls: {}", text_);
    case Kind::PinVerification:
      return fmt::format("pin verification failed: {}", text_);
    case Kind::TokenMalformed:
      return fmt::format("enrollment token malformed: {}", text_);
    case Kind::EnrollHttp:
      return fmt::format("enroll HTTP {}: {}", status_, text_);
    case Kind::TokenlessRefused:
      return fmt::format(
          "tokenless enrollment refused; an explicit enrollment token is required: {}", text_);
    case Kind::KeyGeneration:
      return fmt::format("certificate/key generation: {}", text_);
    case Kind::IdentityStore:
      return fmt::format("identity store: {}", text_);
    case Kind::NotEnrolled:
      return "not enrolled: run `gpu-velmora-worker enroll --controller <wss-url> --token "
             "<vl_enroll_...>` first";
    case Kind::WebSocket:
      return fmt::format("websocket: {}", text_);
    case Kind::Config:
      return fmt::format("config: {}", text_);
    case Kind::NodeLockHeld:
      return fmt::format("another gpu-velmora-worker process is already running (node lock: {})",
                         text_);
    case Kind::NodeLockUnavailable:
      return fmt::format("cannot acquire the gpu-velmora-worker node lock at {}: {}", text_,
                         cause_);
  }
  // Every Kind returns inside the switch, so this line only satisfies the function's return type.
  // A new Kind without a case would display as an empty string.
  return {};
}

}  // namespace velmora::core
