/*
 * Checks the follower that hashes a file while its parts are still being downloaded. Fixture tests
 * write a real file, describe it as part ranges and play the downloader by storing byte counts in
 * shared atomic counters; run_download_part has to turn these into a digest, no digest or a
 * cancellation. The fixture keeps only the counters of the latest follower, so complete() must be
 * called on the follower built last. The prefix rule and the copying of a single chunk are also
 * checked on their own.
 */
#include "modules/staging/chunked/prefix_hash.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "recording_progress.hpp"
#include "support/test_support.hpp"
#include "util/runtime.hpp"
#include "util/sha256.hpp"

namespace velmora::staging {
namespace {

using namespace std::chrono_literals;
using Kind = PrefixHashResult::Kind;

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  // The i / 7 term keeps the bytes from repeating every 256: byte 0 is 0, while byte 256 is 36. A
  // chunk that is skipped, doubled or misplaced therefore shows in the digest.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return out;
}

class PrefixHash : public ::testing::Test {
 protected:
  // A file of `content` split into `parts` equal parts, nothing counted as done yet.
  PrefixHashFollower follower(const std::string& content, std::size_t parts) {
    const auto path = dir_ / "model.bin";
    std::ofstream(path, std::ios::binary) << content;
    PrefixHashFollower f;
    f.path = path;
    // The division rounds down and the last part takes the rest: 3,000,007 bytes in 3 parts give a
    // step of 1,000,002 and a last part of 1,000,003.
    const std::size_t step = content.size() / parts;
    for (std::size_t i = 0; i < parts; ++i) {
      f.parts.push_back(PartRange{i * step, i + 1 == parts ? content.size() : (i + 1) * step});
    }
    counters_ = std::make_shared<PartCounters>(parts);
    f.done = counters_;
    f.total = content.size();
    f.progress = progress_;
    return f;
  }
  void complete(const PrefixHashFollower& f, std::size_t part) {
    (*counters_)[part].store(f.parts[part].end - f.parts[part].start);
  }

  util::Runtime rt_{2, 2};
  testing::TempDir dir_;
  std::shared_ptr<RecordingProgress> progress_ = std::make_shared<RecordingProgress>();
  std::shared_ptr<PartCounters> counters_;
};

TEST(ContiguousPrefix, EndsAtTheFirstUnfinishedPart) {
  const std::vector<PartRange> parts{{0, 10}, {10, 20}, {20, 30}};
  struct Case {
    std::vector<std::uint64_t> done;
    std::uint64_t prefix;
  };
  // Full parts add their length up to the first short one, which adds what it has: {10, 3, 10}
  // gives 10 + 3 = 13, and the last 10 lies beyond the gap.
  for (const Case& c :
       std::vector<Case>{{{0, 0, 0}, 0},
                         {{4, 10, 10}, 4},
                         {{10, 3, 10}, 13},
                         {{10, 10, 10}, 30},
                         {{99, 10, 2}, 22}}) {  // a counter past its part counts as full
    PartCounters done(3);
    for (std::size_t i = 0; i < 3; ++i) done[i].store(c.done[i]);
    EXPECT_EQ(contiguous_prefix(parts, done), c.prefix) << c.done[0] << "," << c.done[1];
  }
}

TEST_F(PrefixHash, WaitsForTheFirstPartThenHashesTheWholePrefix) {
  const std::string content = pattern(3 * 1000 * 1000 + 7);
  auto f = follower(content, 3);
  const auto hashed = f.hashed;
  auto handle = util::spawn(rt_.executor(), run_download_part(f));
  complete(f, 2);
  complete(f, 1);
  // Parts 1 and 2 are full but part 0 is not, so the prefix is still 0. The pause gives a follower
  // that ignored this time to hash something.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(hashed->load(), 0u);
  complete(f, 0);
  auto result = rt_.block_on(handle.join());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->kind, Kind::kDigest);
  EXPECT_EQ(result->digest, util::sha256_hex(content));
  EXPECT_EQ(hashed->load(), content.size());
}

TEST_F(PrefixHash, EmptyFileGivesTheEmptyDigestAtOnce) {
  PrefixHashFollower f;
  f.path = dir_ / "missing";
  f.done = std::make_shared<PartCounters>(0);
  f.progress = progress_;
  auto result = rt_.block_on(run_download_part(std::move(f)));
  EXPECT_EQ(result.kind, Kind::kDigest);
  EXPECT_EQ(result.digest, util::sha256_hex(""));
}

TEST_F(PrefixHash, GivesNoDigestWhenItCannotFinish) {
  const std::string content = pattern(1 << 20);
  {  // the download ends with the file incomplete
    auto f = follower(content, 2);
    complete(f, 0);
    f.finished->store(true);
    EXPECT_EQ(rt_.block_on(run_download_part(f)).kind, Kind::kNone);
  }
  {  // a part restarts below what was hashed
    auto f = follower(content, 2);
    complete(f, 0);
    const auto hashed = f.hashed;
    auto handle = util::spawn(rt_.executor(), run_download_part(f));
    for (int i = 0; i < 100 && hashed->load() == 0; ++i) std::this_thread::sleep_for(10ms);
    // The running hash now covers 524288 bytes. Lowering the counter to 10 takes back bytes that
    // are already in it, and a hash cannot be rewound.
    ASSERT_EQ(hashed->load(), f.parts[0].end);
    (*counters_)[0].store(10);
    auto result = rt_.block_on(handle.join());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->kind, Kind::kNone);
  }
  {  // the file is shorter than the counters claim
    auto f = follower(content, 2);
    std::filesystem::resize_file(f.path, 1000);
    complete(f, 0);
    complete(f, 1);
    EXPECT_EQ(rt_.block_on(run_download_part(f)).kind, Kind::kNone);
  }
}

TEST_F(PrefixHash, CancelledTransferEndsCancelled) {
  auto f = follower(pattern(1 << 20), 2);
  complete(f, 0);
  complete(f, 1);
  progress_->cancelled.store(true);
  EXPECT_EQ(rt_.block_on(run_download_part(f)).kind, Kind::kCancelled);
}

TEST_F(PrefixHash, CopyChunkReportsAShortFile) {
  const std::string content = pattern(100);
  auto f = follower(content, 1);
  util::Sha256Stream hash;
  std::atomic<bool> stop{false};
  // Offset 50 plus 60 bytes ends at 110, past the 100 bytes of the file.
  auto copied = copy_chunk_blocking(f.path, 50, 60, hash, *progress_, stop);
  ASSERT_FALSE(copied.has_value());
  EXPECT_FALSE(copied.error().cancelled);
  EXPECT_EQ(copied.error().error, "failed to fill whole buffer");

  // The same hash stream is used again, so the digest matches only if the failed copy fed it
  // nothing.
  ASSERT_TRUE(copy_chunk_blocking(f.path, 0, 100, hash, *progress_, stop).has_value());
  EXPECT_EQ(hash.finish(), util::sha256_hex(content));
}

}  // namespace
}  // namespace velmora::staging
