#include "gpu/workloads.hpp"

#include <utility>

namespace velmora::gpu {

void GpuWorkloadRegistry::register_gpu_workload(std::string name,
                                                std::vector<std::uint32_t> gpu_indices,
                                                bool not_a_container) {
  GpuWorkload workload{std::move(gpu_indices), std::nullopt, not_a_container};
  std::lock_guard lock(mu_);
  workloads_.insert_or_assign(std::move(name), std::move(workload));
}

void GpuWorkloadRegistry::mark_gpu_workload_ended(std::string_view name,
                                                  std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = workloads_.find(name);
  if (it != workloads_.end() && !it->second.ended_at) it->second.ended_at = now;
}

void GpuWorkloadRegistry::visit_all(
    const std::function<void(const std::string&, GpuWorkload&)>& visit) {
  std::lock_guard lock(mu_);
  for (auto& [name, workload] : workloads_) visit(name, workload);
}

std::optional<GpuWorkload> GpuWorkloadRegistry::find(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = workloads_.find(name);
  if (it == workloads_.end()) return std::nullopt;
  return it->second;
}

}  // namespace velmora::gpu
