// "worker:gpu_event" and the JSON forms of GPU health readings that several messages share.
//
// Events are offered to the session's outbound channel without waiting: a full channel drops
// them with the usual warning, a closed one silently, so a stalled controller never holds up a
// sampler. Every function here is callable from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/backend.hpp"
#include "gpu/records.hpp"
#include "module/outbound.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::monitor {

enum class TempBand { kNormal, kHot, kCritical };

// "normal", "hot", "critical".
std::string_view temp_band_text(TempBand band);

// The band a GPU moves to from `last` at temperature `celsius`, or none when it stays. 80 and 90
// raise, 77 and 87 lower: a GPU hovering at a threshold does not flap.
std::optional<TempBand> next_temp_band(TempBand last, double celsius);

// The number, or null when it is not finite: the members of GPU readings keep their key either
// way.
json::OJson number_or_null(double value);

// Merges throttle readings into the samples of the same index (a later reading of an index wins):
// the reasons, the reading's SM clock when it has one, and its time when `any_time` or the time is
// at least 1. Samples without a reading keep what they have.
void merge_throttle_readings(std::vector<gpu::GpuSample>& samples,
                             const std::vector<gpu::GpuThrottleState>& readings, bool any_time);

// What the live stream and the timeline read every tick: sample_gpus, then the throttle readings
// of the sampled GPUs merged in (times of 0 left out), in one job on the blocking pool. A failed
// sampling gives no samples, a failed throttle reading no readings.
util::Task<std::vector<gpu::GpuSample>> read_throttled_samples(
    std::shared_ptr<gpu::GpuBackend> backend);

// OR of the NVML bits of the known throttle-reason names; unknown names add nothing.
std::uint64_t throttle_bits_of(const std::vector<std::string>& reasons);

// One element of a "health" array: eight keys in fixed order, absent values as null.
json::OJson health_counters_json(const gpu::GpuHealthCounters& counters);

// {"corrected", "uncorrected", "retiredPending"}, absent values as null.
json::OJson serialize_ecc_counters(std::optional<std::uint64_t> corrected,
                                   std::optional<std::uint64_t> uncorrected,
                                   std::optional<bool> retired_pending);

struct GpuEvent {
  std::optional<std::uint32_t> gpu_index;  // none for events about the library as a whole
  std::string kind;  // gpu_error, gpu_error_cleared, throttle_start, throttle_end, temp_band
  std::optional<std::vector<std::string>> reasons;
  std::optional<TempBand> band;
  std::optional<double> temp;
  std::optional<std::string> error;
};

// The payload: "nodeId", "gpuIndex" (null without an index), "kind", the optional keys only when
// given, "at".
json::OJson gpu_event_payload(const std::string& node_id, const GpuEvent& event,
                              std::uint64_t at_ms);

// Offers "worker:gpu_event" without waiting (send_worker_event's drop rules).
void emit_gpu_event(const core::OutboundSender& outbound, const std::string& node_id,
                    const GpuEvent& event, std::uint64_t at_ms);

}  // namespace velmora::monitor
