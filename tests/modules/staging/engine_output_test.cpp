/*
 * Exercises the bounded tail kept of an engine's output, first alone and then through the pump
 * coroutine that reads a pipe into it. The expected value is a plain string of what was written,
 * cut to its last kEngineOutputTailBytes. In the pump tests the read end moves into the pump,
 * which runs until the pipe reaches end of file, so a test must either let the write end close or
 * abort the pump. The tail is held by shared_ptr because the pumps and the test use it at the same
 * time.
 */
#include "modules/staging/engine_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace velmora::staging {
namespace {

using namespace std::chrono_literals;

// Bytes that do not repeat with any period a ring offset error could hide behind.
std::string pattern(std::size_t size, char first, int alphabet) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // With first 'a' and alphabet 26 this runs a, h, o, v, c. The i / 251 term shifts the sequence
    // by one more letter every 251 bytes, so index 251 gives 'q' where the plain step of 7 would
    // give 'p'.
    out[i] = static_cast<char>(first + (i * 7 + i / 251) % alphabet);
  }
  return out;
}

// Writes `bytes` in pieces of `piece` and closes the write end, on a thread of its own: a pipe
// holds far less than an engine may print before anyone reads.
std::thread writer(util::UniqueFd fd, std::string bytes, std::size_t piece) {
  // The closure owns the descriptor, so it is closed when the thread finishes, on the early return
  // too. That close is the end of file the pump waits for.
  return std::thread([fd = std::move(fd), bytes = std::move(bytes), piece]() mutable {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::write(fd.get(), bytes.data() + at, std::min(piece, bytes.size() - at));
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  });
}

// Both pumps are spawned before either is joined, so they append to the tail concurrently. Joining
// the first does not hold up the second.
util::Task<void> pump_both(util::UniqueFd a, util::UniqueFd b,
                           std::shared_ptr<EngineOutputTail> tail) {
  auto first = util::spawn(pump_engine_output(std::move(a), tail), "stdout pump");
  auto second = util::spawn(pump_engine_output(std::move(b), tail), "stderr pump");
  auto joining_first = first.join();
  auto first_done = co_await std::move(joining_first);
  EXPECT_TRUE(first_done);
  auto joining_second = second.join();
  auto second_done = co_await std::move(joining_second);
  EXPECT_TRUE(second_done);
}

TEST(EngineOutputTail, KeepsTheLastBytesInOrderWhateverTheAppendSizes) {
  constexpr std::size_t kCap = kEngineOutputTailBytes;
  struct Case {
    const char* name;
    std::vector<std::size_t> appends;
  };
  const Case cases[] = {
      {"under the capacity", {10, 4096, 1}},
      {"exactly full", {kCap - 3, 3}},
      {"one byte past full", {kCap - 1, 2}},
      {"a partial ring overtaken by one large append", {1000, kCap - 10}},
      {"wrapping several times", {4096, kCap, 4000, 70000, 200000, 150000, 5}},
      {"one append above the capacity", {17, kCap + 12345}},
      {"small appends around the end of the buffer", {kCap - 5, 3, 3, 3, kCap - 4, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineOutputTail tail;
    std::string all;
    for (std::size_t size : c.appends) {
      // The start value depends on how much came before, so neighbouring appends differ. The bytes
      // include zero and values above 127, so the tail has to treat them as raw data.
      const std::string bytes = pattern(size, static_cast<char>(all.size() % 97), 128);
      tail.append(bytes);
      all += bytes;
    }
    // The min keeps the subtraction from wrapping while less than the capacity was written: 10 +
    // 4096 + 1 bytes start at offset 0, whereas 17 + kCap + 12345 start at offset 12362.
    const std::string expected = all.substr(all.size() - std::min(all.size(), kCap));
    EXPECT_EQ(tail.size(), expected.size());
    EXPECT_TRUE(tail.content() == expected);
  }
}

TEST(EngineOutputPump, KeepsTheLastBytesOfWhatTheEngineWrote) {
  struct Case {
    const char* name;
    std::size_t written;
  };
  const Case cases[] = {
      {"a pipe closed at once", 0}, {"a short line", 12}, {"300000 bytes", 300000}};
  util::Runtime runtime(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestPipe pipe;
    const std::string bytes = pattern(c.written, 'a', 26);
    std::thread engine = writer(std::move(pipe.write_end), bytes, 10000);
    auto tail = std::make_shared<EngineOutputTail>();
    // The writer must already be running here, because block_on returns only after the pump has
    // seen the pipe close.
    runtime.block_on(pump_engine_output(std::move(pipe.read_end), tail));
    engine.join();
    const std::string expected =
        bytes.substr(bytes.size() - std::min(bytes.size(), kEngineOutputTailBytes));
    EXPECT_EQ(tail->size(), expected.size());
    EXPECT_TRUE(tail->content() == expected);
  }
}

TEST(EngineOutputPump, TwoPumpsShareOneTailAndKeepEachPipesOrder) {
  util::Runtime runtime(2);
  testing::TestPipe out;
  testing::TestPipe err;
  const std::string out_bytes = pattern(90000, 'a', 26);
  const std::string err_bytes = pattern(70000, 'A', 26);
  std::thread out_writer = writer(std::move(out.write_end), out_bytes, 3000);
  std::thread err_writer = writer(std::move(err.write_end), err_bytes, 5000);
  auto tail = std::make_shared<EngineOutputTail>();
  runtime.block_on(pump_both(std::move(out.read_end), std::move(err.read_end), tail));
  out_writer.join();
  err_writer.join();

  const std::string content = tail->content();
  // All 160000 bytes must still be there, so this test depends on a tail capacity of at least that
  // much.
  ASSERT_EQ(content.size(), out_bytes.size() + err_bytes.size());
  std::string from_out;
  std::string from_err;
  // How the two streams interleave is up to scheduling, so only the order within each is checked.
  // Upper case letters sort below 'a', which tells the streams apart.
  for (char c : content) (c >= 'a' ? from_out : from_err).push_back(c);
  EXPECT_TRUE(from_out == out_bytes);
  EXPECT_TRUE(from_err == err_bytes);
}

TEST(EngineOutputPump, AnAbortedPumpClosesItsPipe) {
  util::Runtime runtime(1);
  testing::TestPipe pipe;
  auto tail = std::make_shared<EngineOutputTail>();
  // Six bytes fit in the pipe without a reader. The write end stays open from here on, so the pump
  // cannot finish through end of file and only the abort can end it.
  ASSERT_EQ(::write(pipe.write_end.get(), "ready\n", 6), 6);
  auto pump = util::spawn(runtime.executor(), pump_engine_output(std::move(pipe.read_end), tail));
  // Waits at most about a second (500 times 2 ms) for the pump to take the bytes, so the abort
  // hits a pump that is already reading.
  for (int i = 0; i < 500 && tail->size() < 6; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(tail->content(), "ready\n");

  pump.abort();
  ASSERT_TRUE(runtime.block_on(util::with_timeout(5s, pump.join())));
  // An engine writing now learns that nobody reads any more.
  pollfd writable{pipe.write_end.get(), POLLOUT, 0};
  ASSERT_EQ(::poll(&writable, 1, 5000), 1);
  // poll reports POLLERR without being asked for it once a pipe has no reader left. A return of 1
  // could also mean plain POLLOUT, so this flag is the real check.
  EXPECT_TRUE(writable.revents & POLLERR);
}

}  // namespace
}  // namespace velmora::staging
