/*
 * Exercises publishing a set of staged files as one revision of a cached repository. Tests fill
 * staged_ through stage(), then call publish(), which folds the result into one string so that
 * success and each refusal are compared alike. The expected order is ownership, then checks of all
 * planned files, then the moves, and refs/main last, so a reader of refs/main is never sent to a
 * half-filled snapshot. One test calls publish_main_ref directly to make a move fail after those
 * checks.
 */
#include "modules/cache/plan_publish.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/cache/lock.hpp"
#include "support/test_support.hpp"
#include "util/runtime.hpp"

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Two different revisions, so that a test can tell whether refs/main was switched or left alone.
const std::string kPlanPublishRevA(40, 'a');
const std::string kPlanPublishRevB(40, 'b');

// A staging directory beside a hub; the repository is published from it.
class Publish : public ::testing::Test {
 protected:
  // Creates the parent directories first, so that nested paths such as "weights/model.safetensors"
  // can be staged in one call.
  void stage(const std::string& path, const std::string& content) {
    fs::create_directories((staged_ / path).parent_path());
    write_text(staged_ / path, content);
  }

  std::string publish(const std::vector<PlannedFile>& planned,
                      const std::string& revision = kPlanPublishRevA) {
    // Blocks until the publish has finished, so the tests may look at the disk straight
    // afterwards.
    auto result = runtime_.block_on(publish_into_cache(repo_, revision, staged_, planned));
    return result ? "ok" : result.error();
  }

  fs::path snapshot(const std::string& revision = kPlanPublishRevA) const {
    return repo_ / "snapshots" / revision;
  }

  util::Runtime runtime_{2};
  TempDir dir_;
  // Initialized from dir_, which must therefore stay declared above. Staging and hub share one
  // temporary directory, which lets files be renamed from one to the other.
  fs::path staged_ = dir_ / "staging";
  fs::path repo_ = dir_ / "hub" / "models--org--name";
};

TEST_F(Publish, MovesTheFilesInAndSwitchesRefsMainLast) {
  stage("config.json", "{}");
  stage("weights/model.safetensors", "12345");
  const std::vector<PlannedFile> planned = {{"config.json", 2}, {"weights/model.safetensors", 5}};
  ASSERT_EQ(publish(planned), "ok");
  EXPECT_EQ(read_text(snapshot() / "config.json"), "{}");
  EXPECT_EQ(read_text(snapshot() / "weights" / "model.safetensors"), "12345");
  EXPECT_EQ(read_text(repo_ / "refs" / "main"), kPlanPublishRevA);
  // The intermediate refs entry must not outlive a successful publish.
  EXPECT_FALSE(fs::exists(repo_ / "refs" / kNextMainRefName));
  // The staged file is gone because it was moved, not copied.
  EXPECT_FALSE(fs::exists(staged_ / "config.json"));

  // Again, with nothing left to move: only refs/main is written.
  write_text(repo_ / "refs" / "main", kPlanPublishRevB);
  // The repository now exists, and an existing one is refused without its ownership marker; "{}"
  // beside the directory is accepted as one.
  write_text(repo_.string() + ".vlmr.lock", "{}");
  ASSERT_EQ(publish(planned), "ok");
  EXPECT_EQ(read_text(repo_ / "refs" / "main"), kPlanPublishRevA);
  EXPECT_EQ(read_text(snapshot() / "config.json"), "{}");

  // Only the size is compared: a file of the right size already there counts as published.
  stage("config.json", "[]");
  // Planned size, staged "[]" and published "ab" are all 2 bytes, but the contents differ, so an
  // overwrite would show.
  write_text(snapshot() / "config.json", "ab");
  ASSERT_EQ(publish(planned), "ok");
  EXPECT_EQ(read_text(snapshot() / "config.json"), "ab");
  // A file that counts as published is not moved, so its staged copy stays behind.
  EXPECT_TRUE(fs::exists(staged_ / "config.json"));
}

TEST_F(Publish, RefusesARepositoryWithoutOwnershipMarkerBeforeInspectingAnything) {
  // The directory exists but has no marker beside it. A repository that does not exist yet needs
  // none, as the first publish above shows.
  fs::create_directories(repo_);
  // The path is invalid too. Getting the ownership message proves that this check comes before any
  // look at the planned files.
  EXPECT_EQ(publish({{"../escape", 1}}),
            "refusing to write into a model cache not owned by GPU Velmora");
  EXPECT_FALSE(fs::exists(repo_ / "snapshots"));
}

TEST_F(Publish, ChecksEveryPlannedFileBeforeWritingAny) {
  stage("ok.bin", "12345");
  stage("short.bin", "123");
  fs::create_directories(dir_ / "elsewhere");
  // Exactly the planned 5 bytes, so link.bin can be refused only for being a link.
  write_text(dir_ / "elsewhere" / "target.bin", "12345");
  fs::create_directories(staged_);
  fs::create_symlink(dir_ / "elsewhere" / "target.bin", staged_ / "link.bin");
  fs::create_directories(staged_ / "dir.bin");

  struct Case {
    std::string path;
    std::uint64_t size;
    std::string expected;
  };
  // The first three paths are refused for their spelling alone. The others are well spelled and
  // fail on what is on disk, such as short.bin with 3 bytes against a planned 5.
  const std::vector<Case> cases = {
      {"../ok.bin", 5, "invalid published model file path: expected a canonical relative path"},
      {"a//ok.bin", 5, "invalid published model file path: expected a canonical relative path"},
      {"/ok.bin", 5, "invalid published model file path: expected a canonical relative path"},
      {"link.bin", 5, "publish source link.bin is not an exact regular file"},
      {"dir.bin", 0, "publish source dir.bin is not an exact regular file"},
      {"short.bin", 5, "publish source short.bin is not an exact regular file"},
      {"missing.bin", 5,
       "inspect publish source missing.bin before publication: No such file or directory (os "
       "error 2)"},
  };
  for (const Case& c : cases) {
    // The good file comes first: nothing of it may be written when a later one fails.
    EXPECT_EQ(publish({{"ok.bin", 5}, {c.path, c.size}}), c.expected) << c.path;
    // Not even the repository directory may appear, which also gives the next case the same
    // starting point.
    EXPECT_FALSE(fs::exists(repo_)) << c.path;
  }
}

TEST_F(Publish, ADestinationThatIsNotTheSameFileIsAConflict) {
  stage("a.bin", "12345");
  fs::create_directories(snapshot());
  // Marks the hand-made repository as owned; otherwise the ownership refusal would hide the
  // conflicts tested below.
  write_text(repo_.string() + ".vlmr.lock", "{}");

  write_text(snapshot() / "a.bin", "123");
  EXPECT_EQ(publish({{"a.bin", 5}}),
            "publish conflict: destination file a.bin is 3 bytes, expected 5");
  fs::remove(snapshot() / "a.bin");

  // Same length as the planned file, so the size matches and the link itself has to be the reason
  // for the conflict.
  write_text(dir_ / "same-size", "54321");
  fs::create_symlink(dir_ / "same-size", snapshot() / "a.bin");
  EXPECT_EQ(publish({{"a.bin", 5}}),
            "publish conflict: destination file a.bin is not a regular file");
  fs::remove(snapshot() / "a.bin");

  // A directory on the way that links out of the repository.
  stage("sub/b.bin", "b");
  fs::create_directories(dir_ / "outside");
  fs::create_directory_symlink(dir_ / "outside", snapshot() / "sub");
  EXPECT_EQ(publish({{"sub/b.bin", 1}}),
            "publish conflict: destination directory sub is not a directory");
  // The check must come before any write, because a move through the link would land outside the
  // repository.
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
  EXPECT_FALSE(fs::exists(repo_ / "refs"));
}

// A rename failing part-way leaves the files moved so far and refs/main as it was.
TEST_F(Publish, AFailedMoveLeavesRefsMainUnchanged) {
  stage("a.bin", "a");
  stage("b.bin", "b");
  // A directory stands where b.bin should go, so renaming a regular file onto it fails.
  fs::create_directories(snapshot(kPlanPublishRevB) / "b.bin" / "occupied");
  fs::create_directories(repo_ / "refs");
  write_text(repo_ / "refs" / "main", kPlanPublishRevA);

  // The order matters: a.bin is moved first and stays moved when b.bin fails.
  const std::vector<PlannedMove> moves = {
      {"a.bin", staged_ / "a.bin", snapshot(kPlanPublishRevB) / "a.bin"},
      {"b.bin", staged_ / "b.bin", snapshot(kPlanPublishRevB) / "b.bin"},
  };
  // Skips the checks publish_into_cache makes beforehand, so that the failure happens in the
  // rename itself.
  auto result = publish_main_ref(repo_, kPlanPublishRevB, moves);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("publish staged file b.bin: ")) << result.error();
  EXPECT_EQ(read_text(snapshot(kPlanPublishRevB) / "a.bin"), "a");
  EXPECT_EQ(read_text(repo_ / "refs" / "main"), kPlanPublishRevA);
  EXPECT_FALSE(fs::exists(repo_ / "refs" / kNextMainRefName));

  const std::vector<PlannedMove> missing = {
      {"c.bin", staged_ / "c.bin", snapshot(kPlanPublishRevB) / "c.bin"}};
  // A missing source already fails at the flush, which shows that a file is flushed before it is
  // renamed.
  auto unflushed = publish_main_ref(repo_, kPlanPublishRevB, missing);
  ASSERT_FALSE(unflushed);
  EXPECT_EQ(unflushed.error(), "flush staged file c.bin: No such file or directory (os error 2)");
  EXPECT_EQ(read_text(repo_ / "refs" / "main"), kPlanPublishRevA);
}

TEST_F(Publish, RefusesARevisionThatIsNotOneDirectoryName) {
  stage("a.bin", "a");
  // "a/b" would pass as a relative path, but a revision names a single directory below snapshots,
  // so it is refused with the same message as "../x".
  for (const std::string revision : {"../x", "a/b", ""}) {
    EXPECT_EQ(publish({{"a.bin", 1}}, revision),
              "invalid publish revision: expected a canonical relative path")
        << revision;
  }
  EXPECT_FALSE(fs::exists(repo_));
}

}  // namespace
}  // namespace velmora::cache
