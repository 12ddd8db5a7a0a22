/*
 * Converts messages between their struct form and JSON text, and puts outgoing ones on a bounded
 * channel. Events are offered without waiting and may be dropped, whereas terminal events wait for
 * room up to a timeout and tell the caller why they failed.
 */
#include "module/outbound.hpp"

#include <tuple>

#include <fmt/format.h>

#include "util/binder.hpp"
#include "util/log.hpp"

namespace velmora::json {

// Maps JSON keys to struct members for json::bind in parse_ws_message; the request id is
// "requestId" on the wire.
template <>
struct Record<core::InboundWsMessage> {
  static constexpr std::string_view kName = "WsMessage";
  static constexpr auto kFields =
      std::make_tuple(field("type", &core::InboundWsMessage::type),
                      field("requestId", &core::InboundWsMessage::request_id),
                      field("payload", &core::InboundWsMessage::payload),
                      field("timestamp", &core::InboundWsMessage::timestamp));
};

}  // namespace velmora::json

namespace velmora::core {

namespace {

constexpr std::string_view kOutboundLogTarget = "gpu_velmora_worker::module::outbound";

}  // namespace

std::uint64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before 1970 gives a negative count. Clamping to 0 keeps the cast from
  // wrapping, as -5 would otherwise become a huge timestamp.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

WsMessage worker_message(std::string type, json::OJson payload) {
  // The request id of the envelope is left empty; command replies carry theirs inside the payload.
  return WsMessage{std::move(type), std::nullopt, std::move(payload), unix_millis_now()};
}

std::string serialize_ws_message(const WsMessage& message) {
  // Built piecewise so the payload is not copied into a wrapper object first.
  std::string text = "{\"type\":";
  // Passing the string through the JSON writer adds the quotes and escapes that plain appending
  // would miss.
  text += json::dump_compact(json::OJson(message.type));
  // Without an id the key is left out, not written as null: type "a", payload {} and timestamp 5
  // give {"type":"a","payload":{},"timestamp":5}.
  if (message.request_id) {
    text += ",\"requestId\":";
    text += json::dump_compact(json::OJson(*message.request_id));
  }
  text += ",\"payload\":";
  text += json::dump_compact(message.payload);
  text += ",\"timestamp\":";
  text += std::to_string(message.timestamp);
  text += '}';
  return text;
}

// Invalid JSON and valid JSON that does not bind to the record both give nullopt, so a caller
// cannot tell them apart.
std::optional<InboundWsMessage> parse_ws_message(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  auto bound = json::bind<InboundWsMessage>(*parsed);
  if (!bound) return std::nullopt;
  return std::move(*bound);
}

std::pair<OutboundSender, OutboundReceiver> make_outbound_channel(std::size_t capacity) {
  return util::channel<WsMessage>(capacity);
}

void send_worker_event(const OutboundSender& outbound, WsMessage message, DropWarning warning) {
  auto sent = outbound.try_send(std::move(message));
  // Only a full channel is logged; an event offered to a closed one is dropped silently.
  if (!sent && sent.error().is_full()) {
    // The message was moved into try_send, so its type is read from the copy handed back in the
    // error.
    const std::string& type = sent.error().value.type;
    if (warning == DropWarning::kNamed) {
      log::warn(kOutboundLogTarget,
                fmt::format("outbound WS channel full — dropping {} event", type),
                {{"event", type}});
    } else {
      log::warn(kOutboundLogTarget, "outbound WS channel full — dropping event", {{"event", type}});
    }
  }
}

// Takes the sender by value so the coroutine owns one for the whole wait.
util::Task<std::expected<void, TerminalSendFailure>> send_terminal_event(
    OutboundSender outbound, WsMessage message, std::chrono::steady_clock::duration timeout) {
  auto sending = outbound.send_timeout(std::move(message), timeout);
  auto sent = co_await std::move(sending);
  if (sent) co_return std::expected<void, TerminalSendFailure>();
  if (sent.error().is_timeout()) co_return std::unexpected(TerminalSendFailure::kTimedOut);
  // Any failure other than a timeout is reported as a closed channel.
  co_return std::unexpected(TerminalSendFailure::kClosed);
}

}  // namespace velmora::core
