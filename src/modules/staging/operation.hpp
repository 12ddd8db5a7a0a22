// Stage operations: the shared state of one run of "cmd:stage_resources" and the process-wide
// registry that names running operations by their controller-chosen id.
//
// A StageOperation is shared by shared_ptr between the registry, the command that runs it and
// every transfer of it. Its flags are atomics and its connection budget has a mutex of its own,
// held for single updates only; nothing here holds a lock across an await. The registry is a
// host service (stage_operation_registry); its mutex is held only to insert or to copy the
// entries for a walk.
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
#include <utility>
#include <variant>
#include <vector>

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
  // `limiter` must not be null; its maximum is the operation's byte-rate cap.
  StageOperation(std::shared_ptr<bandwidth::BandwidthLimiter> limiter, std::size_t connection_limit)
      : limiter(std::move(limiter)), connections(connection_limit) {}
  StageOperation(const StageOperation&) = delete;
  StageOperation& operator=(const StageOperation&) = delete;

  const std::shared_ptr<bandwidth::BandwidthLimiter> limiter;
  ConnectionBudget connections;
  // Set once by mark_stage_cancelled, never cleared.
  std::atomic<bool> cancelled{false};
  // Its version counts the wake-ups of the cancel waiters.
  util::Watch<std::monostate> cancel_wakeups;
  std::atomic<StageOperationState> state{StageOperationState::kRunning};
};

// Sets the cancelled flag and wakes every wait_stage_cancelled.
void mark_stage_cancelled(StageOperation& operation);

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

// The snapshot of the walk's next entry; none at the end. Locks the entry's connection budget
// only to read its limit.
std::optional<StageOperationSnapshot> snapshot_stage_operation(StageOperationWalk& walk);

}  // namespace velmora::staging
