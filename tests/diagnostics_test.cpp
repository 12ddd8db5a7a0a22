/*
 * Checks UTF-8 truncation and the ring that collects diagnostics until a report takes them. A
 * recorded problem either folds into a matching entry or is appended, drain() hands the entries
 * over oldest first with the dropped count, and requeue() puts entries back after a report that
 * did not go through. The tests follow that cycle and keep checking one balance: an occurrence is
 * held in an entry or added to the dropped count. The last ring tests cover counter saturation and
 * threads competing for the lock.
 */
#include "diagnostics.hpp"

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::core {
namespace {

using Cat = DiagnosticCategory;

std::string distinct(int i) { return "problem " + std::to_string(i); }

TEST(TruncateUtf8, CutsBeforeTheCharacterThatCrossesTheLimit) {
  const std::string e_acute = "\xC3\xA9";        // 2 bytes
  const std::string euro = "\xE2\x82\xAC";       // 3 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  };
  // The limit counts bytes, and a character that would cross it is left out whole. In "h" +
  // e_acute + "llo" the accented letter fills bytes 2 and 3, so a limit of 2 yields "h" and a
  // limit of 3 keeps the letter. The emoji after "a" ends at byte 5, so a limit of 4 leaves just
  // "a".
  const std::vector<Case> cases = {
      {"short", 10, "short"},
      {"exact", 5, "exact"},
      {"abcdef", 3, "abc"},
      {"abc", 0, ""},
      {"h" + e_acute + "llo", 2, "h"},
      {"h" + e_acute + "llo", 3, "h" + e_acute},
      {"ab" + euro, 4, "ab"},
      {"a" + emoji + "b", 4, "a"},
      {"a" + emoji + "b", 5, "a" + emoji},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncate_utf8(c.text, c.limit), c.want) << c.text << " / " << c.limit;
  }
}

// A run of continuation bytes has no character start to back up to, so the exact length of the
// result is left open. What must hold is that the output fits the limit and is an unaltered prefix
// of the input.
TEST(TruncateUtf8, IllFormedInputStaysWithinTheLimit) {
  const std::string continuation_run(20, '\x80');
  for (std::size_t limit : {0u, 1u, 5u, 19u}) {
    const std::string out = truncate_utf8(continuation_run, limit);
    EXPECT_LE(out.size(), limit);
    EXPECT_EQ(out, continuation_run.substr(0, out.size()));
  }
}

TEST(DiagnosticsRing, RepeatsFoldIntoOneEntry) {
  DiagnosticsRing ring;
  // Seventy is more than the 64 entries the ring can hold, so this also shows that repeats take up
  // no further slots. Nothing else holds the lock here, hence each record() must succeed.
  for (int i = 0; i < 70; ++i) EXPECT_TRUE(ring.record(Cat::kHardwareRgb, "i2c", "no ack"));
  // Same name and message in another category is another diagnostic.
  ring.record(Cat::kDocker, "i2c", "no ack");

  DrainedDiagnostics drained = ring.drain();
  ASSERT_EQ(drained.entries.size(), 2u);
  EXPECT_EQ(drained.entries[0].occurrences, 70u);
  EXPECT_EQ(drained.entries[0].category, Cat::kHardwareRgb);
  EXPECT_EQ(drained.entries[1].occurrences, 1u);
  EXPECT_EQ(drained.dropped, 0u);
}

// Frames and context are not part of what makes two records the same. The second call differs in
// both, yet it only raises the count and its own details are discarded.
TEST(DiagnosticsRing, RepeatKeepsTheFirstFramesAndContext) {
  DiagnosticsRing ring;
  ring.record(Cat::kHardwareRgb, "i2c", "no ack", {"first.cpp:1"},
              nlohmann::ordered_json{{"pci", "0000:01:00.0"}});
  ring.record(Cat::kHardwareRgb, "i2c", "no ack", {"second.cpp:2"},
              nlohmann::ordered_json{{"pci", "0000:02:00.0"}});

  DrainedDiagnostics drained = ring.drain();
  ASSERT_EQ(drained.entries.size(), 1u);
  const DiagnosticEntry& entry = drained.entries[0];
  EXPECT_EQ(entry.occurrences, 2u);
  EXPECT_EQ(entry.frames, std::vector<std::string>{"first.cpp:1"});
  ASSERT_TRUE(entry.context.has_value());
  EXPECT_EQ((*entry.context)["pci"], "0000:01:00.0");
}

TEST(DiagnosticsRing, FullRingEvictsTheOldestAndCountsItsOccurrences) {
  DiagnosticsRing ring;
  // Three occurrences in the oldest entry tell the two ways of counting apart: evicting it must
  // add 3 to the dropped count, not 1.
  for (int r = 0; r < 3; ++r) ring.record(Cat::kUnhandled, "panic", distinct(0));
  for (int i = 1; i <= 64; ++i) ring.record(Cat::kUnhandled, "panic", distinct(i));

  DrainedDiagnostics drained = ring.drain();
  ASSERT_EQ(drained.entries.size(), kDiagnosticsCapacity);
  EXPECT_EQ(drained.dropped, 3u);
  // Entries come out oldest first, so with message 0 evicted, index i holds message i + 1, from 1
  // up to 64.
  for (std::size_t i = 0; i < drained.entries.size(); ++i) {
    EXPECT_EQ(drained.entries[i].message, distinct(static_cast<int>(i) + 1));
  }
  EXPECT_TRUE(ring.drain().entries.empty());
  EXPECT_EQ(ring.dropped(), 0u);
}

TEST(DiagnosticsRing, AppliesItsLimits) {
  DiagnosticsRing ring;
  const std::string name(250, 'n');
  // The two-byte character occupies bytes 4000 and 4001 (1-based): it must go whole.
  const std::string message = std::string(3999, 'm') + "\xC3\xA9" + "tail";
  std::vector<std::string> frames;
  for (int i = 0; i < 10; ++i) frames.push_back("frame" + std::to_string(i));
  // The overlong frame sits among those that are kept, so the per-frame cut to 400 and the limit
  // of eight frames are both visible. Frames 8 and 9 are the ones left out.
  frames[1] = std::string(500, 'f');
  ring.record(Cat::kBenchArtifact, name, message, frames);

  DrainedDiagnostics drained = ring.drain();
  ASSERT_EQ(drained.entries.size(), 1u);
  const DiagnosticEntry& entry = drained.entries[0];
  EXPECT_EQ(entry.name, std::string(200, 'n'));
  // Comparing inside EXPECT_TRUE makes a failure print the length instead of two texts of some
  // 4000 characters.
  EXPECT_TRUE(entry.message == std::string(3999, 'm')) << entry.message.size();
  ASSERT_EQ(entry.frames.size(), kDiagnosticMaxFrames);
  EXPECT_EQ(entry.frames[0], "frame0");
  EXPECT_EQ(entry.frames[1], std::string(400, 'f'));
  EXPECT_EQ(entry.frames[7], "frame7");
}

// Both messages shrink to the same 4000 characters, so they must count as one diagnostic. Matching
// the untruncated text against stored entries would give a new entry for each differing tail.
TEST(DiagnosticsRing, TruncatedTextsCompareAfterTheCut) {
  DiagnosticsRing ring;
  ring.record(Cat::kUnhandled, "panic", std::string(4000, 'x') + "first tail");
  ring.record(Cat::kUnhandled, "panic", std::string(4000, 'x') + "second tail");
  DrainedDiagnostics drained = ring.drain();
  ASSERT_EQ(drained.entries.size(), 1u);
  EXPECT_EQ(drained.entries[0].occurrences, 2u);
}

// A drain without entries gives a caller nothing to send, so it reports 0 and keeps the count of 5
// in the ring. The next drain that returns an entry carries the 5 along and resets the counter.
TEST(DiagnosticsRing, EmptyDrainLeavesTheDroppedCountForLater) {
  DiagnosticsRing ring;
  ring.requeue({}, 5);
  DrainedDiagnostics empty = ring.drain();
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_EQ(empty.dropped, 0u);
  EXPECT_EQ(ring.dropped(), 5u);

  ring.record(Cat::kProxy, "proxy", "unhealthy");
  DrainedDiagnostics later = ring.drain();
  ASSERT_EQ(later.entries.size(), 1u);
  EXPECT_EQ(later.dropped, 5u);
  EXPECT_EQ(ring.dropped(), 0u);
}

TEST(DiagnosticsRing, RequeueMergesAppendsAndEvicts) {
  DiagnosticsRing ring;
  for (int i = 0; i < 64; ++i) ring.record(Cat::kUnhandled, "panic", distinct(i));
  DrainedDiagnostics sent = ring.drain();

  // While the report was out, ten new diagnostics arrived and one of the sent ones came back.
  for (int i = 100; i < 110; ++i) ring.record(Cat::kUnhandled, "panic", distinct(i));
  ring.record(Cat::kUnhandled, "panic", distinct(5));
  // Message 5 is already waiting, so its returned entry merges in place and keeps its position
  // behind 100 to 109. Once those ten are evicted it stands first, followed by 0 to 4 and 6 to 63.
  ring.requeue(std::move(sent.entries), 2);

  // 11 + 63 distinct entries: the ten oldest (100..109) were evicted, one occurrence each.
  DrainedDiagnostics drained = ring.drain();
  ASSERT_EQ(drained.entries.size(), kDiagnosticsCapacity);
  EXPECT_EQ(drained.dropped, 2u + 10u);
  EXPECT_EQ(drained.entries.front().message, distinct(5));
  EXPECT_EQ(drained.entries.front().occurrences, 2u);
  EXPECT_EQ(drained.entries[1].message, distinct(0));
  EXPECT_EQ(drained.entries.back().message, distinct(63));
}

TEST(DiagnosticsRing, OccurrencesSaturate) {
  DiagnosticsRing ring;
  // The category keeps its default value, and the single entry expected below requires that
  // default to match kUnhandled.
  DiagnosticEntry big;
  big.name = "panic";
  big.message = "again";
  big.occurrences = std::numeric_limits<std::uint32_t>::max() - 1;
  // Starting one below the maximum, the first record() reaches it, and the second record() and the
  // merge of big must both stay there instead of wrapping. The dropped count is tested the same
  // way by adding 7 to a full counter.
  ring.requeue({big}, 0);
  ring.record(Cat::kUnhandled, "panic", "again");
  ring.record(Cat::kUnhandled, "panic", "again");
  ring.requeue({big}, std::numeric_limits<std::uint32_t>::max());
  ring.requeue({}, 7);

  DrainedDiagnostics drained = ring.drain();
  ASSERT_EQ(drained.entries.size(), 1u);
  EXPECT_EQ(drained.entries[0].occurrences, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(drained.dropped, std::numeric_limits<std::uint32_t>::max());
}

// Recording only ever tries the lock: under contention some records are refused, but every
// occurrence ends up either stored or counted as dropped.
TEST(DiagnosticsRing, ConcurrentRecordersLoseNothingUncounted) {
  DiagnosticsRing ring;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::atomic<std::uint64_t> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Only 40 different messages occur, fewer than the 64 slots, so nothing is ever evicted
        // and a refused record is the sole source of drops. The offset of 7 per thread makes the
        // threads overlap on messages.
        if (!ring.record(Cat::kGpuNvml, "nvml", distinct((t * 7 + i) % 40))) ++refused;
      }
    });
  }
  // A drainer competing for the lock as well.
  std::uint64_t stored = 0;
  std::uint64_t dropped = 0;
  std::atomic<bool> done{false};
  // The drainer adds to the plain integers stored and dropped without a lock. That works because
  // the main thread touches them only after drainer.join().
  std::thread drainer([&] {
    while (!done.load()) {
      DrainedDiagnostics d = ring.drain();
      for (const DiagnosticEntry& e : d.entries) stored += e.occurrences;
      dropped += d.dropped;
    }
  });
  for (std::thread& t : threads) t.join();
  done.store(true);
  drainer.join();
  DrainedDiagnostics rest = ring.drain();
  for (const DiagnosticEntry& e : rest.entries) stored += e.occurrences;
  // If this last drain found no entries, it left the count in the ring; if it found some, it moved
  // the count into rest and reset the ring. Adding both therefore covers either case without
  // counting twice.
  dropped += rest.dropped + ring.dropped();

  EXPECT_EQ(stored + dropped, static_cast<std::uint64_t>(kThreads) * kPerThread);
  EXPECT_EQ(dropped, refused.load());
}

// A value outside the enumeration, here 200, must still give a text and falls back to "unhandled".
TEST(DiagnosticsRing, CategoryTexts) {
  const std::vector<std::pair<Cat, std::string_view>> cases = {
      {Cat::kUnhandled, "unhandled"},       {Cat::kGpuUnknownModel, "gpu.unknown_model"},
      {Cat::kHardwareRgb, "hardware.rgb"},  {Cat::kBenchArtifact, "bench.artifact"},
      {Cat::kStorageDisk, "storage.disk"},  {Cat::kCentralLink, "central.link"},
      {static_cast<Cat>(200), "unhandled"},
  };
  for (const auto& [category, text] : cases) {
    EXPECT_EQ(diagnostic_category_text(category), text);
  }
}

}  // namespace
}  // namespace velmora::core
