#include "util/sync.hpp"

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

}  // namespace velmora::util
