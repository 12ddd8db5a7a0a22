/*
 * Exercises the staging step of a model import on real files: a source is recorded as a probe
 * would see it, then copied or linked into a staging folder, and the tests check what landed, what
 * was reserved and which error text came back. An identity file decides whether an earlier staging
 * folder is resumed, cleared or refused. The fixture's space-reading hook is the lever for timing:
 * it runs between chunks, so a test can cancel, resize a source or sample reservations in
 * mid-copy. Two tests need a file system of their own and run their body in a child on tmpfs.
 */
#include "modules/model_import/staging_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module/outbound.hpp"
#include "support/test_support.hpp"
#include "support/tmpfs_mount.hpp"

namespace velmora::model_import {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Also the size of one copied chunk as far as these tests are concerned: hooks that wait for this
// many staged bytes fire just before the second chunk, and the expected partial sizes are
// multiples of it.
constexpr std::uint64_t kStgMiB = 1024 * 1024;
// 1 TiB, far above the few MiB staged here, so the fixture's space check passes unless a test
// replaces usable_.
constexpr std::uint64_t kStgPlenty = 1ull << 40;

// Each byte its offset modulo 251 (plus `seed`), so bytes at the wrong place show.
std::string stg_pattern(std::uint64_t size, unsigned seed = 0) {
  std::string bytes(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i + seed) % 251);
  return bytes;
}

// Follows links, so an inode read through a path is that of the file at its end. A failed stat
// fails the test but still returns a zeroed struct.
struct stat stg_stat(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// A missing file counts as empty, which lets the hooks poll a staged file before the copy has
// created it.
std::uint64_t stg_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Folds error, done and cancelled into one string, so a single comparison covers the three
// outcomes and a failure prints the actual error.
std::string stg_text(const StepResult& result) {
  if (!result) return result.error();
  return *result == StepEnd::kDone ? "done" : "cancelled";
}

// A folder to import from and a hub beside it, with a registry whose usable space the test sets
// and whose every reading (one per reservation and one before each copied chunk) runs a hook.
class StagingFiles : public ::testing::Test {
 protected:
  // staging_ itself is left absent: a first import has to create it, and tests that need an
  // earlier attempt build one by hand.
  StagingFiles() {
    fs::create_directories(folder_);
    fs::create_directories(root_ / "hub");
  }

  // Writes the source file and records it as the probe would.
  StagedFile probed(const std::string& relative, const std::string& bytes) {
    const fs::path path = folder_ / relative;
    fs::create_directories(path.parent_path());
    write_text(path, bytes);
    // Read after the write, so device and inode identify this very file. A test that alters the
    // source afterwards makes it differ from the record returned here.
    const struct stat st = stg_stat(path);
    return StagedFile{relative, path, bytes.size(), st.st_dev, st.st_ino};
  }

  StepResult import(const std::vector<StagedFile>& files, ImportMode mode) {
    return import_selected_files(files, staging_, mode, cancelled_, tracker_, registry_);
  }

  // Looks up the device through the parent, because the staging folder may not exist yet when the
  // reservation is made.
  std::uint64_t reserved_here() {
    return reserved_bytes_on(registry_, stg_stat(staging_.parent_path()).st_dev);
  }

  // The identity lies outside the staging folder, so it can outlive the folder and has to be
  // removed or replaced separately.
  fs::path identity() const { return staging_identity_path(staging_); }

  testing::TempDir dir_;
  // Members are built in the order they are declared, and several lean on earlier ones: the paths
  // on dir_, tracker_ on channel_, and registry_'s callback on usable_ and on_space_reading_. Keep
  // that order when adding or moving a member.
  const fs::path root_ = fs::canonical(dir_.path());
  const fs::path folder_ = root_ / "folder";
  const fs::path staging_ = root_ / "hub" / ".model.vlmr-import-r1";
  std::atomic<bool> cancelled_{false};
  std::pair<core::OutboundSender, core::OutboundReceiver> channel_ = core::make_outbound_channel();
  staging::ProgressTracker tracker_{"n1", "op1", "model", "org/model", channel_.first};
  std::function<std::optional<std::uint64_t>(const fs::path&)> usable_ =
      [](const fs::path&) -> std::optional<std::uint64_t> { return kStgPlenty; };
  std::function<void()> on_space_reading_;
  // The hook runs before the space is read, so whatever it changes is already visible to that
  // reading. Hooks also call reserved_here(), which goes back into this registry, so the callback
  // must not run under a lock that such a query needs.
  DiskReservationRegistry registry_{[this](const fs::path& path) {
    if (on_space_reading_) on_space_reading_();
    return usable_(path);
  }};
};

TEST_F(StagingFiles, CopyStagesEveryFileUnderItsRelativePath) {
  const std::vector<StagedFile> files = {
      probed("config.json", "{\"a\":1}"),
      probed("empty.txt", ""),
      probed("sub/deeper/model.bin", stg_pattern(2 * kStgMiB + 7)),
  };

  ASSERT_EQ(stg_text(import(files, ImportMode::kCopy)), "done");

  for (const StagedFile& file : files) {
    SCOPED_TRACE(file.relative_path);
    ASSERT_TRUE(fs::is_regular_file(staging_ / file.relative_path));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of binary data on a
    // mismatch.
    EXPECT_TRUE(read_text(staging_ / file.relative_path) == read_text(file.source_path));
    EXPECT_NE(stg_stat(staging_ / file.relative_path).st_ino, file.inode) << "a copy, not a link";
  }
  EXPECT_EQ(read_text(identity()), "selected-files-v1");
  // The model file gives 2 MiB + 7, config.json gives its 7 bytes and the empty file nothing.
  EXPECT_EQ(tracker_.done_bytes, 2 * kStgMiB + 7 + 7);
  EXPECT_EQ(reserved_here(), 0u) << "the reservation is given back";
}

// What a staging folder left by an earlier attempt holds decides what is copied again: the bytes
// left there differ from the source's, so a file taken over shows its old bytes afterwards.
TEST_F(StagingFiles, AnEarlierStagingFolderIsResumedOnlyWithItsIdentity) {
  const std::string first = stg_pattern(kStgMiB + 11);
  const std::string second = stg_pattern(3 * kStgMiB, 1);
  const std::uint64_t total = first.size() + second.size();
  // As long as the real first file but with other bytes: by size it is complete, so a resumed
  // import keeps it and only a cleared folder gets the true contents.
  const std::string old_first = std::string(first.size(), 'o');
  const std::string old_prefix = std::string(kStgMiB + 3, 'p');
  struct Case {
    const char* name;
    std::optional<std::string> identity;  // none: no identity file
    bool identity_is_link = false;
    std::string staged_second;
    bool resumes = false;
    std::uint64_t reserved = 0;  // before the first chunk
    std::string expected_second;
  };
  // With a matching identity the first file lacks nothing and the second lacks 3 MiB - (1 MiB + 3)
  // = 2097149 bytes, which is the reservation. When the folder is cleared the full 4 MiB + 11 is
  // reserved. An oversized staged file lacks nothing by size, so 0 is reserved even though it is
  // copied again.
  const Case cases[] = {
      {"matching identity resumes the partial file", "selected-files-v1", false, old_prefix, true,
       second.size() - old_prefix.size(), old_prefix + second.substr(old_prefix.size())},
      {"no identity file", std::nullopt, false, old_prefix, false, total, second},
      {"another identity", "selected-files-v2", false, old_prefix, false, total, second},
      {"identity with a trailing newline", "selected-files-v1\n", false, old_prefix, false, total,
       second},
      {"identity reached through a link", "selected-files-v1", true, old_prefix, false, total,
       second},
      {"a staged file larger than planned is copied again from its start", "selected-files-v1",
       false, std::string(second.size() + 1, 'x'), true, 0, second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the hub takes the staging folder, its identity and the "elsewhere" file of the
    // previous case with it, so no case can inherit a recognised folder.
    fs::remove_all(root_ / "hub");
    fs::remove_all(folder_);
    const std::vector<StagedFile> files = {probed("a/first.bin", first),
                                           probed("b/second.bin", second)};
    fs::create_directories(staging_ / "a");
    fs::create_directories(staging_ / "b");
    write_text(staging_ / "a" / "first.bin", old_first);
    write_text(staging_ / "b" / "second.bin", c.staged_second);
    // Not part of the import, so it survives exactly when the folder was resumed and not cleared.
    write_text(staging_ / "left-over", "x");
    if (c.identity && c.identity_is_link) {
      write_text(root_ / "hub" / "elsewhere", *c.identity);
      // Read through the link the text is the right one, so this case is rejected only if the
      // identity's own file type is checked as well.
      fs::create_symlink(root_ / "hub" / "elsewhere", identity());
    } else if (c.identity) {
      write_text(identity(), *c.identity);
    }
    // Reservations only shrink as chunks land: the largest figure seen is the one reserved.
    std::uint64_t reserved = 0;
    on_space_reading_ = [&] { reserved = std::max(reserved, reserved_here()); };

    ASSERT_EQ(stg_text(import(files, ImportMode::kCopy)), "done");
    // The hook captures this iteration's `reserved` by reference and the fixture outlives it, so
    // it is dropped before the variable goes.
    on_space_reading_ = nullptr;

    EXPECT_EQ(fs::exists(staging_ / "left-over"), c.resumes);
    EXPECT_EQ(read_text(staging_ / "a" / "first.bin") == old_first, c.resumes)
        << "a complete staged file is taken over only from a recognised folder";
    EXPECT_TRUE(read_text(staging_ / "b" / "second.bin") == c.expected_second);
    EXPECT_EQ(read_text(identity()), "selected-files-v1");
    EXPECT_EQ(reserved, c.reserved);
  }
}

// A staging folder a move renamed its source into may hold the only copy of a repository: no
// import that stages files there may clear it. A marker whose folder is gone protects nothing.
TEST_F(StagingFiles, AFolderHoldingAMovedSourceIsNeverCleared) {
  const std::string refusal =
      "import staging " + staging_.native() + " holds a moved source that was never published";
  struct Case {
    const char* name;
    std::function<StepResult()> run;
  };
  // The copy and link cases write their source inside the lambda, so each run starts from a
  // freshly probed file. The clear case turns its result into a StepResult so that stg_text can
  // judge it like the others.
  const Case cases[] = {
      {"copy", [this] { return import({probed("a.bin", "new")}, ImportMode::kCopy); }},
      {"link", [this] { return import({probed("a.bin", "new")}, ImportMode::kLink); }},
      {"clear",
       [this]() -> StepResult {
         auto cleared = clear_import_staging(staging_);
         if (!cleared) return std::unexpected(cleared.error());
         return StepEnd::kDone;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "hub");
    fs::create_directories(staging_ / "snapshots" / "r1");
    write_text(staging_ / "snapshots" / "r1" / "model.bin", "the only copy");
    write_text(identity(), std::string(kMovedSourceIdentity));

    EXPECT_EQ(stg_text(c.run()), refusal);
    EXPECT_EQ(read_text(staging_ / "snapshots" / "r1" / "model.bin"), "the only copy");
    EXPECT_EQ(read_text(identity()), kMovedSourceIdentity);

    // Only the folder goes and the marker stays, so the same call that was just refused now has
    // nothing left to protect and must succeed.
    fs::remove_all(staging_);
    EXPECT_EQ(stg_text(c.run()), "done");
    // The file itself may exist, since a copy writes its own identity there; what must be gone is
    // the moved-source text.
    EXPECT_FALSE(fs::exists(identity()) && read_text(identity()) == kMovedSourceIdentity)
        << "a marker without its folder is dropped";
  }
}

TEST_F(StagingFiles, ACancelledCopyKeepsItsStagingAndTheRetryCopiesOnlyWhatIsMissing) {
  const std::vector<StagedFile> files = {probed("done.bin", stg_pattern(kStgMiB / 2)),
                                         probed("big.bin", stg_pattern(4 * kStgMiB, 2)),
                                         probed("later.bin", "later")};
  const fs::path big = staging_ / "big.bin";

  // Cancelled before the import starts: no file is copied, yet the identity is already written, so
  // the folder would be recognised by a later attempt.
  cancelled_ = true;
  EXPECT_EQ(stg_text(import(files, ImportMode::kCopy)), "cancelled");
  EXPECT_EQ(read_text(identity()), "selected-files-v1");
  EXPECT_FALSE(fs::exists(staging_ / "done.bin")) << "nothing is copied once cancelled";

  // Cancelled while the second file is on its second chunk: that chunk still lands.
  cancelled_ = false;
  // big.bin is still missing while done.bin is copied and empty at its own first chunk. Before its
  // second chunk it holds 1 MiB, which sets the flag; that chunk completes and the copy stops at 2
  // MiB.
  on_space_reading_ = [&] {
    if (stg_size_or_zero(big) >= kStgMiB) cancelled_ = true;
  };
  EXPECT_EQ(stg_text(import(files, ImportMode::kCopy)), "cancelled");
  EXPECT_EQ(read_text(identity()), "selected-files-v1");
  EXPECT_TRUE(read_text(staging_ / "done.bin") == read_text(files[0].source_path));
  EXPECT_TRUE(read_text(big) == stg_pattern(4 * kStgMiB, 2).substr(0, 2 * kStgMiB));
  EXPECT_FALSE(fs::exists(staging_ / "later.bin"));
  EXPECT_EQ(reserved_here(), 0u);

  cancelled_ = false;
  std::uint64_t reserved = 0;
  on_space_reading_ = [&] { reserved = std::max(reserved, reserved_here()); };
  EXPECT_EQ(stg_text(import(files, ImportMode::kCopy)), "done");
  EXPECT_TRUE(read_text(big) == read_text(files[1].source_path));
  EXPECT_EQ(read_text(staging_ / "later.bin"), "later");
  // done.bin is complete, big.bin has 2 of its 4 MiB, and later.bin's 5 bytes were never started.
  const std::uint64_t missing = 2 * kStgMiB + 5;
  EXPECT_EQ(reserved, missing) << "only the missing bytes are reserved";
  // The same tracker served the cancelled run, so this holds only if the count starts over for the
  // retry and leaves out bytes that were already staged.
  EXPECT_EQ(tracker_.done_bytes, missing);
}

// The staging folder belongs to the worker, but whatever stands where a subdirectory belongs
// must not lead a copy out of it.
TEST_F(StagingFiles, SubdirectoriesAreRealDirectoriesInsideTheStagingFolder) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(staging_ / "sub");
  fs::create_directory_symlink(outside, staging_ / "sub" / "deep");
  write_text(staging_ / "plain-file", "in the way");
  // Makes the folder a recognised one. Without it the import would clear the folder first, and the
  // link and the plain file would be gone before the subdirectories are made.
  write_text(identity(), "selected-files-v1");
  const std::vector<StagedFile> files = {probed("plain-file/x.bin", "x"),
                                         probed("sub/deep/model.bin", "weights")};

  ASSERT_EQ(stg_text(import(files, ImportMode::kCopy)), "done");

  // symlink_status does not follow links; a plain is_directory on the path would also accept the
  // old link to `outside`.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(staging_ / "sub" / "deep")));
  EXPECT_EQ(read_text(staging_ / "sub" / "deep" / "model.bin"), "weights");
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(read_text(staging_ / "plain-file" / "x.bin"), "x");
}

TEST_F(StagingFiles, RelativePathsThatAreNotPlainNamesAreRefused) {
  // A valid source with matching size and inode; only its relative path is altered below, so the
  // refusal can come from nothing else.
  const StagedFile source = probed("model.bin", "weights");
  // Joining a path with an absolute one yields just the absolute one, so "/abs/escape.bin" would
  // leave the staging folder without a single "..". "./model.bin" would stay inside and is refused
  // all the same: the path must consist of plain names.
  for (const std::string relative :
       {"../escape.bin", "sub/../../escape.bin", "/abs/escape.bin", "./model.bin", "sub/.."}) {
    for (ImportMode mode : {ImportMode::kCopy, ImportMode::kLink}) {
      SCOPED_TRACE(relative + (mode == ImportMode::kLink ? " (link)" : " (copy)"));
      StagedFile file = source;
      file.relative_path = relative;
      EXPECT_EQ(stg_text(import({file}, mode)), "private import path is no longer canonical");
      EXPECT_FALSE(fs::exists(root_ / "hub" / "escape.bin"));
      EXPECT_FALSE(fs::exists(staging_.parent_path().parent_path() / "escape.bin"));
      // "sub/.." begins with a harmless name, so this shows that the whole path is judged before
      // its first directory is created.
      EXPECT_FALSE(fs::exists(staging_ / "sub"));
    }
  }
}

TEST_F(StagingFiles, LinkModeLinksTheProbedFiles) {
  const std::vector<StagedFile> files = {probed("config.json", "{}"),
                                         probed("sub/model.bin", "weights")};
  fs::create_directories(staging_);
  write_text(staging_ / "stale", "from an earlier copy");
  write_text(identity(), "selected-files-v1");

  ASSERT_EQ(stg_text(import(files, ImportMode::kLink)), "done");

  for (const StagedFile& file : files) {
    SCOPED_TRACE(file.relative_path);
    // Sharing the inode proves a hard link; a copy would have its own.
    EXPECT_EQ(stg_stat(staging_ / file.relative_path).st_ino, file.inode);
  }
  EXPECT_FALSE(fs::exists(staging_ / "stale")) << "a link import never resumes";
  // With no identity beside it, a later copy import does not resume this folder, so it never takes
  // these links, which share their data with the source, for partial files of its own.
  EXPECT_FALSE(fs::exists(identity()));
  // Linked files count with their full size: 2 bytes for "{}" and 7 for "weights".
  EXPECT_EQ(tracker_.done_bytes, 9u);
  EXPECT_EQ(stg_text(import(files, ImportMode::kMove)), "partial move cannot stage selected files");
}

// Between the probe and the import the folder's owner can change what the probe saw; neither
// mode may then take anything but the probed file, and the operator is told to probe again.
TEST_F(StagingFiles, ASourceChangedSinceTheProbeIsRefused) {
  const std::string original = stg_pattern(3 * kStgMiB);
  struct Case {
    const char* name;
    std::function<void(const fs::path& source)> change;
  };
  const fs::path secret = root_ / "secret";
  // The swaps use a file of the planned size, so size alone cannot reveal them: the inode or the
  // link has to. Growing and shrinking keep the inode and change only the size.
  const Case cases[] = {
      {"swapped for a link to another file",
       [&](const fs::path& source) {
         fs::remove(source);
         fs::create_symlink(secret, source);
       }},
      {"its directory swapped for a link",
       [&](const fs::path& source) {
         const fs::path dir = source.parent_path();
         fs::rename(dir, root_ / "moved");
         fs::create_directories(root_ / "decoy");
         fs::copy_file(secret, root_ / "decoy" / source.filename());
         fs::create_directory_symlink(root_ / "decoy", dir);
       }},
      // Made before the old one goes, so it cannot reuse the old inode number.
      {"replaced by another file of the same size",
       [&](const fs::path& source) {
         fs::copy_file(secret, root_ / "replacement");
         fs::rename(root_ / "replacement", source);
       }},
      {"grown", [&](const fs::path& source) { fs::resize_file(source, original.size() + 1); }},
      {"shrunk", [&](const fs::path& source) { fs::resize_file(source, 1); }},
      {"a directory now", [&](const fs::path& source) {
         fs::remove(source);
         fs::create_directories(source);
       }}};
  for (ImportMode mode : {ImportMode::kCopy, ImportMode::kLink}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mode == ImportMode::kLink ? " (link)" : " (copy)"));
      fs::remove_all(root_ / "hub");
      fs::remove_all(folder_);
      // remove_all on the folder deletes a directory link without following it, so the targets of
      // the directory swap are removed separately. Left in place, they would make the next round's
      // rename and copy_file fail.
      fs::remove_all(root_ / "moved");
      fs::remove_all(root_ / "decoy");
      fs::create_directories(root_ / "hub");
      write_text(secret, stg_pattern(original.size(), 7));
      // The record is taken first and the source changed afterwards; the other way round it would
      // describe the changed file.
      const StagedFile file = probed("sub/model.bin", original);
      c.change(file.source_path);

      EXPECT_EQ(stg_text(import({file}, mode)),
                "copy source " + file.source_path.native() +
                    " changed since the probe; probe the folder again");
      EXPECT_FALSE(fs::exists(staging_ / "sub" / "model.bin"));
    }
  }
}

// The size read after the copy must still be the planned one: growth is never cut silently.
// A source that ends early is found by the copy itself.
TEST_F(StagingFiles, ASourceChangingDuringTheCopyFailsIt) {
  const std::string original = stg_pattern(3 * kStgMiB);
  struct Case {
    const char* name;
    std::uint64_t new_size;
    std::string text;
  };
  const std::string source = (folder_ / "model.bin").native();
  // The new size applies once 1 MiB is staged. A source grown to 4 MiB still delivers its planned
  // 3 MiB, so only a later look at its size shows the change; one cut to 1.5 MiB runs out in the
  // middle of the second chunk.
  const Case cases[] = {
      {"grows", original.size() + kStgMiB,
       "copy source " + source + " changed since the probe; probe the folder again"},
      {"shrinks", kStgMiB + kStgMiB / 2,
       "copy source " + source + " ended before its planned size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "hub");
    fs::create_directories(root_ / "hub");
    const StagedFile file = probed("model.bin", original);
    bool changed = false;
    on_space_reading_ = [&] {
      // `changed` limits the resize to one reading, and the check after the import proves that it
      // took place during the copy and not before or after it.
      if (!changed && stg_size_or_zero(staging_ / "model.bin") >= kStgMiB) {
        changed = true;
        fs::resize_file(file.source_path, c.new_size);
      }
    };

    EXPECT_EQ(stg_text(import({file}, ImportMode::kCopy)), c.text);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(fs::exists(identity())) << "the staging stays for another attempt";
  }
}

TEST_F(StagingFiles, AnExpectedDigestCoversTheResumedBytes) {
  const std::string bytes = stg_pattern(2 * kStgMiB + 9);
  const StagedFile file = probed("model.bin", bytes);
  const std::string digest = util::sha256_hex(bytes);
  // copy_file_resumable is called directly here, so the test supplies what an import would: the
  // reservation, the account and the staging folder. One reservation serves the four cases.
  DiskReservation reservation = *reserve_disk_space(registry_, staging_, bytes.size());
  const CopyAccount account{cancelled_, tracker_, "copying", bytes.size(), reservation};
  fs::create_directories(staging_);
  const fs::path destination = staging_ / "model.bin";
  struct Case {
    const char* name;
    std::optional<std::string> staged;
    std::string text;
  };
  // As long as the good prefix and wrong only in its bytes, so the copy resumes at the same
  // offset. Only a digest that includes the bytes already on disk can tell the two apart.
  const std::string bad_prefix(kStgMiB + 1, 'z');
  const Case cases[] = {
      {"fresh", std::nullopt, "done"},
      {"resumed from good bytes", bytes.substr(0, kStgMiB + 1), "done"},
      {"already complete", bytes, "done"},
      {"resumed from bad bytes", bad_prefix,
       "copied file " + destination.native() + " does not match its planned sha256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(destination);
    if (c.staged) write_text(destination, *c.staged);
    EXPECT_EQ(stg_text(copy_file_resumable(file, destination, account, digest)), c.text);
    // A mismatched file that stayed would be resumed by the next attempt and fail again on the
    // same bytes.
    EXPECT_EQ(fs::exists(destination), c.text == "done") << "a mismatch deletes the file";
  }
}

TEST(StagingFilesOnTmpfs, LinkingAcrossFileSystemsFailsWithoutCopying) {
  // The body is entered only in a child that has a tmpfs mount. The first run finds none, falls
  // through to the end and starts this same test again in such a child; the `return` keeps the
  // child from starting another.
  if (auto mount = testing::tmpfs_of_this_child()) {
    testing::TempDir elsewhere;
    const fs::path source = fs::canonical(elsewhere.path()) / "model.bin";
    write_text(source, "weights");
    struct stat st {};
    ASSERT_EQ(::stat(source.c_str(), &st), 0);
    // A precondition of the test: on one and the same device the link would succeed and prove
    // nothing.
    ASSERT_NE(st.st_dev, stg_stat(*mount).st_dev);
    const StagedFile file{"sub/model.bin", source, 7, st.st_dev, st.st_ino};
    const fs::path staging = *mount / ".model.vlmr-import-r1";
    std::atomic<bool> cancelled{false};
    auto channel = core::make_outbound_channel();
    staging::ProgressTracker tracker("n1", "op1", "model", "org/model", channel.first);
    DiskReservationRegistry registry;

    EXPECT_EQ(stg_text(import_selected_files({file}, staging, ImportMode::kLink, cancelled, tracker,
                                             registry)),
              "hardlink " + source.native() +
                  " without fallback: Invalid cross-device link (os error 18)");
    EXPECT_FALSE(fs::exists(staging / "sub" / "model.bin"));
    return;
  }
  const testing::TmpfsRun run = testing::run_current_test_on_tmpfs("128m");
  if (run.unavailable) GTEST_SKIP() << run.output;
  EXPECT_TRUE(run.passed) << run.output;
}

// Another writer fills the file system after the first chunk: the copy stops before the next one
// would eat into what the worker leaves free, and keeps what it wrote.
TEST(StagingFilesOnTmpfs, ACopyStopsWhenFreeSpaceNoLongerCoversItsReservation) {
  if (auto mount = testing::tmpfs_of_this_child()) {
    testing::TempDir elsewhere;
    const fs::path source = fs::canonical(elsewhere.path()) / "model.bin";
    write_text(source, stg_pattern(8 * kStgMiB));
    const struct stat st = stg_stat(source);
    const StagedFile file{"model.bin", source, 8 * kStgMiB, st.st_dev, st.st_ino};
    const fs::path staging = *mount / ".model.vlmr-import-r1";
    bool filled = false;
    DiskReservationRegistry registry([&](const fs::path& path) {
      // Runs on the reading before the second chunk. The filler is written before
      // usable_disk_bytes is called, so this very reading already sees the space gone.
      if (!filled && stg_size_or_zero(staging / "model.bin") >= kStgMiB) {
        filled = true;
        write_text(*mount / "other-writer", std::string(100 * kStgMiB, 'w'));
      }
      return usable_disk_bytes(path);
    });
    std::atomic<bool> cancelled{false};
    auto channel = core::make_outbound_channel();
    staging::ProgressTracker tracker("n1", "op1", "model", "org/model", channel.first);

    EXPECT_EQ(
        stg_text(import_selected_files({file}, staging, ImportMode::kCopy, cancelled, tracker,
                                       registry)),
        "disk reserve exhausted on " + staging.native() + ": GPU Velmora must leave 100 MiB free");
    EXPECT_TRUE(filled);
    // Exactly one chunk: the check comes before the write, so the second chunk leaves no bytes
    // behind.
    EXPECT_EQ(stg_size_or_zero(staging / "model.bin"), kStgMiB);
    EXPECT_EQ(read_text(staging_identity_path(staging)), "selected-files-v1");
    return;
  }
  // The mount size is part of the test. An 8 MiB copy fits at first, with 192 MiB left over; after
  // one chunk and the 100 MiB filler only 99 MiB are free, just under the 100 MiB that must
  // remain.
  const testing::TmpfsRun run = testing::run_current_test_on_tmpfs("200m");
  if (run.unavailable) GTEST_SKIP() << run.output;
  EXPECT_TRUE(run.passed) << run.output;
}

}  // namespace
}  // namespace velmora::model_import
