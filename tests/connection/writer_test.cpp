#include "connection/writer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/beast_sink.hpp"
#include "connection/writer_loop.hpp"
#include "module/outbound.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"
#include "util/sync.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::link {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velmora::testing::eventually;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
namespace asio = boost::asio;

constexpr std::string_view kWriteWarning =
    "controller WebSocket write failed or timed out; reconnecting";

core::WsMessage event(std::string type, int n) {
  return core::WsMessage{std::move(type), std::nullopt, n, 1000};
}

// ---- the writer's own rules, through a scripted sink ----------------------------------------

// A steady clock that stands still until the test moves it, so that whether a ping is due is
// decided by where the test put the clock, not by how quickly a busy machine ran the writer.
struct HandMovedClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<HandMovedClock>;
  static constexpr bool is_steady = true;

  static time_point now() { return time_point(duration(reading.load())); }
  static void set(duration since_start) { reading.store(since_start.count()); }

  static inline std::atomic<rep> reading{0};
};

// Timers on that clock look at it every millisecond, so one moved past their expiry fires soon.
struct HandMovedWaitTraits {
  static HandMovedClock::duration to_wait_duration(const HandMovedClock::duration& d) {
    return std::min<HandMovedClock::duration>(d, 1ms);
  }
  static HandMovedClock::duration to_wait_duration(const HandMovedClock::time_point& t) {
    return to_wait_duration(t - HandMovedClock::now());
  }
};

using HandMovedTimer = asio::basic_waitable_timer<HandMovedClock, HandMovedWaitTraits>;

util::Task<void> run_writer_on_hand_clock(std::shared_ptr<WsFrameSink> sink,
                                          core::OutboundReceiver outbound,
                                          HandMovedClock::duration keepalive) {
  return writer_loop::run_ws_writer_on<HandMovedTimer>(
      std::move(sink), std::move(outbound), keepalive,
      [](const core::WsMessage& m) { return core::serialize_ws_message(m); });
}

struct Written {
  std::string frame;  // the text, or "<ping>"
  // Where the hand-moved clock stood when the writer handed the frame over.
  HandMovedClock::duration at;
};

class ScriptedSink final : public WsFrameSink {
 public:
  // Delays applied to the n-th write (text or ping), counted from 0.
  std::vector<std::chrono::milliseconds> delays;
  std::optional<std::size_t> fail_at;
  // The n-th write waits for release().
  std::optional<std::size_t> hold_at;

  util::Task<std::expected<void, std::string>> write_text(std::string text) override {
    return write(std::move(text), HandMovedClock::now().time_since_epoch());
  }
  util::Task<std::expected<void, std::string>> write_ping() override {
    return write("<ping>", HandMovedClock::now().time_since_epoch());
  }
  // A delayed write ends at once, failed, when the writer gives it up.
  void abort_write() override {
    aborted_.store(true);
    abort_.notify_waiters();
  }
  void release() { release_.notify_one(); }

  std::vector<Written> frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // Writes the writer has begun, finished or not.
  std::size_t started() const { return calls_.load(); }

 private:
  util::Task<std::expected<void, std::string>> write(std::string frame,
                                                     HandMovedClock::duration at) {
    const std::size_t n = calls_++;
    if (hold_at == n) {
      auto held = util::with_timeout(10s, release_.notified());
      if (!co_await std::move(held)) co_return std::unexpected(std::string("never released"));
    }
    if (n < delays.size()) {
      auto pause = util::with_timeout(delays[n], abort_.notified());
      co_await std::move(pause);
      if (aborted_.load()) co_return std::unexpected(std::string("aborted"));
    }
    if (fail_at == n) co_return std::unexpected(std::string("broken pipe"));
    std::lock_guard lock(mu_);
    frames_.push_back({std::move(frame), at});
    co_return std::expected<void, std::string>();
  }

  std::atomic<std::size_t> calls_{0};
  std::atomic<bool> aborted_{false};
  util::Notify abort_;
  util::Notify release_;
  mutable std::mutex mu_;
  std::vector<Written> frames_;
};

std::vector<std::string> frame_texts(const std::vector<Written>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.frame);
  return out;
}

TEST(WsWriter, PingsEveryPeriodWhileIdleAndEndsQuietlyWhenTheSendersAreGone) {
  log::CaptureLogs logs;
  util::Runtime rt(2, 1);
  HandMovedClock::set(0ms);
  auto sink = std::make_shared<ScriptedSink>();
  auto [tx, rx] = core::make_outbound_channel();
  // Written at once: the writer has started, and its first tick is set, before the clock moves.
  core::send_worker_event(tx, event("worker:hello", 0));
  auto writer =
      util::spawn(rt.executor(), run_writer_on_hand_clock(sink, std::move(rx), 60ms), "writer");
  ASSERT_TRUE(eventually([&] { return sink->frames().size() == 1; }, 10s));
  for (int tick = 1; tick <= 3; ++tick) {
    HandMovedClock::set(tick * 60ms);
    ASSERT_TRUE(eventually([&] { return sink->frames().size() >= 1u + tick; }, 10s)) << tick;
  }
  tx = core::OutboundSender(nullptr);
  auto ended = rt.block_on(util::with_timeout(5s, writer.join()));
  ASSERT_TRUE(ended && ended->has_value());

  const auto frames = sink->frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].at, 0ms);
  for (int tick = 1; tick <= 3; ++tick) {
    EXPECT_EQ(frames[tick].frame, "<ping>");
    EXPECT_EQ(frames[tick].at, tick * 60ms);
  }
  EXPECT_FALSE(logs.contains(kWriteWarning));
}

TEST(WsWriter, AReplyThatCannotBeSerialisedIsAnsweredAsAnInternalError) {
  log::CaptureLogs logs;
  util::Runtime rt(2, 1);
  auto sink = std::make_shared<ScriptedSink>();
  auto [tx, rx] = core::make_outbound_channel();
  // Serialisation fails for any message whose payload carries "poison".
  MessageSerializer serialize = [](const core::WsMessage& m) {
    if (m.payload.is_object() && m.payload.contains("poison")) throw std::length_error("too big");
    return core::serialize_ws_message(m);
  };
  core::WsMessage reply = core::worker_message(
      "worker:command_response",
      velmora::json::OJson{
          {"requestId", "r7"}, {"success", true}, {"data", velmora::json::OJson{{"poison", 1}}}});
  reply.payload["poison"] = true;
  reply.timestamp = 5;
  ASSERT_TRUE(tx.try_send(reply));
  ASSERT_TRUE(
      tx.try_send(core::worker_message("worker:stats", velmora::json::OJson{{"poison", 1}})));
  ASSERT_TRUE(tx.try_send(core::worker_message("worker:stats", velmora::json::OJson{{"ok", 1}})));
  tx = core::OutboundSender(nullptr);
  rt.block_on(run_ws_writer(sink, std::move(rx), 10s, serialize));

  const auto frames = frame_texts(sink->frames());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0],
            R"({"type":"worker:command_response","payload":{"requestId":"r7","success":false,)"
            R"("error":"internal error: too big"},"timestamp":5})");
  EXPECT_NE(frames[1].find(R"("ok":1)"), std::string::npos);
  auto dropped = logs.find("worker message could not be serialised — dropped");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped->field("event"), "worker:stats");
}

TEST(WsWriter, ADuePingGoesFirstAndLateTicksDoNotBunch) {
  util::Runtime rt(2, 1);
  HandMovedClock::set(0ms);
  auto sink = std::make_shared<ScriptedSink>();
  // The write of "a" lasts until the clock has passed three ticks, with "b" waiting behind it.
  sink->hold_at = 2;
  auto [tx, rx] = core::make_outbound_channel();
  core::send_worker_event(tx, event("worker:x", 1));
  auto writer =
      util::spawn(rt.executor(), run_writer_on_hand_clock(sink, std::move(rx), 100ms), "writer");
  auto written = [&](std::size_t count) {
    return eventually([&] { return sink->frames().size() >= count; }, 10s);
  };
  ASSERT_TRUE(written(1));
  // A message just before the first tick goes out alone: the ping is not due yet.
  HandMovedClock::set(99ms);
  core::send_worker_event(tx, event("worker:y", 2));
  ASSERT_TRUE(written(2));
  core::send_worker_event(tx, event("worker:a", 3));
  ASSERT_TRUE(eventually([&] { return sink->started() == 3; }, 10s));
  core::send_worker_event(tx, event("worker:b", 4));
  HandMovedClock::set(350ms);
  sink->release();
  ASSERT_TRUE(written(5));
  // One period after the late ping, less a moment: still nothing due.
  HandMovedClock::set(449ms);
  core::send_worker_event(tx, event("worker:c", 5));
  ASSERT_TRUE(written(6));
  HandMovedClock::set(450ms);
  ASSERT_TRUE(written(7));
  writer.abort();
  rt.block_on(writer.join());

  const auto frames = sink->frames();
  const std::vector<std::pair<std::string, HandMovedClock::duration>> expected = {
      {R"({"type":"worker:x","payload":1,"timestamp":1000})", 0ms},
      {R"({"type":"worker:y","payload":2,"timestamp":1000})", 99ms},
      {R"({"type":"worker:a","payload":3,"timestamp":1000})", 99ms},
      // The ticks at 100, 200 and 300 ms, all missed, answered by one ping ahead of "b"...
      {"<ping>", 350ms},
      {R"({"type":"worker:b","payload":4,"timestamp":1000})", 350ms},
      {R"({"type":"worker:c","payload":5,"timestamp":1000})", 449ms},
      // ...and the next a full period after it.
      {"<ping>", 450ms},
  };
  ASSERT_EQ(frames.size(), expected.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].frame, expected[i].first);
    EXPECT_EQ(frames[i].at, expected[i].second);
  }
}

TEST(WsWriter, AFailedOrStuckWriteEndsTheWriterWithTheWarning) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> delays;
    std::optional<std::size_t> fail_at;
    const char* error;
    std::size_t written;
  };
  const Case cases[] = {
      {"error on the second frame", {}, 1, "broken pipe", 1},
      // Three periods of 50 ms pass without the write completing.
      {"stuck first frame", {10s}, std::nullopt, "timed out", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureLogs logs;
    util::Runtime rt(2, 1);
    auto sink = std::make_shared<ScriptedSink>();
    sink->delays = c.delays;
    sink->fail_at = c.fail_at;
    auto [tx, rx] = core::make_outbound_channel();
    for (int i = 0; i < 3; ++i) core::send_worker_event(tx, event("worker:e", i));
    const auto start = Clock::now();
    // A failed write ends the writer by itself: on a clock that never moves, no limit can.
    HandMovedClock::set(0ms);
    auto running = c.delays.empty() ? run_writer_on_hand_clock(sink, std::move(rx), 50ms)
                                    : run_ws_writer(sink, std::move(rx), 50ms);
    auto ended = rt.block_on(
        util::with_timeout(5s, util::spawn(rt.executor(), std::move(running)).join()));
    ASSERT_TRUE(ended && ended->has_value());
    if (!c.delays.empty()) EXPECT_GE(Clock::now() - start, 150ms);
    EXPECT_EQ(sink->frames().size(), c.written);
    auto warning = logs.find(kWriteWarning);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level, log::Level::Warn);
    EXPECT_EQ(*warning->field("error"), c.error);
  }
}

// ---- over a real WebSocket on loopback -------------------------------------------------------

using ClientWs = websocket::stream<beast::tcp_stream>;

// A plain WebSocket peer on 127.0.0.1 that records what arrives, or stops reading on request.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(bool read_frames) : acceptor_(io_, tcp::endpoint(tcp::v4(), 0)) {
    thread_ = std::thread([this, read_frames] { serve(read_frames); });
  }
  ~LoopbackPeer() {
    stop_ = true;
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  std::vector<std::string> frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  void serve(bool read_frames) {
    tcp::socket socket(io_);
    acceptor_.accept(socket);
    ws_.emplace(std::move(socket));
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) record("<ping>");
    });
    boost::system::error_code ec;
    ws_->accept(ec);
    if (ec) return;
    if (!read_frames) {
      while (!stop_) std::this_thread::sleep_for(5ms);
      return;
    }
    for (;;) {
      beast::flat_buffer buffer;
      ws_->read(buffer, ec);
      if (ec) return;
      record((ws_->got_text() ? "" : "<binary>") + beast::buffers_to_string(buffer.data()));
    }
  }

  void record(std::string frame) {
    std::lock_guard lock(mu_);
    frames_.push_back(std::move(frame));
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<websocket::stream<tcp::socket>> ws_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> frames_;
  std::thread thread_;
};

std::shared_ptr<ClientWs> connect_client(util::Runtime& rt, std::uint16_t port) {
  auto ws = std::make_shared<ClientWs>(asio::make_strand(rt.executor()));
  beast::get_lowest_layer(*ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws->handshake("127.0.0.1", "/ws/worker");
  return ws;
}

TEST(WsWriterOverWebSocket, DeliversTextFramesInQueueOrderWithPingsBetween) {
  log::CaptureLogs logs;
  util::Runtime rt(3, 1);
  LoopbackPeer peer(true);
  auto ws = connect_client(rt, peer.port());
  auto [tx, rx] = core::make_outbound_channel();
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    core::WsMessage m = event("worker:stats", i);
    if (i == 7) m.request_id = "r7";
    expected.push_back(core::serialize_ws_message(m));
    core::send_worker_event(tx, std::move(m));
  }
  auto writer = util::spawn(
      rt.executor(),
      run_ws_writer(std::make_shared<BeastFrameSink<ClientWs>>(ws), std::move(rx), 50ms), "writer");
  // Producers on other threads keep going while the writer drains.
  std::thread more([&tx, &expected] {
    for (int i = 200; i < 400; ++i) {
      core::WsMessage m = event("worker:stats", i);
      expected.push_back(core::serialize_ws_message(m));
      core::send_worker_event(tx, std::move(m));
    }
  });
  more.join();
  ASSERT_TRUE(eventually(
      [&] {
        // Counted apart: in a slow run extra pings must not stand in for texts still on the way.
        auto frames = peer.frames();
        const auto pings =
            static_cast<std::size_t>(std::count(frames.begin(), frames.end(), "<ping>"));
        return pings >= 2 && frames.size() - pings >= expected.size();
      },
      10s));
  tx = core::OutboundSender(nullptr);
  auto ended = rt.block_on(util::with_timeout(5s, writer.join()));
  ASSERT_TRUE(ended && ended->has_value());

  std::vector<std::string> texts;
  for (auto& f : peer.frames()) {
    if (f != "<ping>") texts.push_back(f);
  }
  EXPECT_EQ(texts, expected);
  EXPECT_FALSE(logs.contains(kWriteWarning));
}

std::vector<core::WsMessage> large_messages(int count) {
  std::vector<core::WsMessage> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(core::WsMessage{"worker:log_chunk", std::nullopt,
                                  std::string(1 << 20, static_cast<char>('a' + i % 26)), 1});
  }
  return out;
}

TEST(WsWriterOverWebSocket, APeerThatStopsReadingEndsTheWriterAfterThreePeriods) {
  log::CaptureLogs logs;
  util::Runtime rt(3, 1);
  LoopbackPeer peer(false);
  auto ws = connect_client(rt, peer.port());
  auto [tx, rx] = core::make_outbound_channel();
  for (auto& m : large_messages(64)) core::send_worker_event(tx, std::move(m));
  auto writer = util::spawn(
      rt.executor(),
      run_ws_writer(std::make_shared<BeastFrameSink<ClientWs>>(ws), std::move(rx), 100ms));
  auto ended = rt.block_on(util::with_timeout(10s, writer.join()));
  ASSERT_TRUE(ended) << "writer still blocked";
  EXPECT_TRUE(ended->has_value());
  auto warning = logs.find(kWriteWarning);
  ASSERT_TRUE(warning);
  EXPECT_EQ(*warning->field("error"), "timed out");
}

TEST(WsWriterOverWebSocket, AbortingTheWriterCancelsABlockedWrite) {
  util::Runtime rt(3, 1);
  LoopbackPeer peer(false);
  auto ws = connect_client(rt, peer.port());
  auto [tx, rx] = core::make_outbound_channel();
  for (auto& m : large_messages(64)) core::send_worker_event(tx, std::move(m));
  auto writer = util::spawn(
      rt.executor(),
      run_ws_writer(std::make_shared<BeastFrameSink<ClientWs>>(ws), std::move(rx), 10s));
  // Give it time to fill the socket buffers and block.
  ASSERT_TRUE(eventually([&] { return !writer.is_finished(); }, 10s));
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(writer.is_finished());
  writer.abort();
  auto ended = rt.block_on(util::with_timeout(5s, writer.join()));
  ASSERT_TRUE(ended) << "abort did not reach the blocked write";
  ASSERT_FALSE(ended->has_value());
  EXPECT_TRUE(ended->error().is_cancelled());
}

// Counts the writes the writer has begun, so an abort can be aimed at one in flight.
class CountingSink final : public WsFrameSink {
 public:
  explicit CountingSink(std::shared_ptr<WsFrameSink> inner) : inner_(std::move(inner)) {}

  util::Task<std::expected<void, std::string>> write_text(std::string text) override {
    ++started;
    return inner_->write_text(std::move(text));
  }
  util::Task<std::expected<void, std::string>> write_ping() override {
    ++started;
    return inner_->write_ping();
  }
  void abort_write() override { inner_->abort_write(); }

  std::atomic<int> started{0};

 private:
  std::shared_ptr<WsFrameSink> inner_;
};

// The abort must reach the stream operation on the stream's own strand: one delivered from the
// aborted task's thread, or after the operation has completed, corrupts the stream or touches
// freed state (the process crashes now and then). Aim the abort at different points of a write,
// against a peer that drains quickly (the write is often just completing) and one that never
// reads (the write is blocked), many times over.
TEST(WsWriterOverWebSocket, AbortingTheWriterDuringAWriteLeavesNothingBehind) {
  constexpr int kRounds = 150;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const bool peer_reads = round % 2 == 0;
    const int abort_after = 1 + (round / 2) % 4;
    LoopbackPeer peer(peer_reads);
    util::Runtime rt(3, 1);
    auto ws = connect_client(rt, peer.port());
    auto [tx, rx] = core::make_outbound_channel();
    for (int i = 0; i < 8; ++i) {
      core::send_worker_event(
          tx, core::WsMessage{"worker:log_chunk", std::nullopt, std::string(64 << 10, 'x'),
                              static_cast<std::uint64_t>(i)});
    }
    auto sink = std::make_shared<CountingSink>(std::make_shared<BeastFrameSink<ClientWs>>(ws));
    auto writer = util::spawn(rt.executor(), run_ws_writer(sink, std::move(rx), 10s), "writer");
    // Spin rather than sleep: the abort should land within the write, not long after it. The
    // extra spins scatter it over the write's phases from round to round.
    const auto give_up = Clock::now() + 10s;
    while (sink->started.load() < abort_after) {
      ASSERT_LT(Clock::now(), give_up) << "the writer never started write " << abort_after;
    }
    for (int spin = 0; spin < (round * 997) % 20000; ++spin) {
      std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    writer.abort();
    auto ended = rt.block_on(util::with_timeout(5s, writer.join()));
    ASSERT_TRUE(ended) << "abort did not end the writer";
    ASSERT_FALSE(ended->has_value());
    EXPECT_TRUE(ended->error().is_cancelled());
    // The cancelled operation unwinds on the stream's strand and lets the stream go.
    sink.reset();
    ASSERT_TRUE(eventually([&] { return ws.use_count() == 1; }, 10s));
    ws.reset();
  }
}

}  // namespace
}  // namespace velmora::link
