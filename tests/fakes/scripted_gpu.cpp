/*
 * Stands in for a GPU backend in tests: setters store the answers, the read methods hand them
 * back, and the control methods change no device but log a text line through write. Several reads
 * give a "not scripted" error until their answer is set, so a test notices a call it did not
 * prepare for. mu_ guards the scripted answers, the logs and the counters, so a test can change or
 * inspect them while other threads use the backend. Accessors return copies for the same reason.
 */
#include "fakes/scripted_gpu.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace velmora::testing {

namespace {

// The common answer of reads that have no script, an ordinary error result that the caller under
// test has to handle.
template <class T>
gpu::GpuBackend::Result<T> not_scripted() {
  return std::unexpected(std::string("not scripted"));
}

}  // namespace

// Makes count entries that differ only in their index, which runs from 0 to count - 1; a count of
// 0 gives an empty list.
std::vector<gpu::GpuDetails> ScriptedGpuBackend::gpus(std::uint32_t count, const std::string& name,
                                                      double power_min_w, double power_max_w) {
  std::vector<gpu::GpuDetails> all(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    all[i].index = i;
    all[i].name = name;
    all[i].power_min_limit = power_min_w;
    all[i].power_max_limit = power_max_w;
  }
  return all;
}

void ScriptedGpuBackend::set_count(Result<std::uint32_t> count) {
  std::lock_guard lock(mu_);
  count_ = std::move(count);
}

void ScriptedGpuBackend::set_details(Result<std::vector<gpu::GpuDetails>> details) {
  std::lock_guard lock(mu_);
  details_ = std::move(details);
}

// operation is the method name that write is given, such as "set_power_limit". The failure applies
// to every GPU index and to all later calls; failing the same operation again replaces the text.
void ScriptedGpuBackend::fail(const std::string& operation, std::string error) {
  std::lock_guard lock(mu_);
  failures_[operation] = std::move(error);
}

// Lines are in call order and include the calls that were made to fail.
std::vector<std::string> ScriptedGpuBackend::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

gpu::GpuBackend::Result<std::uint32_t> ScriptedGpuBackend::count_gpus() const {
  std::lock_guard lock(mu_);
  return count_;
}

gpu::GpuBackend::Result<std::vector<gpu::GpuDetails>> ScriptedGpuBackend::read_gpu_details() const {
  std::lock_guard lock(mu_);
  return details_;
}

void ScriptedGpuBackend::set_samples(Result<std::vector<gpu::GpuSample>> samples) {
  std::lock_guard lock(mu_);
  samples_ = std::move(samples);
}

void ScriptedGpuBackend::set_throttle(Result<std::vector<gpu::GpuThrottleState>> readings) {
  std::lock_guard lock(mu_);
  throttle_ = std::move(readings);
}

void ScriptedGpuBackend::set_health(Result<std::vector<gpu::GpuHealthCounters>> counters) {
  std::lock_guard lock(mu_);
  health_ = std::move(counters);
}

std::vector<std::vector<std::uint32_t>> ScriptedGpuBackend::health_requests() const {
  std::lock_guard lock(mu_);
  return health_requests_;
}

gpu::GpuBackend::Result<std::vector<gpu::GpuSample>> ScriptedGpuBackend::sample_gpus() const {
  std::lock_guard lock(mu_);
  // Two layers: the outer one tells whether anything was scripted, and the inner Result may itself
  // be a scripted error, which is returned unchanged.
  if (samples_) return *samples_;
  return not_scripted<std::vector<gpu::GpuSample>>();
}
gpu::GpuBackend::Result<std::vector<gpu::GpuInventoryEntry>> ScriptedGpuBackend::list_gpus() const {
  std::lock_guard lock(mu_);
  if (inventory_) return *inventory_;
  return not_scripted<std::vector<gpu::GpuInventoryEntry>>();
}
void ScriptedGpuBackend::set_inventory(Result<std::vector<gpu::GpuInventoryEntry>> inventory) {
  std::lock_guard lock(mu_);
  inventory_ = std::move(inventory);
}
void ScriptedGpuBackend::set_driver_version(std::optional<std::string> version) {
  std::lock_guard lock(mu_);
  driver_version_ = std::move(version);
}
std::optional<std::string> ScriptedGpuBackend::read_driver_version() const {
  std::lock_guard lock(mu_);
  return driver_version_;
}
// The read counter is not reset here, so set the answers before the first read of this index if
// they are to be used from the beginning.
void ScriptedGpuBackend::set_pcie_link(
    std::uint32_t index,
    std::vector<std::optional<std::pair<std::uint32_t, std::uint32_t>>> answers) {
  std::lock_guard lock(mu_);
  pcie_links_[index] = std::move(answers);
}
std::size_t ScriptedGpuBackend::pcie_link_reads(std::uint32_t index) const {
  std::lock_guard lock(mu_);
  // Looks up without inserting, so asking about an index that was never read leaves the counters
  // alone.
  auto it = pcie_link_reads_.find(index);
  return it == pcie_link_reads_.end() ? 0 : it->second;
}
std::optional<std::pair<std::uint32_t, std::uint32_t>> ScriptedGpuBackend::read_pcie_link(
    std::uint32_t index) const {
  std::lock_guard lock(mu_);
  // Counted before the lookup, so reads of an unscripted index show up in pcie_link_reads too.
  const std::size_t call = pcie_link_reads_[index]++;
  auto it = pcie_links_.find(index);
  if (it == pcie_links_.end() || it->second.empty()) return std::nullopt;
  // Answers are used in order and the last one repeats: with three answers, calls 0, 1 and 2 get
  // their own, and call 3 gets min(3, 2) = 2 again. An answer may be nullopt to script a single
  // failed read.
  return it->second[std::min(call, it->second.size() - 1)];
}
// The requested indices are ignored: the whole scripted result comes back whichever GPUs were
// asked for.
gpu::GpuBackend::Result<std::vector<gpu::GpuThrottleState>>
ScriptedGpuBackend::read_throttle_reasons(std::span<const std::uint32_t>) const {
  std::lock_guard lock(mu_);
  if (throttle_) return *throttle_;
  return not_scripted<std::vector<gpu::GpuThrottleState>>();
}
gpu::GpuBackend::Result<std::vector<gpu::GpuHealthCounters>> ScriptedGpuBackend::read_gpu_health(
    std::span<const std::uint32_t> indices) const {
  std::lock_guard lock(mu_);
  // Recorded before any return, so health_requests also shows requests that ended in an error.
  health_requests_.emplace_back(indices.begin(), indices.end());
  if (!health_) return not_scripted<std::vector<gpu::GpuHealthCounters>>();
  if (!*health_) return *health_;
  // Keeps the scripted order, not the requested one: with counters for 0, 1 and 2, asking for {2,
  // 0} gives 0 and then 2. An index without scripted counters is left out without an error.
  std::vector<gpu::GpuHealthCounters> asked;
  for (const gpu::GpuHealthCounters& counters : **health_) {
    if (std::find(indices.begin(), indices.end(), counters.index) != indices.end()) {
      asked.push_back(counters);
    }
  }
  return asked;
}
// Has no setter, so it answers with the error on every call, as does sample_thermals.
gpu::GpuBackend::Result<std::vector<std::uint32_t>> ScriptedGpuBackend::list_compute_processes(
    std::string_view) const {
  return not_scripted<std::vector<std::uint32_t>>();
}
gpu::GpuBackend::Result<gpu::ThermalSample> ScriptedGpuBackend::sample_thermals(
    std::string_view) const {
  return not_scripted<gpu::ThermalSample>();
}

// Logs the line before looking for a scripted failure, so a test can see that a failing call was
// attempted. It takes mu_ itself, and the control methods below call it without holding the lock.
gpu::GpuBackend::Result<void> ScriptedGpuBackend::write(const std::string& operation,
                                                        const std::string& line) const {
  std::lock_guard lock(mu_);
  writes_.push_back(line);
  auto it = failures_.find(operation);
  if (it != failures_.end()) return std::unexpected(it->second);
  return {};
}

// The flag is logged as a digit: enabling it for GPU 0 gives "set_persistence_mode 0 1".
gpu::GpuBackend::Result<void> ScriptedGpuBackend::set_persistence_mode(std::uint32_t index,
                                                                       bool enabled) const {
  return write("set_persistence_mode",
               fmt::format("set_persistence_mode {} {}", index, enabled ? 1 : 0));
}
gpu::GpuBackend::Result<void> ScriptedGpuBackend::lock_gpu_clocks(std::uint32_t index,
                                                                  std::uint32_t min_mhz,
                                                                  std::uint32_t max_mhz) const {
  return write("lock_gpu_clocks", fmt::format("lock_gpu_clocks {} {} {}", index, min_mhz, max_mhz));
}
gpu::GpuBackend::Result<void> ScriptedGpuBackend::reset_gpu_locked_clocks(
    std::uint32_t index) const {
  return write("reset_gpu_locked_clocks", fmt::format("reset_gpu_locked_clocks {}", index));
}
// Tests compare against the exact text, so its format matters: 250 watts for GPU 1 gives
// "set_power_limit 1 250".
gpu::GpuBackend::Result<void> ScriptedGpuBackend::set_power_limit(std::uint32_t index,
                                                                  std::uint32_t watts) const {
  return write("set_power_limit", fmt::format("set_power_limit {} {}", index, watts));
}

}  // namespace velmora::testing
