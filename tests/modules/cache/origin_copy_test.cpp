/*
 * Runs copies of single files from an origin directory on local disk into a partial file and
 * checks the bytes, the progress reports and the errors. The fixture holds two temporary trees,
 * one laid out as the origin's hub and one with the staging directory. A test writes an origin
 * file, builds a request and runs it to its end; the request's progress callback records each
 * block and can call a hook that changes the file or the cancel flag in mid-copy.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/bandwidth/bandwidth.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/origin/local.hpp"
#include "modules/traffic/traffic.hpp"
#include "modules/weights/weights.hpp"
#include "support/test_support.hpp"
#include "util/runtime.hpp"

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// The largest block a copy may report; the tests derive their sizes from it to get a known number
// of blocks.
constexpr std::uint64_t kOriginCopyMiB = 1048576;
const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";
const std::string kRepo = "org/model";

// Each byte its offset modulo 251, so a block written at the wrong place shows.
std::string pattern(std::uint64_t size) {
  std::string bytes(size, '\0');
  // The period does not divide the block size: the byte at offset 1048576 is 149, not 0, so the
  // first two blocks differ and cannot be swapped unnoticed.
  for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

using Copied = std::expected<OriginCopyStats, OriginCopyError>;

// Holds everything a request refers to. The progress callback captures the fixture, so a copy must
// finish before the test ends, which the blocking run ensures.
class LocalOriginCopy : public ::testing::Test {
 public:
  // The copy does not create the staging directory; without it, opening the partial file fails.
  void SetUp() override { fs::create_directories(staging_dir()); }

  // The copy is given only the origin's root, so this must match the path it builds below that
  // root from the repository id.
  fs::path repo_dir() const { return origin_.path() / "hub" / hub_repo_dir_name(kRepo); }
  fs::path snapshot() const { return repo_dir() / "snapshots" / kRevision; }
  fs::path staging_dir() const { return local_.path() / "staging"; }
  // Every request writes here whatever its origin path, so cases in one test must clear it between
  // runs.
  fs::path part() const { return staging_dir() / "model.bin"; }

  void origin_file(const std::string& rel_path, const std::string& bytes) const {
    fs::create_directories((snapshot() / rel_path).parent_path());
    write_text(snapshot() / rel_path, bytes);
  }

  // No limiter is set here, so a copy runs unpaced unless the test adds one. The cancel flag is
  // shared, not copied, so the test can raise it while the copy runs.
  OriginFileCopy request(const std::string& rel_path, std::uint64_t size,
                         std::uint64_t resume_from = 0) {
    OriginFileCopy copy;
    copy.repo_id = kRepo;
    copy.revision = kRevision;
    copy.rel_path = rel_path;
    copy.size = size;
    copy.part_path = part();
    copy.resume_from = resume_from;
    copy.cancelled = cancelled_;
    copy.progress = [this](CopyProgress kind, std::uint64_t bytes) {
      // A failed check leaves only this callback: the block is then not recorded, and the copy
      // itself goes on.
      ASSERT_EQ(kind, CopyProgress::kReceived);
      received_.push_back(bytes);
      // Called from inside the copy, after the block is recorded, which lets a test act at a known
      // point between two blocks.
      if (on_block_) on_block_();
    };
    return copy;
  }

  Copied run(OriginFileCopy copy) {
    // Waits for the copy to finish, so a test can read received_ afterwards without a lock.
    return runtime_.block_on(copy_local_origin_file(origin_.path(), std::move(copy)));
  }

  std::uint64_t received() const {
    std::uint64_t total = 0;
    for (std::uint64_t n : received_) total += n;
    return total;
  }

  util::Runtime runtime_{2};
  testing::TempDir origin_;
  testing::TempDir local_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::uint64_t> received_;
  std::function<void()> on_block_;
};

TEST_F(LocalOriginCopy, CopiesTheMissingBytesIntoThePartFile) {
  // Five bytes over two full blocks, so the copy cannot consist of full blocks alone.
  const std::uint64_t size = 2 * kOriginCopyMiB + 5;
  const std::string bytes = pattern(size);
  struct Case {
    const char* name;
    std::optional<std::string> part_before;
    std::uint64_t resume_from;
  };
  // The stale part is longer than the file, so without truncation its tail of x would remain. The
  // resumed case has 1 MiB + 3 bytes in place and must fetch the other 1 MiB + 2, starting off a
  // block boundary.
  const Case cases[] = {
      {"fresh", std::nullopt, 0},
      {"a stale part is truncated", std::string(3 * kOriginCopyMiB, 'x'), 0},
      {"resumed at an odd offset", bytes.substr(0, kOriginCopyMiB + 3), kOriginCopyMiB + 3},
  };
  origin_file("sub/model.bin", bytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Does nothing when the part is absent, as in the first case, and otherwise drops what the
    // previous case left.
    fs::remove(part());
    if (c.part_before) write_text(part(), *c.part_before);
    received_.clear();

    const Copied copied = run(request("sub/model.bin", size, c.resume_from));

    ASSERT_TRUE(copied) << copied.error().text;
    // The count covers this run only, without the bytes already in the part.
    EXPECT_EQ(copied->bytes, size - c.resume_from);
    EXPECT_FALSE(copied->striped);
    EXPECT_EQ(received(), size - c.resume_from);
    for (std::uint64_t block : received_) EXPECT_LE(block, kOriginCopyMiB);
    // Comparing inside EXPECT_TRUE keeps a failure from printing both strings of 2 MiB.
    EXPECT_TRUE(read_text(part()) == bytes);
  }
}

TEST_F(LocalOriginCopy, FollowsASnapshotLinkIntoTheBlobs) {
  fs::create_directories(repo_dir() / "blobs");
  write_text(repo_dir() / "blobs" / "abc", "{\"a\":1}");
  fs::create_directories(snapshot());
  fs::create_symlink("../../blobs/abc", snapshot() / "config.json");

  const Copied copied = run(request("config.json", 7));

  ASSERT_TRUE(copied) << copied.error().text;
  EXPECT_EQ(read_text(part()), "{\"a\":1}");
}

TEST_F(LocalOriginCopy, AnEmptyFileLeavesAnEmptyPart) {
  origin_file("empty", "");
  const Copied copied = run(request("empty", 0));
  ASSERT_TRUE(copied) << copied.error().text;
  // The part must exist even though no block was written, so an empty file is still a finished
  // result.
  EXPECT_TRUE(fs::is_regular_file(part()));
  EXPECT_EQ(fs::file_size(part()), 0u);
}

TEST_F(LocalOriginCopy, FailuresNameTheStepAndTheirKind) {
  origin_file("model.bin", "12345");
  fs::create_directories(snapshot() / "dir");
  struct Case {
    const char* name;
    std::string rel_path;
    std::uint64_t size;
    fs::path part;
    std::string text;
    std::uint8_t kind;
  };
  // The kind tells which side failed: Mismatch when the origin differs from the plan, Call when it
  // cannot be read, Local when the partial file cannot be opened. A directory counts as a mismatch
  // even with a planned size of 0.
  const Case cases[] = {
      {"smaller than planned", "model.bin", 6, part(), "origin file size differs from the plan",
       kOriginFailureMismatch},
      {"larger than planned", "model.bin", 4, part(), "origin file size differs from the plan",
       kOriginFailureMismatch},
      {"a directory", "dir", 0, part(), "origin file size differs from the plan",
       kOriginFailureMismatch},
      {"missing", "absent.bin", 5, part(),
       "read origin file: No such file or directory (os error 2)", kOriginFailureCall},
      {"part directory missing", "model.bin", 5, staging_dir() / "gone" / "model.bin",
       "open partial file: No such file or directory (os error 2)", kOriginFailureLocal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OriginFileCopy copy = request(c.rel_path, c.size);
    copy.part_path = c.part;
    const Copied copied = run(std::move(copy));
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().text, c.text);
    EXPECT_EQ(copied.error().kind, c.kind);
    // Each of these failures comes before the first block is reported.
    EXPECT_TRUE(received_.empty());
  }
}

TEST_F(LocalOriginCopy, ALinkPlantedAtThePartPathIsRefused) {
  origin_file("model.bin", "weights");
  const fs::path victim = local_.path() / "victim";
  write_text(victim, "untouched");
  fs::create_symlink(victim, part());

  // Starting fresh and resuming both have to refuse the link; the target exists and is longer than
  // 2 bytes, so following it would have worked in either case.
  for (std::uint64_t resume_from : {0u, 2u}) {
    SCOPED_TRACE(resume_from);
    const Copied copied = run(request("model.bin", 7, resume_from));
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().text,
              "open partial file: Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(copied.error().kind, kOriginFailureLocal);
    EXPECT_EQ(read_text(victim), "untouched");
  }
}

TEST_F(LocalOriginCopy, AnOriginThatShrinksMidCopyEndsBeforeThePlannedSize) {
  const std::uint64_t size = 3 * kOriginCopyMiB;
  origin_file("model.bin", pattern(size));
  // The first report cuts the file from 3 MiB to 1.5 MiB, so the second block can find only half
  // of its bytes. That short block is not reported, which leaves a single entry of 1 MiB.
  on_block_ = [this] {
    fs::resize_file(snapshot() / "model.bin", kOriginCopyMiB + kOriginCopyMiB / 2);
  };

  const Copied copied = run(request("model.bin", size));

  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text, "origin file ended before the planned size");
  EXPECT_EQ(copied.error().kind, kOriginFailureMismatch);
  EXPECT_EQ(received_, std::vector<std::uint64_t>{kOriginCopyMiB});
}

TEST_F(LocalOriginCopy, ACancelledCopyStopsBetweenBlocks) {
  origin_file("model.bin", pattern(3 * kOriginCopyMiB));

  // With the flag up before the start, the copy must stop before it even creates the partial file.
  cancelled_->store(true);
  Copied copied = run(request("model.bin", 3 * kOriginCopyMiB));
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text, kTransferCancelled);
  EXPECT_EQ(copied.error().kind, kOriginFailureCall);
  EXPECT_FALSE(fs::exists(part())) << "nothing is touched once cancelled";

  cancelled_->store(false);
  // The flag goes up during the first report, so the copy stops before the second block and the
  // part holds exactly 1 MiB.
  on_block_ = [this] { cancelled_->store(true); };
  copied = run(request("model.bin", 3 * kOriginCopyMiB));
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text, kTransferCancelled);
  EXPECT_EQ(read_text(part()), pattern(kOriginCopyMiB)) << "the written prefix stays for a resume";
}

// Each block is charged before it is written: 4 MiB at 4 MiB/s wait for the slots of the three
// blocks after the first, about 0.75 s.
TEST_F(LocalOriginCopy, ALimiterPacesTheBlocks) {
  origin_file("model.bin", pattern(4 * kOriginCopyMiB));
  OriginFileCopy copy = request("model.bin", 4 * kOriginCopyMiB);
  // The second argument is the rate in bytes per second, so one block takes a slot of 0.25 s.
  copy.limiter = bandwidth::new_bandwidth_limiter(std::make_shared<traffic::TrafficState>(),
                                                  4 * kOriginCopyMiB);

  const auto started = std::chrono::steady_clock::now();
  const Copied copied = run(std::move(copy));
  const auto took = std::chrono::steady_clock::now() - started;

  ASSERT_TRUE(copied) << copied.error().text;
  // The lower bound sits a little under the expected 0.75 s to allow for timer slack; the wide
  // upper bound only catches a copy that stalls.
  EXPECT_GE(took, std::chrono::milliseconds(650));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(read_text(part()) == pattern(4 * kOriginCopyMiB));
}

}  // namespace
}  // namespace velmora::cache
