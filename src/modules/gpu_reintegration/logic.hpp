// What runs on the threads of the GPU reintegration tests: the torture test of one GPU, which
// ends in a verdict event, and the burn-in loop, which keeps a GPU computing whenever nobody else
// needs it. Both reach the hardware and the rest of the worker only through ReintegrationSystem,
// so that a double with a virtual clock can run an hour-long test in milliseconds.
//
// Threads: run_torture_test and run_burn_in_thread block for the length of a test; each runs on
// a thread of its own ("gpu-torture", "gpu-burn-in") and owns the CUDA test rig it opens there.
// A ReintegrationSystem is shared by every test thread of a module and by its command tasks:
// each of its operations is callable from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/backend.hpp"
#include "gpu/records.hpp"
#include "gpu/workloads.hpp"
#include "module/outbound.hpp"
#include "modules/gpu_reintegration/cuda/driver.hpp"
#include "modules/gpu_reintegration/cuda/rig.hpp"
#include "util/json.hpp"

namespace velmora::gpu {

class XidJournalState;

inline constexpr std::string_view kTortureProgressEvent = "worker:gpu_torture_progress";
inline constexpr std::string_view kTortureResultEvent = "worker:gpu_torture_result";

inline constexpr std::size_t kMaxTortureXidCodes = 32;
inline constexpr std::size_t kMaxTortureDetailChars = 500;
// Throttle reason bit of a hardware thermal slowdown.
inline constexpr std::uint64_t kHwThermalSlowdownBit = 0x40;

struct EccCounters {
  std::optional<std::uint64_t> corrected;
  std::optional<std::uint64_t> uncorrected;
  std::optional<bool> retired_pending;

  bool operator==(const EccCounters&) const = default;
};

// Everything the tests use of the GPU, the worker and time. Failures are texts.
class ReintegrationSystem {
 public:
  virtual ~ReintegrationSystem() = default;

  virtual std::expected<std::vector<std::uint32_t>, std::string> list_gpu_processes(
      std::string_view gpu_uuid) = 0;
  virtual std::expected<ThermalSample, std::string> sample_gpu_thermals(
      std::string_view gpu_uuid) = 0;
  // None when the GPU has no index, or its health cannot be read.
  virtual std::optional<EccCounters> read_ecc_counters(std::string_view gpu_uuid) = 0;
  virtual std::optional<std::string> driver_version() = 0;
  virtual std::optional<std::string> current_boot_id() = 0;
  // Xid codes the journal holds for the GPU with from <= at <= to (epoch ms), oldest first.
  virtual std::vector<std::uint32_t> xid_codes_between(std::string_view gpu_uuid,
                                                       std::uint64_t from, std::uint64_t to) = 0;
  // Whether a workload other than a reintegration test holds the GPU; false for a UUID that
  // names no GPU.
  virtual bool gpu_held_by_workload(std::string_view gpu_uuid) = 0;
  // start: registers `name` as a running, self-tracked workload on the GPU (nothing for a UUID
  // that names no GPU); else marks it ended.
  virtual void set_reintegration_workload(std::string_view gpu_uuid, const std::string& name,
                                          bool start) = 0;
  // The rig is used and dropped on the calling thread only.
  virtual std::expected<std::unique_ptr<CudaTestRig>, std::string> open_cuda_rig(
      std::string_view gpu_uuid, bool burn_in) = 0;
  virtual std::uint32_t own_pid() = 0;
  // Epoch ms; 0 before 1970.
  virtual std::uint64_t wall_clock_ms() = 0;
  // Since a fixed origin; never goes back.
  virtual std::chrono::nanoseconds monotonic_now() = 0;
  // Blocks the calling thread.
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The product's system: NVML through `backend`, Xid codes from `journal` (none when null), the
// process's workload registry and the CUDA driver of `cuda` (which must outlive the system). A
// GPU UUID is matched to the backend's GPUs ignoring ASCII case; the match is cached for the
// life of the system, and the backend's own spelling is what the NVML queries and the journal
// are asked with.
std::shared_ptr<ReintegrationSystem> make_reintegration_system(
    std::shared_ptr<GpuBackend> backend, std::shared_ptr<XidJournalState> journal,
    std::shared_ptr<GpuWorkloadRegistry> workloads, CudaDriverCell& cuda);

// The GPUs for which a torture test is admitted or running, shared by the module and its test
// threads. Thread-safe.
class TortureGpuSet {
 public:
  // False when `gpu_uuid` was already in the set.
  bool insert(const std::string& gpu_uuid);
  void erase(const std::string& gpu_uuid);
  bool contains(const std::string& gpu_uuid) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> gpus_;
};

// Where a test thread's events go: the outbound channel of the session whose module started it.
struct TestEvents {
  std::string node_id;
  core::OutboundSender outbound{nullptr};
};

// The state of one torture run, owned by its thread.
struct TortureTracker {
  std::string gpu_uuid;
  std::string workload_name;
  std::chrono::nanoseconds start{0};
  std::chrono::nanoseconds duration{0};
  std::uint64_t started_at = 0;
  std::optional<EccCounters> ecc_before;
  std::optional<EccCounters> ecc_after;
  double max_core_c = 0;
  std::optional<double> max_memory_c;
  double max_power_w = 0;
  bool hw_thermal_slowdown = false;
  std::optional<double> slowdown_core_c;  // the core temperature when it was first seen
  std::set<std::uint32_t> own_context_pids;
  std::vector<std::uint32_t> foreign_pids;
  std::vector<std::uint32_t> xid_codes;  // distinct, first seen first
  std::optional<std::string> cuda_error;
  bool cancelled = false;
  std::uint64_t pattern_errors = 0;
  std::uint64_t tested_bytes = 0;
  std::uint64_t memory_passes = 0;
  std::optional<std::chrono::nanoseconds> last_thermal_sample;
  std::optional<std::chrono::nanoseconds> last_progress;
};

struct TortureVerdict {
  std::string failure;  // "cancelled", "gpu_busy", "cuda_error", "xid", …
  std::string detail;
};

// The first failure of the run in order of precedence; none for a run that passed.
std::optional<TortureVerdict> compute_torture_verdict(const TortureTracker& tracker);

// `detail` cut to its first 499 characters and "…" when it is longer than 500 (characters, not
// bytes: a cut never splits one).
std::string cut_torture_detail(std::string detail);

// The "worker:gpu_torture_result" payload (after "nodeId") of a finished run.
json::OJson torture_result_payload(const TortureTracker& tracker, std::uint64_t ended_at,
                                   const std::optional<std::string>& boot_id,
                                   const std::optional<std::string>& driver_version);

// The body of a "gpu-torture" thread: tests the GPU for `duration_sec` seconds (at least 1),
// sends progress events and, always, the result event, having first taken the GPU out of
// `torture_gpus`. An exception escaping it still leaves the rig closed, the workload ended and
// the GPU out of the set.
void run_torture_test(const std::string& gpu_uuid, std::uint64_t duration_sec,
                      const std::atomic<bool>& cancel, const std::string& workload_name,
                      ReintegrationSystem& system, TortureGpuSet& torture_gpus,
                      const TestEvents& events);

// The body of a "gpu-burn-in" thread: burns the GPU in 0.5 s slices whenever no torture test,
// registered workload or other process needs it, until `stop` reads true. `holds_gpu` is true
// while it has its rig open. Never ends on an error: it logs and backs off.
void run_burn_in_thread(const std::string& gpu_uuid, const std::atomic<bool>& stop,
                        std::atomic<bool>& holds_gpu, const std::string& workload_name,
                        ReintegrationSystem& system, const TortureGpuSet& torture_gpus);

}  // namespace velmora::gpu
