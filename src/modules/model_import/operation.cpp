/*
 * Passes one import's cancellation and outcome between the task that runs it and everyone who
 * waits, and admits one import at a time. Both signals work alike: the writer stores the state and
 * then sets a watch, while the waiter reads the watch's version, looks at the state, and sleeps
 * only until that version changes. The registry holds shared pointers, so removing an entry does
 * not end the operation for those still waiting on it.
 */
#include "modules/model_import/operation.hpp"

#include <fmt/format.h>

namespace velmora::model_import {

ImportOperation::ImportOperation(ImportModelFolderPayload request) : request_(std::move(request)) {}

void ImportOperation::cancel() {
  // Stored before the signal is set, so whoever the signal wakes already reads true.
  cancelled_.store(true, std::memory_order_release);
  cancel_signal_.set(true);
}

util::Task<void> ImportOperation::cancellation() const {
  // The version is read before the flag: a cancel between the two bumps it and wakes the wait.
  const std::uint64_t seen = cancel_signal_.version();
  if (cancelled()) co_return;
  auto changed = cancel_signal_.changed(seen);
  co_await std::move(changed);
}

void ImportOperation::finish(ImportOutcome outcome) {
  {
    std::lock_guard lock(outcome_mu_);
    if (outcome_) return;
    outcome_ = std::move(outcome);
  }
  outcome_signal_.set(true);
}

util::Task<ImportOutcome> ImportOperation::outcome() const {
  for (;;) {
    // Armed before the look: an outcome stored between the two cannot be missed.
    const std::uint64_t seen = outcome_signal_.version();
    {
      std::lock_guard lock(outcome_mu_);
      if (outcome_) co_return *outcome_;
    }
    auto changed = outcome_signal_.changed(seen);
    co_await std::move(changed);
  }
}

std::expected<ImportOperationRegistry::Admission, std::string> ImportOperationRegistry::admit(
    const ImportModelFolderPayload& request) {
  std::lock_guard lock(mu_);
  if (auto same = operations_.find(request.operation_id); same != operations_.end()) {
    // An operation that has finished but is not yet removed can be joined too; its stored outcome
    // is then returned at once.
    if (same->second->request() == request) return Admission{same->second, false};
    return std::unexpected(
        fmt::format("model import operation {} is already running with a different plan",
                    request.operation_id));
  }
  // The same id was dealt with above, so an entry here is another import. Refusing keeps the map
  // at one entry at most, which is why begin() names the running one.
  if (!operations_.empty()) {
    return std::unexpected(fmt::format("model import operation {} is already active on this node",
                                       operations_.begin()->first));
  }
  auto operation = std::make_shared<ImportOperation>(request);
  operations_.emplace(request.operation_id, operation);
  return Admission{std::move(operation), true};
}

std::shared_ptr<ImportOperation> ImportOperationRegistry::find(
    const std::string& operation_id) const {
  std::lock_guard lock(mu_);
  auto it = operations_.find(operation_id);
  return it == operations_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<ImportOperation>> ImportOperationRegistry::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<ImportOperation>> all;
  all.reserve(operations_.size());
  for (const auto& [id, operation] : operations_) all.push_back(operation);
  return all;
}

void ImportOperationRegistry::remove(const ImportOperation& operation) {
  std::lock_guard lock(mu_);
  auto it = operations_.find(operation.request().operation_id);
  // The pointer is compared because an id can be admitted again after a removal, and a late second
  // removal must not take out the newer operation.
  if (it != operations_.end() && it->second.get() == &operation) operations_.erase(it);
}

std::size_t ImportOperationRegistry::size() const {
  std::lock_guard lock(mu_);
  return operations_.size();
}

}  // namespace velmora::model_import
