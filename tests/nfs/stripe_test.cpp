/*
 * Tests a read that copies one origin file through several concurrent readers into a partial file.
 * The first tests drive the reordering of chunks and the ramp that sets the number of readers
 * without any network. The others read from a live origin, with window measurements taken from a
 * script so that the ramp's decisions do not depend on the machine's speed. Failures, stalls and
 * held writers are forced through a relay, a file size limit or the traffic gate, and the tests
 * then look at the partial file, the statistics and the connections left open.
 */
#include "modules/cache/origin/nfs/stripe.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nfsc/libnfs-raw-nfs.h>

#include "modules/bandwidth/bandwidth.hpp"
#include "modules/cache/origin/nfs/walk.hpp"
#include "modules/traffic/traffic.hpp"
#include "nfs/origin_fixture.hpp"
#include "support/rpc_relay.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"

namespace velmora::cache::nfs_test {
namespace {

using namespace std::chrono_literals;
using testing::RpcRelay;
using Decision = StripeWindowDecision;

// Also the size of one chunk: a range is cut into pieces of this length counted from its start,
// not from the start of the file.
constexpr std::uint64_t kStripeMiB = 1048576;

// ---- pure parts ---------------------------------------------------------------------------

TEST(StripeDrain, ChunksThatArriveEarlyWaitForTheirTurn) {
  std::map<std::uint64_t, std::string> pending;
  std::vector<std::string> written;
  // The number of chunks written so far is the index due next. With only chunk 2 pending, index 0
  // is due and nothing comes out; chunk 0 then leaves alone, and chunk 1 releases both itself and
  // the waiting chunk 2 in one drain.
  auto drain = [&] {
    while (auto chunk = take_in_order(pending, written.size())) written.push_back(*chunk);
  };
  pending.emplace(2, "c");
  drain();
  EXPECT_TRUE(written.empty());
  pending.emplace(0, "a");
  drain();
  EXPECT_EQ(written, (std::vector<std::string>{"a"}));
  pending.emplace(1, "b");
  drain();
  EXPECT_EQ(written, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(pending.empty());
}

TEST(StripeRamp, GrowsWhileEachNewcomerPaysAndFreezesAtTheFirstThatDoesNot) {
  // One measurement handed to the ramp and the decision expected back. The defaults mean plenty of
  // chunks left and no limiter, so a case that sets neither is decided by throughput alone.
  struct Window {
    double throughput;
    Decision decision;
    std::uint64_t chunks_left = 1000;
    std::uint64_t limiter_max = 0;
  };
  struct Case {
    std::string name;
    std::vector<Window> windows;
    std::uint32_t fan_out;
    bool frozen;
  };
  // Stands for a window without a measurement. It must not replace the best throughput so far,
  // since the next newcomer is judged against that.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Windows 0, 2, 4, 6 and 8 each add a reader, which takes the pool from one to six; the odd
  // windows in between judge the newcomer. From window 10 on the pool is full, so even doubled
  // throughput changes nothing.
  std::vector<Window> doubling;
  for (int i = 0; i < 14; ++i) {
    const bool grows = i % 2 == 0 && i < 10;
    doubling.push_back({std::pow(2.0, i), grows ? Decision::kGrow : Decision::kKeep});
  }
  // A newcomer has to beat the best throughput so far by more than 12 %. After 100 the bar is 112,
  // so 112 is retired and 113 stays. After 113 the bar is 126.56, so 126.5 is retired while 127
  // stays. A retirement also freezes the ramp, which is why a later 500 or 1000 no longer makes it
  // grow.
  const std::vector<Case> cases = {
      {"a newcomer worth exactly 12 % more is retired",
       {{100, Decision::kGrow}, {112, Decision::kRetire}, {1000, Decision::kKeep}},
       1,
       true},
      {"newcomers worth more stay until one is not",
       {{100, Decision::kGrow},
        {113, Decision::kKeep},
        {113, Decision::kGrow},
        {126.5, Decision::kRetire},
        {500, Decision::kKeep}},
       2,
       true},
      {"never more than six readers", doubling, 6, false},
      {"at 90 % of the limiter's maximum nothing grows",
       {{900, Decision::kKeep, 1000, 1000}, {899, Decision::kGrow, 1000, 1000}},
       2,
       false},
      {"32 chunks left or fewer: nothing grows",
       {{100, Decision::kKeep, 32}, {100, Decision::kGrow, 33}},
       2,
       false},
      {"a newcomer is judged even when little is left",
       {{100, Decision::kGrow, 33}, {100, Decision::kRetire, 1}},
       1,
       true},
      {"a window that measured nothing keeps the best so far",
       {{100, Decision::kGrow},
        {113, Decision::kKeep},
        {nan, Decision::kGrow},
        {127, Decision::kKeep}},
       3,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The ramp remembers its best window, its newcomer and whether it is frozen, so each case
    // needs a new one and has to feed its windows in order.
    StripeRamp ramp;
    for (std::size_t i = 0; i < c.windows.size(); ++i) {
      const Window& w = c.windows[i];
      EXPECT_EQ(ramp.on_window(w.throughput, w.chunks_left, w.limiter_max).decision, w.decision)
          << "window " << i;
    }
    // A newcomer counts from the moment of the decision to grow: a case whose last window grows
    // ends with 2 although that reader was not judged yet.
    EXPECT_EQ(ramp.fan_out(), c.fan_out);
    EXPECT_EQ(ramp.frozen(), c.frozen);
  }
}

// ---- reads from the origin ----------------------------------------------------------------

// Measures that ignore the clock: each window gets the next value of `script`, then the last one
// again and again.
std::function<double(std::uint64_t, std::chrono::nanoseconds)> scripted(
    std::vector<double> script) {
  // The position is shared because a std::function may be copied: copies go on in the same script
  // instead of starting it again.
  auto calls = std::make_shared<std::size_t>(0);
  return [script = std::move(script), calls](std::uint64_t, std::chrono::nanoseconds) {
    // With {100, 112, 1000} the calls give 100, 112, 1000, 1000 and so on. The script must hold at
    // least one value, since the last index is size() - 1.
    const std::size_t i = std::min(*calls, script.size() - 1);
    ++*calls;
    return script[i];
  };
}

// Tuning for tests: every message ends a window. The limits stay the product's: a read is meant
// to finish, however long a loaded machine takes; a test of a stall sets its own.
StripedReadTuning quick(std::function<double(std::uint64_t, std::chrono::nanoseconds)> measure) {
  StripedReadTuning tuning;
  tuning.window = 0ns;
  tuning.measure = std::move(measure);
  return tuning;
}

struct Outcome {
  std::expected<StripedReadStats, std::string> result;
  // The amounts of the (kReceived, amount) reports, in order.
  std::vector<std::uint64_t> received;
};

class StripedRead : public OriginTest {
 public:
  // Opens the origin on first use and looks the name up from its root. It throws because it
  // returns a value, and a GoogleTest ASSERT works only in functions that return void.
  NfsFileHandle handle(const std::string& name) {
    if (!origin_) open();
    auto found = runtime_.block_on(nfs_lookup_path(*origin_, origin_->root, name));
    if (!found || !std::holds_alternative<NfsFound>(*found)) {
      throw std::runtime_error("no file " + name);
    }
    return std::get<NfsFound>(*found).handle;
  }

  // Blocks until the read has ended, so a test that has to act during the read needs a second
  // thread. The handle is looked up through the fixture's own origin, while the read connects with
  // the settings built here; `nfs_port` can thus send the read through a relay and leave the
  // lookup alone.
  Outcome read(const std::string& name, const std::filesystem::path& partial, std::uint64_t start,
               std::uint64_t end, StripedReadTuning tuning,
               std::shared_ptr<bandwidth::BandwidthLimiter> limiter = {},
               std::optional<std::uint16_t> nfs_port = {}) {
    core::NfsOrigin settings = peer().settings(name_);
    if (nfs_port) settings.nfs_port = nfs_port;
    Outcome outcome;
    // Capturing the outcome by reference works because block_on returns after the read is done,
    // while the outcome is still in scope.
    CopyProgressSink progress = [&outcome](CopyProgress kind, std::uint64_t amount) {
      EXPECT_EQ(kind, CopyProgress::kReceived);
      outcome.received.push_back(amount);
    };
    outcome.result = runtime_.block_on(striped_nfs_read(settings, handle(name), partial, start, end,
                                                        std::move(limiter), std::move(progress),
                                                        std::move(tuning)));
    return outcome;
  }

  testing::TempDir local_;
};

std::uint64_t sum(const std::vector<std::uint64_t>& amounts) {
  std::uint64_t total = 0;
  for (std::uint64_t a : amounts) total += a;
  return total;
}

TEST_F(StripedRead, CopiesTheRangeChunkByChunkIntoThePartialFile) {
  struct Case {
    std::string name;
    std::uint64_t start;
    std::uint64_t end;
    std::vector<std::uint64_t> received;
  };
  // The file is 2097153 bytes long. Resumed at 5, there are 2097148 bytes to go: one full chunk of
  // 1048576 and a last one of 1048572, which is the chunk size less 4.
  const std::uint64_t size = 2 * kStripeMiB + 1;
  const std::vector<Case> cases = {
      {"exactly one chunk", 0, kStripeMiB, {kStripeMiB}},
      {"one byte more than a chunk", 0, kStripeMiB + 1, {kStripeMiB, 1}},
      {"resumed inside the file", 5, size, {kStripeMiB, kStripeMiB - 4}},
      {"nothing left", size, size, {}},
  };
  file("model.bin", pattern(size));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is the same for all cases, so each one writes the file's starting content anew
    // before its read.
    const auto partial = local_ / "partial";
    // A fresh read must truncate what is there; a resumed one must keep it.
    testing::write_text(partial,
                        c.start == 0 ? std::string(3 * kStripeMiB, 'x') : pattern(c.start));
    std::size_t windows = 0;
    log::CaptureLogs logs;
    Outcome got = read("model.bin", partial, c.start, c.end,
                       quick([&windows](std::uint64_t, std::chrono::nanoseconds) {
                         ++windows;
                         return 0.0;
                       }));
    ASSERT_TRUE(got.result) << got.result.error();
    EXPECT_EQ(got.received, c.received);
    // For a resumed read the first bytes are the ones written above. The comparison relies on a
    // shorter pattern being the start of a longer one, and as a plain bool it keeps megabytes out
    // of the failure message.
    EXPECT_TRUE(testing::read_text(partial) == pattern(c.end)) << "wrong bytes";
    // These ranges have two chunks at most, far below the 33 that the ramp needs to grow, so the
    // first reader stays alone.
    EXPECT_EQ(got.result->final_fan_out, 1u);
    EXPECT_EQ(got.result->peak_fan_out, 1u);
    // One reader delivers in order, so every chunk but the last ends a window.
    EXPECT_EQ(windows, c.received.empty() ? 0 : c.received.size() - 1);
    EXPECT_EQ(logs.contains("nfs origin stripe: window measured"), windows > 0);
  }
}

TEST_F(StripedRead, TheFanOutFollowsTheMeasuredWindows) {
  struct Case {
    std::string name;
    std::vector<double> script;
    // The limiter's maximum, 0 for no limiter.
    std::uint64_t limit;
    // The number of readers at the end, or 0 where it depends on timing; then it must equal the
    // peak, meaning that no reader was retired.
    std::uint32_t final_fan_out;
    // The fewest and the most readers at once.
    std::uint32_t least_peak;
    std::uint32_t most_peak;
    // The fewest chunks that the readers must have held at once.
    std::uint32_t least_chunks_held;
    std::string log;
    bool hold_writer = false;
  };
  // Each value is 1.5 times the one before, well above the 12 % a newcomer has to bring, so this
  // script gives no reason to retire a reader.
  std::vector<double> rising;
  for (int i = 0; i < 40; ++i) rising.push_back(std::pow(1.5, i));
  // More than 32 chunks, so that the first windows may grow the pool.
  const std::uint64_t size = 36 * kStripeMiB;
  // In the second case 113 beats 112, so reader two stays; the repeated 113 adds reader three, and
  // 120 falls short of 126.56, so it goes again: peak 3, final 2. In the limiter case 0.9e9 is
  // exactly 90 % of the maximum, where growth stops, so one reader does it all.
  const std::vector<Case> cases = {
      {"a newcomer worth exactly 12 % more is retired",
       {100, 112, 1000},
       0,
       1,
       2,
       2,
       0,
       "nfs origin stripe: newcomer bought no gain — retired, ramp frozen"},
      {"newcomers stay until one is not worth 12 % more",
       {100, 113, 113, 120, 1000},
       0,
       2,
       3,
       3,
       0,
       "nfs origin stripe: newcomer bought no gain — retired, ramp frozen"},
      {"every newcomer pays", rising, 0, 0, 3, kStripeMaxFanOut, 0,
       "nfs origin stripe: growing the fan-out — judging the newcomer on the next window"},
      {"the transfer runs at its limiter's maximum",
       {0.9e9},
       1'000'000'000,
       1,
       1,
       1,
       0,
       "nfs origin stripe: window measured"},
      // The gate holds the writer at its first chunk until the readers stop reading: they may
      // run ahead only as far as their permits allow.
      {"a writer held back", rising, 0, 0, 1, kStripeMaxFanOut, kStripeMaxChunksHeld,
       "nfs origin stripe: window measured", true},
  };
  file("model.bin", pattern(size));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto partial = local_ / "partial";
    log::CaptureLogs logs;
    auto traffic = std::make_shared<traffic::TrafficState>();
    std::shared_ptr<bandwidth::BandwidthLimiter> limiter;
    // A held writer needs a limiter even without a maximum, because the traffic state with its
    // gate reaches the read through the limiter.
    if (c.limit > 0 || c.hold_writer) {
      limiter = bandwidth::new_bandwidth_limiter(
          traffic, c.limit > 0 ? std::optional<std::uint64_t>(c.limit) : std::nullopt);
    }
    // The gate has to close before the read starts, or the first chunks could be written before it
    // takes effect.
    if (c.hold_writer) traffic::begin_engine_relay(*traffic);
    StripedReadTuning tuning = quick(scripted(c.script));
    auto held = std::make_shared<std::atomic<std::uint32_t>>(0);
    tuning.on_chunk_read = [held](std::uint32_t now) {
      std::uint32_t most = held->load();
      // Raises the stored maximum without a lock. A failed exchange loads the current value into
      // `most`, so the loop tries again or stops once another call has stored more: with 5 stored,
      // 7 replaces it and a later 3 changes nothing.
      while (now > most && !held->compare_exchange_weak(most, now)) {
      }
    };
    // The read below blocks this thread and cannot end while its writer is held, so the gate has
    // to be opened from another one.
    std::thread releaser([&] {
      if (!c.hold_writer) return;
      // Let go once the readers have read as far ahead as their permits allow; if they never
      // do, the read still ends and the count of chunks held says so.
      (void)testing::eventually([&] { return held->load() >= kStripeMaxChunksHeld; }, 60s);
      traffic::end_engine_relay(*traffic);
    });
    Outcome got = read("model.bin", partial, 0, size, std::move(tuning), limiter);
    // Join before the first ASSERT: a failing ASSERT leaves the function, and destroying a thread
    // that is still joinable ends the whole process.
    releaser.join();
    ASSERT_TRUE(got.result) << got.result.error();
    const StripedReadStats& stats = *got.result;
    if (c.final_fan_out > 0) {
      EXPECT_EQ(stats.final_fan_out, c.final_fan_out);
    } else {
      EXPECT_EQ(stats.final_fan_out, stats.peak_fan_out);
    }
    EXPECT_GE(stats.peak_fan_out, c.least_peak);
    EXPECT_LE(stats.peak_fan_out, c.most_peak);
    EXPECT_LE(stats.peak_chunks_held, kStripeMaxChunksHeld);
    EXPECT_GE(stats.peak_chunks_held, c.least_chunks_held);
    EXPECT_TRUE(logs.contains(c.log)) << c.log;
    EXPECT_EQ(sum(got.received), size);
    EXPECT_TRUE(testing::read_text(partial) == pattern(size)) << "wrong bytes";
  }
}

// The pressure gate may hold a transfer for minutes, and the readers, whose permits the held
// writer keeps, fall silent meanwhile: once let go, the read goes on rather than failing as
// stalled.
TEST_F(StripedRead, AWriterHeldLongerThanTheStallLimitIsNoStall) {
  // Every chunk fits in the permits, so all are read while the writer is held and nothing waits
  // for the server once it is let go.
  const std::uint64_t size = kStripeMaxChunksHeld * kStripeMiB;
  file("model.bin", pattern(size));
  const auto partial = local_ / "partial";
  auto traffic = std::make_shared<traffic::TrafficState>();
  auto limiter = bandwidth::new_bandwidth_limiter(traffic, std::nullopt);
  traffic::begin_engine_relay(*traffic);
  StripedReadTuning tuning = quick(scripted({0}));
  const auto stall_limit = 5s;
  tuning.stall_limit = stall_limit;
  auto all_read = std::make_shared<std::atomic<bool>>(false);
  // The hook gets the number of chunks held at that moment. Reaching the maximum means the whole
  // file is in memory, as it has exactly that many chunks.
  tuning.on_chunk_read = [all_read](std::uint32_t held) {
    if (held >= kStripeMaxChunksHeld) all_read->store(true);
  };
  std::thread releaser([&] {
    (void)testing::eventually([&] { return all_read->load(); }, 60s);
    // The hold outlasts the stall limit whatever else happened.
    std::this_thread::sleep_for(stall_limit + 500ms);
    // The writer has now been held for at least 5.5 seconds after the last chunk was read, against
    // a stall limit of 5.
    traffic::end_engine_relay(*traffic);
  });
  Outcome got = read("model.bin", partial, 0, size, std::move(tuning), limiter);
  releaser.join();
  ASSERT_TRUE(got.result) << got.result.error();
  // Confirms that the case really occurred: all permits were taken at once, so the readers had
  // nothing left to do during the hold.
  EXPECT_EQ(got.result->peak_chunks_held, kStripeMaxChunksHeld);
  EXPECT_EQ(sum(got.received), size);
  EXPECT_TRUE(testing::read_text(partial) == pattern(size)) << "wrong bytes";
}

// The arguments of an NFS READ call are the file handle, the offset and the count, so the handle
// has to be read past first.
std::uint64_t read_call_offset(std::string_view call) {
  testing::XdrReader in(call, testing::rpc_call_args_offset(call));
  in.opaque();
  return in.u64();
}

TEST_F(StripedRead, AFailureKeepsAPrefixThatASecondCallCompletes) {
  const std::uint64_t size = 4 * kStripeMiB;
  file("model.bin", pattern(size));
  const auto partial = local_ / "partial";
  RpcRelay relay(peer().nfs_port());
  struct Case {
    std::string name;
    // Puts the failure in place for the first read; `lift` takes it away again so that the second
    // read can finish the file.
    std::function<void()> arrange;
    std::function<void()> lift;
    std::string error;
    std::uint64_t kept;
  };
  // Lives outside the cases because one function sets the limit and another ends it. It is also
  // released when the test leaves early.
  std::optional<testing::ScopedFileSizeLimit> size_limit;
  // The kept lengths follow from where each failure hits. READs from offset 2 MiB on are refused,
  // so the first two chunks remain. With a limit of 1572864 bytes, the first chunk fits and the
  // second is written halfway, so the prefix ends inside a chunk.
  const std::vector<Case> cases = {
      {"a reader fails",
       [&] {
         // Only the reply is exchanged, and the decision rests on the call's offset, so the
         // outcome does not depend on the order in which READs arrive.
         relay.rewrite(NFS3_READ, [](std::string_view call, std::string reply) {
           if (read_call_offset(call) < 2 * kStripeMiB) return std::optional<std::string>(reply);
           return std::optional<std::string>(testing::rpc_failed_reply(reply, NFS3ERR_IO));
         });
       },
       [&] { relay.rewrite(NFS3_READ, {}); }, "nfs origin read: NFS3ERR_IO", 2 * kStripeMiB},
      {"the partial file cannot grow", [&] { size_limit.emplace(3 * kStripeMiB / 2); },
       [&] { size_limit.reset(); }, "write partial file: File too large (os error 27)",
       3 * kStripeMiB / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(partial);
    c.arrange();
    Outcome failed =
        read("model.bin", partial, 0, size, quick(scripted({0})), nullptr, relay.port());
    c.lift();
    ASSERT_FALSE(failed.result);
    EXPECT_EQ(failed.result.error(), c.error);
    EXPECT_TRUE(testing::read_text(partial) == pattern(c.kept)) << "not the expected prefix";

    // The length of the partial file is all that the second read needs as its start. In the second
    // case that leaves 4194304 - 1572864 = 2621440 bytes, and the reports must add up to exactly
    // these.
    const std::uint64_t kept = std::filesystem::file_size(partial);
    Outcome resumed =
        read("model.bin", partial, kept, size, quick(scripted({0})), nullptr, relay.port());
    ASSERT_TRUE(resumed.result) << resumed.result.error();
    EXPECT_EQ(sum(resumed.received), size - kept);
    EXPECT_TRUE(testing::read_text(partial) == pattern(size)) << "wrong bytes";
  }
}

TEST_F(StripedRead, ABadPartialPathOrABackwardRangeFailsAtOnce) {
  file("model.bin", pattern(10));
  Outcome unopened = read("model.bin", local_ / "missing" / "partial", 0, 10, quick(scripted({0})));
  ASSERT_FALSE(unopened.result);
  EXPECT_EQ(unopened.result.error(), "open partial file: No such file or directory (os error 2)");

  // The range is checked before the partial file is opened, so a refused call leaves no empty file
  // behind, as the last check of this pair shows.
  Outcome backward = read("model.bin", local_ / "partial", 10, 5, quick(scripted({0})));
  ASSERT_FALSE(backward.result);
  EXPECT_EQ(backward.result.error(), "nfs origin: striped read from offset 10 past its end 5");
  EXPECT_FALSE(std::filesystem::exists(local_ / "partial"));

  // A planned size the origin file does not have, however large, fails rather than passing as
  // a short (or empty) copy.
  for (const std::uint64_t end : {3 * kStripeMiB, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(end);
    // The largest end is the hard case for arithmetic: a chunk count taken as (end + 1048575) /
    // 1048576 would wrap around to 0 and look like a finished copy.
    Outcome beyond = read("model.bin", local_ / "beyond", 0, end, quick(scripted({0})));
    ASSERT_FALSE(beyond.result);
    EXPECT_EQ(beyond.result.error(), "origin file ended before the planned size");
  }
}

// Open TCP connections of this host to 127.0.0.1:`port`: what readers still hold.
std::size_t connections_to(std::uint16_t port) {
  // The kernel's table of IPv4 sockets. Its first line is a heading and is skipped.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  const std::string remote = fmt::format("0100007F:{:04X}", port);
  std::size_t open = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    fields >> slot >> local >> peer >> state;
    // State 01 is an established connection. Matching the remote column counts the client's end;
    // in the accepting socket's row the port stands in the local column.
    if (peer == remote && state == "01") ++open;
  }
  return open;
}

TEST_F(StripedRead, ReadersThatFallSilentStallTheReadAndNeverOutliveIt) {
  file("model.bin", pattern(kStripeMiB + 1));
  const auto partial = local_ / "partial";
  RpcRelay relay(peer().nfs_port());
  // Returning nothing drops the reply: the server has answered, but the reader goes on waiting.
  relay.rewrite(NFS3_READ, [](std::string_view, std::string) { return std::nullopt; });
  // Far longer than the test: a reader left behind would still wait for its READ.
  StripedReadTuning tuning = quick(scripted({0}));
  // With a call limit this long, an unanswered READ cannot time out by itself first, so the error
  // below has to come from the stall limit of one second.
  tuning.limits.call = 60s;

  tuning.stall_limit = 1s;
  const auto began = std::chrono::steady_clock::now();
  Outcome got = read("model.bin", partial, 0, kStripeMiB + 1, tuning, nullptr, relay.port());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  ASSERT_FALSE(got.result);
  EXPECT_EQ(got.result.error(), "nfs origin: striped readers stalled");
  // The partial file was created, but no byte reached it.
  EXPECT_EQ(std::filesystem::file_size(partial), 0u);
  EXPECT_TRUE(testing::eventually([&] { return connections_to(relay.port()) == 0; }));

  // The calling task aborted while its reader waits.
  tuning.stall_limit = 60s;
  core::NfsOrigin settings = peer().settings(name_);
  settings.nfs_port = relay.port();
  // The first read has already been counted, so without the reset the wait below would be over
  // before the new read had sent anything.
  relay.reset_counts();
  auto reading = util::spawn(runtime_.executor(),
                             striped_nfs_read(settings, handle("model.bin"), partial, 0,
                                              kStripeMiB + 1, nullptr, {}, tuning),
                             "striped read");
  // The abort is meant to hit a reader in the middle of a READ, so it has to wait until one has
  // reached the relay.
  ASSERT_TRUE(testing::eventually([&] { return relay.calls(NFS3_READ) > 0; }));
  // The range has two chunks and its read starts with one reader. The handle lookup went to the
  // peer's own port and does not count here.
  EXPECT_EQ(connections_to(relay.port()), 1u);
  reading.abort();
  auto joined = runtime_.block_on(reading.join());
  EXPECT_TRUE(!joined && joined.error().is_cancelled());
  EXPECT_TRUE(testing::eventually([&] { return connections_to(relay.port()) == 0; }));
}

}  // namespace
}  // namespace velmora::cache::nfs_test
