/*
 * Starts the writer task on the steady clock and supplies the step that turns a message into frame
 * text. Both run_ws_writer overloads end in writer_loop::run_ws_writer_on, which passes each
 * message it takes from the channel to serialize_or_answer. An empty result makes that loop go on
 * to the next message, so one bad message does not end the writer.
 */
#include "connection/writer.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "connection/writer_loop.hpp"
#include "module/dispatch.hpp"
#include "util/log.hpp"

namespace velmora::link {

namespace writer_loop {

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
  // Without a requestId in the payload there is nothing to tie a failure to, so such a reply is
  // dropped like other messages.
  if (message.type == core::kCommandResponseType && message.payload.is_object() &&
      message.payload.contains("requestId")) {
    json::OJson failure = json::OJson::object();
    failure["requestId"] = message.payload["requestId"];
    failure["success"] = false;
    failure["error"] = "internal error: " + what;
    core::WsMessage answer{message.type, message.request_id, std::move(failure), message.timestamp};
    try {
      // Uses the standard serialiser, not `serialize`, which has just thrown. If this throws too,
      // control falls through to the warning, which reports the first error.
      return core::serialize_ws_message(answer);
    } catch (...) {
    }
  }
  log::warn(kWriterLogTarget, "worker message could not be serialised — dropped",
            {{"event", message.type}, {"error", what}});
  return std::nullopt;
}

}  // namespace writer_loop

util::Task<void> run_ws_writer(std::shared_ptr<WsFrameSink> sink, core::OutboundReceiver outbound,
                               std::chrono::steady_clock::duration keepalive) {
  return run_ws_writer(std::move(sink), std::move(outbound), keepalive,
                       [](const core::WsMessage& m) { return core::serialize_ws_message(m); });
}

util::Task<void> run_ws_writer(std::shared_ptr<WsFrameSink> sink, core::OutboundReceiver outbound,
                               std::chrono::steady_clock::duration keepalive,
                               MessageSerializer serialize) {
  return writer_loop::run_ws_writer_on<boost::asio::steady_timer>(
      std::move(sink), std::move(outbound), keepalive, std::move(serialize));
}

}  // namespace velmora::link
