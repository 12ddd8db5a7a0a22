/*
 * Checks the small JSON record that lets an interrupted download in parts be resumed. The first
 * tests pin its names, its exact text and the strict reading, where a record that does not fit the
 * planned file gives no result at all instead of an error. The fixture then runs the saving,
 * loading and removing tasks on real files. Saving goes through a temporary name and a rename, so
 * a failed save must leave the previous record readable.
 */
#include "modules/staging/chunked/sidecar.hpp"

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/runtime.hpp"

namespace velmora::staging {
namespace {

namespace fs = std::filesystem;
using velmora::testing::read_text;
using velmora::testing::TempDir;
using velmora::testing::write_text;

using Parts = std::vector<PartState>;

TEST(ResumeSidecar, IsNamedAfterThePartialFileBesideIt) {
  EXPECT_EQ(part_sidecar_path("/m/blobs/weights.bin"),
            fs::path("/m/blobs/.weights.bin.vlmr-parts"));
  EXPECT_EQ(part_sidecar_tmp_path("/m/blobs/weights.bin"),
            fs::path("/m/blobs/.weights.bin.vlmr-parts.tmp"));
  EXPECT_EQ(part_sidecar_path("weights.bin"), fs::path(".weights.bin.vlmr-parts"));
  // A path with no usable last component, such as one ending in a slash or in "..", falls back to
  // the name "file".
  EXPECT_EQ(part_sidecar_path("/m/blobs/"), fs::path("/m/blobs/.file.vlmr-parts"));
  EXPECT_EQ(part_sidecar_path("/m/blobs/.."), fs::path("/m/blobs/.file.vlmr-parts"));
  // A byte that is not valid UTF-8 passes into the name unchanged.
  EXPECT_EQ(part_sidecar_path("/m/\xff"), fs::path("/m/.\xff.vlmr-parts"));
}

TEST(ResumeSidecar, IsWrittenCompactlyInKeyOrderAndReadsBack) {
  const Parts parts = {{0, 100, 100}, {100, 250, 7}};
  const std::string text = part_sidecar_text(250, parts);
  EXPECT_EQ(text, R"({"size":250,"parts":[{"start":0,"end":100,"done":100},)"
                  R"({"start":100,"end":250,"done":7}]})");
  EXPECT_EQ(parse_part_sidecar(text, 250), parts);
  // The largest 64-bit value has to keep each digit, which a detour through a double would lose.
  EXPECT_EQ(part_sidecar_text(18446744073709551615ULL, Parts{{0, 0, 0}}),
            R"({"size":18446744073709551615,"parts":[{"start":0,"end":0,"done":0}]})");
}

TEST(ResumeSidecar, ReadsOnlyWellFormedRecordsOfThePlannedFile) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<Parts> want;
  };
  const Parts one = {{0, 10, 4}};
  // An empty {} in the last column means no result, not an empty list. A part is accepted when
  // done is at most end - start, and a reversed range counts as a span of 0: {9, 2} passes with
  // done 0 and fails with done 1. In the two-part case the second span is 10 - 5 = 5, so done 6
  // rejects the good first part too. Numbers must be plain integers, so even 10.0 is refused.
  const Case cases[] = {
      {"plain", R"({"size":10,"parts":[{"start":0,"end":10,"done":4}]})", one},
      {"keys in any order, unknown keys skipped",
       R"({"version":2,"parts":[{"done":4,"x":[1],"end":10,"start":0}],"size":10})", one},
      {"array forms", R"([10,[[0,10,4]]])", one},
      {"done equal to the span", R"({"size":10,"parts":[{"start":0,"end":10,"done":10}]})",
       Parts{{0, 10, 10}}},
      {"reversed range with nothing done", R"({"size":10,"parts":[{"start":9,"end":2,"done":0}]})",
       Parts{{9, 2, 0}}},
      {"size one byte more", R"({"size":11,"parts":[{"start":0,"end":10,"done":4}]})", {}},
      {"size one byte less", R"({"size":9,"parts":[{"start":0,"end":10,"done":4}]})", {}},
      {"no parts", R"({"size":10,"parts":[]})", {}},
      {"done beyond the span", R"({"size":10,"parts":[{"start":0,"end":10,"done":11}]})", {}},
      {"done in a reversed range", R"({"size":10,"parts":[{"start":9,"end":2,"done":1}]})", {}},
      {"one bad part spoils all",
       R"({"size":10,"parts":[{"start":0,"end":5,"done":4},{"start":5,"end":10,"done":6}]})",
       {}},
      {"missing size", R"({"parts":[{"start":0,"end":10,"done":4}]})", {}},
      {"missing parts", R"({"size":10})", {}},
      {"missing done", R"({"size":10,"parts":[{"start":0,"end":10}]})", {}},
      {"repeated size", R"({"size":10,"size":10,"parts":[{"start":0,"end":10,"done":4}]})", {}},
      {"repeated start", R"({"size":10,"parts":[{"start":0,"start":0,"end":10,"done":4}]})", {}},
      {"size as text", R"({"size":"10","parts":[{"start":0,"end":10,"done":4}]})", {}},
      {"negative done", R"({"size":10,"parts":[{"start":0,"end":10,"done":-1}]})", {}},
      {"fractional end", R"({"size":10,"parts":[{"start":0,"end":10.0,"done":4}]})", {}},
      {"size beyond 64 bits",
       R"({"size":18446744073709551616,"parts":[{"start":0,"end":10,"done":4}]})",
       {}},
      {"parts as object", R"({"size":10,"parts":{"start":0,"end":10,"done":4}})", {}},
      {"null part", R"({"size":10,"parts":[null]})", {}},
      {"short array form", R"([10])", {}},
      {"long part array", R"([10,[[0,10,4,0]]])", {}},
      {"truncated", R"({"size":10,"parts":[{"start":0,"end":10,"done":4}])", {}},
      {"trailing text", R"({"size":10,"parts":[{"start":0,"end":10,"done":4}]}x)", {}},
      {"empty", "", {}},
      {"not json", "\xff\xfe", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The planned size is 10 throughout, so records that give 11 or 9 are refused although their
    // parts are sound.
    EXPECT_EQ(parse_part_sidecar(c.text, 10), c.want);
  }
}

class ResumeSidecarFiles : public ::testing::Test {
 protected:
  // Blocks until the task has finished, so tests can call the asynchronous functions like ordinary
  // ones.
  template <class T>
  T run(util::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  std::optional<Parts> load(std::uint64_t size) { return run(load_part_sidecar(partial_, size)); }

  // Takes the counters apart from the ranges so that tests can pass lists of different lengths.
  // The vector of atomics is given its size at once and filled one by one, because atomics can be
  // neither copied nor moved. It lives until the blocking run() returns.
  std::expected<void, util::IoError> save(std::uint64_t size, std::vector<PartRange> ranges,
                                          const std::vector<std::uint64_t>& values) {
    std::vector<std::atomic<std::uint64_t>> done(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) done[i] = values[i];
    return run(save_part_sidecar(partial_, size, ranges, done));
  }

  util::Runtime runtime_{1};
  TempDir tmp_;
  // Declared after tmp_, from which these paths are built when the fixture is constructed.
  fs::path partial_ = tmp_ / "weights.bin";
  fs::path sidecar_ = tmp_ / ".weights.bin.vlmr-parts";
  fs::path temporary_ = tmp_ / ".weights.bin.vlmr-parts.tmp";
};

TEST_F(ResumeSidecarFiles, SavesASnapshotAndLoadsItBack) {
  EXPECT_EQ(load(300), std::nullopt);

  // Three ranges but only two counters: the record stops at the shorter list, so the range from
  // 200 to 300 is missing from it.
  ASSERT_TRUE(save(300, {{0, 100}, {100, 200}, {200, 300}}, {100, 5}).has_value());
  EXPECT_EQ(read_text(sidecar_), R"({"size":300,"parts":[{"start":0,"end":100,"done":100},)"
                                 R"({"start":100,"end":200,"done":5}]})");
  EXPECT_FALSE(fs::exists(temporary_));
  EXPECT_EQ(load(300), (Parts{{0, 100, 100}, {100, 200, 5}}));
  // The record is intact but was made for 300 bytes, so asking for 301 finds nothing to resume.
  EXPECT_EQ(load(301), std::nullopt);

  // The opposite mismatch: the surplus counter 9 has no range and is left out.
  ASSERT_TRUE(save(300, {{0, 300}}, {42, 9}).has_value());
  EXPECT_EQ(load(300), (Parts{{0, 300, 42}}));

  // The leftover is longer than the new record. If its contents were merely overwritten from the
  // start, its tail would remain and make the record unreadable.
  write_text(temporary_, "leftover of a crash, longer than any record written here");
  ASSERT_TRUE(save(300, {{0, 300}}, {43}).has_value());
  EXPECT_EQ(load(300), (Parts{{0, 300, 43}}));
  EXPECT_FALSE(fs::exists(temporary_));

  // A record cut off before its closing brackets counts as no record.
  write_text(sidecar_, R"({"size":300,"parts":[{"start":0,"end":300,"done":43})");
  EXPECT_EQ(load(300), std::nullopt);
}

TEST_F(ResumeSidecarFiles, AFailedSaveKeepsTheLastRecord) {
  ASSERT_TRUE(save(10, {{0, 10}}, {3}).has_value());

  // A directory at the temporary name stops the save before it reaches the real record, so the
  // earlier value 3 is still loaded, not 8.
  fs::create_directory(temporary_);
  auto blocked = save(10, {{0, 10}}, {8});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(load(10), (Parts{{0, 10, 3}}));
  fs::remove(temporary_);

  // The rename is the step that fails here: the temporary file must not stay behind.
  fs::remove(sidecar_);
  // A directory with something in it cannot be replaced by a file, so writing the temporary file
  // succeeds and the rename fails.
  fs::create_directories(sidecar_ / "occupied");
  auto refused = save(10, {{0, 10}}, {8});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("rename"), std::string::npos)
      << refused.error().to_string();
  EXPECT_FALSE(fs::exists(temporary_));
  EXPECT_TRUE(fs::exists(sidecar_ / "occupied"));
}

TEST_F(ResumeSidecarFiles, DoesNotWriteThroughALinkAtTheTemporaryName) {
  const fs::path elsewhere = tmp_ / "elsewhere";
  write_text(elsewhere, "keep");
  fs::create_symlink(elsewhere, temporary_);
  // The save refuses the link and removes it as well. The file it pointed to keeps its text, and
  // the next save finds the name free and succeeds.
  EXPECT_FALSE(save(10, {{0, 10}}, {3}).has_value());
  EXPECT_EQ(read_text(elsewhere), "keep");
  EXPECT_FALSE(fs::is_symlink(temporary_));
  EXPECT_TRUE(save(10, {{0, 10}}, {3}).has_value());
}

TEST_F(ResumeSidecarFiles, ResetRemovesThePartialFileAndBothRecords) {
  auto reset = [&] { return run(reset_partial_download(partial_)); };
  // Nothing exists yet: resetting or removing what is not there is no failure.
  EXPECT_TRUE(reset().has_value());
  run(remove_part_sidecar(partial_));

  write_text(partial_, "0123456789");
  ASSERT_TRUE(save(10, {{0, 10}}, {3}).has_value());
  write_text(temporary_, "x");
  // Removing the records takes the temporary one along but leaves the downloaded bytes alone; only
  // a reset deletes the partial file too.
  run(remove_part_sidecar(partial_));
  EXPECT_FALSE(fs::exists(sidecar_));
  EXPECT_FALSE(fs::exists(temporary_));
  EXPECT_TRUE(fs::exists(partial_));

  ASSERT_TRUE(save(10, {{0, 10}}, {3}).has_value());
  write_text(temporary_, "x");
  EXPECT_TRUE(reset().has_value());
  EXPECT_FALSE(fs::exists(partial_));
  EXPECT_FALSE(fs::exists(sidecar_));
  EXPECT_FALSE(fs::exists(temporary_));

  // A directory with contents at the partial file's path cannot be removed like a file, which
  // makes the reset report an error.
  fs::create_directories(partial_ / "inside");
  auto refused = reset();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("reset partial file: ")) << refused.error();
}

}  // namespace
}  // namespace velmora::staging
