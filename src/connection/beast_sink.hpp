// Running operations on a Beast WebSocket stream from other strands, and the writer's frame sink
// over such a stream (TLS or plain TCP underneath).
//
// The session's read loop and the writer task run on different strands, while a Beast stream
// must only be touched from one. The stream is therefore built on a strand of its own
// (asio::make_strand) and every operation on it, reads and the close included, is started there
// through run_on_stream(); the awaiting task resumes on its own strand. Include only where a
// Beast stream is handled: this header pulls in Beast.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>

#include "connection/writer.hpp"
#include "util/task.hpp"

namespace velmora::link {

namespace asio = boost::asio;

namespace detail {

// One operation started on a stream's strand. The caller and the operation share it, so either
// may finish first; the cancellation signal is emitted only on the stream's strand.
template <class T>
struct StreamJob {
  asio::cancellation_signal signal;
  std::mutex mu;
  util::detail::WaitQueue waiters;  // guarded by mu
  std::optional<T> result;          // guarded by mu
  std::exception_ptr error;         // guarded by mu
  bool done = false;                // guarded by mu
};

}  // namespace detail

// Runs `task` on `strand` (the stream's) and hands its result back to the caller's strand.
//
// A plain co_spawn awaited with use_awaitable is not safe here: it forwards the caller's
// cancellation to the stream operation from the caller's thread, and may deliver it after the
// operation has completed and its state is gone. Here the cancellation is posted to the stream's
// strand and emitted there, on a signal that lives as long as the operation. A cancelled caller
// throws operation_aborted at once and does not wait for the operation to unwind; the job, and
// the stream the task holds, stay alive until it has.
template <class T>
util::Task<T> run_on_stream(asio::any_io_executor strand, util::Task<T> task) {
  auto job = std::make_shared<detail::StreamJob<T>>();
  asio::co_spawn(
      strand, std::move(task),
      asio::bind_cancellation_slot(job->signal.slot(), [job](std::exception_ptr error, T value) {
        std::lock_guard lock(job->mu);
        job->error = error;
        if (!error) job->result.emplace(std::move(value));
        job->done = true;
        job->waiters.wake_all();
      }));
  std::exception_ptr aborted;
  try {
    co_await util::detail::park(job, job->mu, job->waiters,
                                [j = job.get()]() -> std::optional<std::uint32_t> {
                                  if (j->done) return 0;
                                  return std::nullopt;
                                });
  } catch (...) {
    aborted = std::current_exception();
  }
  // A stream operation reports a cancellation as an error value; the caller must still unwind as
  // it does at any other await once it has been cancelled.
  if (!aborted && util::detail::cancelled(co_await asio::this_coro::cancellation_state)) {
    aborted = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
  }
  if (aborted) {
    asio::post(strand, [job] { job->signal.emit(asio::cancellation_type::terminal); });
    std::rethrow_exception(aborted);
  }
  std::lock_guard lock(job->mu);
  if (job->error) std::rethrow_exception(job->error);
  co_return std::move(*job->result);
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
// stream with the session, which reads from it. A writer that runs on the stream's own strand
// (the session's) writes directly; any other writer has every frame carried over to the strand.
template <class Ws>
class BeastFrameSink final : public WsFrameSink {
 public:
  enum class Writer { kOnStreamStrand, kElsewhere };

  explicit BeastFrameSink(std::shared_ptr<Ws> ws, Writer writer = Writer::kElsewhere)
      : ws_(std::move(ws)), direct_(writer == Writer::kOnStreamStrand) {}

  util::Task<std::expected<void, std::string>> write_text(std::string text) override {
    if (direct_) return detail::write_text_frame(ws_, std::move(text));
    return run_on_stream(ws_->get_executor(), detail::write_text_frame(ws_, std::move(text)));
  }

  util::Task<std::expected<void, std::string>> write_ping() override {
    if (direct_) return detail::write_ping_frame(ws_);
    return run_on_stream(ws_->get_executor(), detail::write_ping_frame(ws_));
  }

  // Closing the transport fails the stuck write and every other operation on the stream.
  void abort_write() override {
    asio::post(ws_->get_executor(), [ws = ws_] {
      boost::system::error_code ignored;
      boost::beast::get_lowest_layer(*ws).socket().close(ignored);
    });
  }

 private:
  std::shared_ptr<Ws> ws_;
  bool direct_;
};

}  // namespace velmora::link
