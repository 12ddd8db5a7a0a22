// The local health endpoint and the process-wide health state it reports.
//
// Every connection gets status 200 with a one-line JSON body saying whether the worker runs
// normally, waits for enrollment, or is stuck on a protocol mismatch; the request is never
// parsed. The endpoint is one listener task plus one short task per connection. During a
// hand-over the old process gives the port up to its replacement and takes it back if the
// hand-over is abandoned.
//
// Idle clients cannot hold the endpoint off: the listener never stops accepting, every
// connection is read on its own, and only the number of connections still waiting for their
// request is bounded. When one more arrives at that bound, the oldest waiting connection is
// answered at once without its request, so memory stays bounded while a client that sends its
// request is answered as soon as it arrives, however many idle connections others hold open.
// The oldest gives way rather than the newcomer because a newcomer is most likely a probe whose
// request is on its way, and closing a connection before its request is read can make the peer
// see a reset instead of the answer.
//
// The state functions are callable from any thread. The task functions must run on the runtime
// (spawned with util::spawn).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/task.hpp"

namespace velmora::core {

// The mode byte. Any other value read from the byte answers as kWorker.
enum class HealthMode : std::uint8_t {
  kWorker = 0,
  kAwaitingEnrollment = 1,
  kExplicitTokenRequired = 2,
};

struct ProtocolMismatchState {
  std::string expected_revision;
  std::string received_revision;

  bool operator==(const ProtocolMismatchState&) const = default;
};

HealthMode health_mode();
void set_health_mode(HealthMode mode);

// The last protocol mismatch with the controller; none once it was cleared.
std::optional<ProtocolMismatchState> protocol_mismatch_state();
void set_protocol_mismatch_state(std::optional<ProtocolMismatchState> state);

// true: awaiting enrollment (clears the protocol mismatch). false: the worker mode with
// controller_count() 0.
void set_enrollment_health_mode(bool awaiting);
// The explicit-token mode; also sets controller_count() to 0 and clears the protocol mismatch.
void set_explicit_token_required();

// The compact JSON body for the given state (pure).
std::string health_body(HealthMode mode, std::uint32_t controller_count,
                        const std::optional<ProtocolMismatchState>& mismatch);
// The whole HTTP answer (status line, four headers, body) for the given body.
std::string health_response(std::string_view body);
// health_response for the process-wide state as it is now.
std::string current_health_response();

inline constexpr std::string_view kDefaultHealthBind = "127.0.0.1";
inline constexpr std::uint16_t kDefaultHealthPort = 8001;

// VLMR_HEALTH_BIND, "127.0.0.1" when unset, empty or not UTF-8.
std::string health_bind_from_env();
// VLMR_WORKER_HEALTH_PORT through env_port, 8001 by default.
std::uint16_t health_port_from_env();

struct HealthEndpointOptions {
  // Started as a hand-over replacement: a port that cannot be bound is retried instead of
  // disabling the endpoint, because the old process still holds it.
  bool in_handover = false;
  // How long one connection may take to send its request (or close its sending side) before it
  // is answered anyway; also bounds the write of the answer.
  std::chrono::steady_clock::duration read_limit = std::chrono::seconds(1);
  // Connections kept waiting for their request at once (at least 1); a newer one makes the
  // oldest of them be answered at once.
  std::size_t max_connections = 256;
  // Pause between bind attempts while a hand-over keeps the port taken.
  std::chrono::steady_clock::duration rebind_delay = std::chrono::seconds(1);
  // Called on the listener task with the bound local port after every successful bind.
  std::function<void(std::uint16_t)> on_listening;
};

// Serves the endpoint on (bind_host, port) until the port cannot be bound outside a hand-over;
// then it logs one WARN and returns. in_handover is taken from the hand-over environment.
// Cancellable: aborting the task closes the listener (connections already accepted finish on
// their own, within the read limit).
util::Task<void> run_health_endpoint(std::string bind_host, std::uint16_t port);
util::Task<void> run_health_endpoint(std::string bind_host, std::uint16_t port,
                                     HealthEndpointOptions options);

// The accept back-off after `current`: doubled, at most 5 s.
std::chrono::milliseconds next_accept_backoff(std::chrono::milliseconds current);

}  // namespace velmora::core
