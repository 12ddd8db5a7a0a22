// The one way either listener refuses a request: a GatewayError, answered by
// gateway_error_response with a fixed JSON body {"error":{"message","type","code"}} so that a
// peer or the controller reads the machine code of the failure without parsing the message.
#pragma once

#include <cstdint>
#include <string>

#include "gateway/serve/http.hpp"

namespace velmora::gateway {

// The largest request body the engine relay forwards (64 MiB).
inline constexpr std::uint64_t kRelayBodyCap = 67108864;

struct GatewayError {
  enum class Kind : std::uint8_t {
    kMissingOrInvalidDataToken,  // 401 "unauthorized"
    kNoSuchEngineRoute,          // 404 "not_found", every "not found" of the gateway
    kEngineUnreachable,          // 502 "bad_gateway", carries `text`
    kBodyTooLarge,               // 413 "payload_too_large"
    kPeerServingForbidden,       // 403 "forbidden"
    kTransferSessionBusy,        // 429 "too_many_requests" + "retry-after: 1"
    kInvalidByteRange,           // 416 "range_not_satisfiable" + "content-range: bytes */<size>"
    kRegistryAuthRequired,       // 401 "unauthorized" + "www-authenticate"
    kMethodNotAllowed,           // 405 "method_not_allowed"
    kGatewayDraining,            // 503 "gateway_draining"
  };
  Kind kind = Kind::kNoSuchEngineRoute;
  std::string text;             // kEngineUnreachable only
  std::uint64_t file_size = 0;  // kInvalidByteRange only

  static GatewayError missing_or_invalid_data_token() { return {Kind::kMissingOrInvalidDataToken}; }
  static GatewayError no_such_engine_route() { return {Kind::kNoSuchEngineRoute}; }
  static GatewayError engine_unreachable(std::string text) {
    return {Kind::kEngineUnreachable, std::move(text)};
  }
  static GatewayError body_too_large() { return {Kind::kBodyTooLarge}; }
  static GatewayError peer_serving_forbidden() { return {Kind::kPeerServingForbidden}; }
  static GatewayError transfer_session_busy() { return {Kind::kTransferSessionBusy}; }
  static GatewayError invalid_byte_range(std::uint64_t size) {
    return {Kind::kInvalidByteRange, {}, size};
  }
  static GatewayError registry_auth_required() { return {Kind::kRegistryAuthRequired}; }
  static GatewayError method_not_allowed() { return {Kind::kMethodNotAllowed}; }
  static GatewayError gateway_draining() { return {Kind::kGatewayDraining}; }

  bool operator==(const GatewayError&) const = default;
};

// The complete answer: status, "content-type: application/json", the variant's extra header and
// the compact JSON body. Never fails.
GatewayResponse gateway_error_response(GatewayError error);

}  // namespace velmora::gateway
