// The session's writer task: the only code that writes to the controller WebSocket. It drains
// the outbound channel in order, serialises each message into one Text frame and sends the
// keepalive pings in between.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "module/outbound.hpp"
#include "util/task.hpp"

namespace velmora::link {

// The writing half of the WebSocket as the writer sees it. Each call writes (and flushes) one
// whole frame; an error is the failed step's text. Calls come from the writer task only, one at
// a time, and must be cancellable: aborting the writer cancels the write in progress.
class WsFrameSink {
 public:
  virtual ~WsFrameSink() = default;
  virtual util::Task<std::expected<void, std::string>> write_text(std::string text) = 0;
  // A Ping frame with an empty payload.
  virtual util::Task<std::expected<void, std::string>> write_ping() = 0;
  // The write in progress is past the writer's deadline: make it fail soon (the connection is
  // given up). Called from the writer's executor.
  virtual void abort_write() = 0;
};

// The writer task body. The first ping goes out one keepalive period after the start and then
// every period; a ping that is due goes before a queued message, and a late ping pushes the next
// one a full period on rather than bunching them. A frame whose write has not completed within
// three keepalive periods, or fails, ends the writer with the WARN "controller WebSocket write
// failed or timed out; reconnecting" (field `error`). When every sender of the channel is gone
// the writer ends quietly. Messages still queued when it ends are lost with the session.
//
// A command reply that cannot be serialised goes out as a failed reply with the same request id,
// "internal error: <what>"; any other message that cannot be is dropped with the WARN "worker
// message could not be serialised — dropped" (fields `event`, `error`).
util::Task<void> run_ws_writer(std::shared_ptr<WsFrameSink> sink, core::OutboundReceiver outbound,
                               std::chrono::steady_clock::duration keepalive);

// The same with the serialisation as a parameter (core::serialize_ws_message in production).
using MessageSerializer = std::function<std::string(const core::WsMessage&)>;
util::Task<void> run_ws_writer(std::shared_ptr<WsFrameSink> sink, core::OutboundReceiver outbound,
                               std::chrono::steady_clock::duration keepalive,
                               MessageSerializer serialize);

}  // namespace velmora::link
