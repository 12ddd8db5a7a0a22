// Async synchronisation between tasks: one-shot slots, notifications, a latest-value cell, a
// fair mutex, a fair reader-writer lock and a fair counting semaphore. Non-awaiting members are
// callable from any thread, including threads outside the runtime. Every wait is cancellable:
// aborting the waiting task removes it from the wait list without consuming anything (a
// notification, a lock hand-off or a value it was just given is passed on or left in place).
// Objects here must be destroyed before the Runtime whose tasks wait on them; destroying one while
// a task still waits on it ends that wait with operation_aborted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/task.hpp"

namespace velmora::util {

// ---- one-shot -----------------------------------------------------------------------------

namespace detail {

template <class T>
struct OneShotState {
  std::mutex mu;
  std::optional<T> value;      // guarded by mu
  bool sent = false;           // guarded by mu
  bool sender_alive = true;    // guarded by mu
  bool receiver_alive = true;  // guarded by mu
  WaitQueue waiters;           // guarded by mu
};

template <class T>
Task<std::optional<T>> oneshot_recv(std::shared_ptr<OneShotState<T>> s) {
  co_await park(s, s->mu, s->waiters, [st = s.get()]() -> std::optional<std::uint32_t> {
    if (st->sent || !st->sender_alive) return 0;
    return std::nullopt;
  });
  // A value that arrived just as the task was cancelled stays in the slot.
  if (cancelled(co_await asio::this_coro::cancellation_state)) throw_operation_aborted();
  std::lock_guard lock(s->mu);
  std::optional<T> out = std::move(s->value);
  s->value.reset();
  co_return out;
}

}  // namespace detail

// The sending half: move-only, sends at most once. Destroying it unsent wakes the receiver with
// nullopt.
template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { release(); }

  // False (and `value` dropped) when the receiver is gone or a value was already sent.
  bool send(T value) {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    if (!state_->receiver_alive || state_->sent) return false;
    state_->value.emplace(std::move(value));
    state_->sent = true;
    state_->waiters.wake_all();
    return true;
  }

  // True once the receiver has been destroyed.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return !state_->receiver_alive;
  }

 private:
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->sender_alive = false;
    state_->waiters.wake_all();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

// The receiving half: move-only. Destroying it makes send() return false and drops a value that
// was sent but not received.
template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  // The sent value; nullopt when the sender was destroyed without sending or the value was
  // already received. One recv() at a time.
  Task<std::optional<T>> recv() {
    if (!state_) return detail::oneshot_recv(closed_state());
    return detail::oneshot_recv(state_);
  }

 private:
  static std::shared_ptr<detail::OneShotState<T>> closed_state() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    state->sender_alive = false;
    return state;
  }

  void release() {
    if (!state_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      dropped = std::move(state_->value);
      state_->value.reset();
      state_->waiters.abort_all();
    }
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
struct OneShot {
  using Sender = OneShotSender<T>;
  using Receiver = OneShotReceiver<T>;
};

// A connected sender/receiver pair: `auto [tx, rx] = oneshot<T>();`
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

// ---- Notify -------------------------------------------------------------------------------

// Wakes tasks waiting in notified(). notify_one() wakes the oldest waiter or, when nobody waits,
// stores a single permit that the next notified() consumes at once; notify_waiters() wakes
// everyone waiting now and stores nothing. Not movable: share it by reference or shared_ptr.
class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();
  Task<void> notified();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// ---- Watch --------------------------------------------------------------------------------

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mu;
  T value;                    // guarded by mu
  std::uint64_t version = 0;  // guarded by mu
  WaitQueue waiters;          // guarded by mu
};

template <class T>
Task<T> watch_changed(std::shared_ptr<WatchState<T>> s, std::uint64_t seen_version) {
  co_await park(s, s->mu, s->waiters,
                [st = s.get(), seen_version]() -> std::optional<std::uint32_t> {
                  if (st->version > seen_version) return 0;
                  return std::nullopt;
                });
  if (cancelled(co_await asio::this_coro::cancellation_state)) throw_operation_aborted();
  std::lock_guard lock(s->mu);
  co_return s->value;
}

}  // namespace detail

// The latest value of something plus a version that every set() bumps (the initial value is
// version 0). Readers copy; waiters learn about changes, not about every intermediate value.
// Not movable.
template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{})
      : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  ~Watch() {
    std::lock_guard lock(state_->mu);
    state_->waiters.abort_all();
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  T get() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }

  // The value and the version it belongs to, read together.
  std::pair<T, std::uint64_t> snapshot() const {
    std::lock_guard lock(state_->mu);
    return {state_->value, state_->version};
  }

  std::uint64_t version() const {
    std::lock_guard lock(state_->mu);
    return state_->version;
  }

  void set(T value) {
    std::lock_guard lock(state_->mu);
    std::swap(state_->value, value);
    ++state_->version;
    state_->waiters.wake_all();
  }

  // Returns the current value as soon as version() > seen_version (at once if it already is).
  Task<T> changed(std::uint64_t seen_version) const {
    return detail::watch_changed(state_, seen_version);
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

// ---- AsyncMutex ---------------------------------------------------------------------------

// A mutex whose lock is awaited instead of blocking, so it can be held across awaits. Waiters get
// the lock in arrival order: unlock hands it straight to the oldest waiter. Not movable and not
// recursive. A Guard may outlive the mutex.
class AsyncMutex {
 public:
  struct State;

  // Owns the lock until destroyed, moved from or unlock()ed.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }

    bool owns_lock() const { return state_ != nullptr; }
    void unlock();

   private:
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  // The lock if it is free and nobody is queued for it.
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<State> state_;
};

// ---- AsyncRwLock --------------------------------------------------------------------------

// A reader-writer lock whose acquisitions are awaited, so it can be held across awaits. Readers
// share the lock; a writer holds it alone. Requests are served in arrival order: a waiting
// writer holds back every reader that comes after it, so readers cannot starve it, and readers
// queued one after another enter together. Not movable and not recursive (a task that holds a
// read guard and asks for another behind a waiting writer waits forever). Guards may outlive
// the lock.
class AsyncRwLock {
 public:
  struct State;

  // Shares the lock until destroyed, moved from or unlock()ed.
  class ReadGuard {
   public:
    ReadGuard() = default;
    explicit ReadGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ~ReadGuard() { unlock(); }

    bool owns_lock() const { return state_ != nullptr; }
    void unlock();

   private:
    std::shared_ptr<State> state_;
  };

  // Owns the lock alone until destroyed, moved from or unlock()ed.
  class WriteGuard {
   public:
    WriteGuard() = default;
    explicit WriteGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    ~WriteGuard() { unlock(); }

    bool owns_lock() const { return state_ != nullptr; }
    void unlock();

   private:
    std::shared_ptr<State> state_;
  };

  AsyncRwLock();
  ~AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  Task<ReadGuard> read();
  Task<WriteGuard> write();

 private:
  std::shared_ptr<State> state_;
};

// ---- AsyncSemaphore -----------------------------------------------------------------------

// A counting semaphore whose acquisitions are awaited. Waiters are served in arrival order: a
// released permit goes straight to the oldest waiter, so a newcomer cannot overtake the queue.
// Not movable. Permits may outlive the semaphore.
class AsyncSemaphore {
 public:
  struct State;

  // One permit, held until destroyed, moved from or release()d.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }

    bool holds_permit() const { return state_ != nullptr; }
    void release();

   private:
    std::shared_ptr<State> state_;
  };

  explicit AsyncSemaphore(std::size_t permits);
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  Task<Permit> acquire();
  // A permit if one is free (none is while anybody waits).
  std::optional<Permit> try_acquire();
  // Permits free right now.
  std::size_t available() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::util
