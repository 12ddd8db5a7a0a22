// How loaded the inference engines are: their "/metrics" pages in the Prometheus text exposition
// format, read for the engine releases whose metric names are known.
//
// EngineMetrics is a process-wide host service (module host, made on first use): the launchers
// and the connection start fill its targets table, the timeline sampler runs one scrape pass per
// tick, the live statistics stream reads the samples of the last finished pass. Scrape failures
// never surface as errors: a failed probe logs a warning and leaves its workload out of the pass.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/sync.hpp"
#include "util/task.hpp"

namespace velmora::metrics {

// At most this many probes of one pass are in flight at any time.
inline constexpr std::size_t kMaxProbesInFlight = 8;
// Bounds one probe's whole exchange: connection, request, headers and body.
inline constexpr std::chrono::seconds kProbeTimeout{1};
// A larger metrics page is refused; a page of exactly this size is read.
inline constexpr std::uint64_t kMaxMetricsPageBytes = 1048576;

// One of the known engine releases (an index into the release table).
struct EngineRelease {
  std::uint8_t index = 0;
  friend bool operator==(EngineRelease, EngineRelease) = default;
};

// What a release calls its three metrics.
struct ReleaseMetrics {
  std::string_view engine;
  std::string_view tag;
  std::string_view kv_cache;
  std::string_view running;
  std::string_view waiting;
};

// The release's row of the table. `release` must come from known_engine_release.
const ReleaseMetrics& release_metrics(EngineRelease release);

// The release that `engine` (any ASCII case) and `image`'s tag (exact; a digest after the tag is
// ignored; a registry port is not a tag) name, or none: such an engine is not scraped.
std::optional<EngineRelease> known_engine_release(std::string_view engine, std::string_view image);

struct EngineMetricsTarget {
  std::string workload_id;  // container id or process workload id; the table key
  std::string host;         // where the engine's HTTP port is reached
  std::vector<std::uint32_t> gpu_ids;
  std::uint16_t port = 0;
  EngineRelease release;
  friend bool operator==(const EngineMetricsTarget&, const EngineMetricsTarget&) = default;
};

// The result of one successful probe; at least one of the three values is present.
struct EngineSample {
  std::optional<double> kv_cache_pct;  // 0 to 100
  std::optional<std::uint64_t> num_running;
  std::optional<std::uint64_t> num_waiting;
  std::string workload_id;
  std::vector<std::uint32_t> gpu_ids;
  std::uint64_t ts = 0;  // the pass time, Unix epoch milliseconds
  friend bool operator==(const EngineSample&, const EngineSample&) = default;
};

// {"ts", "workloadId", "gpuIds", then "kvCachePct", "numRunning", "numWaiting" when present}.
json::OJson engine_sample_json(const EngineSample& sample);

// One exposition line: (metric name, value), or none for blank, comment, HELP/TYPE and malformed
// lines and for values that are not finite. Labels and a time stamp are skipped. The name views
// `line`.
std::optional<std::pair<std::string_view, double>> parse_metric_line(std::string_view line);

// The largest value of the series named exactly `name` in `body`, or none when no line of it
// parses.
std::optional<double> metric_value(std::string_view body, std::string_view name);

// The sample a metrics page gives for `target` at pass time `ts`: a KV-cache fraction within
// [0, 1] becomes a percentage, counts must be whole numbers within [0, 2^53 - 1]; none when none
// of the three metrics gives a value.
std::optional<EngineSample> sample_from_page(std::string_view page,
                                             const EngineMetricsTarget& target, std::uint64_t ts);

// GET "http://{host}:{port}/metrics" on the runtime, within kProbeTimeout. The page, or the
// failure's text: "HTTP 503 Service Unavailable", "response exceeded 1 MiB", "response is not
// UTF-8", or the failed step and its network error.
util::Task<std::expected<std::string, std::string>> fetch_metrics_page(std::string host,
                                                                       std::uint16_t port);

// The process-wide targets and latest samples tables and the scrape pass. Table operations are
// callable from any thread and hold their table's mutex only for the copy or update.
class EngineMetrics {
 public:
  using Targets = std::map<std::string, EngineMetricsTarget, std::less<>>;

  // Stores `target` under its workload id, replacing an earlier entry of that id.
  void insert_target(EngineMetricsTarget target);
  // Removes `workload_id` from the targets and then from the latest samples; absent ids are
  // ignored.
  void forget_target(std::string_view workload_id);
  // Installs `targets` whole (the connection start's rebuild) and keeps only the latest samples
  // whose workload id is among them.
  void replace_targets(Targets targets);

  std::vector<EngineMetricsTarget> targets() const;  // in key order
  std::vector<EngineSample> latest_samples() const;  // in key order

  // One scrape pass at pass time `pass_ms`: probes every target (at most kMaxProbesInFlight at
  // once, as tasks on the runtime), replaces the latest samples with this pass's and returns them
  // in the order the probes finished. Passes never overlap: a second one waits for the first.
  // Must be awaited from a task of the runtime; cancelling it aborts its probes and leaves the
  // latest samples as they were.
  util::Task<std::vector<EngineSample>> scrape(std::uint64_t pass_ms);

 private:
  mutable std::mutex targets_mu_;
  Targets targets_;  // guarded by targets_mu_
  mutable std::mutex samples_mu_;
  std::map<std::string, EngineSample, std::less<>> samples_;  // guarded by samples_mu_
  util::AsyncMutex scrape_lock_;
};

}  // namespace velmora::metrics
