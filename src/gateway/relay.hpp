// The one way either listener refuses a request: a GatewayError, answered by
// gateway_error_response with a fixed JSON body {"error":{"message","type","code"}} so that a
// peer or the controller reads the machine code of the failure without parsing the message.
//
// And the engine relay: "/engine/<port>/<path>" of an authorised data-gateway request forwarded
// over plain HTTP to the local engine registered under that port, the engine's answer streamed
// back piece by piece. Each relay counts as inference pressure for background transfers and as
// in flight for a hand-over's drain while it runs.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "gateway/serve/http.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::core {
class ModuleHost;
}

namespace velmora::traffic {
class TrafficState;
}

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

// Relays in flight and whether new ones are admitted; a hand-over drains the gateway by clearing
// `accepting` and waiting for the count to reach 0. One per process: a host service
// (gateway_drain_state). Callable from any thread.
class GatewayDrainState {
 public:
  // Admits one relay (counted) unless draining.
  bool try_enter();
  // Ends one admitted relay (never below 0); the last one out of a drain wakes the drain waiters.
  void leave();
  // Clears `accepting`; returns the count in flight at that moment. Wakes the waiters when
  // nothing is in flight.
  std::uint64_t begin_drain();
  // Sets `accepting` again.
  void end_drain();
  std::uint64_t in_flight() const;
  bool accepting() const;
  // Completes once nothing is in flight (at once when nothing is). Only a drain's relays wake
  // it, so await it after begin_drain. Cancellable; from a runtime task.
  util::Task<void> wait_idle();

 private:
  mutable std::mutex mu_;
  std::uint64_t in_flight_ = 0;  // guarded by mu_
  bool accepting_ = true;        // guarded by mu_
  util::Watch<std::uint64_t> drained_;
};

// The host's drain state, made on first use.
std::shared_ptr<GatewayDrainState> gateway_drain_state(core::ModuleHost& host);

class UpstreamClient;

// What a relay uses: all shared with the gateway for its life.
struct RelayContext {
  std::shared_ptr<UpstreamClient> client;
  std::shared_ptr<traffic::TrafficState> traffic;
  std::shared_ptr<GatewayDrainState> drain;
};

// The engine's answer, or the refusal: NoSuchEngineRoute for a target that is not
// "/engine/<1..65535>/..." or a port without a running workload, GatewayDraining while draining,
// BodyTooLarge above kRelayBodyCap, EngineUnreachable when the body cannot be read or the engine
// gives no answer head. The answer's body streams the engine's; the relay counts until it is
// dropped. Runs on the connection's task.
util::Task<std::expected<GatewayResponse, GatewayError>> relay_to_engine(GatewayRequest request,
                                                                         RelayContext context);

// The relay's reading of a request target: the port and the forwarded path with its query, or
// none when the target is not "/engine/" + a decimal port 1..65535 (leading zeros allowed) + "/..."
// ("/engine/8000/" forwards "/"). Pure.
struct RelayTarget {
  std::uint16_t port = 0;
  std::string path;
  bool operator==(const RelayTarget&) const = default;
};
std::optional<RelayTarget> parse_relay_target(std::string_view target);

// The request headers the engine receives: in order, repeats kept, without hop-by-hop names (and
// those the "connection" header names), "host", "authorization", "content-length",
// "accept-encoding" and "expect". Pure.
std::vector<HttpHeader> relayed_request_headers(std::span<const HttpHeader> headers);
// The engine's answer headers the caller receives: without hop-by-hop names and
// "content-length". Pure.
std::vector<HttpHeader> relayed_response_headers(std::span<const HttpHeader> headers);

}  // namespace velmora::gateway
