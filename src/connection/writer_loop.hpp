// The writer task's body, generic over the timer it keeps time with. run_ws_writer runs it on
// the steady clock; a test runs it on a clock it moves by hand, so that whether a ping is due
// depends on where the test put the clock, not on how quickly a busy machine got round to it.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection/writer.hpp"
#include "util/log.hpp"

namespace velmora::link::writer_loop {

inline constexpr std::string_view kWriterLogTarget = "gpu_velmora_worker::connection::writer";

// The text of `message`, or of the failed reply that stands in for a reply that cannot be
// serialised; none (after a warning) for anything else that cannot be.
std::optional<std::string> serialize_or_answer(const core::WsMessage& message,
                                               const MessageSerializer& serialize);

// The writer's deadline: one timer for the writer's whole life rather than a timer and a race
// per frame. Touched only from the writer's executor (a strand), so it needs no lock.
template <class Timer>
struct WriteWatch {
  explicit WriteWatch(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
  Timer timer;
  bool in_flight = false;
  bool fired = false;
  bool done = false;
  typename Timer::time_point deadline;
};

// Wakes at the deadline of the write in flight (or once a write limit when idle, to pick up a
// write that started meanwhile) and has the sink give up a write that is still stuck.
template <class Timer>
util::Task<void> watch_writes(std::shared_ptr<WriteWatch<Timer>> watch,
                              std::shared_ptr<WsFrameSink> sink, typename Timer::duration limit) {
  namespace asio = boost::asio;
  using Clock = typename Timer::clock_type;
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
template <class Timer>
struct WatchStop {
  std::shared_ptr<WriteWatch<Timer>> watch;
  ~WatchStop() {
    watch->done = true;
    watch->timer.cancel();
  }
};

// run_ws_writer with the keepalive ticks and the write deadline kept by timers of type `Timer`
// (a boost::asio::basic_waitable_timer) on its clock.
template <class Timer>
util::Task<void> run_ws_writer_on(std::shared_ptr<WsFrameSink> sink,
                                  core::OutboundReceiver outbound,
                                  typename Timer::duration keepalive, MessageSerializer serialize) {
  namespace asio = boost::asio;
  using Clock = typename Timer::clock_type;
  const auto write_limit = keepalive * 3;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto watch = std::make_shared<WriteWatch<Timer>>(executor);
  asio::co_spawn(executor, watch_writes<Timer>(watch, sink, write_limit), asio::detached);
  WatchStop<Timer> stop{watch};
  // The keepalive tick wakes the same wait the queue does: one timer, no race of tasks.
  auto next_tick = Clock::now() + keepalive;
  Timer ticker(executor);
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
      // However many ticks were missed, one ping answers them all, and the next is a full
      // period after it.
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

}  // namespace velmora::link::writer_loop
