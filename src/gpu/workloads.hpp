// Which GPUs the node's workloads hold: engine containers launched by the docker module, process
// workloads and reintegration tests. It outlives controller sessions (a host service, made on
// first use), so a container launched in one session is still counted after a reconnect. It lives
// only in memory: launchers and the container reconciler refill it after every start.
//
// A workload keeps its GPUs for kWorkloadLinger after it was marked ended (at most 60 s of
// monotonic time means held), so that the next user does not start on a GPU whose memory the
// ended workload may still be releasing.
//
// All members are callable from any thread; one mutex guards the map, held only for the update,
// the query or the visit, never while waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::gpu {

inline constexpr std::chrono::seconds kWorkloadLinger{60};
// Names of the worker's own reintegration tests: they never make their own GPU look busy to the
// held check, but the monitor counts them as in use.
inline constexpr std::string_view kReintegrationWorkloadPrefix = "vlmr-reintegration-";

struct GpuWorkload {
  std::vector<std::uint32_t> gpus;  // in the caller's order, duplicates kept
  std::optional<std::chrono::steady_clock::time_point> ended_at;  // none while running
  // Set for workloads whose end only their owner reports (process-runtime engines, reintegration
  // tests); clear for containers, which the container reconciler may end.
  bool self_tracked = false;
};

class GpuWorkloadRegistry {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit GpuWorkloadRegistry(Clock now = [] { return std::chrono::steady_clock::now(); });

  // Inserts `name` as running, or replaces its entry whole (a relaunch runs again).
  void register_gpu_workload(std::string name, std::vector<std::uint32_t> gpus, bool self_tracked);
  // Sets the end time of `name` to now unless it already ended (the first end stays); nothing for
  // an unknown name.
  void mark_gpu_workload_ended(std::string_view name);
  // Whether a workload other than a reintegration test lists `gpu` and runs, or ended at most
  // kWorkloadLinger ago. Changes nothing.
  bool gpu_held_by_workload(std::uint32_t gpu) const;
  // The GPUs of every workload that runs or ended at most kWorkloadLinger ago (reintegration tests
  // included); entries that ended longer ago are removed.
  std::set<std::uint32_t> gpu_indices_in_use();
  // Calls `visit` for every workload in name order with write access, under the lock: `visit`
  // must not call back into the registry. The container reconciler ends vanished containers here.
  void visit_all(const std::function<void(const std::string&, GpuWorkload&)>& visit);
  // The registry's clock, for callers that set `ended_at` inside visit_all.
  std::chrono::steady_clock::time_point now() const { return now_(); }
  std::optional<GpuWorkload> find(std::string_view name) const;

 private:
  bool lingering(const GpuWorkload& workload, std::chrono::steady_clock::time_point now) const;

  Clock now_;
  mutable std::mutex mu_;
  std::map<std::string, GpuWorkload, std::less<>> workloads_;
};

}  // namespace velmora::gpu
