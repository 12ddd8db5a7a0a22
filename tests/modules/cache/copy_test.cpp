/*
 * Tests copying a repository into the cache, along with the linking copy, transfer cancellation,
 * purging and tree removal built around it. A repository copy first fills a staging directory
 * beside the destination, named after the revision, and only then takes the destination's place,
 * so an interrupted run leaves something to resume and no half-made repository. Progress goes to a
 * sink as events, which the tests record and add up. Most checks compare whole trees by content
 * hash and link target. Files, links and size limits are real, so the results depend on the file
 * system below the temporary folder.
 */
#include "modules/cache/copy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "modules/cache/layout.hpp"
#include "modules/cache/lock.hpp"
#include "modules/bandwidth/bandwidth.hpp"
#include "modules/cache/watch.hpp"
#include "modules/traffic/traffic.hpp"
#include "support/test_support.hpp"
#include "util/runtime.hpp"
#include "util/sha256.hpp"
#include "util/task.hpp"
#include "util/fs.hpp"

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

const std::string kRevA(40, 'a');
const std::string kRevB(40, 'b');
constexpr std::uint64_t kMiB = 1 << 20;

// Every entry below `root`, links not followed: "L <target>" for a link, "D" for a directory,
// "F <sha256>" for a file.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  // Sorted and keyed by relative path, so two trees under different roots can be compared
  // directly, whatever order the directories list their entries in.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    // Must come before the directory test, which follows links and would record a link to a folder
    // as "D".
    if (it->is_symlink()) {
      out[rel] = "L " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "D";
    } else {
      out[rel] = "F " + *util::sha256_file(it->path());
    }
  }
  return out;
}

std::string pattern(std::size_t size, char seed) {
  std::string out(size, '\0');
  // 251 is prime, so the bytes repeat only every 251 positions. No power-of-two chunk size is a
  // multiple of that, so a chunk written at the wrong offset changes the hash.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + (i * 7919) % 251);
  return out;
}

// A repository in the hub layout: refs/main, blobs and a snapshot that links to them.
void make_repo(const fs::path& repo, const std::string& revision,
               const std::map<std::string, std::string>& files) {
  fs::create_directories(repo / "refs");
  write_text(repo / "refs" / "main", revision);
  // Contents are written straight into the snapshot as plain files. A test that needs blobs/ and
  // links adds them itself, as the CopyRepo constructor does.
  const fs::path snapshot = repo / "snapshots" / revision;
  for (const auto& [path, content] : files) {
    fs::create_directories((snapshot / path).parent_path());
    write_text(snapshot / path, content);
  }
}

// Uses lstat, so a link yields its own inode. Equal numbers before and after show that an entry
// was kept or hard-linked, not rebuilt.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Records progress events in the order they arrive. The sink captures this object's address, so it
// must stay in place until the copy has ended.
struct Reported {
  std::vector<std::pair<CopyProgress, std::uint64_t>> events;

  CopyProgressSink sink() {
    return [this](CopyProgress kind, std::uint64_t bytes) { events.emplace_back(kind, bytes); };
  }
  std::uint64_t total(CopyProgress kind) const {
    std::uint64_t sum = 0;
    for (const auto& [k, bytes] : events) {
      if (k == kind) sum += bytes;
    }
    return sum;
  }
  std::size_t count(CopyProgress kind) const {
    std::size_t n = 0;
    for (const auto& [k, bytes] : events) n += k == kind;
    return n;
  }
};

class CopyRepo : public ::testing::Test {
 protected:
  CopyRepo() {
    // Received bytes are predictable from these files: 12 for config.json, 0 for empty.txt, 3 for
    // tok.json, 4 for the blob and 40 for refs/main, 59 in all. The link adds none.
    make_repo(source_, kRevA,
              {{"config.json", "{\"hidden\":8}"}, {"empty.txt", ""}, {"sub/tok.json", "tok"}});
    fs::create_directories(source_ / "blobs");
    write_text(source_ / "blobs" / "0123", "blob");
    // The target is relative, so the copied link leads to the copied blob and not back into the
    // source.
    fs::create_symlink("../../blobs/0123", source_ / "snapshots" / kRevA / "model.bin");
  }

  std::expected<void, CopyError> copy(Reported& reported) {
    // The null limiter means the copy is not paced; ALimiterPacesTheCopy passes a real one.
    return runtime_.block_on(copy_repo_into_cache(source_, dest_, reported.sink(), nullptr));
  }

  // Reduces a result to "ok" or the full error message, so a test can compare either outcome with
  // one string.
  std::string copy_text() {
    Reported reported;
    auto result = copy(reported);
    return result ? std::string("ok") : describe_copy_error(result.error());
  }

  fs::path staging(const std::string& revision) const {
    return dir_ / "hub" / ("models--org--name.staging-tmp-" + revision);
  }

  util::Runtime runtime_{2};
  // source_ and dest_ are built from dir_, so it has to be declared before them.
  TempDir dir_;
  fs::path source_ = dir_ / "ref" / "hub" / "models--org--name";
  fs::path dest_ = dir_ / "hub" / "models--org--name";
};

// Files and directories are synced; links, fifos and sockets are left alone (opening a fifo would
// block), and a missing root is an error that names it.
TEST(SyncTree, SyncsFilesAndDirectoriesAndLeavesEverythingElse) {
  testing::TempDir dir;
  const std::filesystem::path root = dir.path() / "tree";
  std::filesystem::create_directories(root / "a" / "b");
  testing::write_text(root / "a" / "b" / "file", "x");
  testing::write_text(root / "top", "y");
  // Opening this link would fail for lack of a target, so a successful sync shows that links are
  // not opened.
  std::filesystem::create_symlink("/nonexistent", root / "dangling");
  std::filesystem::create_symlink(root / "a", root / "dir-link");
  ASSERT_EQ(::mkfifo((root / "a" / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(sync_tree(root).has_value());
  EXPECT_TRUE(sync_tree(root / "top").has_value());
  auto missing = sync_tree(dir.path() / "gone");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().context, "sync " + (dir.path() / "gone").string());
}

TEST_F(CopyRepo, CopiesTheWholeTreeThroughARevisionNamedStagingDirectory) {
  Reported reported;
  ASSERT_TRUE(copy(reported));
  EXPECT_EQ(tree_of(dest_), tree_of(source_));
  EXPECT_TRUE(fs::is_symlink(dest_ / "snapshots" / kRevA / "model.bin"));
  EXPECT_FALSE(fs::exists(staging(kRevA)));
  // The identity file marks which revision a staging directory belongs to and must not end up in
  // the published repository.
  EXPECT_FALSE(fs::exists(dest_ / kStagingIdentityName));
  ASSERT_FALSE(reported.events.empty());
  // A resume point is reported first even for a fresh copy, with 0 bytes already there.
  EXPECT_EQ(reported.events.front(), std::make_pair(CopyProgress::kResumePoint, std::uint64_t{0}));
  EXPECT_EQ(reported.total(CopyProgress::kReceived), 12 + 3 + 4 + kRevA.size());
  EXPECT_EQ(reported.count(CopyProgress::kReset), 0u);
}

// A copy cut off half-way through a large file continues where it stopped: the bytes already
// staged are the resume point and only the rest is copied.
TEST_F(CopyRepo, AnInterruptedCopyResumesWithTheRestOfTheFile) {
  const std::string big = pattern(64 * kMiB, 'x');
  write_text(source_ / "snapshots" / kRevA / "weights.safetensors", big);
  {
    // Lives only in this block, so the second copy below runs without the limit and can finish the
    // file.
    testing::ScopedFileSizeLimit limit(32 * kMiB);
    Reported first;
    auto result = copy(first);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, CopyErrorKind::kSystem);
    EXPECT_NE(describe_copy_error(result.error()).find("File too large"), std::string::npos)
        << describe_copy_error(result.error());
  }
  const fs::path partial = staging(kRevA) / "snapshots" / kRevA / "weights.safetensors";
  // Staged data survives the failure up to the exact byte where the limit struck, while the
  // destination has not appeared yet.
  ASSERT_EQ(fs::file_size(partial), 32 * kMiB);
  EXPECT_FALSE(fs::exists(dest_));

  Reported second;
  ASSERT_TRUE(copy(second));
  // 59 bytes. The resume point of 32 MiB plus 59 shows that the small files were fully staged as
  // well, which leaves only the other 32 MiB to receive.
  const std::uint64_t small = 12 + 3 + 4 + kRevA.size();
  EXPECT_EQ(second.events.front(), std::make_pair(CopyProgress::kResumePoint, 32 * kMiB + small));
  EXPECT_EQ(second.total(CopyProgress::kReceived), 32 * kMiB);
  EXPECT_EQ(second.count(CopyProgress::kReset), 0u);
  EXPECT_EQ(tree_of(dest_), tree_of(source_));
}

// Every chunk is charged as it is written: 4 MiB at 4 MiB/s take the slots of the three chunks
// after the first, about 0.75 s, and nothing is lost on the way.
TEST_F(CopyRepo, ALimiterPacesTheCopy) {
  write_text(source_ / "snapshots" / kRevA / "weights.safetensors", pattern(4 * kMiB, 'w'));
  auto limiter =
      bandwidth::new_bandwidth_limiter(std::make_shared<traffic::TrafficState>(), 4 * kMiB);
  Reported reported;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(runtime_.block_on(copy_repo_into_cache(source_, dest_, reported.sink(), limiter)));
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound sits a little under the expected 750 ms to allow for timer slack; the upper
  // one only catches a copy that stalls.
  EXPECT_GE(took, std::chrono::milliseconds(650));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(tree_of(dest_), tree_of(source_));
  // Chunks charged at once and chunks whose charge waited are each reported once.
  EXPECT_EQ(reported.total(CopyProgress::kReceived), 4 * kMiB + 12 + 3 + 4 + kRevA.size());
}

TEST_F(CopyRepo, AStagedFileLongerThanItsSourceIsTakenBackAndCopiedAgain) {
  const fs::path staged = staging(kRevA) / "snapshots" / kRevA / "config.json";
  fs::create_directories(staged.parent_path());
  // The trailing newline must not matter: the staging directory still counts as this revision's
  // and is resumed, not reset.
  write_text(staging(kRevA) / kStagingIdentityName, kRevA + "\n");
  write_text(staged, "{\"hidden\":8} and more");

  Reported reported;
  ASSERT_TRUE(copy(reported));
  // The staged file has 21 bytes but only its source's 12 count towards the resume point. Those 12
  // are then taken back and all 59 received, so 12 - 12 + 59 matches the bytes on disk.
  EXPECT_EQ(reported.events.front(), std::make_pair(CopyProgress::kResumePoint, std::uint64_t{12}));
  EXPECT_EQ(reported.total(CopyProgress::kTakenBack), 12u);
  EXPECT_EQ(reported.total(CopyProgress::kReceived), 12 + 3 + 4 + kRevA.size());
  EXPECT_EQ(read_text(dest_ / "snapshots" / kRevA / "config.json"), "{\"hidden\":8}");
}

TEST_F(CopyRepo, AStagingDirectoryOfAnotherRevisionStartsOver) {
  // The empty string stands for a staging directory with no identity file at all, which must be
  // discarded just like one of another revision.
  for (const std::string& identity : {kRevB, std::string("")}) {
    fs::create_directories(staging(kRevA) / "snapshots" / kRevA);
    // A true prefix of the source file, which would be resumed if the identity matched. Here it
    // must be thrown away.
    write_text(staging(kRevA) / "snapshots" / kRevA / "config.json", "{\"hid");
    write_text(staging(kRevA) / "stale.bin", "old");
    if (!identity.empty()) write_text(staging(kRevA) / kStagingIdentityName, identity);

    Reported reported;
    ASSERT_TRUE(copy(reported)) << identity;
    ASSERT_GE(reported.events.size(), 2u);
    // The reset has to precede the resume point, so a listener drops its old count before it takes
    // the new one.
    EXPECT_EQ(reported.events[0], std::make_pair(CopyProgress::kReset, std::uint64_t{0}));
    EXPECT_EQ(reported.events[1], std::make_pair(CopyProgress::kResumePoint, std::uint64_t{0}));
    EXPECT_FALSE(fs::exists(dest_ / "stale.bin"));
    EXPECT_EQ(tree_of(dest_), tree_of(source_));
    // Otherwise the second round would find a destination of the same revision, leave it alone and
    // never touch the staging directory.
    fs::remove_all(dest_);
  }
}

TEST_F(CopyRepo, ADestinationOfTheSameRevisionStaysAndAnotherRevisionIsAConflict) {
  // Holds fewer files than the source on purpose. The unchanged inode shows it was not replaced,
  // and the missing sub/ that nothing was merged into it.
  make_repo(dest_, kRevA, {{"config.json", "{\"hidden\":8}"}});
  const ino_t before = inode_of(dest_);
  EXPECT_EQ(copy_text(), "ok");
  EXPECT_EQ(inode_of(dest_), before);
  EXPECT_FALSE(fs::exists(staging(kRevA)));
  EXPECT_FALSE(fs::exists(dest_ / "snapshots" / kRevA / "sub"));

  fs::remove_all(dest_);
  make_repo(dest_, kRevB, {{"config.json", "{}"}});
  EXPECT_EQ(copy_text(), "publish conflict: destination already holds revision " + kRevB);
  EXPECT_EQ(read_text(dest_ / "refs" / "main"), kRevB);
}

TEST_F(CopyRepo, AnIncompleteDestinationIsReplaced) {
  // Without refs/main this does not count as a published revision, so it is replaced whole and
  // half.bin disappears instead of raising a conflict.
  fs::create_directories(dest_ / "snapshots" / kRevA);
  write_text(dest_ / "snapshots" / kRevA / "half.bin", "half");
  EXPECT_EQ(copy_text(), "ok");
  EXPECT_EQ(tree_of(dest_), tree_of(source_));
}

TEST_F(CopyRepo, RefusesSourcesItCannotCopy) {
  // Copying a repository onto itself succeeds with nothing to do; an empty sink is accepted here.
  EXPECT_EQ(runtime_.block_on(copy_repo_into_cache(source_, source_, {}, nullptr)).has_value(),
            true);

  fs::remove(source_ / "refs" / "main");
  EXPECT_EQ(copy_text(), "copy failed: source repo has no valid revision");
  EXPECT_FALSE(fs::exists(dest_));

  // 16 directory levels below the repository copy; 17 do not.
  write_text(source_ / "refs" / "main", kRevA);
  fs::path deep = source_;
  for (int level = 1; level <= 16; ++level) deep /= "d";
  fs::create_directories(deep);
  write_text(deep / "leaf", "x");
  EXPECT_EQ(copy_text(), "ok");
  EXPECT_EQ(read_text(dest_ / fs::relative(deep, source_) / "leaf"), "x");

  // The copy just made holds the same revision, and the last check needs the destination to be
  // absent before the attempt.
  fs::remove_all(dest_);
  // An empty folder at level 17 is enough to refuse the whole tree.
  fs::create_directories(deep / "d");
  EXPECT_EQ(copy_text(), "copy failed: source tree too deep");
  EXPECT_FALSE(fs::exists(dest_));
}

// A leftover staging directory whose subdirectory became a link must not lead the copy out of
// the tree.
TEST_F(CopyRepo, NeverWritesThroughALinkLeftInTheStagingDirectory) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(staging(kRevA) / "snapshots");
  // The matching identity makes the copy keep this staging directory, so it really meets the
  // planted link instead of clearing everything first.
  write_text(staging(kRevA) / kStagingIdentityName, kRevA);
  fs::create_directory_symlink(outside, staging(kRevA) / "snapshots" / kRevA);

  EXPECT_EQ(copy_text(), "ok");
  // The files must not have landed here, though the link stood exactly where the snapshot folder
  // belongs.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(tree_of(dest_), tree_of(source_));
}

// ---- link copy --------------------------------------------------------------------------------

class LinkCopy : public ::testing::Test {
 protected:
  LinkCopy() {
    fs::create_directories(source_ / "sub");
    // Not a whole number of MiB, so a copy in blocks also has to handle a short last one.
    write_text(source_ / "a.bin", pattern(3 * kMiB + 5, 'a'));
    write_text(source_ / "sub" / "b.txt", "bee");
    ::chmod((source_ / "a.bin").c_str(), 0640);
    fs::create_symlink("sub/b.txt", source_ / "link");
  }

  // Called with the bytes of files as they are handled. Returning an error instead of an empty
  // result stops the copy, which is how cancelling works further down.
  LinkCopyHook counting_hook() {
    return [this](std::uint64_t bytes) -> std::expected<void, CopyError> {
      bytes_ += bytes;
      return {};
    };
  }

  TempDir disk_;
  fs::path source_ = disk_ / "source";
  std::uint64_t bytes_ = 0;
};

TEST_F(LinkCopy, LinksFilesOnOneFileSystem) {
  const fs::path target = disk_ / "target";
  ASSERT_TRUE(copy_tree_linking(source_, target, counting_hook()));
  EXPECT_EQ(tree_of(target), tree_of(source_));
  // The same inode proves a hard link, with no data copied.
  EXPECT_EQ(inode_of(target / "a.bin"), inode_of(source_ / "a.bin"));
  EXPECT_TRUE(fs::is_symlink(target / "link"));
  // Linked files count with their full size: 3 MiB + 5 for a.bin and 3 for b.txt. The symbolic
  // link counts nothing.
  EXPECT_EQ(bytes_, 3 * kMiB + 5 + 3);
}

TEST_F(LinkCopy, CopiesBytesAcrossFileSystems) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  struct stat shm {};
  struct stat disk {};
  ASSERT_EQ(::stat("/dev/shm", &shm), 0);
  ASSERT_EQ(::stat(disk_.path().c_str(), &disk), 0);
  // On one file system the files would be linked, and the inode check below could not hold.
  if (shm.st_dev == disk.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";

  char name[] = "/dev/shm/vlmr-link-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  const fs::path shm_dir = name;
  const fs::path target = shm_dir / "target";
  ASSERT_TRUE(copy_tree_linking(source_, target, counting_hook()));
  EXPECT_EQ(tree_of(target), tree_of(source_));
  EXPECT_NE(inode_of(target / "a.bin"), inode_of(source_ / "a.bin"));
  // A hard link shares its mode, but a byte copy has to carry the 0640 over explicitly.
  EXPECT_EQ(fs::status(target / "a.bin").permissions(),
            fs::status(source_ / "a.bin").permissions());
  EXPECT_EQ(bytes_, 3 * kMiB + 5 + 3);

  // And back: from /dev/shm onto the disk.
  bytes_ = 0;
  ASSERT_TRUE(copy_tree_linking(target, disk_ / "back", counting_hook()));
  EXPECT_EQ(tree_of(disk_ / "back"), tree_of(source_));
  EXPECT_EQ(bytes_, 3 * kMiB + 5 + 3);
  // Lies outside disk_, so the test has to remove it itself.
  fs::remove_all(shm_dir);
}

TEST_F(LinkCopy, StagedCopyReplacesTheDestinationAndStopsWhenCancelled) {
  util::Runtime runtime(1);
  const fs::path dest = disk_ / "hub" / "models--org--name";
  fs::create_directories(dest);
  write_text(dest / "old.bin", "old");
  // This staging name carries no revision. A leftover in it must be cleared, or it would show up
  // in the published tree.
  fs::create_directories(disk_ / "hub" / "models--org--name.staging-tmp");
  write_text(disk_ / "hub" / "models--org--name.staging-tmp" / "leftover", "x");

  auto state = std::make_shared<TransferCancelState>();
  auto transfer = check_transfer_cancelled(state);
  ASSERT_TRUE(transfer);
  std::uint64_t linked = 0;
  // Joins the transfer's handle with a byte counter, so each call can both report progress and
  // notice a cancel. The same hook is used again after the cancel.
  auto hook = link_copy_hook(*transfer, [&](std::uint64_t bytes) { linked += bytes; });
  ASSERT_TRUE(runtime.block_on(staged_copy_task(source_, dest, hook)));
  EXPECT_EQ(tree_of(dest), tree_of(source_));
  EXPECT_FALSE(fs::exists(disk_ / "hub" / "models--org--name.staging-tmp"));
  EXPECT_EQ(linked, 3 * kMiB + 5 + 3);

  // Cancelled: the destination stays as it was.
  write_text(source_ / "new.bin", "new");
  state->cancel();
  // The handle was taken before the cancel, so this shows that a transfer already admitted is
  // stopped too, not just new ones.
  auto cancelled = runtime.block_on(staged_copy_task(source_, dest, hook));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(describe_copy_error(cancelled.error()),
            "copy failed: Model transfer cancelled by the operator");
  EXPECT_FALSE(fs::exists(dest / "new.bin"));
  EXPECT_TRUE(fs::exists(dest / "a.bin"));
}

// ---- cancellation state -----------------------------------------------------------------------

TEST(TransferCancel, CountsTransfersInUntilTheLastCopyOfTheirHandleIsGone) {
  util::Runtime runtime(2);
  auto state = std::make_shared<TransferCancelState>();
  // Returns at once while no transfer is registered.
  runtime.block_on(state->wait_idle());

  auto first = check_transfer_cancelled(state);
  ASSERT_TRUE(first);
  auto second = check_transfer_cancelled(state);
  ASSERT_TRUE(second);
  EXPECT_EQ(state->in_flight(), 2u);
  std::optional<TransferHandle> copy = *first;
  // Drops the original handle while its copy lives on. The count stays at 2 because it counts
  // transfers, not handles.
  first = std::unexpected(std::string());
  EXPECT_EQ(state->in_flight(), 2u);
  copy.reset();
  EXPECT_EQ(state->in_flight(), 1u);

  // Cancelling does not end transfers: the running one sees the flag and stays counted, while new
  // ones are refused.
  state->cancel();
  EXPECT_TRUE(second->cancelled());
  auto refused = check_transfer_cancelled(state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Model transfer cancelled by the operator");

  // The last handle rides in a blocking job: idle only once that job has ended.
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> idle{false};
  // State and flag come in as parameters, not captures, because a coroutine keeps its parameters
  // in its own frame while captures stay in the lambda object.
  auto wait_for_idle = [](std::shared_ptr<TransferCancelState> s,
                          std::atomic<bool>& done) -> util::Task<void> {
    auto waiting = s->wait_idle();
    co_await std::move(waiting);
    done = true;
  };
  auto hold_in_job = [](TransferHandle h, std::atomic<bool>& running,
                        std::atomic<bool>& go) -> util::Task<void> {
    auto job = [h = std::move(h), &running, &go] {
      running = true;
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    auto holding = util::spawn_blocking(std::move(job));
    co_await std::move(holding);
  };
  auto waiter = util::spawn(runtime.executor(), wait_for_idle(state, idle));
  auto job = util::spawn(runtime.executor(), hold_in_job(std::move(*second), started, release));
  // Clears what the move left behind, so the blocking job is the only holder of the transfer.
  second = std::unexpected(std::string());
  // The job must be running before the abort, or the abort could hit the task before the handle
  // has reached the blocking thread.
  ASSERT_TRUE(testing::eventually([&] { return started.load(); }));
  // Ends the task that waits, not the loop on the blocking thread, so the transfer is still in
  // flight.
  job.abort();
  // Gives the waiter time to wake up wrongly; without the pause the next check would pass before
  // it had a chance to.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(idle);
  EXPECT_EQ(state->in_flight(), 1u);
  release = true;
  EXPECT_TRUE(testing::eventually([&] { return idle.load(); }));
  EXPECT_EQ(state->in_flight(), 0u);
}

// ---- purge ------------------------------------------------------------------------------------

TEST(PurgeRepo, RemovesStagingLeftoversAndAnIncompleteRepository) {
  TempDir root;
  const fs::path hub = root / "hub";
  const fs::path repo = hub / "models--org--n";
  auto leftover = [&](const std::string& name, std::size_t bytes) {
    fs::create_directories(hub / name / "snapshots");
    write_text(hub / name / "snapshots" / "f", std::string(bytes, 'x'));
  };
  // The three staging forms that belong to this repository: with a revision, without one, and
  // inside a shared .staging-tmp folder.
  leftover("models--org--n.staging-tmp-" + kRevA, 1000);
  leftover("models--org--n.staging-tmp", 2000);
  leftover(".staging-tmp/models--org--n", 3000);
  // Another repository whose name merely begins the same way, so matching on the bare prefix would
  // wrongly delete it.
  leftover("models--org--n2.staging-tmp", 10);
  const fs::path outside = root / "outside";
  fs::create_directories(outside);
  write_text(outside / "keep", "keep");
  // Carries a staging name but is a link. The purge must not delete what lies behind it.
  fs::create_directory_symlink(outside, hub / ("models--org--n.staging-tmp-" + kRevB));
  make_repo(repo, kRevA, {{"config.json", "{}"}});
  write_text(hub / "models--org--n.vlmr.lock", "{}");

  HubWriteRegistry writes;
  // The blanks around the id are ignored.
  auto complete = purge_repo(writes, root.path(), " org/n ");
  ASSERT_TRUE(complete) << complete.error();
  EXPECT_FALSE(complete->removed);
  EXPECT_TRUE(complete->staging_removed);
  // The three leftovers hold 6000 bytes, too little to show in two decimals.
  EXPECT_EQ(complete->freed_gb, 0.0);
  EXPECT_TRUE(has_main_snapshot(repo));
  EXPECT_TRUE(has_ownership_marker(repo));
  EXPECT_FALSE(fs::exists(hub / ("models--org--n.staging-tmp-" + kRevA)));
  EXPECT_FALSE(fs::exists(hub / "models--org--n.staging-tmp"));
  EXPECT_FALSE(fs::exists(hub / ".staging-tmp" / "models--org--n"));
  EXPECT_TRUE(fs::exists(hub / "models--org--n2.staging-tmp"));
  EXPECT_EQ(read_text(outside / "keep"), "keep");
  // The registration ended with the purge; its quiet period still hides the repository.
  EXPECT_TRUE(writes.hub_write_suppressed({"models--org--n"}));

  // Without refs/main the repository itself goes, with its marker; a second purge finds nothing.
  fs::remove(repo / "refs" / "main");
  fs::create_directories(repo / "blobs");
  write_text(repo / "blobs" / "big", std::string(15 * kMiB, 'b'));
  auto incomplete = purge_repo(writes, root.path(), "org/n");
  ASSERT_TRUE(incomplete) << incomplete.error();
  EXPECT_TRUE(incomplete->removed);
  EXPECT_FALSE(incomplete->staging_removed);
  // 15 MiB is 15 / 1024, about 0.0146 in units of 1024 MiB, which gives 0.01 at two decimals.
  EXPECT_EQ(incomplete->freed_gb, 0.01);
  EXPECT_FALSE(fs::exists(repo));
  EXPECT_FALSE(has_ownership_marker(repo));
  // Purging a repository that is already gone is a success that reports nothing removed, so a
  // purge can be repeated.
  auto again = purge_repo(writes, root.path(), "org/n");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->removed);
  EXPECT_FALSE(again->staging_removed);

  // An id of nothing but blanks is an error, unlike an id that matches nothing.
  auto empty = purge_repo(writes, root.path(), " \t");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "purge_repo_required: a repo id is required");
}

TEST(RemoveTree, UnlinksLinksInsteadOfFollowingThem) {
  TempDir root;
  const fs::path outside = root / "outside";
  fs::create_directories(outside / "d");
  write_text(outside / "d" / "keep", "keep");
  const fs::path tree = root / "tree";
  fs::create_directories(tree / "a" / "b");
  write_text(tree / "a" / "b" / "f", "f");
  fs::create_directory_symlink(outside, tree / "a" / "to-outside");
  fs::create_symlink(outside / "d" / "keep", tree / "file-link");

  ASSERT_TRUE(util::remove_tree(tree));
  // Asks about the entry itself, so a dangling link left at this path would not pass as removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(read_text(outside / "d" / "keep"), "keep");
  // A tree that is already gone counts as removed.
  EXPECT_TRUE(util::remove_tree(tree));

  std::uint64_t freed = 0;
  fs::create_directory_symlink(outside, root / "link");
  // Here the root itself is the link. The call succeeds but reports that no tree was removed, and
  // no bytes are counted from behind it.
  auto via_link = remove_tree_counted(root / "link", freed);
  ASSERT_TRUE(via_link);
  EXPECT_FALSE(*via_link);
  EXPECT_EQ(freed, 0u);
  EXPECT_EQ(read_text(outside / "d" / "keep"), "keep");
}

}  // namespace
}  // namespace velmora::cache
