/*
 * Pins the texts and failure codes that staging errors turn into, along with the helpers beside
 * them: the peer grant holder, digest lookup, resumed byte count, last-used stamp and disk
 * reservation failures. The error tests build StageError values through its factories and read
 * them back through describe_stage_error and transfer_failure_kind, so wording and code are
 * checked separately. Async helpers run to completion on a local util::Runtime through block_on,
 * and tests that need files keep them in a TempDir of their own.
 */
#include "modules/staging/stage_errors.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/staging/chunked/sidecar.hpp"
#include "support/test_support.hpp"
#include "util/runtime.hpp"

namespace velmora::staging {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;
using velmora::testing::write_text;

using StageErrorsKind = StageErrorKind;
using Code = std::optional<std::uint8_t>;

TEST(StageErrors, AllSourcesFailedListsEverySourceInTheOrderTried) {
  // The second field of an entry puts "integrity check" between the source's name and its error.
  // With true, "shared" reads "shared integrity check: sha256 mismatch"; with false, the name is
  // followed directly by a colon and the error's text.
  const StageError error = StageError::all_sources_failed(
      "model-00001.safetensors",
      {{"node-b", false,
        StageError::message(StageErrorsKind::kDownload, "request failed: operation timed out")},
       {"shared", true, StageError::message(StageErrorsKind::kIntegrity, "sha256 mismatch")},
       {"upstream", false,
        StageError::message(StageErrorsKind::kDownload, "source returned HTTP 404")}});
  EXPECT_EQ(describe_stage_error(error),
            "all assigned sources failed for model-00001.safetensors (node-b: request failed: "
            "operation timed out; shared integrity check: sha256 mismatch; upstream: source "
            "returned HTTP 404)");
  // An empty list keeps its parentheses, so the text has the same shape for any number of entries.
  EXPECT_EQ(describe_stage_error(StageError::all_sources_failed("x", {})),
            "all assigned sources failed for x ()");
  // Nested errors are described by their own rules, prefix included: peer_client("bad proxy") adds
  // "build peer transfer client: bad proxy", not the bare message.
  EXPECT_EQ(describe_stage_error(StageError::all_sources_failed(
                "x", {{"shared", false, StageError::origin_unavailable()},
                      {"upstream", false, StageError::peer_client("bad proxy")}})),
            "all assigned sources failed for x (shared: shared origin is unavailable; upstream: "
            "build peer transfer client: bad proxy)");
}

TEST(StageErrors, EachKindHasItsTextAndFailureKind) {
  struct Case {
    StageError error;
    std::string text;
    // No value means the error has no failure kind. That differs from 0, which is the kind of a
    // failed copy or hash task, so the two must not be folded together.
    Code code;
  };
  // The expected text of this error is taken from describe_copy_error, so its row checks that
  // cache_copy adds nothing around that text, not how it is worded.
  cache::CopyError step{
      cache::CopyErrorKind::kStep, {}, util::IoError::from_errno("open /o/w.bin", ENOENT)};
  // One factory can lead to several kinds: cache_copy gives 9 for a failed step, none for a
  // conflict and 0 for a task failure, while origin_failure hands back the code it was given,
  // including none.
  const Case cases[] = {
      {StageError::message(StageErrorsKind::kUnusableSource, "peer model source URL is invalid"),
       "peer model source URL is invalid", std::nullopt},
      {StageError::message(StageErrorsKind::kLocalFile, "create staging subdirectory: denied"),
       "create staging subdirectory: denied", 10},
      {StageError::peer_client("no TLS backend"), "build peer transfer client: no TLS backend", 8},
      {StageError::cache_copy(step), cache::describe_copy_error(step), 9},
      {StageError::cache_copy({cache::CopyErrorKind::kConflict, "abc", {}}),
       "publish conflict: destination already holds revision abc", std::nullopt},
      {StageError::cache_copy({cache::CopyErrorKind::kTaskFailure, "boom", {}}),
       "copy task panicked: boom", 0},
      {StageError::origin_failure("read origin file: EIO", 9), "read origin file: EIO", 9},
      {StageError::origin_failure("publish conflict", std::nullopt), "publish conflict",
       std::nullopt},
      {StageError::origin_unavailable(), "shared origin is unavailable", 9},
      {StageError::message(StageErrorsKind::kDownload, "source returned HTTP 500"),
       "source returned HTTP 500", 8},
      {StageError::message(StageErrorsKind::kIntegrity, "file size differs from the plan"),
       "file size differs from the plan", 8},
      {StageError::message(StageErrorsKind::kGrantRejected,
                           "peer grant remained unauthorized after renewal"),
       "peer grant remained unauthorized after renewal", 11},
      {StageError::message(StageErrorsKind::kNotAdmitted,
                           "Model transfer cancelled by the operator"),
       "Model transfer cancelled by the operator", std::nullopt},
      {StageError::cancelled(), "Model transfer cancelled by the operator", std::nullopt},
      {StageError::hash_task("pool is shutting down"), "hash task failed: pool is shutting down",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe_stage_error(c.error), c.text);
    EXPECT_EQ(transfer_failure_kind(c.error), c.code);
  }
}

TEST(StageErrors, AllSourcesFailedCombinesTheKindsOfItsEntries) {
  // origin_failure carries whatever code it is given, so an entry can have any kind, or none,
  // without a matching real error.
  auto with_code = [](Code code) {
    SourceFailure failure{"shared", false, StageError::origin_failure("x", code)};
    return failure;
  };
  struct Case {
    const char* name;
    std::vector<Code> codes;
    Code want;
  };
  // Entries without a kind are skipped. If the others agree, their kind is the result; if they
  // differ or none remain, it is 8. So {9, none, 9} gives 9 and {10, none, 0} gives 8, while {0,
  // 0} gives 0 because zero counts as a kind.
  const Case cases[] = {
      {"no entries", {}, 8},
      {"only entries without a kind", {std::nullopt, std::nullopt}, 8},
      {"one kind", {11}, 11},
      {"one kind, entries without one skipped", {9, std::nullopt, 9}, 9},
      {"task failures", {0, 0}, 0},
      {"two kinds", {9, 10}, 8},
      {"two kinds around a gap", {10, std::nullopt, 0}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SourceFailure> failures;
    for (const Code& code : c.codes) failures.push_back(with_code(code));
    EXPECT_EQ(transfer_failure_kind(StageError::all_sources_failed("f", std::move(failures))),
              c.want);
  }
}

TEST(StageErrors, PeerGrantIsReadAndReplacedUnderItsLock) {
  util::Runtime rt(2);
  // Both calls get the same shared state, so the second lookup must see what the store put there.
  auto state = std::make_shared<PeerGrantState>("grant-1");
  EXPECT_EQ(rt.block_on(lookup_peer_grant(state)), "grant-1");
  rt.block_on(store_peer_grant(state, "grant-2"));
  EXPECT_EQ(rt.block_on(lookup_peer_grant(state)), "grant-2");
}

TEST(StageErrors, PlannedDigestAndItsAlgorithm) {
  const std::string sha256(64, 'a');
  // Forty characters in mixed case: upper-case digits must be accepted, and the digest must come
  // back with its case unchanged.
  const std::string sha1 = "0123456789ABCDEF0123456789abcdef01234567";
  ModelSourcePlanFile file;
  file.integrity = file_integrity::Sha256{sha256};
  EXPECT_EQ(expected_file_digest(file), sha256);
  file.integrity = file_integrity::GitBlobSha1{sha1};
  EXPECT_EQ(expected_file_digest(file), sha1);

  struct Case {
    std::string digest;
    std::optional<FileDigestKind> want;
  };
  // Length picks the algorithm, 64 characters for SHA-256 and 40 for a Git blob SHA-1. Lengths of
  // 39 and 41 give none, and so does a string of 40 that ends in "g", because the characters have
  // to be hexadecimal too.
  const Case cases[] = {
      {sha256, FileDigestKind::kSha256},
      {sha1, FileDigestKind::kGitBlobSha1},
      {sha1.substr(1), std::nullopt},
      {sha1 + "0", std::nullopt},
      {std::string(39, '0') + "g", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest);
    EXPECT_EQ(file_digest_kind(c.digest), c.want);
  }
}

TEST(StageErrors, ResumedBytesComeFromTheRecordElseTheFileUpToThePlannedSize) {
  util::Runtime rt(1);
  TempDir tmp;
  const fs::path partial = tmp / "weights.bin";
  auto resumed = [&](std::uint64_t planned) {
    return rt.block_on(resumed_download_bytes(partial, planned));
  };
  // Nothing has been written yet, which counts as zero bytes and not as an error.
  EXPECT_EQ(resumed(4096), 0u);

  write_text(partial, std::string(5000, 'x'));
  // The file is 5000 bytes long. A plan of 4096 caps the count, while a plan of 8192 leaves the
  // file's own length.
  EXPECT_EQ(resumed(4096), 4096u);
  EXPECT_EQ(resumed(8192), 5000u);

  const std::vector<PartRange> ranges = {{0, 4096}, {4096, 8192}};
  // One counter of finished bytes per range, in the same order. Atomics cannot be moved, so the
  // vector gets its size up front.
  std::vector<std::atomic<std::uint64_t>> done(2);
  done[0] = 4096;
  done[1] = 100;
  ASSERT_TRUE(rt.block_on(save_part_sidecar(partial, 8192, ranges, done)).has_value());
  // The record wins over the file's length of 5000: 4096 bytes of the first range plus 100 of the
  // second.
  EXPECT_EQ(resumed(8192), 4196u);
  // A record of another planned size is not this download's.
  EXPECT_EQ(resumed(8193), 5000u);

  fs::remove(partial);
  // A directory in the file's place also counts as nothing to resume.
  fs::create_directory(partial);
  EXPECT_EQ(resumed(4096), 0u);
}

TEST(StageErrors, TouchStampsTheLinkTargetWithTheCurrentWholeSecond) {
  TempDir tmp;
  const fs::path model = tmp / "model";
  const fs::path link = tmp / "link";
  write_text(model, "x");
  fs::create_symlink(model, link);
  // The 500 nanoseconds are there so that a zero afterwards shows the stamp was set to a whole
  // second.
  const struct timespec old_times[2] = {{1000, 500}, {1000, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, model.c_str(), old_times, 0), 0);
  // Without AT_SYMLINK_NOFOLLOW this would stamp the model again, and the link would have no known
  // time of its own to compare later.
  ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0);

  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(touch_last_used(link).has_value());
  const auto after = std::chrono::system_clock::now();

  struct stat target {};
  ASSERT_EQ(::stat(model.c_str(), &target), 0);
  for (const struct timespec& stamp : {target.st_atim, target.st_mtim}) {
    EXPECT_EQ(stamp.tv_nsec, 0);
    // The lower bound allows one second of slack, because the stamp has no fraction and file times
    // may come from a coarser clock than system_clock.
    EXPECT_GE(stamp.tv_sec, std::chrono::system_clock::to_time_t(before) - 1);
    EXPECT_LE(stamp.tv_sec, std::chrono::system_clock::to_time_t(after));
  }
  struct stat own {};
  // lstat reads the link itself, where stat would follow it; the link must keep its old second,
  // 1000.
  ASSERT_EQ(::lstat(link.c_str(), &own), 0);
  EXPECT_EQ(own.st_mtim.tv_sec, 1000);

  auto missing = touch_last_used(tmp / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found());

  // The explicit length of 6 keeps the zero byte in the string. A C call would stop there and
  // touch "mod", so such a path has to be refused.
  auto nul = touch_last_used(fs::path(std::string("mod\0el", 6)));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().code, std::errc::invalid_argument);
}

TEST(StageErrors, DiskReservationFailuresAreLocalFailures) {
  using Reservation = model_import::DiskReservationError;
  for (const Reservation& error :
       {Reservation{Reservation::Kind::kResolveFilesystem, "/data/x", 0},
        Reservation{Reservation::Kind::kReadFreeSpace, "/data", 0},
        Reservation{Reservation::Kind::kReserveExhausted, "/data", 0},
        Reservation{Reservation::Kind::kNotEnoughSpace, "/data", 1 << 20}}) {
    // Every kind of reservation error, whether the disk could not be read or is too full, becomes
    // kind 10 and keeps its own description as the message.
    const StageFailure failure = disk_reservation_failure(error);
    EXPECT_EQ(failure.message, model_import::describe_disk_reservation_error(error));
    EXPECT_EQ(failure.kind, 10);
  }
}

}  // namespace
}  // namespace velmora::staging
