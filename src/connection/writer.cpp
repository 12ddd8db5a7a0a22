#include "connection/writer.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include "module/dispatch.hpp"
#include "util/log.hpp"

namespace velmora::link {

namespace {

constexpr std::string_view kLogTarget = "gpu_velmora_worker::connection::writer";

// A reply that cannot be serialised is still a reply the controller waits for: it gets a failure
// in its place. Anything else is dropped with a warning.
std::optional<std::string> serialize_or_answer(const core::WsMessage& message,
                                               const MessageSerializer& serialize) {
  std::string what;
  try {
    return serialize(message);
  } catch (...) {
    what = util::describe_exception(std::current_exception());
  }
  if (message.type == core::kCommandResponseType && message.payload.is_object() &&
      message.payload.contains("requestId")) {
    json::OJson failure = json::OJson::object();
    failure["requestId"] = message.payload["requestId"];
    failure["success"] = false;
    failure["error"] = "internal error: " + what;
    core::WsMessage answer{message.type, message.request_id, std::move(failure), message.timestamp};
    try {
      return core::serialize_ws_message(answer);
    } catch (...) {
    }
  }
  log::warn(kLogTarget, "worker message could not be serialised — dropped",
            {{"event", message.type}, {"error", what}});
  return std::nullopt;
}

}  // namespace

util::Task<void> run_ws_writer(std::shared_ptr<WsFrameSink> sink, core::OutboundReceiver outbound,
                               std::chrono::steady_clock::duration keepalive) {
  return run_ws_writer(std::move(sink), std::move(outbound), keepalive,
                       [](const core::WsMessage& m) { return core::serialize_ws_message(m); });
}

util::Task<void> run_ws_writer(std::shared_ptr<WsFrameSink> sink, core::OutboundReceiver outbound,
                               std::chrono::steady_clock::duration keepalive,
                               MessageSerializer serialize) {
  using Clock = std::chrono::steady_clock;
  const auto write_limit = keepalive * 3;
  auto next_tick = Clock::now() + keepalive;
  for (;;) {
    std::optional<std::string> text;
    const auto now = Clock::now();
    if (now >= next_tick) {
      next_tick = now + keepalive;
    } else if (std::optional<core::WsMessage> ready = outbound.try_recv()) {
      text = serialize_or_answer(*ready, serialize);
      if (!text) continue;
    } else {
      auto receiving = outbound.recv();
      auto ticking = util::sleep_for(next_tick - now);
      auto racing = util::race(std::move(receiving), std::move(ticking));
      auto woke = co_await std::move(racing);
      if (woke.index() == 1) continue;
      std::optional<core::WsMessage>& received = std::get<0>(woke);
      if (!received) co_return;
      text = serialize_or_answer(*received, serialize);
      if (!text) continue;
    }

    util::Task<std::expected<void, std::string>> write =
        text ? sink->write_text(std::move(*text)) : sink->write_ping();
    auto bounded = util::with_timeout(write_limit, std::move(write));
    std::optional<std::expected<void, std::string>> written = co_await std::move(bounded);
    if (!written || !*written) {
      std::string error = written ? written->error() : std::string("timed out");
      log::warn(kLogTarget, "controller WebSocket write failed or timed out; reconnecting",
                {{"error", std::move(error)}});
      co_return;
    }
  }
}

}  // namespace velmora::link
