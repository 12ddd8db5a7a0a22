// The control-connection envelope and the session's outbound channel with its two send rules.
//
// Everything the worker says to the controller travels as a WsMessage through one bounded
// channel per session; a single writer task (connection/writer.hpp) drains it onto the socket.
// Events are offered without waiting and lost when the link is stalled, so producers never
// block on the controller; terminal messages (command replies, the benchmark completion) wait a
// little for room and, when that fails, the caller must give up the session (module.hpp's
// queue_terminal_event does both) because the controller would otherwise wait forever.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/channel.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::core {

// A message the worker sends. The payload is built with ordered_json so members keep the order
// they were inserted in.
struct WsMessage {
  std::string type;
  std::optional<std::string> request_id;  // the worker's own messages carry none
  json::OJson payload;
  std::uint64_t timestamp = 0;  // Unix milliseconds
};

// A message read from the controller. Same four keys; the payload stays in the
// duplicate-preserving form so command payloads can be bound with the exact reader texts.
struct InboundWsMessage {
  std::string type;
  std::optional<std::string> request_id;
  json::Value payload;
  std::uint64_t timestamp = 0;
};

// Milliseconds since the Unix epoch from the system clock; 0 when the clock reads before it.
std::uint64_t unix_millis_now();

// A message of the worker's own: no request id, timestamp now.
WsMessage worker_message(std::string type, json::OJson payload);

// One compact JSON object with the keys "type", "requestId" (only when present), "payload",
// "timestamp" in that order. Never fails: text that is not UTF-8 is replaced, non-finite
// numbers become null.
std::string serialize_ws_message(const WsMessage& message);

// The envelope of a controller frame: "type", "payload" and "timestamp" are required,
// "requestId" is optional (null counts as absent), other keys are ignored; a JSON array of the
// four values in that order is accepted too. Any other input gives nullopt: frames that are not
// envelopes are dropped without a word.
std::optional<InboundWsMessage> parse_ws_message(std::string_view text);

inline constexpr std::size_t kOutboundCapacity = 2048;
inline constexpr std::chrono::milliseconds kTerminalSendTimeout{2000};

// Many senders (session, modules, command tasks; any thread), one receiver (the writer task).
// The channel closes for the receiver when every sender is gone.
using OutboundSender = util::Sender<WsMessage>;
using OutboundReceiver = util::Receiver<WsMessage>;

std::pair<OutboundSender, OutboundReceiver> make_outbound_channel(
    std::size_t capacity = kOutboundCapacity);

// How the warning of an event dropped on a full channel reads. Senders of frequent events name
// the type, so an operator can tell which kind of report the stalled link is losing.
enum class DropWarning : std::uint8_t {
  kGeneric,  // "outbound WS channel full — dropping event"
  kNamed,    // "outbound WS channel full — dropping <type> event"
};

// Offers an event without waiting. When the channel is full the event is dropped with a WARN
// (`warning` picks its text; field `event`: the type); when it is closed it is dropped silently.
// Callable from any thread, including threads outside the runtime.
void send_worker_event(const OutboundSender& outbound, WsMessage message,
                       DropWarning warning = DropWarning::kGeneric);

enum class TerminalSendFailure { kClosed, kTimedOut };

// Queues a message that must not be lost silently, waiting at most `timeout` for room. On
// failure nothing was queued and nothing is logged here. Await from a task on the runtime.
util::Task<std::expected<void, TerminalSendFailure>> send_terminal_event(
    OutboundSender outbound, WsMessage message,
    std::chrono::steady_clock::duration timeout = kTerminalSendTimeout);

}  // namespace velmora::core
