// Which GPUs the node's workloads use: engine containers launched by the docker module, process
// workloads and reintegration tests. It outlives controller sessions (a host service, made on
// first use), so a container launched in one session is still counted after a reconnect.
//
// All members are callable from any thread; the lock is held only for the update or the visit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::gpu {

struct GpuWorkload {
  std::vector<std::uint32_t> gpu_indices;
  std::optional<std::chrono::system_clock::time_point> ended_at;  // none while running
  // Set for process-runtime and reintegration workloads, clear for container launches.
  bool not_a_container = false;
};

class GpuWorkloadRegistry {
 public:
  // Inserts or replaces `name` as running.
  void register_gpu_workload(std::string name, std::vector<std::uint32_t> gpu_indices,
                             bool not_a_container);
  // Sets the end time of `name` to `now` unless it is already set; nothing for an unknown name.
  void mark_gpu_workload_ended(std::string_view name, std::chrono::system_clock::time_point now =
                                                          std::chrono::system_clock::now());
  // Calls `visit` for every workload in name order, under the lock: `visit` must not call back.
  void visit_all(const std::function<void(const std::string&, GpuWorkload&)>& visit);
  std::optional<GpuWorkload> find(std::string_view name) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, GpuWorkload, std::less<>> workloads_;
};

}  // namespace velmora::gpu
