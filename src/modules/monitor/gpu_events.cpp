/*
 * Turns GPU readings into event payloads and supplies the decisions behind them. Temperature bands
 * depend on the previous band as well as the reading, so the caller must keep the last band and
 * pass it in. Throttle readings are fetched for the sampled indices and merged into the samples by
 * GPU index, not by position. The blocking backend calls run in a single job off the awaiting
 * task.
 */
#include "modules/monitor/gpu_events.hpp"

#include <cmath>
#include <map>

namespace velmora::monitor {

// JSON has no form for NaN or infinity, so both become null.
json::OJson number_or_null(double value) {
  return std::isfinite(value) ? json::OJson(value) : json::OJson(nullptr);
}

std::string_view temp_band_text(TempBand band) {
  switch (band) {
    case TempBand::kHot:
      return "hot";
    case TempBand::kCritical:
      return "critical";
    case TempBand::kNormal:
      break;
  }
  return "normal";
}

// Returns a band only on a change. The thresholds for falling lie 3 degrees below those for
// rising, so a reading that hovers at a limit does not flip the band: from normal, 80 gives hot,
// 78 then changes nothing, and 76 gives normal. A NaN fails every comparison and leaves the band
// as it was.
std::optional<TempBand> next_temp_band(TempBand last, double celsius) {
  switch (last) {
    case TempBand::kNormal:
      if (celsius >= 90) return TempBand::kCritical;
      if (celsius >= 80) return TempBand::kHot;
      return std::nullopt;
    case TempBand::kHot:
      if (celsius >= 90) return TempBand::kCritical;
      if (celsius < 77) return TempBand::kNormal;
      return std::nullopt;
    case TempBand::kCritical:
      // Must come before the test against 87, which a reading of 70 would also pass and so stop at
      // hot.
      if (celsius < 77) return TempBand::kNormal;
      if (celsius < 87) return TempBand::kHot;
      return std::nullopt;
  }
  return std::nullopt;
}

// Names absent from the table add no bit, and repeated names set the same bit again without
// effect.
std::uint64_t throttle_bits_of(const std::vector<std::string>& reasons) {
  std::uint64_t bits = 0;
  for (const std::string& reason : reasons) {
    for (const auto& [bit, name] : gpu::kThrottleReasonNames) {
      if (name == reason) bits |= bit;
    }
  }
  return bits;
}

json::OJson health_counters_json(const gpu::GpuHealthCounters& counters) {
  json::OJson out = json::OJson::object();
  out["gpuIndex"] = counters.index;
  out["sampledAt"] = counters.sampled_at;
  out["eccCorrectedAggregate"] = json::or_null(counters.ecc_corrected_aggregate);
  out["eccUncorrectedAggregate"] = json::or_null(counters.ecc_uncorrected_aggregate);
  out["retiredPagesSingleBit"] = json::or_null(counters.retired_pages_single_bit);
  out["retiredPagesDoubleBit"] = json::or_null(counters.retired_pages_double_bit);
  out["retiredPagesPending"] = json::or_null(counters.retired_pages_pending);
  out["pcieReplayCounter"] = json::or_null(counters.pcie_replay_counter);
  return out;
}

json::OJson serialize_ecc_counters(std::optional<std::uint64_t> corrected,
                                   std::optional<std::uint64_t> uncorrected,
                                   std::optional<bool> retired_pending) {
  json::OJson out = json::OJson::object();
  out["corrected"] = json::or_null(corrected);
  out["uncorrected"] = json::or_null(uncorrected);
  out["retiredPending"] = json::or_null(retired_pending);
  return out;
}

json::OJson gpu_event_payload(const std::string& node_id, const GpuEvent& event,
                              std::uint64_t at_ms) {
  json::OJson out = json::OJson::object();
  out["nodeId"] = node_id;
  out["gpuIndex"] = json::or_null(event.gpu_index);
  out["kind"] = event.kind;
  // From here to the error, an absent value leaves its key out, unlike gpuIndex above, which is
  // written as null.
  if (event.reasons) out["reasons"] = *event.reasons;
  if (event.band) out["band"] = std::string(temp_band_text(*event.band));
  if (event.temp) out["temp"] = number_or_null(*event.temp);
  if (event.error) out["error"] = *event.error;
  out["at"] = at_ms;
  return out;
}

void emit_gpu_event(const core::OutboundSender& outbound, const std::string& node_id,
                    const GpuEvent& event, std::uint64_t at_ms) {
  core::WsMessage message =
      core::worker_message("worker:gpu_event", gpu_event_payload(node_id, event, at_ms));
  core::send_worker_event(outbound, std::move(message));
}

void merge_throttle_readings(std::vector<gpu::GpuSample>& samples,
                             const std::vector<gpu::GpuThrottleState>& readings, bool any_time) {
  // Holds pointers into readings, which must stay unchanged during the merge. If an index occurs
  // twice, the later reading wins.
  std::map<std::uint32_t, const gpu::GpuThrottleState*> by_index;
  for (const gpu::GpuThrottleState& reading : readings) by_index[reading.index] = &reading;
  for (gpu::GpuSample& sample : samples) {
    const auto found = by_index.find(sample.index);
    if (found == by_index.end()) continue;
    const gpu::GpuThrottleState& reading = *found->second;
    sample.throttle_reasons = reading.reasons;
    // A reading without a clock keeps the one already sampled, whereas the reasons above are
    // replaced whatever they hold.
    if (reading.clock_sm_mhz) sample.clock_sm_mhz = reading.clock_sm_mhz;
    // Unless any_time is set, a sampled_at of 0 leaves the sample's throttle_at alone.
    if (any_time || reading.sampled_at >= 1) sample.throttle_at = reading.sampled_at;
  }
}

util::Task<std::vector<gpu::GpuSample>> read_throttled_samples(
    std::shared_ptr<gpu::GpuBackend> backend) {
  // One blocking job for both readings: the throttle reading needs the sampled indices.
  auto job = [backend] {
    std::vector<gpu::GpuSample> samples;
    if (!backend) return samples;
    auto sampled = backend->sample_gpus();
    // A failed sampling and a machine without GPUs look the same to the caller: an empty list.
    if (!sampled || sampled->empty()) return samples;
    samples = std::move(*sampled);
    std::vector<std::uint32_t> indices;
    indices.reserve(samples.size());
    for (const gpu::GpuSample& sample : samples) indices.push_back(sample.index);
    // If this reading fails, the samples are still returned, just without the merged throttle
    // data.
    if (auto throttles = backend->read_throttle_reasons(indices)) {
      merge_throttle_readings(samples, *throttles, false);
    }
    return samples;
  };
  // The job holds its own shared pointer to the backend, which keeps it alive while the job runs.
  auto reading = util::spawn_blocking(std::move(job));
  co_return co_await std::move(reading);
}

}  // namespace velmora::monitor
