#include "util/sync.hpp"

#include <list>

namespace velmora::util {

// ---- Notify -------------------------------------------------------------------------------

namespace {

// What a woken notified() received: a notify_one (or stored permit) must be handed on if its
// task turns out to be cancelled; a notify_waiters wake-up is not owed to anyone.
constexpr std::uint32_t kBroadcast = 0;
constexpr std::uint32_t kPermit = 1;

}  // namespace

struct Notify::State {
  std::mutex mu;
  bool permit = false;        // guarded by mu
  detail::WaitQueue waiters;  // guarded by mu

  void notify_one_locked() {
    if (!waiters.wake_one(kPermit)) permit = true;
  }
};

namespace {

Task<void> wait_notified(std::shared_ptr<Notify::State> s) {
  const std::uint32_t got =
      co_await detail::park(s, s->mu, s->waiters, [st = s.get()]() -> std::optional<std::uint32_t> {
        if (!st->permit) return std::nullopt;
        st->permit = false;
        return kPermit;
      });
  if (detail::cancelled(co_await asio::this_coro::cancellation_state)) {
    if (got == kPermit) {
      std::lock_guard lock(s->mu);
      s->notify_one_locked();
    }
    detail::throw_operation_aborted();
  }
}

}  // namespace

Notify::Notify() : state_(std::make_shared<State>()) {}

Notify::~Notify() {
  std::lock_guard lock(state_->mu);
  state_->waiters.abort_all();
}

void Notify::notify_one() {
  std::lock_guard lock(state_->mu);
  state_->notify_one_locked();
}

void Notify::notify_waiters() {
  std::lock_guard lock(state_->mu);
  state_->waiters.wake_all(kBroadcast);
}

Task<void> Notify::notified() { return wait_notified(state_); }

// ---- AsyncMutex ---------------------------------------------------------------------------

struct AsyncMutex::State {
  std::mutex mu;
  // Stays true while the lock is handed from one owner to the next waiter, so a newcomer cannot
  // slip in between.
  bool locked = false;        // guarded by mu
  detail::WaitQueue waiters;  // guarded by mu

  void release() {
    std::lock_guard lock(mu);
    if (!waiters.wake_one()) locked = false;
  }
};

namespace {

Task<AsyncMutex::Guard> acquire(std::shared_ptr<AsyncMutex::State> s) {
  co_await detail::park(s, s->mu, s->waiters, [st = s.get()]() -> std::optional<std::uint32_t> {
    if (st->locked) return std::nullopt;
    st->locked = true;
    return 0;
  });
  // From here the lock is ours. If the cancellation raced the hand-off, the guard passes the
  // lock on as the exception unwinds it.
  AsyncMutex::Guard guard(s);
  if (detail::cancelled(co_await asio::this_coro::cancellation_state)) {
    detail::throw_operation_aborted();
  }
  co_return std::move(guard);
}

}  // namespace

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (auto state = std::move(state_)) state->release();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::~AsyncMutex() {
  std::lock_guard lock(state_->mu);
  state_->waiters.abort_all();
}

Task<AsyncMutex::Guard> AsyncMutex::lock() { return acquire(state_); }

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mu);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

// ---- AsyncRwLock --------------------------------------------------------------------------

namespace {

// One queued request. Each has a queue of its own so that a release can see, in arrival order,
// what the oldest request wants; a request whose queue is empty was cancelled.
struct RwRequest {
  bool write = false;
  detail::WaitQueue waiter;  // guarded by AsyncRwLock::State::mu
};

}  // namespace

struct AsyncRwLock::State {
  std::mutex mu;
  // Both are taken on behalf of the requests a release wakes, so the lock never looks free while
  // it is being handed over.
  std::uint32_t readers = 0;                       // guarded by mu
  bool writer = false;                             // guarded by mu
  std::list<std::shared_ptr<RwRequest>> requests;  // guarded by mu

  void drop_cancelled_front_locked() {
    while (!requests.empty() && requests.front()->waiter.empty()) requests.pop_front();
  }

  // Grants the oldest requests that fit: a writer alone, or every reader up to the next writer.
  void grant_locked() {
    for (drop_cancelled_front_locked(); !requests.empty(); drop_cancelled_front_locked()) {
      RwRequest& next = *requests.front();
      if (next.write) {
        if (writer || readers > 0) return;
        writer = true;
        next.waiter.wake_one();
        requests.pop_front();
        return;
      }
      if (writer) return;
      ++readers;
      next.waiter.wake_one();
      requests.pop_front();
    }
  }

  // Whether a newcomer may take the lock at once: only when nobody is queued before it.
  bool queue_empty_locked() {
    drop_cancelled_front_locked();
    return requests.empty();
  }

  void release_read() {
    std::lock_guard lock(mu);
    if (--readers == 0) grant_locked();
  }

  void release_write() {
    std::lock_guard lock(mu);
    writer = false;
    grant_locked();
  }
};

namespace {

Task<void> wait_for_grant(std::shared_ptr<AsyncRwLock::State> s, bool write) {
  auto request = std::make_shared<RwRequest>();
  request->write = write;
  try {
    // `ready` borrows the request: this frame keeps it alive until the park ends.
    auto parking = detail::park(
        s, s->mu, request->waiter,
        [st = s.get(), queued = &request, write]() -> std::optional<std::uint32_t> {
          if (st->queue_empty_locked() && !st->writer && (!write || st->readers == 0)) {
            if (write) {
              st->writer = true;
            } else {
              ++st->readers;
            }
            return 0;
          }
          st->requests.push_back(*queued);
          return std::nullopt;
        });
    co_await std::move(parking);
  } catch (...) {
    // A cancelled request may have been what held back the requests behind it.
    std::lock_guard lock(s->mu);
    s->grant_locked();
    throw;
  }
}

Task<AsyncRwLock::ReadGuard> acquire_read(std::shared_ptr<AsyncRwLock::State> s) {
  auto waiting = wait_for_grant(s, false);
  co_await std::move(waiting);
  // A share handed over just as the task was cancelled is given back by the guard.
  AsyncRwLock::ReadGuard guard(s);
  if (detail::cancelled(co_await asio::this_coro::cancellation_state)) {
    detail::throw_operation_aborted();
  }
  co_return std::move(guard);
}

Task<AsyncRwLock::WriteGuard> acquire_write(std::shared_ptr<AsyncRwLock::State> s) {
  auto waiting = wait_for_grant(s, true);
  co_await std::move(waiting);
  AsyncRwLock::WriteGuard guard(s);
  if (detail::cancelled(co_await asio::this_coro::cancellation_state)) {
    detail::throw_operation_aborted();
  }
  co_return std::move(guard);
}

}  // namespace

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncRwLock::ReadGuard::unlock() {
  if (auto state = std::move(state_)) state->release_read();
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncRwLock::WriteGuard::unlock() {
  if (auto state = std::move(state_)) state->release_write();
}

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<State>()) {}

AsyncRwLock::~AsyncRwLock() {
  std::lock_guard lock(state_->mu);
  for (const auto& request : state_->requests) request->waiter.abort_all();
  state_->requests.clear();
}

Task<AsyncRwLock::ReadGuard> AsyncRwLock::read() { return acquire_read(state_); }

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write() { return acquire_write(state_); }

// ---- AsyncSemaphore -----------------------------------------------------------------------

struct AsyncSemaphore::State {
  std::mutex mu;
  // A released permit is handed to the oldest waiter rather than counted here, so this is above
  // zero only while nobody waits.
  std::size_t available = 0;  // guarded by mu
  detail::WaitQueue waiters;  // guarded by mu

  void release() {
    std::lock_guard lock(mu);
    if (!waiters.wake_one()) ++available;
  }
};

namespace {

Task<AsyncSemaphore::Permit> acquire_permit(std::shared_ptr<AsyncSemaphore::State> s) {
  co_await detail::park(s, s->mu, s->waiters, [st = s.get()]() -> std::optional<std::uint32_t> {
    if (st->available == 0) return std::nullopt;
    --st->available;
    return 0;
  });
  // A permit handed over just as the task was cancelled is passed on by the permit's unwinding.
  AsyncSemaphore::Permit permit(s);
  if (detail::cancelled(co_await asio::this_coro::cancellation_state)) {
    detail::throw_operation_aborted();
  }
  co_return std::move(permit);
}

}  // namespace

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncSemaphore::Permit::release() {
  if (auto state = std::move(state_)) state->release();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : state_(std::make_shared<State>()) {
  state_->available = permits;
}

AsyncSemaphore::~AsyncSemaphore() {
  std::lock_guard lock(state_->mu);
  state_->waiters.abort_all();
}

Task<AsyncSemaphore::Permit> AsyncSemaphore::acquire() { return acquire_permit(state_); }

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(state_->mu);
  if (state_->available == 0) return std::nullopt;
  --state_->available;
  return Permit(state_);
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(state_->mu);
  return state_->available;
}

}  // namespace velmora::util
