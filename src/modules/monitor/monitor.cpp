/*
 * Turns controller commands and periodic ticks into GPU readings, answers and events. The live
 * stream and the crash snapshot both collect samples through the backend on the blocking pool and
 * render them with gpu_stats_json, so a GPU has the same shape in both. The background tasks get
 * their backend, clock and services when the module starts, while commands look theirs up in the
 * context at each call. The module's own mutable state is the live stream's handle, which starting
 * and stopping change under one mutex.
 */
#include "modules/monitor/monitor.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "engine_metrics.hpp"
#include "gpu/workloads.hpp"
#include "module/host.hpp"
#include "modules/cache/status.hpp"
#include "modules/monitor/gpu_events.hpp"
#include "modules/monitor/periodic.hpp"
#include "util/text.hpp"
#include "xid_journal.hpp"

namespace velmora::monitor {

namespace {

constexpr std::string_view kUuidsNotArray = "gpuUuids must be an array";
constexpr std::string_view kInvalidUuid = "gpuUuids holds an invalid UUID";
constexpr std::string_view kBadSince = "since must be a non-negative epoch-ms";

std::vector<std::uint32_t> indices_of(const std::vector<gpu::GpuSample>& samples) {
  std::vector<std::uint32_t> indices;
  indices.reserve(samples.size());
  for (const gpu::GpuSample& sample : samples) indices.push_back(sample.index);
  return indices;
}

// A JSON integer that fits a signed 64-bit value and is not negative.
std::optional<std::int64_t> epoch_ms_of(const json::Value& value) {
  // Zero passes and -1 does not. A value that as_i64 cannot give as an integer ends in the same
  // empty result as a negative one.
  const std::optional<std::int64_t> ms = value.as_i64();
  if (!ms || *ms < 0) return std::nullopt;
  return ms;
}

}  // namespace

json::OJson gpu_stats_json(const gpu::GpuSample& sample) {
  json::OJson out = json::OJson::object();
  out["index"] = sample.index;
  out["name"] = sample.name;
  out["vram_total"] = sample.vram_total;
  out["vram_used"] = sample.vram_used;
  out["ours"] = sample.ours;
  out["vram_free"] = sample.vram_free;
  out["utilization"] = number_or_null(sample.utilization);
  out["utilization_memory"] = number_or_null(sample.utilization_memory);
  out["temperature"] = number_or_null(sample.temperature);
  out["power_draw"] = number_or_null(sample.power_draw);
  out["power_limit"] = number_or_null(sample.power_limit);
  // These three are left out when absent, unlike the readings above, which keep their key and turn
  // null.
  if (sample.clock_sm_mhz) out["clock_sm_mhz"] = *sample.clock_sm_mhz;
  if (sample.throttle_reasons) out["throttle_reasons"] = *sample.throttle_reasons;
  if (sample.throttle_at) out["throttle_at"] = *sample.throttle_at;
  return out;
}

std::vector<std::uint32_t> crash_gpu_selection(const json::Value& payload) {
  std::vector<std::uint32_t> selected;
  const json::Value* ids = payload.find("gpuIds");
  const json::Value::Array* list = ids ? ids->if_array() : nullptr;
  if (list == nullptr) return selected;
  // Unusable elements are skipped rather than rejected: [1, -1, 4294967296] gives {1}. A list of
  // nothing but unusable elements, such as [-1], therefore gives an empty selection, which
  // crash_diagnostic takes as all GPUs.
  for (const json::Value& id : *list) {
    const std::optional<std::int64_t> index = id.as_i64();
    if (index && *index >= 0 && *index <= std::numeric_limits<std::uint32_t>::max()) {
      selected.push_back(static_cast<std::uint32_t>(*index));
    }
  }
  return selected;
}

std::expected<XidQuery, core::ModuleError> read_xid_query(const json::Value& payload) {
  const json::Value* uuids = payload.find("gpuUuids");
  const json::Value::Array* list = uuids ? uuids->if_array() : nullptr;
  // A missing key and a value of another type both leave the list null and get the same answer.
  if (list == nullptr) {
    return std::unexpected(core::ModuleError::bad_payload(std::string(kUuidsNotArray)));
  }
  XidQuery query;
  for (const json::Value& item : *list) {
    const std::string* text = item.if_string();
    // Anything but a string becomes an empty view, so it fails the same check as a blank string.
    // The length limit is in bytes and applies after trimming: 128 bytes pass, 129 do not, and
    // surrounding spaces do not count.
    const std::string_view uuid = text ? util::trim_unicode(*text) : std::string_view();
    if (uuid.empty() || uuid.size() > kMaxXidUuidBytes) {
      return std::unexpected(core::ModuleError::bad_payload(std::string(kInvalidUuid)));
    }
    query.uuids.emplace_back(uuid);
  }
  // Checked after the entries, so 65 valid UUIDs fail for their number, but 65 with a blank one
  // among them fail for the invalid UUID. An empty array passes the loop untouched and is caught
  // here.
  if (query.uuids.empty() || query.uuids.size() > kMaxXidQueryUuids) {
    return std::unexpected(core::ModuleError::bad_payload(
        fmt::format("gpuUuids must hold 1..={} entries", kMaxXidQueryUuids)));
  }
  const json::Value* since = payload.find("since");
  // A missing "since" and an unusable one give the same error; there is no default start time.
  const std::optional<std::int64_t> ms = since ? epoch_ms_of(*since) : std::nullopt;
  if (!ms) return std::unexpected(core::ModuleError::bad_payload(std::string(kBadSince)));
  query.since = *ms;
  return query;
}

util::Task<bool> send_gpu_stats(std::shared_ptr<const core::ModuleContext> context) {
  // Answering false is what ends the loop in run_gpu_stats_stream. A channel that closes later,
  // during the sampling, still gets true here, and the stream ends at its next tick.
  if (context->outbound.is_closed()) co_return false;
  auto reading = read_throttled_samples(context->gpu);
  std::vector<gpu::GpuSample> samples = co_await std::move(reading);

  core::ModuleHost& host = *context->host;
  // Read once, after the sampling, so every GPU of the message is judged against the same set of
  // held indices. Whatever `ours` the samples came with is overwritten.
  const std::set<std::uint32_t> held =
      host.service_or_default<gpu::GpuWorkloadRegistry>()->gpu_indices_in_use();
  for (gpu::GpuSample& sample : samples) sample.ours = held.contains(sample.index);

  json::OJson payload = json::OJson::object();
  payload["nodeId"] = context->node_id;
  // Each array is filled before the next key is added to the payload, so its reference is not used
  // after an insertion that could move the members.
  json::OJson& gpus = payload["gpus"] = json::OJson::array();
  for (const gpu::GpuSample& sample : samples) gpus.push_back(gpu_stats_json(sample));
  json::OJson& engines = payload["engineSamples"] = json::OJson::array();
  for (const metrics::EngineSample& sample :
       host.service_or_default<metrics::EngineMetrics>()->latest_samples()) {
    engines.push_back(metrics::engine_sample_json(sample));
  }
  core::send_worker_event(context->outbound,
                          core::worker_message("worker:gpu_stats", std::move(payload)));
  co_return true;
}

util::Task<void> run_gpu_stats_stream(std::shared_ptr<const core::ModuleContext> context,
                                      std::chrono::steady_clock::duration period) {
  // The closure holds the context between ticks and passes a copy of the pointer to each one, so
  // the context outlives a sampling in progress.
  auto loop = run_periodically_while(
      period, [context = std::move(context)] { return send_gpu_stats(context); });
  co_await std::move(loop);
}

util::Task<core::ModuleResult> crash_diagnostic(json::Value payload,
                                                std::shared_ptr<core::ModuleContext> context,
                                                MonitorOptions options) {
  // Parsed before anything is awaited, and bad input cannot fail here: the remaining errors of
  // this command are a missing backend and a failed sampling.
  const std::vector<std::uint32_t> selection = crash_gpu_selection(payload);
  std::shared_ptr<gpu::GpuBackend> backend = context->gpu;
  if (!backend) co_return std::unexpected(core::ModuleError::failed("GPU layer unavailable"));

  struct Snapshot {
    std::vector<gpu::GpuSample> samples;
    std::vector<std::string> uuids;
    std::uint64_t sampled_at = 0;
    std::vector<gpu::GpuHealthCounters> health;
    std::optional<std::string> driver_version;
    std::optional<std::string> boot_id;
  };
  // Every backend call of the snapshot in one blocking job, in the order the answer is built.
  auto job = [backend, selection, options]() -> gpu::GpuBackend::Result<Snapshot> {
    // The one reading the snapshot cannot do without. A failure of the throttle, inventory or
    // health reading below leaves its part empty, and the answer is still given.
    auto samples = backend->sample_gpus();
    if (!samples) return std::unexpected(std::move(samples.error()));
    Snapshot out;
    const std::set<std::uint32_t> selected(selection.begin(), selection.end());
    for (gpu::GpuSample& sample : *samples) {
      // Only an empty selection means all GPUs. On a node with GPUs 0 and 1, a selection of {1, 7}
      // keeps GPU 1, while {7} keeps none and the answer has an empty "gpus" array.
      if (selected.empty() || selected.contains(sample.index)) out.samples.push_back(sample);
    }
    const std::vector<std::uint32_t> indices = indices_of(out.samples);
    auto throttles = backend->read_throttle_reasons(indices);
    if (throttles) merge_throttle_readings(out.samples, *throttles, true);
    // The inventory covers the whole node, so it is narrowed to the GPUs that were actually
    // sampled, not to the requested indices.
    const std::set<std::uint32_t> wanted(indices.begin(), indices.end());
    if (auto listed = backend->list_gpus()) {
      for (const gpu::GpuInventoryEntry& entry : *listed) {
        if (!wanted.contains(entry.index)) continue;
        // A MIG entry contributes the UUID of its parent GPU, so several MIG entries of one GPU
        // can add the same UUID more than once. Entries without a UUID are passed over, and their
        // Xid events are then not asked for.
        const std::optional<std::string>& uuid =
            entry.kind == "mig" ? entry.parent_gpu_uuid : entry.gpu_uuid;
        if (uuid) out.uuids.push_back(*uuid);
      }
    }
    // Taken once the samples are in; this time also anchors the Xid window below.
    out.sampled_at = options.now_ms();
    if (auto health = backend->read_gpu_health(indices)) out.health = std::move(*health);
    out.driver_version = backend->read_driver_version();
    out.boot_id = gpu::read_boot_id(options.boot_id_file);
    return out;
  };
  auto taking = util::spawn_blocking(std::move(job));
  auto snapshot = co_await std::move(taking);
  if (!snapshot) co_return std::unexpected(core::ModuleError::failed(std::move(snapshot.error())));

  std::shared_ptr<gpu::XidJournalState> journal =
      gpu::xid_journal_of(*context->host, options.boot_id_file);
  // The window start is computed in signed arithmetic: a snapshot at 1000000 asks for events since
  // 700000, and a test clock at 1000 gives -299000 instead of wrapping round to a huge unsigned
  // number.
  const gpu::XidJournalReport xids =
      gpu::collect_xid_events(*journal, snapshot->uuids,
                              static_cast<std::int64_t>(snapshot->sampled_at) - kCrashXidWindowMs);

  json::OJson answer = json::OJson::object();
  answer["sampledAt"] = snapshot->sampled_at;
  json::OJson& gpus = answer["gpus"] = json::OJson::array();
  for (const gpu::GpuSample& sample : snapshot->samples) gpus.push_back(gpu_stats_json(sample));
  json::OJson& health = answer["health"] = json::OJson::array();
  for (const gpu::GpuHealthCounters& counters : snapshot->health) {
    health.push_back(health_counters_json(counters));
  }
  answer["xidJournal"] = gpu::serialize_xid_journal_report(xids);
  if (snapshot->driver_version) answer["driverVersion"] = *snapshot->driver_version;
  if (snapshot->boot_id) answer["bootId"] = *snapshot->boot_id;
  co_return answer;
}

core::ModuleStatus monitor_status(const gpu::GpuBackend& backend) {
  auto count = backend.count_gpus();
  // The error is moved into the status as its detail text, so the controller sees the backend's
  // own words.
  if (!count) return {kMonitorModuleName, false, std::move(count.error())};
  return {kMonitorModuleName, true, fmt::format("{} GPU(s)", *count)};
}

MonitorModule::MonitorModule(MonitorOptions options) : options_(std::move(options)) {
  // The handlers capture `this`, and live_start, live_stop and xid_journal go on using the members
  // while they run, so the module must outlive their tasks. crash_diagnostic is a free coroutine
  // that gets its own copy of the options and does not touch the module once called.
  table_
      .on<json::Value>("cmd:gpu_live_start",
                       [this](json::Value, std::shared_ptr<core::ModuleContext> context) {
                         return live_start(std::move(context));
                       })
      .on<json::Value>(
          "cmd:gpu_live_stop",
          [this](json::Value, std::shared_ptr<core::ModuleContext>) { return live_stop(); })
      .on<json::Value>("cmd:gpu_crash_diagnostic",
                       [this](json::Value payload, std::shared_ptr<core::ModuleContext> context) {
                         return crash_diagnostic(std::move(payload), std::move(context), options_);
                       })
      .on<json::Value>("cmd:gpu_xid_journal",
                       [this](json::Value payload, std::shared_ptr<core::ModuleContext> context) {
                         return xid_journal(std::move(payload), std::move(context));
                       });
}

std::vector<util::TaskHandle<void>> MonitorModule::start(
    std::shared_ptr<core::ModuleContext> context) const {
  core::ModuleHost& host = *context->host;
  std::vector<util::TaskHandle<void>> tasks;

  HeartbeatSources beat;
  beat.gpu = context->gpu;
  // The heartbeat shares the host's cache report object, so each beat reads the digest current at
  // that moment.
  beat.cache_report = host.service_or_default<cache::CacheReport>();
  auto heartbeat =
      std::make_shared<Heartbeat>(context->node_id, context->outbound, std::move(beat));
  tasks.push_back(
      util::spawn(run_heartbeat(std::move(heartbeat), options_.heartbeat_period), "heartbeat"));

  tasks.push_back(util::spawn(
      run_error_report(context->node_id, context->outbound, options_.error_report_period),
      "error report"));

  TimelineSources sources;
  sources.gpu = context->gpu;
  std::shared_ptr<gpu::GpuWorkloadRegistry> workloads =
      host.service_or_default<gpu::GpuWorkloadRegistry>();
  // Asked anew on each tick, so a workload that starts or ends later is seen. Capturing the shared
  // pointer keeps the registry alive for the sampler.
  sources.gpu_indices_in_use = [workloads] { return workloads->gpu_indices_in_use(); };
  std::shared_ptr<metrics::EngineMetrics> engines =
      host.service_or_default<metrics::EngineMetrics>();
  // A coroutine lambda's captures live in the closure, not in the coroutine's frame. `engines`
  // stays valid during the scrape because the sampler keeps this function in its sources and
  // awaits the result within its own tick.
  sources.scrape_engines = [engines](std::uint64_t at) -> util::Task<std::vector<json::OJson>> {
    auto scraping = engines->scrape(at);
    std::vector<metrics::EngineSample> samples = co_await std::move(scraping);
    std::vector<json::OJson> out;
    out.reserve(samples.size());
    for (const metrics::EngineSample& sample : samples) {
      out.push_back(metrics::engine_sample_json(sample));
    }
    co_return out;
  };
  sources.proc_root = options_.proc_root;
  sources.now_ms = options_.now_ms;
  auto sampler =
      std::make_shared<GpuTimelineSampler>(context->node_id, context->outbound, std::move(sources));
  tasks.push_back(
      util::spawn(run_gpu_timeline_sampler(std::move(sampler), options_.timeline_period),
                  "gpu timeline sampler"));
  return tasks;
}

core::ModuleStatus MonitorModule::status(const core::ModuleContext& context) const {
  // Must come first, since monitor_status takes a reference and cannot be given a null backend.
  if (!context.gpu) return {kMonitorModuleName, false, "GPU layer unavailable"};
  return monitor_status(*context.gpu);
}

util::Task<core::ModuleResult> MonitorModule::live_start(
    std::shared_ptr<core::ModuleContext> context) const {
  // Fetched before the context is moved into the stream below, after which the pointer here is
  // empty.
  core::Gate& gate = context->host->gate(kMonitorModuleName);
  {
    // The lock covers abort, spawn and store together. Two starts at once therefore run one after
    // the other, and the second aborts the first one's stream instead of losing its handle.
    // Nothing is awaited while the lock is held.
    std::lock_guard lock(live_mu_);
    // A repeated start replaces the stream: the new one samples at once and the answer is the same
    // as for a first start.
    if (live_) live_->abort();
    util::TaskHandle<void> stream = util::spawn(
        run_gpu_stats_stream(std::move(context), options_.live_period), "gpu live statistics");
    gate.adopt(stream);
    live_ = std::move(stream);
  }
  json::OJson answer = json::OJson::object();
  answer["started"] = true;
  co_return answer;
}

util::Task<core::ModuleResult> MonitorModule::live_stop() const {
  bool stopped = false;
  {
    std::lock_guard lock(live_mu_);
    // Tells whether a handle was held, not whether the stream was still running. Clearing the slot
    // makes a second stop in a row answer false.
    if (live_) {
      live_->abort();
      live_.reset();
      stopped = true;
    }
  }
  json::OJson answer = json::OJson::object();
  answer["stopped"] = stopped;
  co_return answer;
}

util::Task<core::ModuleResult> MonitorModule::xid_journal(
    json::Value payload, std::shared_ptr<core::ModuleContext> context) const {
  std::expected<XidQuery, core::ModuleError> query = read_xid_query(payload);
  if (!query) co_return std::unexpected(std::move(query.error()));
  // The journal state is looked up only for a valid query; a bad payload is answered without
  // touching it.
  std::shared_ptr<gpu::XidJournalState> journal =
      gpu::xid_journal_of(*context->host, options_.boot_id_file);
  co_return gpu::serialize_xid_journal_report(
      gpu::collect_xid_events(*journal, query->uuids, query->since));
}

std::unique_ptr<core::Module> make_monitor_module(core::ModuleHost& host) {
  // The options are copied into the module, so later changes to the host's service object do not
  // reach this session.
  std::shared_ptr<MonitorOptions> options = host.service<MonitorOptions>();
  return std::make_unique<MonitorModule>(options ? *options : MonitorOptions{});
}

}  // namespace velmora::monitor
