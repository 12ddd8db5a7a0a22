/*
 * Keeps waiting places in a map keyed by rising ids, so the first entry is the oldest. A place
 * ends by being cut, which wakes its ticket, or by the ticket's leave, which hands the hold back;
 * whichever locks first wins. Holds are dropped outside the mutex.
 */
#include "util/waiting_line.hpp"

#include <utility>
#include <vector>

namespace velmora::util {

WaitingLine::Ticket WaitingLine::enter(std::shared_ptr<void> hold) {
  auto cut = std::make_shared<Notify>();
  std::shared_ptr<void> released;  // dropped after the lock: releasing may run a permit's wake-up
  std::lock_guard lock(mu_);
  // The cap is at least 1, so a full line has a first entry: with cap 2 and ids 0 and 1 waiting, 0
  // goes and the newcomer gets 2.
  if (places_.size() >= cap_) {
    // A stored permit: the oldest may not have started waiting yet.
    places_.begin()->second.cut->notify_one();
    released = std::move(places_.begin()->second.hold);
    places_.erase(places_.begin());
  }
  const std::uint64_t id = next_id_++;
  // The clock is read under the lock, so entry times never fall as ids rise and cut_oldest can
  // judge by the first place alone.
  places_.emplace(id, Place{cut, std::move(hold), Clock::now()});
  return Ticket(shared_from_this(), id, std::move(cut));
}

bool WaitingLine::cut_oldest(Clock::time_point entered_by) {
  Place oldest;
  {
    std::lock_guard lock(mu_);
    if (places_.empty() || places_.begin()->second.entered > entered_by) return false;
    oldest = std::move(places_.begin()->second);
    places_.erase(places_.begin());
  }
  oldest.cut->notify_one();
  return true;
}

void WaitingLine::cut_all() {
  std::map<std::uint64_t, Place> places;
  {
    std::lock_guard lock(mu_);
    places.swap(places_);
  }
  for (auto& [id, place] : places) place.cut->notify_one();
}

std::optional<WaitingLine::Clock::time_point> WaitingLine::oldest_entry() const {
  std::lock_guard lock(mu_);
  if (places_.empty()) return std::nullopt;
  return places_.begin()->second.entered;
}

std::size_t WaitingLine::waiting() const {
  std::lock_guard lock(mu_);
  return places_.size();
}

std::shared_ptr<void> WaitingLine::leave(std::uint64_t id) {
  std::lock_guard lock(mu_);
  const auto it = places_.find(id);
  // Already cut; ids are not reused, so a late leave cannot remove a newer place.
  if (it == places_.end()) return nullptr;
  std::shared_ptr<void> hold = std::move(it->second.hold);
  places_.erase(it);
  return hold;
}

}  // namespace velmora::util
