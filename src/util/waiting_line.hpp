// Connections still waiting for their client (a request, a handshake), oldest first, so that a
// listener at its limit can give the oldest waiter's place to a new connection instead of turning
// the new one away. Idle or trickling clients that reconnect as soon as they are closed would
// otherwise keep every place taken, and a client that does send its request would never get one.
// Everything here is callable from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::util {

class WaitingLine : public std::enable_shared_from_this<WaitingLine> {
 public:
  // One connection's place. Destroying the ticket gives the place up and releases what it holds.
  class Ticket {
   public:
    Ticket(std::shared_ptr<WaitingLine> owner, std::uint64_t id, std::shared_ptr<Notify> cut)
        : owner_(std::move(owner)), id_(id), cut_(std::move(cut)) {}
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() { leave(); }

    // Completes once a newer connection has taken this one's place; never after leave().
    Task<void> cut_short() const { return cut_->notified(); }

    // The wait is over: the place is given up, and what the place held comes back to the caller
    // (null when the place had been taken already, or held nothing).
    std::shared_ptr<void> leave() {
      if (!owner_) return nullptr;
      return std::exchange(owner_, nullptr)->leave(id_);
    }

   private:
    std::shared_ptr<WaitingLine> owner_;
    std::uint64_t id_;
    std::shared_ptr<Notify> cut_;
  };

  // At most `cap` waiting places (at least 1): entering a full line cuts the oldest short.
  explicit WaitingLine(std::size_t cap = std::numeric_limits<std::size_t>::max())
      : cap_(cap == 0 ? 1 : cap) {}

  // A new place, last in line. `hold` stays with the place while it waits and is released when
  // a newer connection takes the place, so that what it holds (a listener's permit) is free for
  // the newcomer at once.
  Ticket enter(std::shared_ptr<void> hold = nullptr);

  using Clock = std::chrono::steady_clock;

  // Cuts the oldest waiting place short and releases what it held, when it entered at or before
  // `entered_by`; false when nobody waits or the oldest entered later.
  bool cut_oldest(Clock::time_point entered_by = Clock::time_point::max());

  // When the oldest waiting place entered; none when nobody waits.
  std::optional<Clock::time_point> oldest_entry() const;

  // Cuts every waiting place short. Each waiting connection's task holds a ticket of this line
  // while the line holds the connection's wake-up: when the owner goes away with connections
  // still waiting, nothing else would ever free either.
  void cut_all();

  std::size_t waiting() const;

 private:
  struct Place {
    std::shared_ptr<Notify> cut;
    std::shared_ptr<void> hold;
    Clock::time_point entered;
  };

  std::shared_ptr<void> leave(std::uint64_t id);

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::uint64_t next_id_ = 0;              // guarded by mu_
  std::map<std::uint64_t, Place> places_;  // guarded by mu_
};

}  // namespace velmora::util
