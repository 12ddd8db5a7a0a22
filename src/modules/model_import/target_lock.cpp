/*
 * Serialises writers of one model target through a shared lock per key. lock_model_target finds or
 * creates that lock under the registry's mutex; the caller then acquires it and gets a guard
 * joining a shared pointer to the lock with the hold on its mutex. The registry keeps weak
 * pointers, so handles and guards decide how long a lock lives.
 */
#include "modules/model_import/target_lock.hpp"

#include <variant>

namespace velmora::model_import {

std::string model_target_key(const ModelTarget& target) {
  std::string key = target.shared ? "shared" : "primary";
  key.push_back('\0');
  for (const char c : target.repository) {
    if (c == '/') {
      key += "--";
    } else {
      key.push_back(c);
    }
  }
  return key;
}

std::optional<ModelTargetGuard> ModelTargetLock::try_lock() {
  auto guard = mutex_.try_lock();
  if (!guard) return std::nullopt;
  return ModelTargetGuard(shared_from_this(), std::move(*guard));
}

util::Task<ModelTargetGuard> ModelTargetLock::lock() {
  // Taken before suspending, so the mutex stays alive even if the caller's handle goes during the
  // wait.
  auto self = shared_from_this();
  auto locking = mutex_.lock();
  auto guard = co_await std::move(locking);
  co_return ModelTargetGuard(std::move(self), std::move(guard));
}

util::Task<std::optional<ModelTargetGuard>> ModelTargetLock::lock(util::Task<void> cancelled) {
  auto self = shared_from_this();
  // The cancellation arm starts first so that one already complete wins over a free target.
  auto racing = util::race(std::move(cancelled), mutex_.lock());
  auto outcome = co_await std::move(racing);
  // Index 0 is the cancellation arm, index 1 the mutex guard.
  if (outcome.index() == 0) co_return std::nullopt;
  co_return ModelTargetGuard(std::move(self), std::move(std::get<1>(outcome)));
}

std::size_t ModelTargetLockRegistry::entry_count() const {
  std::lock_guard lock(mu_);
  return locks_.size();
}

std::shared_ptr<ModelTargetLock> lock_model_target(ModelTargetLockRegistry& registry,
                                                   const ModelTarget& target) {
  std::lock_guard lock(registry.mu_);
  std::erase_if(registry.locks_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = registry.locks_[model_target_key(target)];
  // An entry can still expire after the sweep, because dropping a handle does not take mu_.
  if (auto live = slot.lock()) return live;
  auto fresh = std::make_shared<ModelTargetLock>();
  slot = fresh;
  return fresh;
}

}  // namespace velmora::model_import
