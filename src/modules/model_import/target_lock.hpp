// Model target locks: two writers must never build the same repository in the same cache at
// once (an import and a stage operation can both aim at one). Every writer asks the process-wide
// registry for the target's lock, acquires it and holds the guard until it has finished writing
// (for an import, publishing). Writers of different targets never wait for each other.
//
// Threads: lock_model_target and try_lock may be called from any thread; the awaiting lock()
// forms from tasks of the runtime (see util/task.hpp). The registry's mutex is held only for the
// sweep, the lookup and the insert, never while anybody waits for a target. Waiters get a target
// in the order in which they began to wait.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::model_import {

struct ModelTarget {
  std::string repository;  // the repository name the writer publishes under
  bool shared = false;     // false: the worker's primary model storage; true: the shared cache
};

// "primary" or "shared", a NUL character, then the repository with every "/" written as "--",
// as its hub directory is named: two targets are the same exactly when their keys are equal byte
// for byte, so "a--b/c" and "a/b--c", which share one directory, share one lock.
std::string model_target_key(const ModelTarget& target);

class ModelTargetLock;

// A held target. Releasing it (destruction or move-assignment) hands the target to the oldest
// waiter. It keeps its lock alive, so the registry cannot hand a fresh lock of the same target
// to somebody else while it is held, even when every other handle is gone.
class ModelTargetGuard {
 public:
  ModelTargetGuard(ModelTargetGuard&&) noexcept = default;
  ModelTargetGuard& operator=(ModelTargetGuard&& other) noexcept {
    guard_ = std::move(other.guard_);
    lock_ = std::move(other.lock_);
    return *this;
  }

  bool owns_lock() const { return guard_.owns_lock(); }

 private:
  friend class ModelTargetLock;
  ModelTargetGuard(std::shared_ptr<ModelTargetLock> lock, util::AsyncMutex::Guard guard)
      : lock_(std::move(lock)), guard_(std::move(guard)) {}

  // Declared first so that the guard lets go before the lock it belongs to can die.
  std::shared_ptr<ModelTargetLock> lock_;
  util::AsyncMutex::Guard guard_;
};

// The lock of one target, shared by everybody who asked the registry for that target. Always
// owned by a std::shared_ptr (lock_model_target makes it).
class ModelTargetLock : public std::enable_shared_from_this<ModelTargetLock> {
 public:
  // The target if it is free and nobody is queued for it.
  std::optional<ModelTargetGuard> try_lock();

  // Waits without limit. Aborting the waiting task gives up its place in the queue.
  util::Task<ModelTargetGuard> lock();

  // Waits until the target is free or `cancelled` completes, whichever comes first; nullopt when
  // the cancellation won. A cancelled waiter leaves the queue without ever holding the target:
  // a hand-off that reached it at that moment passes on to the next waiter. `cancelled` should
  // complete at once when the caller's cancellation has already happened; it then wins even
  // against a free target.
  util::Task<std::optional<ModelTargetGuard>> lock(util::Task<void> cancelled);

 private:
  util::AsyncMutex mutex_;
};

// The process-wide table of target locks (a host service). It holds each lock weakly: a lock
// nobody holds, waits for or keeps a handle of disappears.
class ModelTargetLockRegistry {
 public:
  // Targets with an entry, live or not yet swept.
  std::size_t entry_count() const;

 private:
  friend std::shared_ptr<ModelTargetLock> lock_model_target(ModelTargetLockRegistry& registry,
                                                            const ModelTarget& target);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<ModelTargetLock>> locks_;  // guarded by mu_
};

// The lock of `target`: the one every other live handle of the target shares, or a new, free one.
// Every call first forgets the targets whose handles are all gone. Returns the lock, not a held
// lock: the caller acquires it.
std::shared_ptr<ModelTargetLock> lock_model_target(ModelTargetLockRegistry& registry,
                                                   const ModelTarget& target);

}  // namespace velmora::model_import
