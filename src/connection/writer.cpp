#include "connection/writer.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "module/dispatch.hpp"
#include "util/log.hpp"

namespace velmora::link {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kWriterLogTarget = "gpu_velmora_worker::connection::writer";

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
  log::warn(kWriterLogTarget, "worker message could not be serialised — dropped",
            {{"event", message.type}, {"error", what}});
  return std::nullopt;
}

}  // namespace

util::Task<void> run_ws_writer(std::shared_ptr<WsFrameSink> sink, core::OutboundReceiver outbound,
                               std::chrono::steady_clock::duration keepalive) {
  return run_ws_writer(std::move(sink), std::move(outbound), keepalive,
                       [](const core::WsMessage& m) { return core::serialize_ws_message(m); });
}

namespace {

using Clock = std::chrono::steady_clock;

// The writer's deadline: one timer for the writer's whole life rather than a timer and a race
// per frame. Touched only from the writer's executor (a strand), so it needs no lock.
struct WriteWatch {
  explicit WriteWatch(asio::any_io_executor executor) : timer(std::move(executor)) {}
  asio::steady_timer timer;
  bool in_flight = false;
  bool fired = false;
  bool done = false;
  Clock::time_point deadline;
};

// Wakes at the deadline of the write in flight (or once a write limit when idle, to pick up a
// write that started meanwhile) and has the sink give up a write that is still stuck.
util::Task<void> watch_writes(std::shared_ptr<WriteWatch> watch, std::shared_ptr<WsFrameSink> sink,
                              Clock::duration limit) {
  for (;;) {
    watch->timer.expires_at(watch->in_flight ? watch->deadline : Clock::now() + limit);
    auto waiting = watch->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(waiting);
    if (watch->done) co_return;
    if (watch->in_flight && !watch->fired && Clock::now() >= watch->deadline) {
      watch->fired = true;
      sink->abort_write();
    }
  }
}

// Ends the watch however the writer ends (returned, failed or aborted).
struct WatchStop {
  std::shared_ptr<WriteWatch> watch;
  ~WatchStop() {
    watch->done = true;
    watch->timer.cancel();
  }
};

}  // namespace

util::Task<void> run_ws_writer(std::shared_ptr<WsFrameSink> sink, core::OutboundReceiver outbound,
                               std::chrono::steady_clock::duration keepalive,
                               MessageSerializer serialize) {
  const auto write_limit = keepalive * 3;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto watch = std::make_shared<WriteWatch>(executor);
  asio::co_spawn(executor, watch_writes(watch, sink, write_limit), asio::detached);
  WatchStop stop{watch};
  // The keepalive tick wakes the same wait the queue does: one timer, no race of tasks.
  auto next_tick = Clock::now() + keepalive;
  asio::steady_timer ticker(executor);
  auto arm_ticker = [&ticker, &next_tick, kicker = outbound.kicker()] {
    ticker.expires_at(next_tick);
    ticker.async_wait([kicker](const boost::system::error_code& ec) {
      if (!ec) kicker.kick();
    });
  };
  arm_ticker();
  for (;;) {
    std::optional<std::string> text;
    const auto now = Clock::now();
    if (now >= next_tick) {
      next_tick = now + keepalive;
      arm_ticker();
    } else if (std::optional<core::WsMessage> ready = outbound.try_recv()) {
      text = serialize_or_answer(*ready, serialize);
      if (!text) continue;
    } else {
      // Only an empty queue waits: whatever is ready is written before the writer suspends.
      auto receiving = outbound.recv_or_kicked();
      auto woke = co_await std::move(receiving);
      using Kind = decltype(woke)::Kind;
      if (woke.kind == Kind::kKicked) continue;
      if (woke.kind == Kind::kClosed) co_return;
      text = serialize_or_answer(*woke.message, serialize);
      if (!text) continue;
    }

    watch->in_flight = true;
    watch->deadline = Clock::now() + write_limit;
    util::Task<std::expected<void, std::string>> write =
        text ? sink->write_text(std::move(*text)) : sink->write_ping();
    std::expected<void, std::string> written = co_await std::move(write);
    watch->in_flight = false;
    // A writer stopped by its session (the socket closed under it) has nothing to report.
    asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
    if (!written || watch->fired) {
      std::string error = watch->fired ? std::string("timed out") : written.error();
      log::warn(kWriterLogTarget, "controller WebSocket write failed or timed out; reconnecting",
                {{"error", std::move(error)}});
      co_return;
    }
  }
}

}  // namespace velmora::link
