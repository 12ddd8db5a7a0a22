// The GPU timeline sampler: every 5 s it samples all GPUs, raises GPU events on changes (library
// usable or not, throttling, temperature band) and scrapes the engines; every 12th tick it sends
// the buffered samples as one "worker:gpu_timeline" with health counters and host memory.
//
// One sampler per controller connection; its state (buffers, throttle and band maps, last library
// error) lives and dies with it, so a new connection reports a hot GPU or a broken library again.
// A sampler is driven by one task at a time: tick() must not overlap itself. Backend calls run on
// the blocking pool of the runtime the task runs on. No failure stops the sampler.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gpu/backend.hpp"
#include "module/outbound.hpp"
#include "modules/monitor/gpu_events.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::monitor {

inline constexpr std::chrono::seconds kTimelinePeriod{5};
inline constexpr std::uint32_t kTicksPerTimeline = 12;

// One GPU at one tick.
struct GpuTimelineSample {
  std::optional<std::uint32_t> clock_sm;  // MHz: the throttle reading's, else the sample's
  std::uint64_t ts = 0;                   // epoch ms of the tick
  double util = 0;
  double util_mem = 0;
  std::uint64_t vram_used = 0;  // MiB
  double temp = 0;
  double power = 0;
  double power_limit = 0;
  std::uint64_t throttle_bits = 0;
  std::uint32_t gpu_index = 0;
  bool ours = false;
};

// "ts", "gpuIndex", "util", "utilMem", "vramUsed", "ours", "temp", "power", "powerLimit",
// "clockSm", "throttleBits"; non-finite numbers as null.
json::OJson timeline_sample_json(const GpuTimelineSample& sample);

// What the sampler reads besides the GPU backend. Every callable may be called from the runtime's
// worker threads (gpu_indices_in_use, scrape_engines) or the blocking pool (the rest).
struct TimelineSources {
  std::shared_ptr<gpu::GpuBackend> gpu;
  // The GPU indices held by the worker's workloads (the GPU workload registry).
  std::function<std::set<std::uint32_t>()> gpu_indices_in_use;
  // One engine-metrics pass at the given epoch ms, its samples already in their JSON form; none
  // means no engine is scraped.
  std::function<util::Task<std::vector<json::OJson>>(std::uint64_t)> scrape_engines;
  // Where "meminfo" is read from.
  std::filesystem::path proc_root = "/proc";
  std::function<std::uint64_t()> now_ms = [] { return core::unix_millis_now(); };
};

class GpuTimelineSampler {
 public:
  GpuTimelineSampler(std::string node_id, core::OutboundSender outbound, TimelineSources sources);

  // One tick: library check, samples and events, engine scrape, and on every 12th tick the
  // timeline message. Never throws for backend or channel failures.
  util::Task<void> tick();

  std::uint32_t tick_count() const { return tick_count_; }

 private:
  // `samples` carry their throttle readings (read_throttled_samples).
  void sample_tick(std::uint64_t now, const std::vector<gpu::GpuSample>& samples);
  util::Task<void> send_timeline();
  void emit(const GpuEvent& event) const;

  std::string node_id_;
  core::OutboundSender outbound_;
  TimelineSources sources_;
  std::uint32_t tick_count_ = 0;
  std::optional<std::string> last_gpu_error_;
  std::map<std::uint32_t, bool> throttled_;
  std::map<std::uint32_t, TempBand> bands_;
  std::vector<GpuTimelineSample> timeline_;
  std::vector<json::OJson> engine_samples_;
};

// The task body: a tick at once, then one per `period` until the task is aborted.
util::Task<void> run_gpu_timeline_sampler(
    std::shared_ptr<GpuTimelineSampler> sampler,
    std::chrono::steady_clock::duration period = kTimelinePeriod);

}  // namespace velmora::monitor
