#include "modules/cache/watch.hpp"

#include <utility>

#include "modules/cache/layout.hpp"

namespace velmora::cache {

HubWriteGuard::HubWriteGuard(HubWriteGuard&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), name_(std::move(other.name_)) {}

HubWriteGuard& HubWriteGuard::operator=(HubWriteGuard&& other) noexcept {
  if (this != &other) {
    if (registry_ != nullptr) registry_->unregister_hub_write(name_);
    registry_ = std::exchange(other.registry_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

HubWriteGuard::~HubWriteGuard() {
  if (registry_ != nullptr) registry_->unregister_hub_write(name_);
}

HubWriteRegistry::HubWriteRegistry(Clock now) : now_(std::move(now)) {}

HubWriteGuard HubWriteRegistry::register_hub_write(std::string_view repo_id) {
  std::string name = hub_repo_dir_name(repo_id);
  {
    std::lock_guard lock(mu_);
    ++active_[name];
    quiet_until_.erase(name);
  }
  return HubWriteGuard(this, std::move(name));
}

void HubWriteRegistry::unregister_hub_write(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = active_.find(name);
  if (it == active_.end()) return;
  if (--it->second == 0) {
    active_.erase(it);
    quiet_until_[name] = now_() + kHubWriteQuiet;
  }
}

bool HubWriteRegistry::hub_write_suppressed(const std::set<std::string>& names) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  std::erase_if(quiet_until_, [&](const auto& entry) { return entry.second <= now; });
  if (names.empty()) return false;
  for (const std::string& name : names) {
    if (!active_.contains(name) && !quiet_until_.contains(name)) return false;
  }
  return true;
}

}  // namespace velmora::cache
