#include "modules/staging/operation.hpp"

#include <algorithm>

#include "module/host.hpp"
#include "modules/bandwidth/bandwidth.hpp"

namespace velmora::staging {

std::size_t ConnectionBudget::limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

void ConnectionBudget::set_limit(std::size_t limit) {
  {
    std::lock_guard lock(mu_);
    limit_ = limit;
  }
  wakeups_.set({});
}

std::size_t ConnectionBudget::free_permits() const {
  std::lock_guard lock(mu_);
  return limit_ > in_use_ ? limit_ - in_use_ : 0;
}

bool ConnectionBudget::try_take(std::size_t count) {
  std::lock_guard lock(mu_);
  if (in_use_ > limit_ || count > limit_ - in_use_) return false;
  in_use_ += count;
  return true;
}

void ConnectionBudget::give_back(std::size_t count) {
  {
    std::lock_guard lock(mu_);
    in_use_ -= std::min(count, in_use_);
  }
  wakeups_.set({});
}

util::Task<void> ConnectionBudget::woken(std::uint64_t seen) const {
  auto changed = wakeups_.changed(seen);
  co_await std::move(changed);
}

void mark_stage_cancelled(StageOperation& operation) {
  operation.cancelled.store(true, std::memory_order_release);
  operation.cancel_wakeups.set({});
}

util::Task<void> wait_stage_cancelled(std::shared_ptr<StageOperation> operation,
                                      std::function<void()> after_check) {
  for (;;) {
    // The count is taken before the flag is read: a cancel that lands after the read has bumped
    // it by the time the wait is registered, so the wait returns at once.
    const std::uint64_t seen = operation->cancel_wakeups.version();
    if (operation->cancelled.load(std::memory_order_acquire)) co_return;
    if (after_check) after_check();
    auto woken = operation->cancel_wakeups.changed(seen);
    co_await std::move(woken);
  }
}

const StageOperationWalk::Entry* StageOperationWalk::next() {
  if (cursor_ >= entries_.size()) return nullptr;
  return &entries_[cursor_++];
}

bool StageOperationRegistry::insert(std::string operation_id,
                                    std::shared_ptr<StageOperation> operation) {
  std::lock_guard lock(mu_);
  return operations_.try_emplace(std::move(operation_id), std::move(operation)).second;
}

StageOperationWalk StageOperationRegistry::walk() const {
  std::vector<StageOperationWalk::Entry> entries;
  {
    std::lock_guard lock(mu_);
    entries.assign(operations_.begin(), operations_.end());
  }
  return StageOperationWalk(std::move(entries));
}

std::shared_ptr<StageOperationRegistry> stage_operation_registry(core::ModuleHost& host) {
  return host.service_or_default<StageOperationRegistry>();
}

std::optional<StageOperationSnapshot> snapshot_stage_operation(StageOperationWalk& walk) {
  const StageOperationWalk::Entry* entry = walk.next();
  if (entry == nullptr) return std::nullopt;
  const StageOperation& operation = *entry->second;
  const std::uint64_t cap = bandwidth::bandwidth_limit(*operation.limiter);
  return StageOperationSnapshot{
      .max_bytes_per_second = cap == 0 ? std::nullopt : std::optional<std::uint64_t>(cap),
      .operation_id = entry->first,
      .max_connections = operation.connections.limit(),
      .abandoned =
          operation.state.load(std::memory_order_acquire) == StageOperationState::kAbandoned};
}

}  // namespace velmora::staging
