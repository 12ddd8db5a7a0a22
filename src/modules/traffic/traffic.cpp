/*
 * Decides from a few atomics and the workload table whether background transfers run freely, at a
 * cap or not at all. Writers change one input each and bump a shared version whenever the change
 * could release a held transfer; traffic_cap sleeps on that version and asks the gate again after
 * each wake-up. Changes that can only tighten the gate send no notification, because a held
 * transfer gains nothing from them.
 */
#include "modules/traffic/traffic.hpp"

#include <mutex>
#include <utility>

#include "module/host.hpp"

namespace velmora::traffic {

// The value carries nothing; setting it serves to advance the version that held transfers compare.
void TrafficState::notify_all() { changes_.set(std::monostate{}); }

std::shared_ptr<TrafficState> init_traffic_state(core::ModuleHost& host) {
  return host.service_or_default<TrafficState>();
}

// Pressure is settled first and the floor read only under it, so a floor left from an earlier
// update has no effect while nothing presses. Under pressure a floor of 0 gives Hold and one of
// 5000000 gives Cap{5000000}.
GateState traffic_gate_state(const TrafficState& state) {
  const bool pressure = state.relayed_requests_.load(std::memory_order_acquire) > 0 ||
                        state.controller_pressure_.load(std::memory_order_acquire);
  if (!pressure) {
    if (state.controller_report_.load(std::memory_order_acquire)) return NoCap{};
    // Without a word from the controller on this connection the node protects its own
    // inference: any engine it runs counts as pressure.
    if (lock_traffic_state(state).table().empty()) return NoCap{};
  }
  const std::uint64_t floor = state.floor_cap_.load(std::memory_order_acquire);
  if (floor == 0) return Hold{};
  return Cap{floor};
}

// The first look avoids touching the version when the gate is open. Only a second look, made after
// the version is read, may lead to a wait.
util::Task<std::optional<std::uint64_t>> traffic_cap(TrafficState& state) {
  for (;;) {
    GateState gate = traffic_gate_state(state);
    if (std::holds_alternative<Hold>(gate)) {
      // The version is the registration: a notification sent after this read, even one that
      // lands before the wait below starts, ends that wait at once.
      const std::uint64_t seen = state.changes_.version();
      gate = traffic_gate_state(state);
      if (std::holds_alternative<Hold>(gate)) {
        auto waiting = state.changes_.changed(seen);
        co_await std::move(waiting);
        continue;
      }
    }
    if (const Cap* cap = std::get_if<Cap>(&gate)) co_return cap->bytes_per_second;
    co_return std::nullopt;
  }
}

// The shared lock moves into the view and is released when the view is destroyed.
WorkloadTableView lock_traffic_state(const TrafficState& state) {
  return WorkloadTableView(std::shared_lock(state.table_mu_), state.table_);
}

// No notification: an added or replaced entry leaves the table non-empty, which cannot open the
// gate.
void insert_inference_workload(TrafficState& state, std::uint16_t api_port,
                               InferenceWorkload workload) {
  std::unique_lock lock(state.table_mu_);
  state.table_.insert_or_assign(api_port, std::move(workload));
}

void forget_inference_workload(TrafficState& state, std::string_view workload_id) {
  std::size_t removed = 0;
  {
    std::unique_lock lock(state.table_mu_);
    removed = std::erase_if(state.table_, [workload_id](const auto& entry) {
      return entry.second.workload_id == workload_id;
    });
  }
  // Transfers held only by this engine would otherwise wait for an unrelated notification.
  if (removed > 0) state.notify_all();
}

std::optional<std::uint64_t> throttled_floor(std::string_view mode,
                                             std::optional<std::uint64_t> floor_bytes_per_second) {
  if (mode != "throttled" || floor_bytes_per_second.value_or(0) == 0) return std::nullopt;
  return floor_bytes_per_second;
}

json::OJson apply_inference_pressure(TrafficState& state, bool active, std::string_view mode,
                                     std::optional<std::uint64_t> floor_bytes_per_second) {
  const std::optional<std::uint64_t> floor = throttled_floor(mode, floor_bytes_per_second);
  // The floor is stored before the first notification so that a transfer held by a floor of 0
  // wakes to the new cap.
  state.floor_cap_.store(floor.value_or(0), std::memory_order_release);
  state.notify_all();
  state.controller_pressure_.store(active, std::memory_order_release);
  state.controller_report_.store(true, std::memory_order_release);
  // Waiters woken above may have looked before the flag changed.
  if (!active) state.notify_all();

  json::OJson answer = json::OJson::object();
  answer["active"] = active;
  answer["mode"] = floor ? "throttled" : "strict";
  answer["floorBytesPerSecond"] = floor ? json::OJson(*floor) : json::OJson(nullptr);
  return answer;
}

void begin_engine_relay(TrafficState& state) {
  state.relayed_requests_.fetch_add(1, std::memory_order_acq_rel);
}

void end_engine_relay(TrafficState& state) {
  std::uint32_t count = state.relayed_requests_.load(std::memory_order_acquire);
  // A failed exchange reloads `count`, so the test against 0 is repeated on the fresh value. After
  // a successful one `count` is still the value before the decrement: 1 means the last relay has
  // just ended.
  while (count > 0 && !state.relayed_requests_.compare_exchange_weak(
                          count, count - 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
  if (count <= 1) state.notify_all();
}

// No notification is needed: without a report the table may add pressure, but it cannot lift a
// hold.
void clear_controller_report(TrafficState& state) {
  state.controller_report_.store(false, std::memory_order_release);
}

}  // namespace velmora::traffic
