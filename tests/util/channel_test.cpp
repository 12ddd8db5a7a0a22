/*
 * Drives a bounded channel from both ends: plain threads and tasks push values in, one receiver
 * takes them out, and the tests check order, loss, duplicates, closing, time-outs and aborts.
 * Coroutine helpers do the awaiting, run by block_on or spawn. Helpers that take an end by pointer
 * leave it with the test, which must keep it alive until they finish; those that take a Sender by
 * value drop it when they end. The drain helpers run until recv gives nullopt, so the senders must
 * be gone or the receiver closed before a drain can finish.
 */
#include "util/channel.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::util {
namespace {

using namespace std::chrono_literals;
using velmora::testing::eventually;

template <class T>
Task<std::vector<T>> drain(Receiver<T>* rx) {
  std::vector<T> out;
  while (auto v = co_await rx->recv()) out.push_back(std::move(*v));
  co_return out;
}

// Sends the half-open range, so 0 to 200 stops at 199. `tx` goes with the coroutine, and that is
// what lets a drain on the other end finish.
Task<void> send_range(Sender<int> tx, int from, int to) {
  for (int i = from; i < to; ++i) {
    auto sent = co_await tx.send(i);
    EXPECT_TRUE(sent.has_value());
  }
}

TEST(Channel, DeliversInOrderThroughASmallBuffer) {
  Runtime rt(2, 1);
  auto [tx, rx] = channel<int>(4);
  EXPECT_EQ(tx.capacity(), 4u);
  spawn(rt.executor(), send_range(std::move(tx), 0, 200));
  std::vector<int> expected(200);
  for (int i = 0; i < 200; ++i) expected[i] = i;
  EXPECT_EQ(rt.block_on(drain(&rx)), expected);
}

TEST(Channel, TrySendReportsFullAndHandsTheValueBack) {
  // A move-only payload shows that a refused value is moved back through the error: without that,
  // the pointer to 3 would be lost with the failed call.
  auto [tx, rx] = channel<std::unique_ptr<int>>(2);
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)).has_value());
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(2)).has_value());
  auto full = tx.try_send(std::make_unique<int>(3));
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().is_full());
  ASSERT_NE(full.error().value, nullptr);
  EXPECT_EQ(*full.error().value, 3);
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(*rx.try_recv().value(), 1);
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(4)).has_value());
}

// Counts the send forms that fail and hand their own value back, so 3 means all of them did. For
// send_timeout, is_closed also tells a closed channel from an expired limit.
Task<int> send_outcomes(Sender<int>* tx) {
  int closed = 0;
  auto a = tx->try_send(1);
  if (!a && a.error().is_closed() && a.error().value == 1) ++closed;
  auto b = co_await tx->send(2);
  if (!b && b.error().value == 2) ++closed;
  auto c = co_await tx->send_timeout(3, 5s);
  if (!c && c.error().is_closed() && c.error().value == 3) ++closed;
  co_return closed;
}

TEST(Channel, EverySendFormReportsClosedOnceTheReceiverIsGone) {
  Runtime rt(1, 1);
  struct Case {
    const char* label;
    void (*close)(std::optional<Receiver<int>>&);
  };
  const Case cases[] = {
      {"receiver destroyed", [](std::optional<Receiver<int>>& rx) { rx.reset(); }},
      {"receiver closed", [](std::optional<Receiver<int>>& rx) { rx->close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto [tx, rx_value] = channel<int>(4);
    // The optional lets a case destroy the receiver in mid-test with reset; a structured binding
    // would live to the end of the loop body.
    std::optional<Receiver<int>> rx(std::move(rx_value));
    EXPECT_FALSE(tx.is_closed());
    c.close(rx);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(rt.block_on(send_outcomes(&tx)), 3);
  }
}

TEST(Channel, CloseLetsTheReceiverDrainWhatWasQueued) {
  Runtime rt(1, 1);
  auto [tx, rx] = channel<int>(4);
  ASSERT_TRUE(tx.try_send(1).has_value());
  ASSERT_TRUE(tx.try_send(2).has_value());
  rx.close();
  EXPECT_TRUE(rx.is_closed());
  EXPECT_FALSE(tx.try_send(3).has_value());
  // `tx` is still alive here, so it is the close, not the loss of the senders, that ends the drain
  // after 1 and 2.
  EXPECT_EQ(rt.block_on(drain(&rx)), (std::vector<int>{1, 2}));
}

TEST(Channel, RecvDrainsThenEndsWhenEverySenderIsGone) {
  Runtime rt(1, 1);
  auto [tx, rx] = channel<int>(8);
  {
    Sender<int> copy = tx;
    Sender<int> assigned = tx;
    // Assignment drops one handle on the channel and adds another. A miscount would show below:
    // either closed while `tx` still lives, or still open after `tx` has gone.
    assigned = copy;
    ASSERT_TRUE(copy.try_send(1).has_value());
    ASSERT_TRUE(assigned.try_send(2).has_value());
  }
  EXPECT_FALSE(rx.is_closed());
  ASSERT_TRUE(tx.try_send(3).has_value());
  { auto last = std::move(tx); }
  // Closed speaks of the senders, not of the queue: 1, 2 and 3 are still waiting and must come out
  // before nullopt.
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rt.block_on(drain(&rx)), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
}

Task<void> wake_parked_receiver_on_close(Receiver<int>* rx, std::atomic<bool>* ended) {
  auto v = co_await rx->recv();
  EXPECT_EQ(v, std::nullopt);
  ended->store(true);
}

TEST(Channel, ParkedReceiverWakesWhenTheLastSenderGoes) {
  Runtime rt(1, 1);
  auto [tx, rx] = channel<int>(8);
  std::atomic<bool> ended{false};
  auto h = spawn(rt.executor(), wake_parked_receiver_on_close(&rx, &ended));
  // Gives the task time to park in recv. Should it be later than that, it finds the channel
  // already closed and ends the same way.
  std::this_thread::sleep_for(5ms);
  std::thread([tx = std::move(tx)]() mutable { auto gone = std::move(tx); }).join();
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
}

// Plain threads outside the runtime produce; one task consumes. Every message arrives exactly
// once and each thread's messages arrive in the order it sent them.
Task<std::vector<std::pair<int, int>>> drain_pairs(Receiver<std::pair<int, int>>* rx) {
  std::vector<std::pair<int, int>> out;
  while (auto v = co_await rx->recv()) out.push_back(*v);
  co_return out;
}

TEST(Channel, RecvOrKickedReturnsForAKickOnceAndStillDeliversMessages) {
  using Kind = detail::RecvOrKick<int>::Kind;
  Runtime rt(2, 1);
  auto [tx, rx] = channel<int>(4);
  const ChannelKicker<int> kicker = rx.kicker();

  // A kick while nobody waits is remembered for one wait, and goes before a queued message.
  kicker.kick();
  kicker.kick();
  ASSERT_TRUE(tx.try_send(7).has_value());
  EXPECT_EQ(rt.block_on(rx.recv_or_kicked()).kind, Kind::kKicked);
  // Two kicks count as one: a second kKicked here, instead of message 7, would mean they were
  // counted.
  auto got = rt.block_on(rx.recv_or_kicked());
  ASSERT_EQ(got.kind, Kind::kMessage);
  EXPECT_EQ(got.message, 7);

  // A kick from another thread wakes a parked receiver.
  std::thread later([kicker] {
    std::this_thread::sleep_for(20ms);
    kicker.kick();
  });
  EXPECT_EQ(rt.block_on(rx.recv_or_kicked()).kind, Kind::kKicked);
  later.join();

  { auto gone = std::move(tx); }
  // `kicker` is still held, yet the channel reports closed: a kicker does not count as a sender.
  EXPECT_EQ(rt.block_on(rx.recv_or_kicked()).kind, Kind::kClosed);
  // Kicking a channel whose ends are gone does nothing.
  { auto gone = std::move(rx); }
  kicker.kick();
}

TEST(Channel, TrySendFromManyForeignThreads) {
  Runtime rt(2, 1);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  auto [tx, rx] = channel<std::pair<int, int>>(2048);
  std::atomic<int> full_seen{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread captures its own copy of `tx`; with the test's own handle dropped below, the
    // stream ends when the last producer is done.
    producers.emplace_back([t, tx, &full_seen] {
      for (int seq = 0; seq < kPerThread; ++seq) {
        for (;;) {
          auto r = tx.try_send({t, seq});
          if (r) break;
          ASSERT_TRUE(r.error().is_full());
          full_seen.fetch_add(1);
          std::this_thread::yield();
        }
      }
    });
  }
  { auto mine = std::move(tx); }
  auto consumer = spawn(rt.executor(), drain_pairs(&rx));
  for (auto& p : producers) p.join();
  // Two layers come back: the outer one is empty on a time-out, the inner one when the task did
  // not finish normally. The limit turns a lost wake-up into a failure instead of a hang.
  auto got = rt.block_on(with_timeout(10s, consumer.join()));
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  const auto& messages = **got;
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (const auto& [t, seq] : messages) {
    // next[t] is the number due from thread t. After 0 and 1 only 2 passes, so a repeat, a gap or
    // a swap fails here.
    ASSERT_EQ(seq, next[t]) << "thread " << t;
    ++next[t];
  }
}

Task<std::expected<void, SendTimeoutError<int>>> timed_send(Sender<int>* tx, int v,
                                                            std::chrono::milliseconds limit) {
  co_return co_await tx->send_timeout(v, limit);
}

Task<void> recv_after(Receiver<int>* rx, std::chrono::milliseconds delay) {
  co_await sleep_for(delay);
  co_await rx->recv();
}

TEST(Channel, SendTimeoutExpiresWhenFullAndSucceedsWhenRoomFrees) {
  Runtime rt(2, 1);
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(0).has_value());
  const auto start = std::chrono::steady_clock::now();
  auto expired = rt.block_on(timed_send(&tx, 1, 20ms));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(expired.error().is_timeout());
  EXPECT_EQ(expired.error().value, 1);
  EXPECT_GE(waited, 20ms);
  EXPECT_LT(waited, 5s);

  // After about 10 ms this takes the 0 and frees the slot for 2. The expired 1 must not have
  // stayed behind, or try_recv would return it first.
  spawn(rt.executor(), recv_after(&rx, 10ms));
  auto sent = rt.block_on(timed_send(&tx, 2, 5000ms));
  EXPECT_TRUE(sent.has_value());
  EXPECT_EQ(rx.try_recv(), 2);
}

Task<void> send_one(Sender<int>* tx, int v, std::atomic<bool>* entered) {
  entered->store(true);
  auto r = co_await tx->send(v);
  EXPECT_TRUE(r.has_value());
}

TEST(Channel, AbortedSenderLeavesNoValueAndNoStaleWaiter) {
  Runtime rt(2, 1);
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(0).has_value());
  std::atomic<bool> entered_a{false};
  std::atomic<bool> entered_b{false};
  auto aborted = spawn(rt.executor(), send_one(&tx, 100, &entered_a));
  ASSERT_TRUE(eventually([&] { return entered_a.load(); }));
  // `entered_a` is set just before send, so the pause is what lets the task reach its wait. It
  // should be first in line, ahead of the second sender, when it is aborted.
  std::this_thread::sleep_for(5ms);
  auto waiting = spawn(rt.executor(), send_one(&tx, 200, &entered_b));
  ASSERT_TRUE(eventually([&] { return entered_b.load(); }));
  std::this_thread::sleep_for(5ms);
  aborted.abort();
  auto joined = rt.block_on(with_timeout(5s, aborted.join()));
  ASSERT_TRUE(joined.has_value());
  EXPECT_FALSE(joined->has_value());
  // The freed slot must reach the sender still waiting, not the aborted one.
  EXPECT_EQ(rt.block_on(rx.recv()), 0);
  ASSERT_TRUE(rt.block_on(with_timeout(5s, waiting.join())).has_value());
  EXPECT_EQ(rt.block_on(rx.recv()), 200);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  // With capacity 1, this succeeds only if the aborted send has not kept the slot reserved.
  ASSERT_TRUE(tx.try_send(300).has_value());
  EXPECT_EQ(rx.try_recv(), 300);
}

Task<void> recv_one(Receiver<int>* rx, std::atomic<bool>* entered) {
  entered->store(true);
  co_await rx->recv();
  ADD_FAILURE() << "received after abort";
}

TEST(Channel, AbortedReceiverLosesNothing) {
  Runtime rt(2, 1);
  auto [tx, rx] = channel<int>(4);
  std::atomic<bool> entered{false};
  auto aborted = spawn(rt.executor(), recv_one(&rx, &entered));
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  std::this_thread::sleep_for(5ms);
  aborted.abort();
  ASSERT_TRUE(rt.block_on(with_timeout(5s, aborted.join())).has_value());
  // Sent after the aborted task has been joined: 7 must stay queued for the next recv and not go
  // to the cancelled wait.
  ASSERT_TRUE(tx.try_send(7).has_value());
  EXPECT_EQ(rt.block_on(rx.recv()), 7);
}

// Receives with time-outs short enough to keep racing the producer: a recv cancelled just as a
// message arrived must leave that message queued, so every message is seen exactly once.
Task<int> receive_with_short_timeouts(Receiver<int>* rx, int expected_count,
                                      std::vector<int>* seen) {
  int timeouts = 0;
  while (static_cast<int>(seen->size()) < expected_count) {
    // An empty `got` is a time-out, an empty `*got` the end of the channel. If a message were
    // lost, the producer's exit would close the channel and break the loop, leaving the count
    // short instead of spinning.
    auto got = co_await with_timeout(std::chrono::microseconds(50), rx->recv());
    if (!got) {
      ++timeouts;
      continue;
    }
    if (!*got) break;
    seen->push_back(**got);
  }
  co_return timeouts;
}

TEST(Channel, RecvCancelledByTimeoutsNeverDropsMessages) {
  Runtime rt(2, 1);
  constexpr int kCount = 3000;
  auto [tx, rx] = channel<int>(16);
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < kCount; ++i) {
      while (!tx.try_send(i)) std::this_thread::sleep_for(std::chrono::microseconds(i % 3 * 20));
      if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  std::vector<int> seen;
  rt.block_on(receive_with_short_timeouts(&rx, kCount, &seen));
  producer.join();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(seen[i], i);
}

// Many senders with short time-outs against a slow receiver: every send that reported success
// is received exactly once and no failed send's value shows up.
Task<void> send_with_short_timeouts(Sender<int> tx, int base, int count,
                                    std::vector<int>* delivered) {
  for (int i = 0; i < count; ++i) {
    const int v = base + i;
    // The limit cycles through 100, 200, 300 and 400 µs; i = 5 gives 200. A send that fails is not
    // retried, so its value must not turn up at the receiver.
    auto r = co_await tx.send_timeout(v, std::chrono::microseconds(100 + i % 4 * 100));
    if (r) delivered->push_back(v);
  }
}

Task<std::vector<int>> slow_drain(Receiver<int>* rx) {
  std::vector<int> out;
  while (auto v = co_await rx->recv()) {
    out.push_back(*v);
    if (out.size() % 8 == 0) co_await sleep_for(std::chrono::microseconds(200));
  }
  co_return out;
}

TEST(Channel, SendTimeoutsRacingFreedSlotsNeitherLoseNorDuplicate) {
  Runtime rt(3, 1);
  constexpr int kSenders = 4;
  constexpr int kEach = 300;
  auto [tx, rx] = channel<int>(2);
  // Sized up front, so the pointers handed to the tasks stay valid, and one list per sender keeps
  // the tasks from sharing a vector.
  std::vector<std::vector<int>> delivered(kSenders);
  std::vector<TaskHandle<void>> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(
        spawn(rt.executor(), send_with_short_timeouts(tx, s * 100000, kEach, &delivered[s])));
  }
  { auto mine = std::move(tx); }
  auto received = rt.block_on(with_timeout(20s, slow_drain(&rx)));
  ASSERT_TRUE(received.has_value());
  for (auto& s : senders) ASSERT_TRUE(rt.block_on(with_timeout(5s, s.join())).has_value());
  std::multiset<int> expected;
  for (const auto& d : delivered) expected.insert(d.begin(), d.end());
  // Bases 100000 apart with 300 values each cannot overlap, and a multiset ignores order but keeps
  // repeats, so a value received twice breaks the equality.
  EXPECT_EQ(std::multiset<int>(received->begin(), received->end()), expected);
  EXPECT_GT(expected.size(), 0u);
}

}  // namespace
}  // namespace velmora::util
