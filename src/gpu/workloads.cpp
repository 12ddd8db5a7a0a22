/*
 * Keeps a locked map from workload name to the GPUs it holds. An entry starts without an end time,
 * gets one when marked ended, and still counts until the linger time has passed. Expired entries
 * stay in the map until gpu_indices_in_use sweeps them out; the held check merely ignores them.
 */
#include "gpu/workloads.hpp"

#include <algorithm>
#include <utility>

namespace velmora::gpu {

GpuWorkloadRegistry::GpuWorkloadRegistry(Clock now) : now_(std::move(now)) {}

bool GpuWorkloadRegistry::lingering(const GpuWorkload& workload,
                                    std::chrono::steady_clock::time_point now) const {
  // The limit is inclusive: with a 60 s linger, an entry that ended exactly 60 s ago still counts.
  return !workload.ended_at || now - *workload.ended_at <= kWorkloadLinger;
}

void GpuWorkloadRegistry::register_gpu_workload(std::string name, std::vector<std::uint32_t> gpus,
                                                bool self_tracked) {
  GpuWorkload workload{std::move(gpus), std::nullopt, self_tracked};
  std::lock_guard lock(mu_);
  workloads_.insert_or_assign(std::move(name), std::move(workload));
}

void GpuWorkloadRegistry::mark_gpu_workload_ended(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = workloads_.find(name);
  // Keeping the first end time stops repeated reports from extending the linger. The clock runs
  // under the mutex here, so an injected one must not call back into the registry.
  if (it != workloads_.end() && !it->second.ended_at) it->second.ended_at = now_();
}

bool GpuWorkloadRegistry::gpu_held_by_workload(std::uint32_t gpu) const {
  std::lock_guard lock(mu_);
  const auto now = now_();
  for (const auto& [name, workload] : workloads_) {
    // Skipped by name prefix, so a reintegration test is not blocked by its own entry.
    if (name.starts_with(kReintegrationWorkloadPrefix)) continue;
    if (std::ranges::find(workload.gpus, gpu) != workload.gpus.end() && lingering(workload, now)) {
      return true;
    }
  }
  return false;
}

std::set<std::uint32_t> GpuWorkloadRegistry::gpu_indices_in_use() {
  std::lock_guard lock(mu_);
  const auto now = now_();
  std::set<std::uint32_t> in_use;
  for (auto it = workloads_.begin(); it != workloads_.end();) {
    if (!lingering(it->second, now)) {
      // erase returns the next iterator, so the loop must not advance again after it.
      it = workloads_.erase(it);
      continue;
    }
    in_use.insert(it->second.gpus.begin(), it->second.gpus.end());
    ++it;
  }
  return in_use;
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
  // Returns a copy, which stays valid after the lock is released but does not follow later
  // changes.
  return it->second;
}

}  // namespace velmora::gpu
