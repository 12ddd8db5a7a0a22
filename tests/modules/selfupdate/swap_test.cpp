/*
 * Runs the replacement of an installed executable on real files: the new bytes are staged beside
 * it as `.new`, the running image is copied to `.bak`, and a rename puts the staged file in place.
 * The fixture's tests use a separate file as the running image, so they can tell it from the file
 * at the install path, and inject failures through `SwapFaults`. The checks compare contents, mode
 * bits and directory listings, so a stray temporary file fails them as surely as wrong bytes do.
 */
#include "modules/selfupdate/swap.hpp"

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "support/tmpfs_mount.hpp"
#include "util/sha256.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Masking with 07777 drops the file type and keeps the permission, set-id and sticky bits, so a
// regular file can be compared with 0755 directly. A failed stat gives 0, which makes such a
// comparison fail.
mode_t binary_mode(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(SwapPaths, ReplaceTheExtensionOrAppendOne) {
  struct Case {
    fs::path exe;
    fs::path staged;
    fs::path backup;
  };
  // Only an extension of the file name is replaced: `worker.bin` becomes `worker.new`, while the
  // dot in the directory `/opt/v.d` is left alone. So `worker` and `worker.bin` in one directory
  // would share both derived paths.
  const std::vector<Case> cases = {
      {"/opt/v/gpu-velmora-worker", "/opt/v/gpu-velmora-worker.new",
       "/opt/v/gpu-velmora-worker.bak"},
      {"/opt/v/worker.bin", "/opt/v/worker.new", "/opt/v/worker.bak"},
      {"/opt/v.d/worker", "/opt/v.d/worker.new", "/opt/v.d/worker.bak"},
      {"worker", "worker.new", "worker.bak"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(new_binary_path(c.exe), c.staged);
    EXPECT_EQ(backup_binary_path(c.exe), c.backup);
  }
}

TEST(SwapPaths, CurrentExecutableIsThisTestProgram) {
  auto exe = current_exe_path();
  ASSERT_TRUE(exe.has_value()) << exe.error();
  EXPECT_TRUE(exe->is_absolute());
  // Holds only while this test is linked into a program of that name; renaming the test target
  // means changing this line.
  EXPECT_EQ(exe->filename(), "test_modules");
}

// An install directory with the running executable "old" and a stale rollback copy from an
// earlier update; `image_` stands for the running process's own image.
class SwapTest : public ::testing::Test {
 protected:
  // Also called by hand between the cases of a table, so it must bring a used directory back to
  // the start: an existing `bin` is accepted and all three files are written again.
  void SetUp() override {
    fs::create_directories(dir_.path() / "bin");
    write_text(exe_, "old");
    fs::permissions(exe_, fs::perms(0755));
    write_text(image_, "old");
    write_text(backup_, "older");
  }

  // Passes `image_` explicitly, since without it the rollback copy would be made from the test
  // program itself.
  std::expected<void, std::string> swap(std::string_view bytes, const SwapFaults& faults = {}) {
    return swap_in_new_binary(exe_, bytes, faults, image_);
  }

  // Must stay the first member: the paths below are initialized from it, in order of declaration.
  TempDir dir_;
  const fs::path image_ = dir_ / "running-image";
  const fs::path exe_ = dir_ / "bin/gpu-velmora-worker";
  const fs::path backup_ = dir_ / "bin/gpu-velmora-worker.bak";
  const fs::path staged_ = dir_ / "bin/gpu-velmora-worker.new";
};

TEST_F(SwapTest, InstallsTheNewBuildAndKeepsTheOldOneAsRollbackCopy) {
  ASSERT_TRUE(swap("new build").has_value());
  EXPECT_EQ(read_text(exe_), "new build");
  EXPECT_EQ(binary_mode(exe_), 0755u);
  EXPECT_EQ(read_text(backup_), "old");
  EXPECT_EQ(binary_mode(backup_), 0755u);
  EXPECT_EQ(testing::sorted_entries(exe_.parent_path()),
            (std::vector<std::string>{"gpu-velmora-worker", "gpu-velmora-worker.bak"}));
}

TEST_F(SwapTest, AFailedStepLeavesAWorkingExecutableAndAWholeRollbackCopy) {
  struct Case {
    SwapStep step;
    std::string error;
    std::optional<std::string> backup;  // none: no rollback copy left
  };
  // The last column shows how far the swap got: up to a failed kBackup the earlier "older" copy
  // stands, and at kRename the running image "old" has already taken its place.
  const std::vector<Case> cases = {
      {SwapStep::kStageNew, "cannot stage new binary: disk full", "older"},
      {SwapStep::kFlushNew, "cannot flush new binary: disk full", "older"},
      {SwapStep::kBackup, "cannot create rollback backup " + backup_.string() + ": disk full",
       "older"},
      {SwapStep::kRename, "cannot swap binary: disk full", "old"},
      // The old executable is put back from the rollback copy, which is used up.
      {SwapStep::kFlushDirectory, "cannot flush the swapped binary's directory: disk full",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    // The previous case may have left "old" as the rollback copy, or none, so the files are reset
    // before each case.
    SetUp();
    std::vector<SwapStep> reached;
    // Returning a string makes the step fail with that text, and nullopt lets it go on. Recording
    // the steps lets `reached.back()` show that none was asked about after the failed one.
    SwapFaults faults{.fail = [&](SwapStep step) -> std::optional<std::string> {
      reached.push_back(step);
      if (step == c.step) return "disk full";
      return std::nullopt;
    }};
    auto swapped = swap("new build", faults);
    EXPECT_EQ(swapped, std::unexpected(c.error));
    EXPECT_EQ(reached.back(), c.step);
    EXPECT_EQ(read_text(exe_), "old");
    EXPECT_EQ(binary_mode(exe_), 0755u);
    EXPECT_FALSE(fs::exists(staged_));
    std::vector<std::string> expected_entries = {"gpu-velmora-worker"};
    if (c.backup) {
      EXPECT_EQ(read_text(backup_), *c.backup);
      expected_entries.push_back("gpu-velmora-worker.bak");
    }
    EXPECT_EQ(testing::sorted_entries(exe_.parent_path()), expected_entries);
  }
}

TEST_F(SwapTest, AMissingRunningImageFailsTheBackupAndKeepsTheOldRollbackCopy) {
  // The executable at the install path stays, so the failure also shows that the backup is not
  // quietly taken from there.
  fs::remove(image_);
  auto swapped = swap("new build");
  ASSERT_FALSE(swapped.has_value());
  EXPECT_TRUE(
      swapped.error().starts_with("cannot create rollback backup " + backup_.string() + ": "))
      << swapped.error();
  EXPECT_NE(swapped.error().find("No such file or directory"), std::string::npos)
      << swapped.error();
  EXPECT_EQ(read_text(exe_), "old");
  EXPECT_FALSE(fs::exists(staged_));
  EXPECT_EQ(read_text(backup_), "older");
}

// After an earlier swap the install path holds a build that never ran; swapping again must keep
// the build that runs, or a crash loop of the new one would "restore" the unproven one.
TEST_F(SwapTest, TheRollbackCopyIsTheRunningImageNotTheFileAtTheInstallPath) {
  // Makes the install path differ from `image_`; `SetUp` gives both the bytes "old", which could
  // not show which one was copied.
  write_text(exe_, "installed, never ran");
  ASSERT_TRUE(swap("new build").has_value());
  EXPECT_EQ(read_text(exe_), "new build");
  EXPECT_EQ(read_text(backup_), "old");
}

TEST(SwapRunningImage, ByDefaultTheRollbackCopyIsThisProcesssOwnImage) {
  TempDir dir;
  const fs::path exe = dir / "gpu-velmora-worker";
  write_text(exe, "installed, never ran");
  ASSERT_TRUE(swap_in_new_binary(exe, "new build").has_value());
  const auto backup = util::sha256_file(backup_binary_path(exe));
  // On Linux this link leads to the running program's own file. Comparing digests keeps a mismatch
  // from printing whole executables.
  const auto image = util::sha256_file("/proc/self/exe");
  ASSERT_TRUE(backup && image);
  EXPECT_EQ(*backup, *image);
}

TEST(SwapLeftovers, OnlyWhatAKilledSwapLeavesIsRemoved) {
  TempDir dir;
  const fs::path exe = dir / "gpu-velmora-worker";
  struct Entry {
    std::string name;
    bool removed;
  };
  // A temporary copy is recognised by a dot, the backup's file name, `.tmp-` and sixteen
  // lower-case hex digits. The near misses (upper case, fifteen digits, no `.bak`, another
  // program's name) must survive.
  const std::vector<Entry> entries = {
      {"gpu-velmora-worker", false},
      {"gpu-velmora-worker.bak", false},
      {"gpu-velmora-worker.new", true},
      {".gpu-velmora-worker.bak.tmp-0123456789abcdef", true},
      {".gpu-velmora-worker.bak.tmp-0123456789ABCDEF", false},
      {".gpu-velmora-worker.bak.tmp-0123456789abcde", false},
      {".gpu-velmora-worker.tmp-0123456789abcdef", false},
      {".other.bak.tmp-0123456789abcdef", false},
  };
  for (const Entry& entry : entries) write_text(dir / entry.name, "x");
  // A link in the new copy's place goes (never followed); its target stays.
  fs::remove(dir / "gpu-velmora-worker.new");
  write_text(dir / "target", "keep");
  // Creating a link fails if the name is taken, hence the removal of the plain file first.
  fs::create_symlink(dir / "target", dir / "gpu-velmora-worker.new");

  remove_swap_leftovers(exe);
  for (const Entry& entry : entries) {
    // Looks at the link itself; following it would report on `target` instead.
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / entry.name)), !entry.removed) << entry.name;
  }
  EXPECT_EQ(read_text(dir / "target"), "keep");
}

// A rollback copy that cannot be written whole for want of space leaves the previous one as it
// was: a partial copy would be restored by the next crash-loop rollback and never start.
TEST(SwapOutOfSpace, KeepsThePreviousRollbackCopyWhole) {
  // The test plays two parts: the outer run finds no tmpfs root and starts itself again on one,
  // and that child run takes this branch and returns before it could start another.
  if (auto root = testing::tmpfs_of_this_child()) {
    constexpr std::size_t kBinarySize = 300 * 1024;  // three of them fit in 1 MiB, four do not
    const fs::path exe = *root / "gpu-velmora-worker";
    const std::string running = testing::random_bytes(kBinarySize, 1);
    const std::string previous = testing::random_bytes(kBinarySize, 2);
    write_text(exe, running);
    write_text(backup_binary_path(exe), previous);
    // The executable, the previous copy and the staged build take 900 of 1024 KiB, so a further
    // 300 KiB copy cannot fit and the backup is the step that fails.
    auto swapped = swap_in_new_binary(exe, testing::random_bytes(kBinarySize, 3), {}, exe);
    ASSERT_FALSE(swapped.has_value());
    EXPECT_TRUE(swapped.error().starts_with("cannot create rollback backup")) << swapped.error();
    EXPECT_NE(swapped.error().find("No space left on device"), std::string::npos)
        << swapped.error();
    // Comparing inside EXPECT_TRUE keeps a failure from printing 300 KiB of binary data.
    EXPECT_TRUE(read_text(exe) == running);
    EXPECT_TRUE(read_text(backup_binary_path(exe)) == previous);
    EXPECT_EQ(testing::sorted_entries(*root),
              (std::vector<std::string>{"gpu-velmora-worker", "gpu-velmora-worker.bak"}));
    return;
  }
  const testing::TmpfsRun run = testing::run_current_test_on_tmpfs("1m");
  if (run.unavailable) GTEST_SKIP() << run.output;
  EXPECT_TRUE(run.passed) << run.output;
}

TEST_F(SwapTest, ALeftoverNewCopyIsReplacedNotWrittenThrough) {
  const fs::path elsewhere = dir_ / "elsewhere";
  write_text(elsewhere, "keep");
  // Opening this link for writing would put the new build into `elsewhere`, and the rename would
  // then install the link itself.
  fs::create_symlink(elsewhere, staged_);
  ASSERT_TRUE(swap("new build").has_value());
  EXPECT_EQ(read_text(elsewhere), "keep");
  EXPECT_EQ(read_text(exe_), "new build");
  EXPECT_FALSE(fs::is_symlink(exe_));
}

TEST_F(SwapTest, RestorePutsTheRollbackCopyBack) {
  ASSERT_TRUE(restore_binary_backup(exe_).has_value());
  EXPECT_EQ(read_text(exe_), "older");
  EXPECT_FALSE(fs::exists(backup_));

  // The first restore used up the copy, so a second one must report that and leave the executable
  // untouched.
  EXPECT_EQ(restore_binary_backup(exe_),
            std::unexpected("rollback backup " + backup_.string() + " is missing"));
  EXPECT_EQ(read_text(exe_), "older");
}

}  // namespace
}  // namespace velmora::update
