// The hub write registry: the repositories the worker is writing now or finished writing less
// than kHubWriteQuiet ago, whose changes the hub watcher ignores. One per process, as a host
// service.
//
// Writers register before they create or change anything under a repository directory and
// keep the guard until they have finished, refs/main included.
//
// All members are callable from any thread; one mutex guards both maps, held only for the
// update or the query. A guard must not outlive the registry that made it.
//
// Also here: the classification of the hub watcher's file events against the registry, and the
// inotify watcher of a directory tree that feeds them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/fs.hpp"

namespace velmora::cache {

inline constexpr std::chrono::seconds kHubWriteQuiet{2};

class HubWriteRegistry;

// One running writer of one repository; releases it on destruction. Move-only.
class HubWriteGuard {
 public:
  HubWriteGuard(HubWriteGuard&& other) noexcept;
  HubWriteGuard& operator=(HubWriteGuard&& other) noexcept;
  HubWriteGuard(const HubWriteGuard&) = delete;
  HubWriteGuard& operator=(const HubWriteGuard&) = delete;
  ~HubWriteGuard();

  // The repository directory name ("models--org--name").
  const std::string& name() const { return name_; }

 private:
  friend class HubWriteRegistry;
  HubWriteGuard(HubWriteRegistry* registry, std::string name)
      : registry_(registry), name_(std::move(name)) {}

  HubWriteRegistry* registry_;
  std::string name_;
};

class HubWriteRegistry {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit HubWriteRegistry(Clock now = [] { return std::chrono::steady_clock::now(); });

  // Counts one more writer of the repository's directory and ends its quiet period.
  HubWriteGuard register_hub_write(std::string_view repo_id);

  // True when every name of a non-empty batch has a writer or is still in its quiet period;
  // drops the quiet periods that have ended.
  bool hub_write_suppressed(const std::set<std::string>& names);

 private:
  friend class HubWriteGuard;
  // The last writer of a name starts its quiet period.
  void unregister_hub_write(const std::string& name);

  Clock now_;
  std::mutex mu_;
  std::map<std::string, std::uint32_t, std::less<>> active_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> quiet_until_;
};

// Whether one file event below `hub` may have changed the model inventory. Each path is reduced
// to the first component below the hub, less one ".vlmr.lock", ".vlmr.manifest.ok" or
// ".vlmr.manifest.ok.tmp" ending; the names that then begin with "models--" are the repositories
// touched. The event is relevant when it names no repository (the hub itself, a stray file) or
// when any repository it names is not suppressed by `registry`. Paths outside the hub and
// components that are not UTF-8 name nothing.
bool classify_hub_event_path(const std::vector<std::filesystem::path>& paths,
                             const std::filesystem::path& hub, HubWriteRegistry& registry);

// What a DirTreeWatcher reports: the paths of one file event, or a watcher error (events lost to
// a queue overflow, a new directory that could not be watched, a failed read).
using DirTreeWatchItem = std::expected<std::vector<std::filesystem::path>, std::string>;

// inotify on a whole directory tree: every directory below the root is watched, including those
// created or moved in later, without following symbolic links. Creations, modifications,
// attribute changes, deletions and renames are reported one event at a time.
//
// The watcher owns one thread, which alone calls the handler; the handler must not block or
// throw. When that thread meets an error it cannot recover from, it reports it and then destroys
// the handler, so a channel fed by the handler closes. Destruction stops and joins the thread
// (it may run a short directory walk to its end first) and closes every descriptor. create() and
// watch() block on the file system: call them off the runtime's threads.
class DirTreeWatcher {
 public:
  using Handler = std::function<void(DirTreeWatchItem)>;

  // The inotify instance and its thread; the error text when either cannot be made.
  static std::expected<std::unique_ptr<DirTreeWatcher>, std::string> create(Handler handler);

  ~DirTreeWatcher();
  DirTreeWatcher(const DirTreeWatcher&) = delete;
  DirTreeWatcher& operator=(const DirTreeWatcher&) = delete;

  // Watches `root` (a symbolic link to a directory is followed here only) and every directory
  // below it. Fails with the first directory that cannot be watched; directories that vanish
  // during the walk are skipped.
  std::expected<void, std::string> watch(const std::filesystem::path& root);

  // Directories watched right now.
  std::size_t watched() const;

 private:
  DirTreeWatcher(util::UniqueFd inotify, util::UniqueFd wake, Handler handler);

  std::expected<void, std::string> add_tree(const std::filesystem::path& dir, bool follow);
  void run();
  void read_events();
  void report(DirTreeWatchItem item);

  util::UniqueFd inotify_;
  util::UniqueFd wake_;
  Handler handler_;  // used by the thread only
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::unordered_map<int, std::filesystem::path> dirs_;  // guarded by mu_; watch id → directory
  std::thread thread_;
};

}  // namespace velmora::cache
