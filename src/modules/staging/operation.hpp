// Stage operations: the shared state of one run of "cmd:stage_resources" and the process-wide
// registry that names running operations by their controller-chosen id.
//
// A StageOperation is shared by shared_ptr between the registry, the command that runs it, its
// cleanup guard and every transfer of it. Its flags are atomics and its connection budget, extra
// sources and target slot have mutexes of their own, held for single updates only; nothing here
// holds a lock across an await. The registry is a host service (stage_operation_registry); its
// mutex is held only for a lookup, an insert, a removal or to copy the entries for a walk.
//
// A std::mutex cannot be left poisoned by a failed holder, so the registry is always available.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "modules/cache/copy.hpp"
#include "modules/model_import/target_lock.hpp"
#include "modules/staging/source_plan.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::core {
class ModuleHost;
}

namespace velmora::bandwidth {
class BandwidthLimiter;
}

namespace velmora::staging {

// The pool of HTTP connection permits that all file downloads of one operation share. The limit
// and the count in use sit behind one mutex; every return of permits and every change of the
// limit wakes all waiters, each of which looks again under the lock. Callable from any thread.
class ConnectionBudget {
 public:
  explicit ConnectionBudget(std::size_t limit) : limit_(limit) {}
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;

  std::size_t limit() const;
  // Applies to permits taken from now on; permits held beyond a lowered limit stay held.
  void set_limit(std::size_t limit);

  // Limit minus in use, 0 when more are in use than the limit allows.
  std::size_t free_permits() const;
  // Takes `count` permits at once when in-use + count stays within the limit; otherwise takes
  // none.
  bool try_take(std::size_t count);
  // Returns permits taken earlier (the count in use never goes below 0) and wakes every waiter.
  void give_back(std::size_t count);

  // The wake-up count: read it before looking at the budget, then await woken() with it, so that
  // a release between the look and the wait is not missed.
  std::uint64_t wakeups() const { return wakeups_.version(); }
  util::Task<void> woken(std::uint64_t seen) const;

 private:
  mutable std::mutex mu_;
  std::size_t limit_;       // guarded by mu_
  std::size_t in_use_ = 0;  // guarded by mu_
  util::Watch<std::monostate> wakeups_;
};

// The state byte's values.
enum class StageOperationState : std::uint8_t {
  kRunning = 0,
  kReleased = 1,
  // Its command was dropped with no runtime left to clean up: the entry stays registered and its
  // target stays locked for the rest of the process.
  kAbandoned = 2,
};

struct StageOperation {
  // `limiter` must not be null; its maximum is the operation's byte-rate cap. `target` is the
  // (storage, repository) the operation writes.
  StageOperation(std::shared_ptr<bandwidth::BandwidthLimiter> limiter, std::size_t connection_limit,
                 model_import::ModelTarget target = {})
      : limiter(std::move(limiter)), connections(connection_limit), target(std::move(target)) {}
  StageOperation(const StageOperation&) = delete;
  StageOperation& operator=(const StageOperation&) = delete;

  const std::shared_ptr<bandwidth::BandwidthLimiter> limiter;
  ConnectionBudget connections;
  const model_import::ModelTarget target;
  // Every transfer of the operation counts itself in here (cache::check_transfer_cancelled).
  const std::shared_ptr<cache::TransferCancelState> transfers =
      std::make_shared<cache::TransferCancelState>();
  // Set once by mark_stage_cancelled, never cleared.
  std::atomic<bool> cancelled{false};
  // Its version counts the wake-ups of the cancel waiters.
  util::Watch<std::monostate> cancel_wakeups;
  // Written through set_stage_operation_state only, so that state_wakeups sees every change.
  std::atomic<StageOperationState> state{StageOperationState::kRunning};
  util::Watch<std::monostate> state_wakeups;

  // Sources added while the operation runs; the staging work reads them.
  std::vector<ModelSourceRef> extra_sources() const;
  // Appends each source the list does not hold yet (nor an earlier one of `sources`); returns how
  // many were appended.
  std::size_t add_extra_sources(const std::vector<ModelSourceRef>& sources);

  // Keeps the target's lock until release_stage_operation empties the slot.
  void hold_target(model_import::ModelTargetGuard guard);
  // The held lock, taken out of the slot; none when the slot is empty.
  std::optional<model_import::ModelTargetGuard> take_target();

 private:
  mutable std::mutex sources_mu_;
  std::vector<ModelSourceRef> extra_sources_;  // guarded by sources_mu_
  std::mutex target_mu_;
  std::optional<model_import::ModelTargetGuard> target_slot_;  // guarded by target_mu_
};

// Two sources are the same place: any two "origin" sources; peers of one base URL; upstream
// sources of one URL. Sources of different kinds never are.
bool same_stage_source(const ModelSourceRef& a, const ModelSourceRef& b);

// The operation was cancelled, or its transfers were told to stop. A null operation never is.
bool stage_operation_cancelled(const std::shared_ptr<StageOperation>& operation);

// Sets the cancelled flag and wakes every wait_stage_cancelled.
void mark_stage_cancelled(StageOperation& operation);

// Stops admitting transfers and raises their flag, then marks the operation cancelled.
void cancel_stage_operation(StageOperation& operation);

// Ready once no transfer of the operation is counted in (at once when none is).
util::Task<void> wait_operation_idle(std::shared_ptr<StageOperation> operation);

// Stores the state and wakes every wait_stage_settled.
void set_stage_operation_state(StageOperation& operation, StageOperationState state);

// Completes with the state once it is no longer kRunning, at once when it already is not.
util::Task<StageOperationState> wait_stage_settled(std::shared_ptr<StageOperation> operation);

// Completes once the operation is cancelled, at once when it already is. A wake-up without the
// flag set does not complete it. Aborting the waiting task removes its registration.
// `after_check` runs after each look at the flag that found it clear, before the wait is
// registered (tests use it to cancel at exactly that moment).
util::Task<void> wait_stage_cancelled(std::shared_ptr<StageOperation> operation,
                                      std::function<void()> after_check = {});

// The registry's entries as they were when the walk began, in ascending byte order of the id.
// Holds the operations alive until it is dropped.
class StageOperationWalk {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<StageOperation>>;

  explicit StageOperationWalk(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  // The next entry, or null at the end.
  const Entry* next();

 private:
  std::vector<Entry> entries_;
  std::size_t cursor_ = 0;
};

class StageOperationRegistry {
 public:
  // False, and nothing changes, when `operation_id` is already registered.
  bool insert(std::string operation_id, std::shared_ptr<StageOperation> operation);
  // The operation registered under the id, or null.
  std::shared_ptr<StageOperation> find(std::string_view operation_id) const;
  // Removes the entry only when it is `operation` itself: a later operation that reuses the id
  // stays. True when it was removed.
  bool remove(std::string_view operation_id, const StageOperation& operation);
  // Whether a registered operation writes `target`.
  bool any(const model_import::ModelTarget& target) const;
  StageOperationWalk walk() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<StageOperation>, std::less<>>
      operations_;  // guarded by mu_
};

// The host's registry, made on first use.
std::shared_ptr<StageOperationRegistry> stage_operation_registry(core::ModuleHost& host);

// One line of "cmd:list_stage_operations", fields in the order the list is built from.
struct StageOperationSnapshot {
  // Absent when the operation has no cap of its own.
  std::optional<std::uint64_t> max_bytes_per_second;
  std::string operation_id;
  std::size_t max_connections = 0;
  bool abandoned = false;
  bool operator==(const StageOperationSnapshot&) const = default;
};

// Removes the operation's entry (if it is still this operation), lets its target lock go and
// marks it released. Any thread.
void release_stage_operation(StageOperationRegistry& registry, std::string_view operation_id,
                             StageOperation& operation);

// Waits until no transfer of the operation is counted in, then releases it.
util::Task<void> retire_stage_operation(std::shared_ptr<StageOperationRegistry> registry,
                                        std::string operation_id,
                                        std::shared_ptr<StageOperation> operation);

// Owned by a running "cmd:stage_resources" from the moment its operation is registered. Dropped
// while armed (the command was aborted, or failed by an exception), it cancels the operation and,
// when a runtime is alive, spawns a detached task that retires it, so the target is freed once its
// last transfer has counted out; without a runtime it marks the operation abandoned and the target
// stays locked for the rest of the process.
class StageCleanupGuard {
 public:
  StageCleanupGuard(std::shared_ptr<StageOperationRegistry> registry, std::string operation_id,
                    std::shared_ptr<StageOperation> operation)
      : registry_(std::move(registry)),
        operation_id_(std::move(operation_id)),
        operation_(std::move(operation)) {}
  ~StageCleanupGuard();
  StageCleanupGuard(const StageCleanupGuard&) = delete;
  StageCleanupGuard& operator=(const StageCleanupGuard&) = delete;

  bool armed() const { return armed_; }

 private:
  friend void finish_stage_command(StageCleanupGuard& guard);

  std::shared_ptr<StageOperationRegistry> registry_;
  std::string operation_id_;
  std::shared_ptr<StageOperation> operation_;
  bool armed_ = true;
};

// The command's own end: releases the operation and disarms the guard.
void finish_stage_command(StageCleanupGuard& guard);

// The snapshot of the walk's next entry; none at the end. Locks the entry's connection budget
// only to read its limit.
std::optional<StageOperationSnapshot> snapshot_stage_operation(StageOperationWalk& walk);

}  // namespace velmora::staging
