// Bounded multi-producer, single-consumer channel between tasks and plain threads.
//
// Messages from one sender arrive in the order it sent them. The channel closes when every
// Sender is destroyed or when the Receiver is closed or destroyed; the receiver still drains what
// was queued before the senders went away. try_send() never waits and may be called from any
// thread, including threads that are not part of the runtime. Awaiting calls are cancellable and
// cancel-safe: a cancelled send() or send_timeout() has not queued its value, and a cancelled
// recv() has not taken one off the queue. Channel ends must be destroyed before the Runtime whose
// tasks wait on them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/task.hpp"

namespace velmora::util {

// try_send() could not queue the value; it is handed back.
template <class T>
struct TrySendError {
  enum class Kind { kFull, kClosed };
  Kind kind;
  T value;

  bool is_full() const { return kind == Kind::kFull; }
  bool is_closed() const { return kind == Kind::kClosed; }
};

// send() found the channel closed; the value is handed back.
template <class T>
struct SendError {
  T value;
};

// send_timeout() gave up; the value is handed back.
template <class T>
struct SendTimeoutError {
  enum class Kind { kTimeout, kClosed };
  Kind kind;
  T value;

  bool is_timeout() const { return kind == Kind::kTimeout; }
  bool is_closed() const { return kind == Kind::kClosed; }
};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  enum class Push { kPushed, kFull, kClosed };

  const std::size_t capacity;
  std::mutex mu;
  std::deque<T> queue;           // guarded by mu
  std::size_t senders = 1;       // guarded by mu
  bool receiver_closed = false;  // guarded by mu
  WaitQueue receivers;           // guarded by mu
  WaitQueue senders_waiting;     // guarded by mu; woken one per freed slot

  bool closed_locked() const { return receiver_closed || senders == 0; }

  bool kicked = false;  // guarded by mu; see Receiver::kicker()

  void kick() {
    std::lock_guard lock(mu);
    kicked = true;
    receivers.wake_all();
  }

  // Moves from `value` only when it returns kPushed.
  Push try_push(T& value) {
    std::lock_guard lock(mu);
    if (closed_locked()) return Push::kClosed;
    if (queue.size() >= capacity) return Push::kFull;
    queue.push_back(std::move(value));
    receivers.wake_all();
    return Push::kPushed;
  }

  // A sender that was woken for a free slot but will not use it passes the wake-up on, so the
  // slot does not sit idle while others wait.
  void pass_on_room() {
    std::lock_guard lock(mu);
    if (!closed_locked() && queue.size() < capacity) senders_waiting.wake_one();
  }

  std::optional<std::uint32_t> room_or_closed() const {
    if (closed_locked() || queue.size() < capacity) return 0;
    return std::nullopt;
  }

  enum class Pop { kGot, kEmpty, kClosed };

  Pop try_pop(std::optional<T>& out) {
    std::lock_guard lock(mu);
    if (!queue.empty()) {
      out.emplace(std::move(queue.front()));
      queue.pop_front();
      senders_waiting.wake_one();
      return Pop::kGot;
    }
    return closed_locked() ? Pop::kClosed : Pop::kEmpty;
  }

  void add_sender() {
    std::lock_guard lock(mu);
    ++senders;
  }

  void drop_sender() {
    std::lock_guard lock(mu);
    if (--senders == 0) {
      receivers.wake_all();
      senders_waiting.wake_all();
    }
  }

  void close() {
    std::lock_guard lock(mu);
    receiver_closed = true;
    senders_waiting.wake_all();
  }

  std::deque<T> close_and_drain() {
    std::lock_guard lock(mu);
    receiver_closed = true;
    senders_waiting.wake_all();
    receivers.abort_all();
    std::deque<T> drained;
    drained.swap(queue);
    return drained;
  }
};

// The state a moved-from end works on: closed from the start.
template <class T>
std::shared_ptr<ChannelState<T>> state_or_closed(const std::shared_ptr<ChannelState<T>>& state) {
  if (state) return state;
  auto closed = std::make_shared<ChannelState<T>>(1);
  closed->receiver_closed = true;
  return closed;
}

template <class T>
Task<std::expected<void, SendError<T>>> channel_send(std::shared_ptr<ChannelState<T>> s, T value) {
  using State = ChannelState<T>;
  for (;;) {
    switch (s->try_push(value)) {
      case State::Push::kPushed:
        co_return std::expected<void, SendError<T>>();
      case State::Push::kClosed:
        co_return std::unexpected(SendError<T>{std::move(value)});
      case State::Push::kFull:
        break;
    }
    auto parking =
        park(s, s->mu, s->senders_waiting, [st = s.get()] { return st->room_or_closed(); });
    co_await std::move(parking);
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
      s->pass_on_room();
      throw_operation_aborted();
    }
  }
}

template <class T>
Task<std::expected<void, SendTimeoutError<T>>> channel_send_timeout(
    std::shared_ptr<ChannelState<T>> s, T value, std::chrono::steady_clock::duration timeout) {
  using State = ChannelState<T>;
  using Result = std::expected<void, SendTimeoutError<T>>;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    switch (s->try_push(value)) {
      case State::Push::kPushed:
        co_return Result();
      case State::Push::kClosed:
        co_return std::unexpected(
            SendTimeoutError<T>{SendTimeoutError<T>::Kind::kClosed, std::move(value)});
      case State::Push::kFull:
        break;
    }
    const auto remaining = deadline - std::chrono::steady_clock::now();
    if (remaining <= std::chrono::steady_clock::duration::zero()) {
      co_return std::unexpected(
          SendTimeoutError<T>{SendTimeoutError<T>::Kind::kTimeout, std::move(value)});
    }
    // The wake-up for a free slot may land in the park the timer just cancelled; the next
    // try_push (or pass_on_room on the way out) makes sure it is not lost.
    try {
      auto parking =
          park(s, s->mu, s->senders_waiting, [st = s.get()] { return st->room_or_closed(); });
      auto bounded = with_timeout(remaining, std::move(parking));
      co_await std::move(bounded);
    } catch (...) {
      s->pass_on_room();
      throw;
    }
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
      s->pass_on_room();
      throw_operation_aborted();
    }
  }
}

template <class T>
Task<std::optional<T>> channel_recv(std::shared_ptr<ChannelState<T>> s) {
  using State = ChannelState<T>;
  for (;;) {
    std::optional<T> out;
    switch (s->try_pop(out)) {
      case State::Pop::kGot:
        co_return std::move(out);
      case State::Pop::kClosed:
        co_return std::nullopt;
      case State::Pop::kEmpty:
        break;
    }
    auto parking = park(s, s->mu, s->receivers, [st = s.get()]() -> std::optional<std::uint32_t> {
      if (!st->queue.empty() || st->closed_locked()) return 0;
      return std::nullopt;
    });
    co_await std::move(parking);
    if (cancelled(co_await asio::this_coro::cancellation_state)) throw_operation_aborted();
  }
}

// What recv_or_kicked() found.
template <class T>
struct RecvOrKick {
  enum class Kind { kMessage, kClosed, kKicked };
  Kind kind = Kind::kClosed;
  std::optional<T> message;  // kMessage only
};

template <class T>
Task<RecvOrKick<T>> channel_recv_or_kicked(std::shared_ptr<ChannelState<T>> s) {
  using State = ChannelState<T>;
  using Result = RecvOrKick<T>;
  for (;;) {
    Result out;
    {
      std::lock_guard lock(s->mu);
      if (std::exchange(s->kicked, false)) {
        out.kind = Result::Kind::kKicked;
        co_return out;
      }
    }
    switch (s->try_pop(out.message)) {
      case State::Pop::kGot:
        out.kind = Result::Kind::kMessage;
        co_return out;
      case State::Pop::kClosed:
        co_return out;
      case State::Pop::kEmpty:
        break;
    }
    auto parking = park(s, s->mu, s->receivers, [st = s.get()]() -> std::optional<std::uint32_t> {
      if (st->kicked || !st->queue.empty() || st->closed_locked()) return 0;
      return std::nullopt;
    });
    co_await std::move(parking);
    if (cancelled(co_await asio::this_coro::cancellation_state)) throw_operation_aborted();
  }
}

}  // namespace detail

// Wakes the receiver's recv_or_kicked() from anywhere without a message, e.g. from a timer.
// Holds the channel weakly: kicking a channel that is gone does nothing.
template <class T>
class ChannelKicker {
 public:
  ChannelKicker() = default;
  explicit ChannelKicker(std::weak_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  void kick() const {
    if (auto state = state_.lock()) state->kick();
  }

 private:
  std::weak_ptr<detail::ChannelState<T>> state_;
};

// A producer handle. Copying it adds a producer; the channel closes for the receiver when the
// last copy is destroyed. A moved-from Sender behaves as closed.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value` if there is room. Any thread.
  std::expected<void, TrySendError<T>> try_send(T value) const {
    using Push = typename detail::ChannelState<T>::Push;
    using Kind = typename TrySendError<T>::Kind;
    if (!state_) return std::unexpected(TrySendError<T>{Kind::kClosed, std::move(value)});
    switch (state_->try_push(value)) {
      case Push::kPushed:
        return {};
      case Push::kFull:
        return std::unexpected(TrySendError<T>{Kind::kFull, std::move(value)});
      case Push::kClosed:
        break;
    }
    return std::unexpected(TrySendError<T>{Kind::kClosed, std::move(value)});
  }

  // Waits for room, then queues `value`; fails only when the channel is closed.
  Task<std::expected<void, SendError<T>>> send(T value) const {
    return detail::channel_send(detail::state_or_closed(state_), std::move(value));
  }

  // send() that gives up after `timeout`.
  Task<std::expected<void, SendTimeoutError<T>>> send_timeout(
      T value, std::chrono::steady_clock::duration timeout) const {
    return detail::channel_send_timeout(detail::state_or_closed(state_), std::move(value), timeout);
  }

  // True once the receiver is closed or gone.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->receiver_closed;
  }

  std::size_t capacity() const { return state_ ? state_->capacity : 0; }

  // Messages queued right now.
  std::size_t queued() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    return state_->queue.size();
  }

 private:
  void release() {
    if (auto state = std::move(state_)) state->drop_sender();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The consumer handle: move-only, one recv() at a time. Destroying it closes the channel and
// drops whatever is still queued.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next message; nullopt once the channel is closed and everything queued was received.
  Task<std::optional<T>> recv() { return detail::channel_recv(detail::state_or_closed(state_)); }

  // recv() that also returns, without a message, once kicker().kick() was called since the last
  // kicked return (a kick is remembered until then). Lets one wait serve both the queue and a
  // timer with no race of tasks around it.
  Task<detail::RecvOrKick<T>> recv_or_kicked() {
    return detail::channel_recv_or_kicked(detail::state_or_closed(state_));
  }

  ChannelKicker<T> kicker() const { return ChannelKicker<T>(state_); }

  // The next message if one is queued.
  std::optional<T> try_recv() {
    std::optional<T> out;
    if (state_) state_->try_pop(out);
    return out;
  }

  // Refuses further sends; queued messages can still be received.
  void close() {
    if (state_) state_->close();
  }

  // True when no more messages can be queued (receiver closed or every sender gone).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->closed_locked();
  }

  // Messages queued right now.
  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    return state_->queue.size();
  }

 private:
  void release() {
    if (auto state = std::move(state_)) {
      std::deque<T> dropped = state->close_and_drain();
    }
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A connected pair with room for `capacity` queued messages (at least 1):
// `auto [tx, rx] = channel<T>(2048);`
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace velmora::util
