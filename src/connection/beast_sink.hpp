// The writer's frame sink over a Beast WebSocket stream (TLS or plain TCP underneath).
//
// The session's read loop and the writer task run on different strands, while a Beast stream
// must only be touched from one. The stream is therefore built on a strand of its own
// (asio::make_strand) and every operation on it, reads included, is started there through
// run_on_stream(); the awaiting task resumes on its own strand. Include only where a Beast
// stream is handled: this header pulls in Beast.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "connection/writer.hpp"
#include "util/task.hpp"

namespace velmora::link {

namespace asio = boost::asio;

// Runs `task` on `executor` (the stream's strand) and hands its result back to the caller's
// strand. Cancelling the caller cancels the task and then throws operation_aborted here.
template <class T>
util::Task<T> run_on_stream(asio::any_io_executor executor, util::Task<T> task) {
  auto spawned = asio::co_spawn(std::move(executor), std::move(task), asio::use_awaitable);
  T result = co_await std::move(spawned);
  // The stream operation reports a cancellation as an error value; the caller must unwind as it
  // does at any other await once it has been cancelled.
  if (util::detail::cancelled(co_await asio::this_coro::cancellation_state)) {
    util::detail::throw_operation_aborted();
  }
  co_return result;
}

namespace detail {

template <class Ws>
util::Task<std::expected<void, std::string>> write_text_frame(std::shared_ptr<Ws> ws,
                                                              std::string text) {
  ws->text(true);
  auto writing = ws->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  auto done = co_await std::move(writing);
  const auto ec = std::get<0>(done);
  if (ec) co_return std::unexpected("websocket write: " + ec.message());
  co_return std::expected<void, std::string>();
}

template <class Ws>
util::Task<std::expected<void, std::string>> write_ping_frame(std::shared_ptr<Ws> ws) {
  auto pinging = ws->async_ping({}, asio::as_tuple(asio::use_awaitable));
  auto done = co_await std::move(pinging);
  const auto ec = std::get<0>(done);
  if (ec) co_return std::unexpected("websocket ping: " + ec.message());
  co_return std::expected<void, std::string>();
}

}  // namespace detail

// `Ws` is a boost::beast::websocket::stream whose executor is a strand. The sink shares the
// stream with the session, which reads from it.
template <class Ws>
class BeastFrameSink final : public WsFrameSink {
 public:
  explicit BeastFrameSink(std::shared_ptr<Ws> ws) : ws_(std::move(ws)) {}

  util::Task<std::expected<void, std::string>> write_text(std::string text) override {
    return run_on_stream(ws_->get_executor(), detail::write_text_frame(ws_, std::move(text)));
  }

  util::Task<std::expected<void, std::string>> write_ping() override {
    return run_on_stream(ws_->get_executor(), detail::write_ping_frame(ws_));
  }

 private:
  std::shared_ptr<Ws> ws_;
};

}  // namespace velmora::link
