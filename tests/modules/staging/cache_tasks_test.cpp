/*
 * Runs the two background tasks of the staging module against a temporary cache folder: one
 * watches the model hub and sends events about outside changes, the other publishes the cache
 * status periodically. The fixture installs the shared services before a test spawns a task, and
 * the tests then write files and observe messages, logs, the shared report or open descriptors.
 * Delays are shortened and the write registry's clock can be shifted, so quiet periods need not be
 * waited out. Aborting the spawned tasks and waiting for their end is part of the teardown.
 */
#include "modules/staging/cache_tasks.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "modules/cache/layout.hpp"
#include "modules/cache/roots.hpp"
#include "modules/cache/status.hpp"
#include "modules/cache/watch.hpp"
#include "support/hub_repos.hpp"
#include "support/module_kit.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"
#include "util/task.hpp"

namespace velmora::staging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::OJson;
using Clock = std::chrono::steady_clock;

// Checks that no event arrives wait three times this long, 1200 ms, so a wrongly scheduled event
// has time to show up.
constexpr auto kDebounce = 400ms;

std::size_t inotify_fds() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // With an error code, a descriptor that closes between the listing and this read gives an
    // empty path and is not counted, where the other overload would throw.
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string() == "anon_inode:inotify") ++count;
  }
  return count;
}

// Returning a set makes the comparison independent of the order in which the event lists its
// repositories.
std::set<std::string> added_repos(const OJson& event) {
  std::set<std::string> out;
  // Indexing a constant JSON object with an absent key is not allowed, so this check has to come
  // before the loop.
  if (!event.contains("added")) return out;
  for (const OJson& entry : event["added"]) out.insert(entry["hfRepo"].get<std::string>());
  return out;
}

class CacheTasks : public ::testing::Test {
 protected:
  CacheTasks() {
    use_cache_root(kit_.dir() / "cache");
    // The first time is the watcher's debounce, the second the reporter's period. An hour keeps
    // the reporter from starting another round within a test that did not ask for one.
    kit_.host().provide(std::make_shared<CacheTaskTimes>(CacheTaskTimes{kDebounce, 1h}));
    // Lets a test step over the hub write registry's quiet period instead of sleeping through it.
    kit_.host().provide(std::make_shared<cache::HubWriteRegistry>(
        [skew = skew_] { return Clock::now() + skew->load(); }));
  }

  ~CacheTasks() override {
    // All tasks are asked to stop before the first is waited for, so they wind down together. This
    // runs in the destructor body, while the kit with its executor and services still exists.
    for (const util::TaskHandle<void>& task : tasks_) task.abort();
    for (const util::TaskHandle<void>& task : tasks_) {
      EXPECT_TRUE(testing::eventually([&] { return task.is_finished(); })) << task.name();
    }
  }

  // Sets the path used by hub() and the one given to the tasks together, so that the test and the
  // watcher look at the same folder. Call it before spawning a task.
  void use_cache_root(const fs::path& root) {
    root_ = root;
    cache::CacheEnvironment env;
    env.cache_host_path = root.string();
    kit_.host().provide(std::make_shared<cache::CacheEnvironment>(env));
  }

  fs::path hub() const { return cache::hub_subdir(root_); }
  std::shared_ptr<cache::HubWriteRegistry> writes() {
    return kit_.host().service<cache::HubWriteRegistry>();
  }

  // Keeps a handle for the destructor, so a test that ends early through a failed assertion still
  // has its task stopped.
  util::TaskHandle<void> spawn(util::Task<void> task, std::string name) {
    tasks_.push_back(util::spawn(kit_.rt().executor(), std::move(task), std::move(name)));
    return tasks_.back();
  }

  // Starts the watcher and waits until it watches the hub.
  void start_watcher() {
    spawn(watch_model_hub(kit_.context()), "hub watcher");
    ASSERT_TRUE(testing::eventually([&] { return logs_.contains("watching primary model hub"); }))
        << "the watcher did not start";
  }

  // The next models event, or none within `limit`.
  std::optional<OJson> next_event(std::chrono::milliseconds limit) {
    std::optional<core::WsMessage> message = kit_.next_message(limit);
    if (!message) return std::nullopt;
    EXPECT_EQ(message->type, "worker:models_event");
    return message->payload;
  }

  log::CaptureLogs logs_;
  testing::ModuleKit kit_;
  fs::path root_;
  // Shared with the registry's clock function, which holds its own reference. Atomic because a
  // test changes it while tasks on the executor may read it.
  std::shared_ptr<std::atomic<Clock::duration>> skew_ =
      std::make_shared<std::atomic<Clock::duration>>(Clock::duration::zero());
  std::vector<util::TaskHandle<void>> tasks_;
};

TEST_F(CacheTasks, WritesUnderAHubWriteAreIgnoredUntilItsQuietPeriodHasPassed) {
  start_watcher();
  const fs::path repo = hub() / "models--a--b";
  // Held in an optional so that the test can end the registration midway with reset(), which is
  // where the quiet period begins.
  std::optional<cache::HubWriteGuard> writing = writes()->register_hub_write("a/b");
  testing::write_hub_repo(hub(), "a/b", {{"config.json", "{}"}});
  EXPECT_FALSE(next_event(3 * kDebounce)) << "the worker's own write was reported";

  writing.reset();
  testing::write_text(repo / "snapshots" / testing::kHubRevision / "extra.json", "{}");
  EXPECT_FALSE(next_event(3 * kDebounce)) << "reported within the quiet period";

  *skew_ = 3s;
  testing::write_text(repo / "snapshots" / testing::kHubRevision / "more.json", "{}");
  const Clock::time_point written = Clock::now();
  const std::optional<OJson> event = next_event(5000ms);
  ASSERT_TRUE(event) << "an outside write was not reported";
  // The event must wait for a full debounce after the write. The 20 ms of slack cover the time
  // stamp being taken just after the write, not at it.
  EXPECT_GE(Clock::now() - written, kDebounce - 20ms);
  EXPECT_EQ((*event)["reason"], "external");
  // The repository was written while events were suppressed and has not been reported yet, so it
  // still counts as added although the last write touched a single file in it.
  EXPECT_EQ(added_repos(*event), std::set<std::string>{"a/b"});
  EXPECT_FALSE(next_event(3 * kDebounce));
}

TEST_F(CacheTasks, AFileDirectlyInTheHubRunsTheEmitterEvenWhileARepositoryIsWritten) {
  start_watcher();
  cache::HubWriteGuard writing = writes()->register_hub_write("a/b");
  testing::write_hub_repo(hub(), "a/b", {{"config.json", "{}"}});
  EXPECT_FALSE(next_event(3 * kDebounce));

  // This file belongs to no repository, so the registration for a/b does not hold it back. The
  // event it triggers still lists a/b, whose own writes were ignored.
  testing::write_text(hub() / "notes.txt", "x");
  const std::optional<OJson> event = next_event(5000ms);
  ASSERT_TRUE(event);
  EXPECT_EQ(added_repos(*event), std::set<std::string>{"a/b"});
}

TEST_F(CacheTasks, EventsKeepingUpABurstAreReportedOnceAfterTheLast) {
  start_watcher();
  std::set<std::string> written;
  for (int i = 0; i < 8; ++i) {
    const std::string id = fmt::format("org/m{}", i);
    testing::write_hub_repo(hub(), id, {{"config.json", "{}"}});
    written.insert(id);
    // Each gap is about 133 ms, shorter than the debounce, but the eight together last over a
    // second. A timer that started at the first write and was not renewed would fire in the middle
    // and miss repositories.
    std::this_thread::sleep_for(kDebounce / 3);
  }
  // Takes off the sleep after the final write, giving roughly the time of that write.
  const Clock::time_point last = Clock::now() - kDebounce / 3;
  const std::optional<OJson> event = next_event(5000ms);
  ASSERT_TRUE(event);
  EXPECT_GE(Clock::now() - last, kDebounce - 20ms);
  EXPECT_EQ((*event)["reason"], "external");
  EXPECT_EQ(added_repos(*event), written) << "the burst was cut short";
  EXPECT_FALSE(next_event(3 * kDebounce));
}

TEST_F(CacheTasks, AHubThatCannotBeCreatedIsReportedOnceAndTheWatcherEnds) {
  // A regular file stands where a parent folder is needed, so creating the hub fails whatever the
  // permissions of the user running the test.
  testing::write_text(kit_.dir() / "file", "not a folder");
  use_cache_root(kit_.dir() / "file" / "cache");
  const util::TaskHandle<void> watcher = spawn(watch_model_hub(kit_.context()), "hub watcher");
  ASSERT_TRUE(testing::eventually([&] { return watcher.is_finished(); }));

  std::vector<log::Event> warnings;
  for (const log::Event& event : logs_.events()) {
    if (event.message == "cannot create primary hub for model watch") warnings.push_back(event);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(*warnings[0].field("path"), hub().string());
  EXPECT_FALSE(warnings[0].field("error")->get<std::string>().empty());
  EXPECT_FALSE(logs_.contains("watching primary model hub"));
  EXPECT_TRUE(kit_.sent().empty());
}

TEST_F(CacheTasks, TheReporterPublishesAtOnceAndAgainEveryPeriod) {
  // Replaces the hour set by the fixture, so that several rounds fit into the test.
  kit_.host().provide(std::make_shared<CacheTaskTimes>(CacheTaskTimes{kDebounce, 50ms}));
  const std::shared_ptr<cache::CacheReport> report =
      kit_.host().service_or_default<cache::CacheReport>();
  spawn(report_cache_status(kit_.context()), "cache status reporter");
  ASSERT_TRUE(testing::eventually([&] { return report->latest().has_value(); }));
  EXPECT_EQ(report->latest()->status.at(0).path, root_.string());

  // Free space moves with everything else on the disk, so rounds need not agree with one
  // another; each must publish the digest of the very figures it published.
  for (int round = 0; round < 3; ++round) {
    // The marker digest makes a new round visible: once it is gone, the reporter has published
    // again.
    report->replace({{}, {}, "stale"});
    ASSERT_TRUE(testing::eventually([&] { return report->digest() != "stale"; })) << "no new round";
    // One copy is taken and checked, since another round could otherwise replace the report
    // between reading the figures and reading the digest.
    const cache::CacheReport::Published after = *report->latest();
    EXPECT_EQ(after.digest, cache::report_digest(after.status, after.ready)) << round;
  }
}

TEST_F(CacheTasks, StartRunsTheWatcherAndTheReporterAndAbortingThemStopsTheWatch) {
  // Counted before the start, because the test process may already hold inotify descriptors of its
  // own.
  const std::size_t before = inotify_fds();
  std::vector<util::TaskHandle<void>> handles = start_staging_module(kit_.context());
  ASSERT_EQ(handles.size(), 2u);
  // Hands the tasks to the destructor, which stops them even if an assertion below ends the test.
  tasks_ = handles;
  ASSERT_TRUE(testing::eventually([&] { return logs_.contains("watching primary model hub"); }));
  ASSERT_TRUE(testing::eventually(
      [&] { return kit_.host().service_or_default<cache::CacheReport>()->latest().has_value(); }));
  EXPECT_EQ(inotify_fds(), before + 1);
  EXPECT_FALSE(handles[0].is_finished());
  EXPECT_FALSE(handles[1].is_finished());

  // The order of the handles matters: the first is the watcher, whose end must give back its
  // inotify descriptor while the second, the reporter, keeps running.
  handles[0].abort();
  ASSERT_TRUE(testing::eventually([&] { return handles[0].is_finished(); }));
  EXPECT_EQ(inotify_fds(), before) << "the watcher outlived its task";
  EXPECT_FALSE(handles[1].is_finished()) << "the first handle is not the watcher";
  handles[1].abort();
  ASSERT_TRUE(testing::eventually([&] { return handles[1].is_finished(); }));
}

}  // namespace
}  // namespace velmora::staging
