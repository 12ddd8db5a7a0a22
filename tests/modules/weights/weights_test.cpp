/*
 * Checks weight files on disk against a manifest of sizes and digests, and the marker file that
 * lets a later check skip the hashing. Plain tests cover the root hash, the JSON binding, the
 * marker path and file hashing by themselves. The fixture builds a small repository that matches
 * its manifest; its tests then change a file, the manifest, the marker, the recorded digests or
 * the cancel flag and verify again. The progress tracker's byte count shows whether a run read the
 * files or relied on the marker, so tests set it to 0 before the run they measure.
 */
#include "modules/weights/weights.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "module/outbound.hpp"
#include "modules/staging/peer/progress.hpp"
#include "support/test_support.hpp"
#include "util/runtime.hpp"
#include "util/sha256.hpp"

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::testing::read_text;
using velmora::testing::TempDir;
using velmora::testing::write_text;

// Derives the total and the root hash from the files, so a test that edits the list afterwards
// must recompute whatever it wants to stay valid. The sum may wrap, which the consistency test
// uses.
WeightsManifest manifest_of(std::vector<ManifestFile> files) {
  WeightsManifest manifest{
      .version = 1, .files = std::move(files), .total_size = 0, .root_sha256 = {}};
  // Reads manifest.files, because the parameter has been moved from by now.
  for (const ManifestFile& file : manifest.files) manifest.total_size += file.size;
  manifest.root_sha256 = compute_root_sha256(manifest.files);
  return manifest;
}

ManifestFile entry(std::string path, const std::string& content) {
  return ManifestFile{std::move(path), util::sha256_hex(content), content.size()};
}

// Sets a file's modification time, so content can change behind a marker's back.
void set_mtime_ns(const fs::path& path, std::uint64_t ns) {
  // UTIME_OMIT leaves the access time alone. The nanoseconds are split for the call:
  // 1'700'000'000'123'456'789 becomes 1700000000 seconds and 123456789 nanoseconds.
  timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The bytes a verification counted, read off the progress tracker it reports to.
class HashedBytes {
 public:
  explicit HashedBytes(std::shared_ptr<staging::ProgressTracker> tracker)
      : tracker_(std::move(tracker)) {}
  std::uint64_t load() const {
    std::lock_guard lock(tracker_->mu);
    return tracker_->done_bytes;
  }
  // Set to 0 before a run, so that the count read afterwards belongs to that run alone.
  void store(std::uint64_t bytes) {
    std::lock_guard lock(tracker_->mu);
    tracker_->done_bytes = bytes;
  }

 private:
  std::shared_ptr<staging::ProgressTracker> tracker_;
};

// A hub with one repository: the marker goes beside hub/models--org--name, the files live in its
// snapshot directory.
class WeightsVerify : public ::testing::Test {
 protected:
  WeightsVerify() {
    fs::create_directories(snapshot_);
    fs::create_directories(repo_ / "blobs");
    put("config.json", "{\"hidden\":8}");
    put("model/weights.safetensors", "0123456789");
    // config.json comes first with 12 bytes, the weights second with 10, 22 in total. Tests rely
    // on this order when they index files[0] and files[1].
    manifest_ = manifest_of(
        {entry("config.json", "{\"hidden\":8}"), entry("model/weights.safetensors", "0123456789")});
  }

  void put(const std::string& path, const std::string& content) {
    // Creates the parent directories each time, so a test may remove the whole snapshot and fill
    // it again through this helper.
    fs::create_directories((snapshot_ / path).parent_path());
    write_text(snapshot_ / path, content);
  }

  // Passes the fixture's fields as they are at the time of the call, so tests steer a run by
  // changing manifest_, cancelled_ or trusted_ first.
  std::expected<void, WeightsVerifyError> verify(bool force = false) {
    return verify_weights_files(repo_, snapshot_, manifest_, "n1", force,
                                VerifyControl{cancelled_, progress_, trusted_});
  }

  // Spelled out instead of taken from verification_marker_path, so a change of the naming rule
  // shows up in these tests.
  fs::path marker() const { return dir_ / "hub" / "models--org--name.vlmr.manifest.ok"; }

  // The order of these members matters: repo_ is built from dir_, snapshot_ from repo_, progress_
  // from outbound_ and hashed_ from progress_. Initializers run in the order of declaration.
  TempDir dir_;
  fs::path repo_ = dir_ / "hub" / "models--org--name";
  fs::path snapshot_ = repo_ / "snapshots" / "rev";
  WeightsManifest manifest_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  std::pair<core::OutboundSender, core::OutboundReceiver> outbound_ = core::make_outbound_channel();
  std::shared_ptr<staging::ProgressTracker> progress_ =
      std::make_shared<staging::ProgressTracker>("n1", "op1", "model", "org/name", outbound_.first);
  std::shared_ptr<HashedBytes> hashed_ = std::make_shared<HashedBytes>(progress_);
  // Null except in the test of recorded digests, which puts a fresh set here for each case.
  std::shared_ptr<TrustedDigests> trusted_;
};

TEST(RootHash, HashesPathDigestAndSizeLinesInBytewisePathOrder) {
  EXPECT_EQ(compute_root_sha256(std::vector<ManifestFile>{{"a.bin", "d", 3}}),
            "560d3cac83847f2ab6ad8cf9a2838e72b1784dd0f0ffb79854aec2e6e00ba537");

  // Upper case before lower, "." before "/", and a non-ASCII byte after every ASCII one.
  std::vector<ManifestFile> files = {{"a/b", std::string(64, '1'), 1},
                                     {"\xc3\xa9.bin", std::string(64, '2'), 20},
                                     {"a.b", std::string(64, '3'), 300},
                                     {"Z.bin", std::string(64, '4'), 0}};
  // The order hashed is "Z.bin", "a.b", "a/b", then the name starting with byte 0xc3. Comparing
  // bytes as signed characters would put that last one first and change the hash.
  const std::string expected = "5f9d4f5a6678e1ac9b1b27f322e837bc16aedbc1311ffcfd6b0d47f22f0458f2";
  EXPECT_EQ(compute_root_sha256(files), expected);
  // The caller's order must not matter, since the paths are sorted as part of the computation.
  std::reverse(files.begin(), files.end());
  EXPECT_EQ(compute_root_sha256(files), expected);
}

TEST(ManifestConsistency, SizesMustAddUpAndTheRootMustMatchExactly) {
  const WeightsManifest good = manifest_of({entry("a", "xyz"), entry("b/c", "hello")});
  EXPECT_TRUE(manifest_is_consistent(good));

  WeightsManifest off_by_one = good;
  off_by_one.total_size += 1;
  EXPECT_FALSE(manifest_is_consistent(off_by_one));

  // The same hash value in capitals is refused: the root is compared as text, not as a number.
  WeightsManifest upper_root = good;
  for (char& c : upper_root.root_sha256) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(manifest_is_consistent(upper_root));

  // Sizes that wrap around to the declared total.
  WeightsManifest wrapping =
      manifest_of({{"a", std::string(64, 'a'), UINT64_MAX}, {"b", std::string(64, 'b'), 2}});
  // UINT64_MAX + 2 wraps to 1, so a plain 64-bit sum would agree with this total. The root matches
  // as well, which leaves the overflow as the only ground for refusal.
  wrapping.total_size = 1;
  wrapping.root_sha256 = compute_root_sha256(wrapping.files);
  EXPECT_FALSE(manifest_is_consistent(wrapping));
}

TEST(ManifestJson, ReadsByTheSharedRulesAndWritesInFieldOrder) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: binds
  };
  // Unknown fields are ignored, while repeated ones are errors. The column counts from 1 and
  // points at the last character read: the closing quote of a repeated key, the last digit of a
  // bad number, or the closing brace of an object that lacks a field. In the second row the
  // repeated key covers columns 31 to 43.
  const Case cases[] = {
      {R"({"files":[{"path":"a","sha256":"d"}],"root_sha256":"r","extra":1})", nullptr},
      {R"({"files":[],"root_sha256":"r","root_sha256":"s"})",
       "duplicate field `root_sha256` at line 1 column 43"},
      {R"({"files":[{"path":"a","path":"b","sha256":"d"}],"root_sha256":"r"})",
       "duplicate field `path` at line 1 column 28"},
      {R"({"files":[{"path":"a","sha256":"d","size":-1}],"root_sha256":"r"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 44"},
      {R"({"version":"1","files":[],"root_sha256":"r"})",
       "invalid type: string \"1\", expected u32 at line 1 column 14"},
      {R"({"files":[{"path":"a"}],"root_sha256":"r"})",
       "missing field `sha256` at line 1 column 22"},
      {R"({"version":1,"total_size":0})", "missing field `files` at line 1 column 28"},
  };
  for (const Case& c : cases) {
    auto bound = json::from_text<WeightsManifest>(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(bound) << c.text << ": " << bound.error().to_string();
    } else {
      ASSERT_FALSE(bound) << c.text;
      EXPECT_EQ(bound.error().to_string(), c.error) << c.text;
    }
  }

  // version, total_size and size may be left out and become 0. Writing the manifest back spells
  // them out, so the output is longer than the input.
  auto defaults = json::from_text<WeightsManifest>(
      R"({"files":[{"path":"a","sha256":"d"}],"root_sha256":"r"})");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->version, 0u);
  EXPECT_EQ(defaults->total_size, 0u);
  EXPECT_EQ(defaults->files.at(0).size, 0u);
  EXPECT_EQ(json::dump_compact(serialize_weights_manifest(*defaults)),
            R"({"version":0,"files":[{"path":"a","sha256":"d","size":0}],"total_size":0,)"
            R"("root_sha256":"r"})");
}

TEST(MarkerPath, LiesBesideTheDirectoryUnderItsName) {
  EXPECT_EQ(verification_marker_path("/h/models--o--n"),
            fs::path("/h/models--o--n.vlmr.manifest.ok"));
  // A trailing slash must not count as an empty last name, or the marker would land inside the
  // directory instead of beside it.
  EXPECT_EQ(verification_marker_path("/h/models--o--n/"),
            fs::path("/h/models--o--n.vlmr.manifest.ok"));
  EXPECT_EQ(verification_marker_path("rel"), fs::path("rel.vlmr.manifest.ok"));
  // A byte that is not valid UTF-8 becomes the replacement character U+FFFD, which is ef bf bd in
  // UTF-8.
  EXPECT_EQ(verification_marker_path("/h/a\xff"), fs::path("/h/a\xef\xbf\xbd.vlmr.manifest.ok"));
  EXPECT_EQ(verification_marker_path(""), fs::path(".vlmr.manifest.ok"));
}

TEST_F(WeightsVerify, BadManifestsFailBeforeAnyFileIsOpened) {
  // With the snapshot gone, a check that went to the files first would report a missing file
  // instead of an invalid manifest.
  fs::remove_all(snapshot_);
  struct Case {
    std::string name;
    std::function<void(WeightsManifest&)> change;
    std::string text;
  };
  // The last two rows recompute the root after their change, so that only the rule under test is
  // broken. The first leaves the root correct: a wrong total alone gives the same message as a
  // wrong root.
  const std::vector<Case> cases = {
      {"total one byte off", [](WeightsManifest& m) { m.total_size += 1; },
       "the weights manifest is inconsistent (root hash mismatch) — re-import the model through "
       "Models -> Import"},
      {"uncanonical path",
       [](WeightsManifest& m) {
         m.files[1].path = "model/../x";
         m.root_sha256 = compute_root_sha256(m.files);
       },
       "invalid weights manifest file path: expected a canonical relative path"},
      {"no files",
       [](WeightsManifest& m) {
         m.files.clear();
         m.total_size = 0;
         m.root_sha256 = compute_root_sha256(m.files);
       },
       "the weights manifest lists 0 files; it must list 1 to 100000"},
  };
  for (const Case& c : cases) {
    WeightsManifest manifest = manifest_;
    c.change(manifest);
    auto outcome = verify_weights_files(repo_, snapshot_, manifest, "n1", true,
                                        VerifyControl{cancelled_, progress_});
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().kind, WeightsErrorKind::kInvalidManifest) << c.name;
    EXPECT_EQ(describe_weights_error(outcome.error()), c.text) << c.name;
  }
  // Covers all the rows together, as the count is not reset between them.
  EXPECT_EQ(hashed_->load(), 0u);
}

TEST_F(WeightsVerify, FileMismatchesNameTheFile) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string text;
  };
  // The size is compared before the content, so 9 bytes instead of 10 are reported as such. The
  // last row keeps the length at 10 to get as far as the digest.
  const std::vector<Case> cases = {
      {"missing", [&] { fs::remove(snapshot_ / "config.json"); }, "missing file \"config.json\""},
      {"a directory in its place",
       [&] {
         fs::remove(snapshot_ / "config.json");
         fs::create_directory(snapshot_ / "config.json");
       },
       "missing file \"config.json\""},
      {"shorter", [&] { put("model/weights.safetensors", "012345678"); },
       "file \"model/weights.safetensors\" has 9 bytes, the manifest declares 10"},
      {"other content", [&] { put("model/weights.safetensors", "0123456780"); },
       "file \"model/weights.safetensors\" content does not match its sha256"},
  };
  for (const Case& c : cases) {
    // Clears everything, because an earlier row leaves a directory where config.json has to be
    // written as a file.
    fs::remove_all(snapshot_);
    put("config.json", "{\"hidden\":8}");
    put("model/weights.safetensors", "0123456789");
    c.change();
    auto outcome = verify();
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().kind, WeightsErrorKind::kFileMismatch) << c.name;
    EXPECT_EQ(outcome.error().text, c.text) << c.name;
    // A failed check must leave no marker. The rows also depend on this, since verify() without
    // force would consult one.
    EXPECT_FALSE(fs::exists(marker())) << c.name;
  }
}

TEST_F(WeightsVerify, MarkerSkipsTheHashUntilAFileChangesAndForceAlwaysHashes) {
  ASSERT_TRUE(verify());
  EXPECT_EQ(hashed_->load(), manifest_.total_size);
  ASSERT_TRUE(fs::exists(marker()));
  // The writer's temporary file went with the failure: only the repository and what blocks it.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(marker().parent_path())) {
    left.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order. After sorting, the repository comes first, because its
  // name is a prefix of the marker's name.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{repo_.filename().string(), marker().filename().string()}));
  EXPECT_TRUE(check_verification_marker(repo_, snapshot_, manifest_));

  // Same size and time, other bytes: only a run that reads no file passes.
  const fs::path weights = snapshot_ / "model/weights.safetensors";
  // Taken before the rewrite, so that the old time can be put back and the marker still fits the
  // changed file.
  const std::uint64_t mtime = file_stat(weights)->mtime_ns;
  put("model/weights.safetensors", "9876543210");
  set_mtime_ns(weights, mtime);
  hashed_->store(0);
  ASSERT_TRUE(verify());
  EXPECT_EQ(hashed_->load(), 0u);

  // Force passes over the marker that was just accepted and reads the bytes, which exposes the
  // swapped content.
  auto forced = verify(true);
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().text,
            "file \"model/weights.safetensors\" content does not match its sha256");

  // The old content with a new time: everything is hashed again and the marker rewritten.
  put("model/weights.safetensors", "0123456789");
  set_mtime_ns(weights, mtime + 1'000);
  EXPECT_FALSE(check_verification_marker(repo_, snapshot_, manifest_));
  hashed_->store(0);
  ASSERT_TRUE(verify());
  EXPECT_EQ(hashed_->load(), manifest_.total_size);
  const auto rewritten = read_verification_marker(repo_);
  ASSERT_TRUE(rewritten);
  // Entry 1 is the weights file. Its new time shows that the run wrote a new marker and did not
  // keep the old one.
  EXPECT_EQ(rewritten->files.at(1).mtime_ns, mtime + 1'000);

  hashed_->store(0);
  ASSERT_TRUE(verify(true));
  EXPECT_EQ(hashed_->load(), manifest_.total_size);

  // Removed before the files change: the next check hashes again; removing twice is harmless.
  remove_verification_marker(repo_);
  remove_verification_marker(repo_);
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(fs::exists(repo_));
  hashed_->store(0);
  ASSERT_TRUE(verify());
  EXPECT_EQ(hashed_->load(), manifest_.total_size);
}

// A digest taken while a file arrived answers for the file only in the state it was taken in
// (a rename, as publication does, keeps that state); a file changed or replaced since is read
// again. Each case records a digest that the file's bytes on disk contradict, so the outcome
// shows which of the two the check went by.
TEST_F(WeightsVerify, RecordedDigestsStandInForTheHashOnlyWhileTheFileIsUnchanged) {
  const fs::path weights = snapshot_ / "model/weights.safetensors";
  const std::string good = "0123456789";  // what the manifest declares
  const std::string other = "9876543210";
  const std::string mismatch =
      "file \"model/weights.safetensors\" content does not match its sha256";
  struct Case {
    std::string name;
    std::string on_disk;    // the bytes when the digest is recorded
    std::string digest_of;  // the bytes the recorded digest is of
    std::function<void(const FileIdentity&)> after;
    std::optional<std::string> error;
  };
  // In the first row the disk holds "9876543210" and the digest is that of "0123456789", which the
  // manifest wants. Reading the file would fail the check, so success means that the recorded
  // digest was used. In the rows marked "read again" it is the other way round.
  const std::vector<Case> cases = {
      {"unchanged: the digest is taken, the file not read", other, good, {}, std::nullopt},
      {"a digest that disagrees with the manifest fails the check", good, other, {}, mismatch},
      {"moved away and back, as publication moves it", other, good,
       [&](const FileIdentity&) {
         fs::rename(weights, dir_ / "parked");
         fs::rename(dir_ / "parked", weights);
       },
       std::nullopt},
      // A rewrite within one timestamp tick keeps the time; the clock moves it on between writes
      // further apart, as the fixture does.
      {"rewritten in place since: read again", other, other,
       [&](const FileIdentity& recorded) {
         put("model/weights.safetensors", good);
         set_mtime_ns(weights, recorded.mtime_ns + 1'000);
       },
       std::nullopt},
      {"replaced by a file of the same size and time: read again", other, other,
       [&](const FileIdentity& recorded) {
         // Written while the original still exists, so the two are distinct files on disk. Size
         // and time agree, so the identity has to tell them apart by something else.
         write_text(dir_ / "replacement", good);
         set_mtime_ns(dir_ / "replacement", recorded.mtime_ns);
         fs::rename(dir_ / "replacement", weights);
       },
       std::nullopt},
      {"rewritten with the other bytes: read again and refused", good, good,
       [&](const FileIdentity& recorded) {
         put("model/weights.safetensors", other);
         set_mtime_ns(weights, recorded.mtime_ns + 1'000);
       },
       mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new set for each row, so that no digest recorded for an earlier row can answer.
    trusted_ = std::make_shared<TrustedDigests>();
    put("model/weights.safetensors", c.on_disk);
    // Must be taken after the write and before the row's change: it stands for the state in which
    // the digest was taken.
    const std::optional<FileIdentity> recorded = file_identity(weights);
    ASSERT_TRUE(recorded);
    trusted_->record(*recorded, util::sha256_hex(c.digest_of));
    // Rows without a later change carry an empty function, and calling that would throw.
    if (c.after) c.after(*recorded);

    // Forced, so the marker plays no part. Recorded digests still count under force, as the first
    // row shows.
    auto outcome = verify(true);
    if (!c.error) {
      EXPECT_TRUE(outcome) << outcome.error().text;
      // The marker vouches for the file as it is now.
      EXPECT_EQ(read_verification_marker(repo_)->files.at(1).mtime_ns,
                file_stat(weights)->mtime_ns);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().kind, WeightsErrorKind::kFileMismatch);
      EXPECT_EQ(outcome.error().text, *c.error);
    }
    // The marker read in the next row can then only be one which that row wrote.
    remove_verification_marker(repo_);
  }

  // Cancelled before a file the digest answers for: the check still stops there.
  trusted_ = std::make_shared<TrustedDigests>();
  put("model/weights.safetensors", good);
  // Both files now have a matching digest, so no hashing is due. The cancel flag therefore has to
  // be looked at between files and not just while bytes are read.
  trusted_->record(*file_identity(snapshot_ / "config.json"), util::sha256_hex("{\"hidden\":8}"));
  trusted_->record(*file_identity(weights), util::sha256_hex(good));
  cancelled_->store(true);
  auto cancelled = verify(true);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, WeightsErrorKind::kCancelled);
}

TEST_F(WeightsVerify, MarkerRecordsTheManifestAndEachFile) {
  // This value has more digits than a double can hold, so it survives only if the time is written
  // as an integer.
  set_mtime_ns(snapshot_ / "config.json", 1'700'000'000'123'456'789);
  ASSERT_TRUE(verify());
  const std::string text = read_text(marker());
  const std::string prefix = R"({"version":2,"manifest":)" +
                             json::dump_compact(serialize_weights_manifest(manifest_)) +
                             R"(,"verified_at":)";
  // verified_at differs from run to run, so the text is compared up to it and then searched for
  // what follows. The search ends before the time of the weights file, which is not fixed either.
  ASSERT_EQ(text.substr(0, prefix.size()), prefix);
  EXPECT_NE(text.find(R"(,"node_id":"n1","files":[{"path":"config.json","size":12,)"
                      R"("mtime_ns":1700000000123456789},{"path":"model/weights.safetensors",)"
                      R"("size":10,"mtime_ns":)"),
            std::string::npos)
      << text;
}

TEST_F(WeightsVerify, UntrustedMarkersAreIgnoredAndRewritten) {
  ASSERT_TRUE(verify());
  const VerificationMarker good = *read_verification_marker(repo_);
  struct Case {
    std::string name;
    std::function<void(VerificationMarker&)> change;
  };
  // Each row spoils one thing in a marker that was good. Swapping two files leaves the root hash
  // unchanged, and the manifest version is not part of it, so neither row could be caught by
  // comparing roots alone.
  const std::vector<Case> cases = {
      {"version 1", [](VerificationMarker& m) { m.version = 1; }},
      {"manifest copy in another order",
       [](VerificationMarker& m) { std::swap(m.manifest.files[0], m.manifest.files[1]); }},
      {"another manifest version", [](VerificationMarker& m) { m.manifest.version = 2; }},
      {"a file entry missing", [](VerificationMarker& m) { m.files.pop_back(); }},
      {"an entry of another path", [](VerificationMarker& m) { m.files[0].path = "other.json"; }},
      {"another recorded time", [](VerificationMarker& m) { m.files[1].mtime_ns += 1; }},
      {"another recorded size", [](VerificationMarker& m) { m.files[1].size += 1; }},
  };
  for (const Case& c : cases) {
    VerificationMarker changed = good;
    c.change(changed);
    write_text(marker(), json::dump_compact(json::to_json(changed)));
    EXPECT_FALSE(check_verification_marker(repo_, snapshot_, manifest_)) << c.name;
    // A refused marker must cost a full hash, 22 bytes here, and be replaced by one that is
    // accepted again.
    hashed_->store(0);
    ASSERT_TRUE(verify()) << c.name;
    EXPECT_EQ(hashed_->load(), manifest_.total_size) << c.name;
    EXPECT_TRUE(check_verification_marker(repo_, snapshot_, manifest_)) << c.name;
  }

  // Empty text, cut-off JSON, the wrong JSON type and missing fields all read as no marker at all,
  // not as an error the caller has to handle.
  for (const char* text : {"", "{", "[]", R"({"version":2})"}) {
    write_text(marker(), text);
    EXPECT_FALSE(read_verification_marker(repo_)) << text;
  }
}

TEST_F(WeightsVerify, UnsoundManifestsAreNeverTrustedThroughAMarker) {
  manifest_ = manifest_of(
      {entry("config.json", "{\"hidden\":8}"), entry("model/weights.safetensors", "0123456789")});
  // "Z" is no hex digit, so the digest is malformed. Recomputing the root keeps the manifest
  // consistent, which shows that soundness asks for more than consistency.
  manifest_.files[0].sha256 = "Z" + manifest_.files[0].sha256.substr(1);
  manifest_.root_sha256 = compute_root_sha256(manifest_.files);
  EXPECT_FALSE(manifest_is_sound(manifest_));

  // The same path twice. Each entry matches the file, so the check itself passes, but no marker is
  // accepted for such a manifest afterwards.
  manifest_ =
      manifest_of({entry("config.json", "{\"hidden\":8}"), entry("config.json", "{\"hidden\":8}")});
  EXPECT_FALSE(manifest_is_sound(manifest_));
  ASSERT_TRUE(verify());
  EXPECT_FALSE(check_verification_marker(repo_, snapshot_, manifest_));
}

TEST_F(WeightsVerify, LinksToBlobsAreReadThrough) {
  write_text(repo_ / "blobs" / "b1", "0123456789");
  fs::remove(snapshot_ / "model/weights.safetensors");
  // A relative link starts from its own directory, snapshots/rev/model. Three steps up lead to the
  // repository, where blobs/b1 lies.
  fs::create_symlink("../../../blobs/b1", snapshot_ / "model/weights.safetensors");
  ASSERT_TRUE(verify());
  hashed_->store(0);
  ASSERT_TRUE(verify());
  // The marker holds for linked files too: the second run hashes nothing.
  EXPECT_EQ(hashed_->load(), 0u);
}

TEST_F(WeightsVerify, MarkerWriteFailuresAreReportedButDoNotFailTheCheck) {
  // A non-empty directory where the marker goes: the rename fails and the temporary file goes.
  fs::create_directories(marker() / "occupied");
  auto published = write_verification_marker(repo_, manifest_, snapshot_, "n1");
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().kind, WeightsErrorKind::kSystem);
  EXPECT_TRUE(published.error().text.starts_with("publish manifest verification marker: "))
      << published.error().text;
  EXPECT_FALSE(fs::exists(marker().string() + ".tmp"));
  // The directory still blocks the marker here, yet the check succeeds, since the files themselves
  // are right. Only the shortcut for the next run is lost.
  EXPECT_TRUE(verify());

  auto unwritable =
      write_verification_marker(dir_ / "gone" / "models--org--name", manifest_, snapshot_, "n1");
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().text.starts_with("write manifest verification marker: "))
      << unwritable.error().text;

  fs::remove(snapshot_ / "config.json");
  // The writer looks at each file itself and refuses to record one that is gone or has another
  // size than the manifest: "{}" has 2 bytes, not 12.
  auto missing = write_verification_marker(repo_, manifest_, snapshot_, "n1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "cannot stat verified file \"config.json\"");
  put("config.json", "{}");
  auto resized = write_verification_marker(repo_, manifest_, snapshot_, "n1");
  ASSERT_FALSE(resized);
  EXPECT_EQ(resized.error().text, "verified file \"config.json\" has 2 bytes, expected 12");
}

TEST_F(WeightsVerify, CancellationEndsTheHashWithinOneBuffer) {
  cancelled_->store(true);
  auto outcome = verify(true);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, WeightsErrorKind::kCancelled);
  EXPECT_EQ(outcome.error().text, "Model transfer cancelled by the operator");
  EXPECT_EQ(hashed_->load(), 0u);
  EXPECT_FALSE(fs::exists(marker()));

  // Cancelled while the first buffer of a three-buffer file is digested.
  cancelled_->store(false);
  write_text(dir_ / "big", std::string(3 * util::kSha256FileBuffer, 'x'));
  // The same kind of hook a verification uses: it adds to the tracker and reports cancellation.
  // Here it is called directly, so that the test can raise the flag between two buffers.
  const HashHook counting =
      verification_hook(VerifyControl{cancelled_, progress_}, 3 * util::kSha256FileBuffer);
  auto mid_file = hash_file_sha256(dir_ / "big", [&](std::uint64_t bytes) {
    // The order matters: the first buffer is counted before the flag goes up, and the hook then
    // refuses at its next call. The count ends at one buffer of three.
    auto result = counting(bytes);
    if (bytes > 0) cancelled_->store(true);
    return result;
  });
  ASSERT_FALSE(mid_file);
  EXPECT_EQ(mid_file.error().text, "Model transfer cancelled by the operator");
  EXPECT_EQ(hashed_->load(), util::kSha256FileBuffer);
}

TEST_F(WeightsVerify, ReportsHashedBytesAsVerifyingWeights) {
  // A tracker whose last record is long past reports the first file's bytes at once; the second
  // file, within the same second, waits for a later record.
  {
    std::lock_guard lock(progress_->mu);
    progress_->last_emit -= 2s;
  }
  ASSERT_TRUE(verify(true));
  // verify() has returned by now, so the record is already queued and there is no need to wait for
  // it.
  auto event = outbound_.second.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, "worker:activity");
  EXPECT_EQ(event->payload["operationId"], "op1");
  const json::OJson& activity = event->payload["activity"];
  EXPECT_EQ(activity["name"], "org/name");
  EXPECT_EQ(activity["detail"], "verifying weights");
  EXPECT_EQ(activity["totalBytes"], manifest_.total_size);
  // The 12 bytes of config.json alone, out of 22. The 10 bytes of the weights file reach the
  // tracker's count but send no record of their own.
  EXPECT_EQ(activity["transferredBytes"], 12u);
  EXPECT_FALSE(outbound_.second.try_recv());
  EXPECT_EQ(hashed_->load(), manifest_.total_size);
}

TEST(HashFile, DigestsTheContentAndNamesTheFileOnFailure) {
  TempDir dir;
  write_text(dir / "abc", "abc");
  auto digest = hash_file_sha256(dir / "abc", {});
  ASSERT_TRUE(digest);
  // The well-known SHA-256 value for "abc", so this check does not lean on util::sha256_hex. The
  // empty hook shows that a caller may hash without progress or cancellation.
  EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  auto missing = hash_file_sha256(dir / "nope", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, WeightsErrorKind::kSystem);
  EXPECT_TRUE(missing.error().text.starts_with("open " + (dir / "nope").string() + ": "))
      << missing.error().text;

  fs::create_directory(dir / "d");
  // On Linux a directory can be opened for reading, but reading it fails, hence "read" and not
  // "open" in the message.
  auto directory = hash_file_sha256(dir / "d", {});
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().text.starts_with("read " + (dir / "d").string() + ": "))
      << directory.error().text;
}

TEST_F(WeightsVerify, RunsOnTheBlockingPool) {
  util::Runtime runtime(1);
  auto outcome = runtime.block_on(verify_weights_manifest(repo_, snapshot_, manifest_, "n1", false,
                                                          VerifyControl{cancelled_, progress_}));
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_TRUE(check_verification_marker(repo_, snapshot_, manifest_));

  // The first run left a good marker behind. A total that is off by one must still be refused,
  // marker or not.
  manifest_.total_size += 1;
  // The empty control carries no cancel flag and no tracker. The manifest is rejected before
  // either would be needed.
  outcome = runtime.block_on(
      verify_weights_manifest(repo_, snapshot_, manifest_, "n1", false, VerifyControl{}));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, WeightsErrorKind::kInvalidManifest);
}

}  // namespace
}  // namespace velmora::cache
