#include "connection/writer.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include "util/log.hpp"

namespace velmora::link {

namespace {

constexpr std::string_view kLogTarget = "gpu_velmora_worker::connection::writer";

std::optional<std::string> serialize_or_drop(const core::WsMessage& message) {
  try {
    return core::serialize_ws_message(message);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

util::Task<void> run_ws_writer(std::shared_ptr<WsFrameSink> sink, core::OutboundReceiver outbound,
                               std::chrono::steady_clock::duration keepalive) {
  using Clock = std::chrono::steady_clock;
  const auto write_limit = keepalive * 3;
  auto next_tick = Clock::now() + keepalive;
  for (;;) {
    std::optional<std::string> text;
    const auto now = Clock::now();
    if (now >= next_tick) {
      next_tick = now + keepalive;
    } else if (std::optional<core::WsMessage> ready = outbound.try_recv()) {
      text = serialize_or_drop(*ready);
      if (!text) continue;
    } else {
      auto receiving = outbound.recv();
      auto ticking = util::sleep_for(next_tick - now);
      auto racing = util::race(std::move(receiving), std::move(ticking));
      auto woke = co_await std::move(racing);
      if (woke.index() == 1) continue;
      std::optional<core::WsMessage>& received = std::get<0>(woke);
      if (!received) co_return;
      text = serialize_or_drop(*received);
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
