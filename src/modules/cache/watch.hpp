// The hub write registry: the repositories the worker is writing now or finished writing less
// than kHubWriteQuiet ago, whose changes the hub watcher ignores. One per process, as a host
// service.
//
// Writers register before they create or change anything under a repository directory and
// keep the guard until they have finished, refs/main included.
//
// All members are callable from any thread; one mutex guards both maps, held only for the
// update or the query. A guard must not outlive the registry that made it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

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

}  // namespace velmora::cache
