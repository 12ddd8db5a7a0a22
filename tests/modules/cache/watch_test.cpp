/*
 * Exercises the two halves of cache watching: the registry that suppresses events for repositories
 * this process is writing, and the directory watcher that reports changes on disk. The registry
 * tests use a hand-moved clock, so the two-second quiet period is checked to the millisecond
 * without sleeping. The watcher tests work on real temporary directories: the watcher's thread
 * pushes items into a shared, mutex-guarded queue, and the test thread takes them out until the
 * path it expects appears. Taking drops earlier items, so a test has to ask for paths in the order
 * their changes happen.
 */
#include "modules/cache/watch.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace velmora::cache {
namespace {

using namespace std::chrono_literals;

class HubWrites : public ::testing::Test {
 protected:
  // The clock callback reads now_ through the fixture each time it is called, so adding to now_
  // moves the registry's time.
  HubWriteRegistry registry_{[this] { return now_; }};
  std::chrono::steady_clock::time_point now_{};
};

// Two guards on one name show that writers are counted: the quiet period starts when the last
// guard goes, not the first.
TEST_F(HubWrites, ANameStaysSuppressedWhileWrittenAndTwoSecondsAfterTheLastWriter) {
  const std::set<std::string> batch = {"models--org--name"};
  EXPECT_FALSE(registry_.hub_write_suppressed(batch));
  std::optional<HubWriteGuard> first = registry_.register_hub_write("org/name");
  std::optional<HubWriteGuard> second = registry_.register_hub_write("org/name");
  EXPECT_EQ(first->name(), "models--org--name");

  // An hour is far beyond the quiet period, so only the guard still held can explain the
  // suppression.
  first.reset();
  now_ += 1h;
  EXPECT_TRUE(registry_.hub_write_suppressed(batch)) << "one writer left";

  second.reset();
  // The boundary is exact: 1999 ms after the release is still suppressed, and one more millisecond
  // makes 2000 ms and ends it.
  now_ += 1999ms;
  EXPECT_TRUE(registry_.hub_write_suppressed(batch));
  now_ += 1ms;
  EXPECT_FALSE(registry_.hub_write_suppressed(batch));
}

TEST_F(HubWrites, EveryNameOfANonEmptyBatchMustBeCovered) {
  // The two names are covered in different ways: a by a live guard, b by its quiet period, as the
  // clock has not moved since its guard was destroyed.
  HubWriteGuard a = registry_.register_hub_write("org/a");
  { HubWriteGuard b = registry_.register_hub_write("org/b"); }
  EXPECT_TRUE(registry_.hub_write_suppressed({"models--org--a", "models--org--b"}));
  EXPECT_FALSE(registry_.hub_write_suppressed({"models--org--a", "models--org--c"}));
  // An empty batch counts as not suppressed, although "every name is covered" would hold for it
  // trivially.
  EXPECT_FALSE(registry_.hub_write_suppressed({}));
}

TEST_F(HubWrites, ANewWriterEndsTheQuietPeriodAndAMovedGuardReleasesOnce) {
  const std::set<std::string> batch = {"models--org--name"};
  { HubWriteGuard done = registry_.register_hub_write("org/name"); }
  // Registered inside the quiet period of the first writer. Ten seconds later that period is long
  // over, so the suppression must come from this guard.
  std::optional<HubWriteGuard> again = registry_.register_hub_write("org/name");
  now_ += 10s;
  EXPECT_TRUE(registry_.hub_write_suppressed(batch));

  // The move hands the release over to the new guard; destroying the emptied one must leave the
  // writer count alone.
  HubWriteGuard moved = std::move(*again);
  again.reset();
  EXPECT_TRUE(registry_.hub_write_suppressed(batch)) << "the moved-from guard released it";
  { HubWriteGuard sink = std::move(moved); }
  // The quiet period runs from the destruction of the last owner of the moved guard, and exactly
  // two seconds already lie outside it.
  now_ += 2s;
  EXPECT_FALSE(registry_.hub_write_suppressed(batch));
}

TEST_F(HubWrites, HubEventsAreRelevantUnlessEveryRepositoryTheyNameIsBeingWritten) {
  namespace fs = std::filesystem;
  const fs::path hub = "/cache/hub";
  HubWriteGuard held = registry_.register_hub_write("a/b");
  struct Case {
    std::string name;
    std::vector<fs::path> paths;
    bool relevant;
  };
  // Paths that name no repository are ignored as long as another path names one: notes.txt beside
  // models--a--b/x leaves only a/b, which is held, so the event is irrelevant. If nothing is named
  // at all, the event is relevant. Only one ending is stripped, so
  // models--a--b.vlmr.lock.vlmr.lock becomes models--a--b.vlmr.lock, a name nobody registered.
  const std::vector<Case> cases = {
      {"inside a repository being written", {"/cache/hub/models--a--b/blobs/x"}, false},
      {"the repository folder itself", {"/cache/hub/models--a--b"}, false},
      {"its lock", {"/cache/hub/models--a--b.vlmr.lock"}, false},
      {"its manifest marker", {"/cache/hub/models--a--b.vlmr.manifest.ok"}, false},
      {"its marker's temporary", {"/cache/hub/models--a--b.vlmr.manifest.ok.tmp"}, false},
      {"only one ending is removed", {"/cache/hub/models--a--b.vlmr.lock.vlmr.lock"}, true},
      {"a trailing separator of the hub", {"/cache/hub/models--a--b/x"}, false},
      {"another repository", {"/cache/hub/models--c--d/refs/main"}, true},
      {"a file directly in the hub", {"/cache/hub/notes.txt"}, true},
      {"the hub itself", {"/cache/hub"}, true},
      {"outside the hub only", {"/elsewhere/models--c--d/x"}, true},
      {"a sibling that shares the hub's prefix", {"/cache/hubx/models--a--b/x"}, true},
      {"outside paths name nothing", {"/elsewhere/x", "/cache/hub/models--a--b/x"}, false},
      {"a stray name beside a written repository",
       {"/cache/hub/notes.txt", "/cache/hub/models--a--b/x"},
       false},
      {"one written and one not", {"/cache/hub/models--a--b/x", "/cache/hub/models--c--d/x"}, true},
      {"a name that is not UTF-8",
       {"/cache/hub/models--\xff/x", "/cache/hub/models--a--b/x"},
       false},
      {"an event without paths", {}, true},
  };
  for (const Case& c : cases) {
    const fs::path base = c.name == "a trailing separator of the hub" ? "/cache/hub/" : hub;
    EXPECT_EQ(classify_hub_event_path(c.paths, base, registry_), c.relevant) << c.name;
  }
}

// Collects what a DirTreeWatcher reports, from its thread.
struct Reports {
  // Guards items, which the watcher's thread fills and the test thread empties.
  std::mutex mu;
  std::condition_variable changed;
  std::deque<DirTreeWatchItem> items;

  // Waits until a reported path satisfies `match`; the items before it are dropped.
  bool wait_for(const std::function<bool(const std::filesystem::path&)>& match,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu);
    // One deadline for the whole call, so a stream of unrelated reports cannot keep extending the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (!items.empty()) {
        DirTreeWatchItem item = std::move(items.front());
        items.pop_front();
        // An item without a value holds no paths to compare, so it is passed over and the wait
        // goes on.
        if (!item) continue;
        for (const auto& path : *item) {
          if (match(path)) return true;
        }
      }
      // A timeout ends the wait only if the queue is empty; an item that arrived right at the
      // deadline is still looked at.
      if (changed.wait_until(lock, deadline) == std::cv_status::timeout && items.empty()) {
        return false;
      }
    }
  }
};

// Counts this process's open inotify instances by the link text Linux gives them under
// /proc/self/fd. With the error code overload, an entry that cannot be read yields an empty path
// and is not counted.
std::size_t inotify_fds() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string() == "anon_inode:inotify") ++count;
  }
  return count;
}

class TreeWatch : public ::testing::Test {
 protected:
  std::unique_ptr<DirTreeWatcher> make() {
    // The handler holds its own shared_ptr, so the queue outlives the fixture's reference if the
    // watcher's thread is still reporting. It also makes the handler's lifetime visible through
    // use_count.
    auto made = DirTreeWatcher::create([reports = reports_](DirTreeWatchItem item) {
      {
        std::lock_guard lock(reports->mu);
        reports->items.push_back(std::move(item));
      }
      reports->changed.notify_all();
    });
    EXPECT_TRUE(made) << made.error();
    return made ? std::move(*made) : nullptr;
  }

  bool reported(const std::filesystem::path& path) {
    return reports_->wait_for([&](const std::filesystem::path& p) { return p == path; });
  }

  testing::TempDir dir_;
  std::filesystem::path root_ = dir_ / "hub";
  std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
};

TEST_F(TreeWatch, DirectoriesMadeOrMovedInLaterAreWatchedToTheirDepth) {
  namespace fs = std::filesystem;
  fs::create_directories(root_ / "old" / "deep");
  std::unique_ptr<DirTreeWatcher> watcher = make();
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->watch(root_));
  // The root, "old" and "deep" each count as one watched directory.
  EXPECT_EQ(watcher->watched(), 3u);

  testing::write_text(root_ / "old" / "deep" / "f", "x");
  EXPECT_TRUE(reported(root_ / "old" / "deep" / "f"));

  // These three folders take the count from 3 to the 6 awaited below.
  fs::create_directories(root_ / "new" / "a" / "b");
  ASSERT_TRUE(reported(root_ / "new"));
  // The folders below "new" may come after the watcher walked it, each in an event of its own: a
  // file is only seen once its folder is watched.
  ASSERT_TRUE(testing::eventually([&] { return watcher->watched() == 6; }));
  testing::write_text(root_ / "new" / "a" / "b" / "f", "x");
  EXPECT_TRUE(reported(root_ / "new" / "a" / "b" / "f"));

  // A tree built elsewhere and renamed in arrives in one event, its folders already made.
  fs::create_directories(dir_ / "staged" / "x" / "y");
  fs::rename(dir_ / "staged", root_ / "moved");
  ASSERT_TRUE(reported(root_ / "moved"));
  // No count is awaited here: the report of "moved" is expected to come only once its whole
  // subtree is watched.
  testing::write_text(root_ / "moved" / "x" / "y" / "f", "x");
  EXPECT_TRUE(reported(root_ / "moved" / "x" / "y" / "f"));

  // A folder renamed within the tree reports under its new name.
  fs::rename(root_ / "old", root_ / "renamed");
  ASSERT_TRUE(reported(root_ / "renamed"));
  testing::write_text(root_ / "renamed" / "deep" / "g", "x");
  EXPECT_TRUE(reported(root_ / "renamed" / "deep" / "g"));
}

TEST_F(TreeWatch, DestructionJoinsTheThreadAndReleasesTheHandlerAndDescriptors) {
  // A baseline, so that descriptors opened elsewhere in the process do not disturb the comparison.
  const std::size_t before = inotify_fds();
  std::filesystem::create_directories(root_);
  std::unique_ptr<DirTreeWatcher> watcher = make();
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->watch(root_));
  EXPECT_EQ(inotify_fds(), before + 1);
  // One reference belongs to the fixture, the other to the watcher's handler.
  EXPECT_EQ(reports_.use_count(), 2);

  // The checks below follow without waiting, so the destructor itself must have finished the
  // release by the time it returns.
  watcher.reset();
  EXPECT_EQ(reports_.use_count(), 1) << "the handler outlived the watcher";
  EXPECT_EQ(inotify_fds(), before);
}

TEST_F(TreeWatch, ARootThatCannotBeWatchedIsAnError) {
  std::unique_ptr<DirTreeWatcher> watcher = make();
  ASSERT_TRUE(watcher);
  const std::expected<void, std::string> missing = watcher->watch(root_);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find(root_.string()), std::string::npos) << missing.error();

  // The same path now exists but is a regular file, which has to fail as well and leave nothing
  // watched.
  testing::write_text(root_, "a file");
  EXPECT_FALSE(watcher->watch(root_));
  EXPECT_EQ(watcher->watched(), 0u);
}

}  // namespace
}  // namespace velmora::cache
