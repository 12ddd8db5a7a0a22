/*
 * Samples GPUs and engines once per tick, reports changes as events at once and gathers the
 * readings into a batch sent every kTicksPerTimeline ticks. A tick looks for a change in the GPU
 * error, passes the samples to sample_tick, which compares each GPU with its remembered throttle
 * state and temperature band, and then scrapes the engines. send_timeline adds memory and health
 * readings and empties both buffers. All this state is used without a lock, so ticks must run one
 * after another, as the loop at the end does.
 */
#include "modules/monitor/timeline.hpp"

#include <cmath>
#include <utility>

#include "host_facts.hpp"
#include "modules/monitor/periodic.hpp"

namespace velmora::monitor {

json::OJson timeline_sample_json(const GpuTimelineSample& sample) {
  json::OJson out = json::OJson::object();
  out["ts"] = sample.ts;
  out["gpuIndex"] = sample.gpu_index;
  out["util"] = number_or_null(sample.util);
  out["utilMem"] = number_or_null(sample.util_mem);
  out["vramUsed"] = sample.vram_used;
  out["ours"] = sample.ours;
  out["temp"] = number_or_null(sample.temp);
  out["power"] = number_or_null(sample.power);
  out["powerLimit"] = number_or_null(sample.power_limit);
  // Null when there is no clock, so every timeline sample has the same keys; gpu_stats_json leaves
  // its clock out instead.
  out["clockSm"] = sample.clock_sm ? json::OJson(*sample.clock_sm) : json::OJson(nullptr);
  out["throttleBits"] = sample.throttle_bits;
  return out;
}

GpuTimelineSampler::GpuTimelineSampler(std::string node_id, core::OutboundSender outbound,
                                       TimelineSources sources)
    : node_id_(std::move(node_id)), outbound_(std::move(outbound)), sources_(std::move(sources)) {}

void GpuTimelineSampler::emit(const GpuEvent& event) const {
  // Events read the clock when they are emitted, so an event's time can be slightly later than the
  // `ts` of the sample that caused it.
  emit_gpu_event(outbound_, node_id_, event, sources_.now_ms());
}

util::Task<void> GpuTimelineSampler::tick() {
  ++tick_count_;
  // One time for the whole tick: its GPU samples and its engine scrape share it, however long the
  // awaits between them take.
  const std::uint64_t now = sources_.now_ms();
  std::shared_ptr<gpu::GpuBackend> backend = sources_.gpu;

  // Jobs and their tasks are named before they are awaited: GCC 12 mishandles temporaries that
  // live across a co_await.
  auto count_job = [backend] { return backend->count_gpus(); };
  auto counting = util::spawn_blocking(std::move(count_job));
  auto count = co_await std::move(counting);
  std::optional<std::string> gpu_error;
  if (!count) gpu_error = count.error();
  // Compares text as well as presence: the same error again is silent, a different text gives
  // another gpu_error, and going from an error to none gives gpu_error_cleared.
  if (gpu_error != last_gpu_error_) {
    GpuEvent event;
    event.kind = gpu_error ? "gpu_error" : "gpu_error_cleared";
    event.error = gpu_error;
    emit(event);
    last_gpu_error_ = std::move(gpu_error);
  }

  auto sampling = read_throttled_samples(backend);
  const std::vector<gpu::GpuSample> samples = co_await std::move(sampling);
  // An empty result, which is also what a failed sampling gives, leaves the remembered throttle
  // states and bands alone, so a gap in the readings does not look like the end of throttling.
  if (!samples.empty()) sample_tick(now, samples);

  if (sources_.scrape_engines) {
    auto scraping = sources_.scrape_engines(now);
    std::vector<json::OJson> engines = co_await std::move(scraping);
    for (json::OJson& sample : engines) engine_samples_.push_back(std::move(sample));
  }

  // With nothing gathered the turn is skipped, and readings that arrive on the next tick wait for
  // the next multiple of kTicksPerTimeline.
  if (tick_count_ % kTicksPerTimeline == 0 && (!timeline_.empty() || !engine_samples_.empty())) {
    auto sending = send_timeline();
    co_await std::move(sending);
  }
}

void GpuTimelineSampler::sample_tick(std::uint64_t now,
                                     const std::vector<gpu::GpuSample>& samples) {
  const std::set<std::uint32_t> held =
      sources_.gpu_indices_in_use ? sources_.gpu_indices_in_use() : std::set<std::uint32_t>{};
  for (const gpu::GpuSample& sample : samples) {
    const std::vector<std::string> reasons =
        sample.throttle_reasons.value_or(std::vector<std::string>{});
    const bool throttling = !reasons.empty();
    // A GPU seen for the first time counts as not throttling, so one that is already throttled
    // gives throttle_start on its first sample. The reference points into the map, so the
    // assignment below is what the next tick compares with.
    bool& was_throttling = throttled_.try_emplace(sample.index, false).first->second;
    if (throttling != was_throttling) {
      GpuEvent event;
      event.gpu_index = sample.index;
      event.kind = throttling ? "throttle_start" : "throttle_end";
      // For throttle_end this list is empty but still set.
      event.reasons = reasons;
      emit(event);
      was_throttling = throttling;
    }

    TempBand& band = bands_.try_emplace(sample.index, TempBand::kNormal).first->second;
    if (const auto next = next_temp_band(band, sample.temperature)) {
      GpuEvent event;
      event.gpu_index = sample.index;
      event.kind = "temp_band";
      event.band = *next;
      event.temp = sample.temperature;
      emit(event);
      // Without this update the same temp_band event would be sent again on the next tick.
      band = *next;
    }

    GpuTimelineSample entry;
    entry.clock_sm = sample.clock_sm_mhz;  // the throttle reading's when it has one
    entry.ts = now;
    entry.util = sample.utilization;
    entry.util_mem = sample.utilization_memory;
    entry.vram_used = sample.vram_used;
    entry.temp = sample.temperature;
    entry.power = sample.power_draw;
    entry.power_limit = sample.power_limit;
    entry.throttle_bits = throttle_bits_of(reasons);
    entry.gpu_index = sample.index;
    entry.ours = held.contains(sample.index);
    timeline_.push_back(entry);
  }
}

util::Task<void> GpuTimelineSampler::send_timeline() {
  std::set<std::uint32_t> distinct;
  // The timeline holds a GPU once per tick, so indices 0, 1, 0, 1 become {0, 1} and each GPU's
  // health is read once per batch.
  for (const GpuTimelineSample& sample : timeline_) distinct.insert(sample.gpu_index);
  const std::vector<std::uint32_t> indices(distinct.begin(), distinct.end());
  struct Resources {
    link::MemoryGb memory;
    std::vector<gpu::GpuHealthCounters> health;
  };
  auto job = [backend = sources_.gpu, indices, proc_root = sources_.proc_root] {
    Resources out;
    out.memory = link::read_memory_gb(proc_root);
    // A batch may hold engine samples alone; then there is no GPU to ask about, and only the
    // memory is read.
    if (!indices.empty()) {
      auto health = backend->read_gpu_health(indices);
      if (health) out.health = std::move(*health);
    }
    return out;
  };
  auto reading = util::spawn_blocking(std::move(job));
  Resources resources = co_await std::move(reading);

  // Both buffers are emptied whether or not the channel takes the message: a dropped batch is not
  // sent again, and the buffers do not grow while the channel stays full.
  std::vector<GpuTimelineSample> samples = std::exchange(timeline_, {});
  std::vector<json::OJson> engines = std::exchange(engine_samples_, {});
  const std::uint64_t sampled_at = sources_.now_ms();

  json::OJson payload = json::OJson::object();
  payload["nodeId"] = node_id_;
  json::OJson& samples_json = payload["samples"] = json::OJson::array();
  for (const GpuTimelineSample& sample : samples) {
    samples_json.push_back(timeline_sample_json(sample));
  }
  payload["engineSamples"] = json::OJson(std::move(engines));
  // Left out when there are no readings, whereas "samples" and "engineSamples" are sent even as
  // empty arrays.
  if (!resources.health.empty()) {
    json::OJson& health = payload["health"] = json::OJson::array();
    for (const gpu::GpuHealthCounters& counters : resources.health) {
      health.push_back(health_counters_json(counters));
    }
  }
  payload["ramUsedGb"] = resources.memory.used;
  payload["ramFreeGb"] = resources.memory.free;
  payload["resourcesSampledAt"] = sampled_at;
  core::send_worker_event(outbound_,
                          core::worker_message("worker:gpu_timeline", std::move(payload)));
}

util::Task<void> run_gpu_timeline_sampler(std::shared_ptr<GpuTimelineSampler> sampler,
                                          std::chrono::steady_clock::duration period) {
  auto loop = run_periodically(period, [sampler] { return sampler->tick(); });
  co_await std::move(loop);
}

}  // namespace velmora::monitor
