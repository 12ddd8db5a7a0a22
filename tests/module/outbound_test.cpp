/*
 * Pins down the JSON envelope exchanged with the controller and the bounded channel that carries
 * outbound messages. Serialised frames are compared byte for byte, and parsing is tried on
 * accepted and rejected texts. The channel is filled in two ways: worker events never wait and are
 * dropped when there is no room, while a terminal event waits up to a limit and reports why it
 * failed. Closing or replacing the receiver stands for the writer going away.
 */
#include "module/outbound.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::core {
namespace {

using namespace std::chrono_literals;

TEST(WsEnvelope, SerialisesKeysInOrderAndLeavesAnAbsentRequestIdOut) {
  WsMessage plain{"worker:register", std::nullopt, json::OJson::object(), 1700000000123};
  // `b` goes in before `a`, so sorted keys would fail the comparison.
  plain.payload["b"] = 1;
  plain.payload["a"] = "x";
  EXPECT_EQ(serialize_ws_message(plain),
            R"({"type":"worker:register","payload":{"b":1,"a":"x"},"timestamp":1700000000123})");

  // A null payload is still written out, unlike an absent request id, and quotes inside the id are
  // escaped.
  WsMessage with_id{"cmd:x", "r-\"1\"", nullptr, 0};
  EXPECT_EQ(serialize_ws_message(with_id),
            R"({"type":"cmd:x","requestId":"r-\"1\"","payload":null,"timestamp":0})");

  // Whatever a module put in the payload, the frame stays valid JSON.
  WsMessage odd{"worker:x", std::nullopt, json::OJson::array(), 5};
  // The byte 0xff is not valid UTF-8 and comes out as the replacement character, bytes ef bf bd.
  // NaN has no JSON form and comes out as null.
  odd.payload.push_back(std::string("bad \xff utf8"));
  odd.payload.push_back(std::numeric_limits<double>::quiet_NaN());
  const std::string text = serialize_ws_message(odd);
  auto back = json::parse(text);
  ASSERT_TRUE(back) << text;
  EXPECT_EQ(text,
            "{\"type\":\"worker:x\",\"payload\":[\"bad \xef\xbf\xbd utf8\",null],"
            "\"timestamp\":5}");
}

TEST(WsEnvelope, WorkerMessageIsStampedWithTheWallClock) {
  const auto before = unix_millis_now();
  WsMessage m = worker_message("worker:gpu_inventory", json::OJson::object());
  const auto after = unix_millis_now();
  EXPECT_FALSE(m.request_id);
  EXPECT_GE(m.timestamp, before);
  EXPECT_LE(m.timestamp, after);
  // Guards the unit: a time in seconds would be about a thousand times too small to pass.
  EXPECT_GT(before, 1600000000000u);
}

TEST(WsEnvelope, ParsesControllerFramesAndRejectsWhatIsNotAnEnvelope) {
  // The unknown key `extra` is ignored, not refused.
  auto full = parse_ws_message(
      R"({"type":"cmd:host_status","requestId":"r1","payload":{"k":[1,2]},"timestamp":7,"extra":1})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->type, "cmd:host_status");
  EXPECT_EQ(full->request_id, "r1");
  EXPECT_EQ(json::to_ordered(full->payload), json::OJson::parse(R"({"k":[1,2]})"));
  EXPECT_EQ(full->timestamp, 7u);

  auto no_id =
      parse_ws_message(R"({"type":"cmd:x","requestId":null,"payload":null,"timestamp":0})");
  ASSERT_TRUE(no_id);
  EXPECT_FALSE(no_id->request_id);

  // An envelope may also be an array holding type, request id, payload and timestamp in that
  // order. All four places are needed: the three-element array further down is rejected.
  auto positional = parse_ws_message(R"(["controller:register_ack",null,{},3])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->type, "controller:register_ack");

  // The payload keeps repeated keys so the command's binder can name them.
  auto dup = parse_ws_message(R"({"type":"cmd:x","payload":{"a":1,"a":2},"timestamp":1})");
  ASSERT_TRUE(dup);
  ASSERT_TRUE(dup->payload.if_object());
  EXPECT_EQ(dup->payload.if_object()->size(), 2u);

  // Each text breaks one rule. A missing payload is refused though a null one is accepted, and a
  // repeated envelope key is refused though repeats inside the payload are kept.
  const char* rejected[] = {
      "not json",
      R"({"payload":{},"timestamp":1})",
      R"({"type":5,"payload":{},"timestamp":1})",
      R"({"type":"cmd:x","timestamp":1})",
      R"({"type":"cmd:x","payload":{}})",
      R"({"type":"cmd:x","payload":{},"timestamp":-1})",
      R"({"type":"cmd:x","type":"cmd:y","payload":{},"timestamp":1})",
      R"({"type":"cmd:x","requestId":7,"payload":{},"timestamp":1})",
      R"(["cmd:x",null,{}])",
      R"("cmd:x")",
  };
  for (const char* text : rejected) EXPECT_FALSE(parse_ws_message(text)) << text;
}

TEST(OutboundChannel, EventsAreDroppedWithAWarningWhenFullAndSilentlyWhenClosed) {
  log::CaptureLogs logs;
  auto [tx, rx] = make_outbound_channel();
  EXPECT_EQ(tx.capacity(), 2048u);
  // Fills the channel to exactly its capacity. The index as payload shows later which event is at
  // the head.
  for (int i = 0; i < 2048; ++i) send_worker_event(tx, worker_message("worker:stats", i));
  EXPECT_FALSE(logs.contains("outbound WS channel full — dropping event"));

  // Full: the producer goes on at once, from a thread that is not part of any runtime.
  std::thread producer([&tx] { send_worker_event(tx, worker_message("worker:progress", 1)); });
  // Nothing reads the channel here, so a send that waited for room would hang this join.
  producer.join();
  auto warning = logs.find("outbound WS channel full — dropping event");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->level, log::Level::Warn);
  ASSERT_NE(warning->field("event"), nullptr);
  EXPECT_EQ(*warning->field("event"), "worker:progress");
  EXPECT_EQ(rx.size(), 2048u);
  // The head is still event 0 and the size is still 2048: when full, the new event is lost and not
  // the oldest.
  EXPECT_EQ(rx.try_recv()->payload, 0);

  logs.clear();
  rx.close();
  send_worker_event(tx, worker_message("worker:late", 1));
  EXPECT_TRUE(logs.events().empty());
}

TEST(OutboundChannel, ADropWarningCanNameTheEventType) {
  log::CaptureLogs logs;
  auto [tx, rx] = make_outbound_channel(1);
  // Takes the only slot, so the next event is the one dropped. `kNamed` puts its type into the
  // message text as well as the field, so the plain wording must not appear.
  send_worker_event(tx, worker_message("worker:a", 0), DropWarning::kNamed);
  send_worker_event(tx, worker_message("worker:activity", 1), DropWarning::kNamed);
  auto warning = logs.find("outbound WS channel full — dropping worker:activity event");
  ASSERT_TRUE(warning);
  EXPECT_EQ(*warning->field("event"), "worker:activity");
  EXPECT_FALSE(logs.contains("outbound WS channel full — dropping event"));
  EXPECT_EQ(rx.size(), 1u);
}

// Takes the sender by value, so the coroutine frame keeps its own while the send is waiting.
util::Task<std::expected<void, TerminalSendFailure>> terminal(OutboundSender tx,
                                                              std::chrono::milliseconds limit) {
  auto sending = send_terminal_event(tx, worker_message("worker:command_response", 1), limit);
  auto sent = co_await std::move(sending);
  co_return sent;
}

TEST(OutboundChannel, TerminalSendWaitsForRoomThenGivesUp) {
  util::Runtime rt(2, 1);
  auto [tx, rx] = make_outbound_channel(1);
  send_worker_event(tx, worker_message("worker:a", 0));

  // Room appears while it waits.
  std::thread reader([&rx] {
    // The pause gives the terminal send time to find the channel full, and 50ms is far below its
    // 5000ms limit.
    std::this_thread::sleep_for(50ms);
    rx.try_recv();
  });
  EXPECT_TRUE(rt.block_on(terminal(tx, 5000ms)).has_value());
  reader.join();
  // The old event went out and the terminal one took its place, so the channel is full again for
  // the next step.
  EXPECT_EQ(rx.size(), 1u);

  // No room within the limit.
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = rt.block_on(terminal(tx, 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), TerminalSendFailure::kTimedOut);

  // Writer gone: fails at once even with room to spare.
  rx = OutboundReceiver(nullptr);
  auto closed = rt.block_on(terminal(tx, 5000ms));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), TerminalSendFailure::kClosed);
}

}  // namespace
}  // namespace velmora::core
