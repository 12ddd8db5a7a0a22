// The monitor module: the controller's window on the node's GPUs. Every session it starts the
// heartbeat, the error report and the GPU timeline sampler; on command it streams live GPU
// statistics, takes a crash-diagnostic snapshot and answers queries of the Xid journal.
//
// One module object per session. Its only mutable state is the live slot: the handle of the live
// statistics stream it started, if any. The stream is also adopted by the module's gate, so the
// end of a session stops it at once rather than at its next tick.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/records.hpp"
#include "module.hpp"
#include "module/command_table.hpp"
#include "modules/monitor/error_reports.hpp"
#include "modules/monitor/heartbeat.hpp"
#include "modules/monitor/timeline.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::core {
class ModuleHost;
}

namespace velmora::monitor {

inline constexpr std::string_view kMonitorModuleName = "monitor";
inline constexpr std::chrono::seconds kLiveStatsPeriod{2};
// The crash diagnostic reports the Xid events of this many milliseconds before its snapshot.
inline constexpr std::int64_t kCrashXidWindowMs = 300000;
inline constexpr std::size_t kMaxXidQueryUuids = 64;
inline constexpr std::size_t kMaxXidUuidBytes = 128;

// The periods, clock and files of the monitor's work: a host service (production values when
// none is provided), so tests drive ticks in milliseconds and read their own files.
struct MonitorOptions {
  std::chrono::steady_clock::duration live_period = kLiveStatsPeriod;
  std::chrono::steady_clock::duration timeline_period = kTimelinePeriod;
  std::chrono::steady_clock::duration heartbeat_period = kHeartbeatPeriod;
  std::chrono::steady_clock::duration error_report_period = kErrorReportPeriod;
  std::filesystem::path proc_root = "/proc";  // "meminfo" for the timeline
  std::filesystem::path boot_id_file = "/proc/sys/kernel/random/boot_id";
  std::function<std::uint64_t()> now_ms = [] { return core::unix_millis_now(); };
};

// One GPU of a "gpus" array: "index", "name", "vram_total", "vram_used", "ours", "vram_free",
// "utilization", "utilization_memory", "temperature", "power_draw", "power_limit", then
// "clock_sm_mhz", "throttle_reasons", "throttle_at" when set. Non-finite numbers are null.
json::OJson gpu_stats_json(const gpu::GpuSample& sample);

// The crash diagnostic's "gpuIds": every element that is an integer in [0, 2^32), in order;
// empty (all GPUs) when the key is missing, not an array, or has no such element.
std::vector<std::uint32_t> crash_gpu_selection(const json::Value& payload);

struct XidQuery {
  std::vector<std::string> uuids;  // trimmed, in request order, duplicates kept
  std::int64_t since = 0;          // epoch ms
};

// Reads "cmd:gpu_xid_journal"'s payload, failing with the bad payload texts of the query.
std::expected<XidQuery, core::ModuleError> read_xid_query(const json::Value& payload);

// Samples the GPUs once for the live stream and offers one "worker:gpu_stats"; false (and
// nothing sent) once the session's outbound channel has closed.
util::Task<bool> send_gpu_stats(std::shared_ptr<const core::ModuleContext> context);

// The live statistics stream: send_gpu_stats at once and then every `period` until the channel
// closes or the task is aborted.
util::Task<void> run_gpu_stats_stream(std::shared_ptr<const core::ModuleContext> context,
                                      std::chrono::steady_clock::duration period);

// The crash diagnostic's answer: "sampledAt", "gpus", "health", "xidJournal", then "driverVersion"
// and "bootId" when known; fails with the backend's text when the GPUs cannot be sampled.
util::Task<core::ModuleResult> crash_diagnostic(json::Value payload,
                                                std::shared_ptr<core::ModuleContext> context,
                                                MonitorOptions options);

// Available with "<n> GPU(s)" (0 included); unavailable with the GPU count's error. Blocks.
core::ModuleStatus monitor_status(const gpu::GpuBackend& backend);

class MonitorModule final : public core::TableModule {
 public:
  explicit MonitorModule(MonitorOptions options = {});

  std::string_view name() const override { return kMonitorModuleName; }
  // Heartbeat, error report and timeline sampler, in this order.
  std::vector<util::TaskHandle<void>> start(
      std::shared_ptr<core::ModuleContext> context) const override;
  // Synchronous by the module interface: counts the GPUs in place.
  core::ModuleStatus status(const core::ModuleContext& context) const override;

 private:
  util::Task<core::ModuleResult> live_start(std::shared_ptr<core::ModuleContext> context) const;
  util::Task<core::ModuleResult> live_stop() const;
  util::Task<core::ModuleResult> xid_journal(json::Value payload,
                                             std::shared_ptr<core::ModuleContext> context) const;

  MonitorOptions options_;
  mutable std::mutex live_mu_;
  mutable std::optional<util::TaskHandle<void>> live_;  // guarded by live_mu_
};

std::unique_ptr<core::Module> make_monitor_module(core::ModuleHost& host);

}  // namespace velmora::monitor
