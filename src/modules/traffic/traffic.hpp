// The inference-pressure gate: whether background transfers of model bytes may run now, and how
// fast, so that they never compete with inference traffic on this node.
//
// Three things put transfers under pressure: requests the data gateway is relaying to a local
// engine, the controller's latest inference-pressure update, and (only while the current control
// connection has not reported pressure at all) any inference workload registered in the workload
// table. Under pressure the floor cap decides: 0 holds transfers altogether, any other value caps
// them at that many bytes per second.
//
// One TrafficState per process, a host service (init_traffic_state). Every function here is
// callable from any thread; traffic_cap must be awaited from a task of the runtime. The flags,
// the count and the floor are atomics, so the usual gate answer takes no lock; the workload table
// has a reader-writer lock of its own, never held across an await.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "util/json.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::core {
class ModuleHost;
}

namespace velmora::traffic {

// A running inference engine, registered under its API port.
struct InferenceWorkload {
  std::string workload_id;
  std::string engine_host;
  bool operator==(const InferenceWorkload&) const = default;
};

using WorkloadTable = std::map<std::uint16_t, InferenceWorkload>;

class TrafficState;

// What the gate says now: run without a cap, hold, or run at no more than `bytes_per_second`
// (always above 0).
struct NoCap {
  bool operator==(const NoCap&) const = default;
};
struct Hold {
  bool operator==(const Hold&) const = default;
};
struct Cap {
  std::uint64_t bytes_per_second = 0;
  bool operator==(const Cap&) const = default;
};
using GateState = std::variant<NoCap, Hold, Cap>;

// The workload table held for reading. Keep it briefly: writers (a launch, a stopped engine)
// wait for it.
class WorkloadTableView {
 public:
  const WorkloadTable& table() const { return *table_; }

 private:
  friend WorkloadTableView lock_traffic_state(const TrafficState& state);
  WorkloadTableView(std::shared_lock<std::shared_mutex> lock, const WorkloadTable& table)
      : lock_(std::move(lock)), table_(&table) {}
  std::shared_lock<std::shared_mutex> lock_;
  const WorkloadTable* table_;
};

// Starts with no relayed request, no controller pressure, no controller report, a floor of 0 and
// an empty table. Not copyable or movable; shared by shared_ptr.
class TrafficState {
 public:
  TrafficState() = default;
  TrafficState(const TrafficState&) = delete;
  TrafficState& operator=(const TrafficState&) = delete;

 private:
  friend GateState traffic_gate_state(const TrafficState& state);
  friend util::Task<std::optional<std::uint64_t>> traffic_cap(TrafficState& state);
  friend WorkloadTableView lock_traffic_state(const TrafficState& state);
  friend void insert_inference_workload(TrafficState& state, std::uint16_t api_port,
                                        InferenceWorkload workload);
  friend void forget_inference_workload(TrafficState& state, std::string_view workload_id);
  friend json::OJson apply_inference_pressure(TrafficState& state, bool active,
                                              std::string_view mode,
                                              std::optional<std::uint64_t> floor_bytes_per_second);
  friend void begin_engine_relay(TrafficState& state);
  friend void end_engine_relay(TrafficState& state);
  friend void clear_controller_report(TrafficState& state);

  void notify_all();

  std::atomic<std::uint32_t> relayed_requests_{0};
  std::atomic<bool> controller_pressure_{false};
  // Set by every pressure update, cleared at the end of each controller session.
  std::atomic<bool> controller_report_{false};
  std::atomic<std::uint64_t> floor_cap_{0};
  mutable std::shared_mutex table_mu_;
  WorkloadTable table_;  // guarded by table_mu_
  // Its version is what held transfers wait on: read before they look at the gate, so a change
  // made between their look and their wait is never missed.
  util::Watch<std::monostate> changes_;
};

// The host's TrafficState, made on first use; the controller session calls it before it starts
// its modules.
std::shared_ptr<TrafficState> init_traffic_state(core::ModuleHost& host);

GateState traffic_gate_state(const TrafficState& state);

// The cap background transfers must keep to now: nullopt for none. While the gate says hold it
// does not return; it wakes at every notification and looks again. Never fails (an aborted task
// unwinds as usual).
util::Task<std::optional<std::uint64_t>> traffic_cap(TrafficState& state);

WorkloadTableView lock_traffic_state(const TrafficState& state);

// The engine launcher's entry for a workload that is up; replaces what was on that port.
void insert_inference_workload(TrafficState& state, std::uint16_t api_port,
                               InferenceWorkload workload);

// Removes every entry of the workload; when one was removed, held transfers look at the gate
// again.
void forget_inference_workload(TrafficState& state, std::string_view workload_id);

// The floor a pressure update puts in force: `floor_bytes_per_second` when `mode` is "throttled"
// and the floor is above 0; otherwise none, which is strict mode (transfers held under pressure).
std::optional<std::uint64_t> throttled_floor(std::string_view mode,
                                             std::optional<std::uint64_t> floor_bytes_per_second);

// The effect of "cmd:update_inference_pressure" (`mode` is "strict" when the payload has none).
// Only mode "throttled" with a floor above 0 caps; any other combination holds under pressure.
// Returns the answer {"active", "mode", "floorBytesPerSecond"} with the mode and floor in force.
json::OJson apply_inference_pressure(TrafficState& state, bool active, std::string_view mode,
                                     std::optional<std::uint64_t> floor_bytes_per_second);

// The data gateway's count of requests relayed to local engines. The end never goes below 0; when
// it reaches 0, held transfers look at the gate again.
void begin_engine_relay(TrafficState& state);
void end_engine_relay(TrafficState& state);

// The end of a controller session: its pressure reports no longer decide (the workload table does
// again until the next report). The pressure flag and the floor keep their values.
void clear_controller_report(TrafficState& state);

}  // namespace velmora::traffic
