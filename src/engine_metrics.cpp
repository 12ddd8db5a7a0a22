/*
 * Reads cache usage and request counts from the Prometheus pages of inference engines and keeps
 * the newest sample per workload. A scrape pass copies the target table and runs a bounded number
 * of probes at once; each fetches one page over HTTP, picks out the metrics its engine release
 * uses and sends back a sample or nothing. The pass gathers these through a channel and then swaps
 * in a new sample table. Targets and samples have separate mutexes that are taken one after the
 * other, never together, and an async lock keeps passes from overlapping.
 */
#include "engine_metrics.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "util/channel.hpp"
#include "util/log.hpp"
#include "util/net.hpp"
#include "util/text.hpp"

namespace velmora::metrics {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Completion errors come back as the first tuple element, so each step can turn them into a text;
// plain use_awaitable would throw.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogTarget = "gpu_velmora_worker::engine_metrics";
// Counts above this are not exact in the doubles the exposition format carries.
constexpr double kMaxExactCount = 9007199254740991.0;

// An EngineRelease is an index into this table, so a stored one changes meaning if the rows are
// reordered. Rows of one engine can differ in metric names: the two vllm rows use different cache
// metrics.
constexpr std::array<ReleaseMetrics, 4> kReleases = {{
    {"vllm", "v0.26.0", "vllm:kv_cache_usage_perc", "vllm:num_requests_running",
     "vllm:num_requests_waiting"},
    {"vllm", "v0.8.5", "vllm:gpu_cache_usage_perc", "vllm:num_requests_running",
     "vllm:num_requests_waiting"},
    {"sglang", "v0.5.17-cu129", "sglang:token_usage", "sglang:num_running_reqs",
     "sglang:num_queue_reqs"},
    {"sglang", "v0.4.5-cu124", "sglang:token_usage", "sglang:num_running_reqs",
     "sglang:num_queue_reqs"},
}};

// Unlike std::isspace this ignores the locale and is well defined for negative char values, which
// bytes of multi-byte UTF-8 text can have.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The colon has to count as a name character, or vllm:num_requests_running would be cut off after
// "vllm".
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Accepts 3.0 as 3 and gives none for 2.5, -1 or a missing metric. The upper bound also keeps the
// cast in range, since converting a double too large for the integer type is undefined.
std::optional<std::uint64_t> whole_count(std::optional<double> value) {
  if (!value || *value < 0 || std::trunc(*value) != *value || *value > kMaxExactCount) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(*value);
}

// Beast returns "<unknown-status>" for codes it has no phrase for. So 404 reads "HTTP 404 Not
// Found", while 299 is just "HTTP 299".
std::string status_text(unsigned status) {
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason.empty() || reason == "<unknown-status>") return fmt::format("HTTP {}", status);
  return fmt::format("HTTP {} {}", status, reason);
}

// One probe: its sample, if any, goes to `results`; the pass counts every message, so a probe
// always sends exactly one.
util::Task<void> probe(EngineMetricsTarget target, std::uint64_t ts,
                       util::Sender<std::optional<EngineSample>> results) {
  auto fetching = fetch_metrics_page(target.host, target.port);
  std::expected<std::string, std::string> page = co_await std::move(fetching);
  std::optional<EngineSample> sample;
  // A failed fetch is logged and still ends in an empty message below. Skipping the send would
  // leave scrape waiting for a result that never comes.
  if (!page) {
    log::warn(kLogTarget, "engine metrics probe omitted",
              {{"workload_id", target.workload_id}, {"error", page.error()}});
  } else {
    sample = sample_from_page(*page, target, ts);
  }
  (void)results.try_send(std::move(sample));
}

}  // namespace

// at() throws std::out_of_range for an index outside the table; indexes from known_engine_release
// always lie inside it.
const ReleaseMetrics& release_metrics(EngineRelease release) { return kReleases.at(release.index); }

// Identifies the release from the image tag alone. The engine name is compared without ASCII case,
// the tag exactly, so an unlisted tag gives none even for a known engine.
std::optional<EngineRelease> known_engine_release(std::string_view engine, std::string_view image) {
  // Cuts off a digest first, because "repo/vllm:v0.8.5@sha256:..." has a later colon that is not
  // the tag's.
  const std::string_view named = image.substr(0, image.find('@'));
  const std::size_t colon = named.rfind(':');
  // A slash after the last colon means the colon belongs to a registry port: "localhost:5000/vllm"
  // has no tag, while "localhost:5000/vllm:v0.8.5" has "v0.8.5".
  if (colon == std::string_view::npos || named.find('/', colon) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view tag = named.substr(colon + 1);
  for (std::size_t i = 0; i < kReleases.size(); ++i) {
    if (util::iequals_ascii(engine, kReleases[i].engine) && tag == kReleases[i].tag) {
      return EngineRelease{static_cast<std::uint8_t>(i)};
    }
  }
  return std::nullopt;
}

json::OJson engine_sample_json(const EngineSample& sample) {
  json::OJson out = json::OJson::object();
  out["ts"] = sample.ts;
  out["workloadId"] = sample.workload_id;
  out["gpuIds"] = sample.gpu_ids;
  // A value the page did not give is left out, so a reader can tell "unknown" from a real 0.
  if (sample.kv_cache_pct) out["kvCachePct"] = *sample.kv_cache_pct;
  if (sample.num_running) out["numRunning"] = *sample.num_running;
  if (sample.num_waiting) out["numWaiting"] = *sample.num_waiting;
  return out;
}

// Reads one sample line, such as name{model="a}b"} 3.0 1700000, as the pair (name, 3.0). Labels
// are skipped and whatever follows the value, such as a timestamp, is ignored. The returned name
// is a view into `line` and lives no longer than that text.
std::optional<std::pair<std::string_view, double>> parse_metric_line(std::string_view line) {
  line = trim(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  std::size_t end = 0;
  while (end < line.size() && is_name_char(line[end])) ++end;
  // Rejects a line that starts with no name or has nothing after it. It also makes the
  // rest.front() below valid.
  if (end == 0 || end == line.size()) return std::nullopt;
  const std::string_view name = line.substr(0, end);
  std::string_view rest = line.substr(end);
  if (rest.front() == '{') {
    // A closing brace inside a quoted label value does not end the label set, so quotes and
    // backslash escapes are tracked. In {m="a\"}"} the escaped quote keeps the value open, and the
    // last brace is the one found.
    bool quoted = false;
    std::size_t i = 1;
    for (; i < rest.size(); ++i) {
      const char c = rest[i];
      if (quoted && c == '\\') {
        ++i;  // the escaped character is plain, whatever it is
      } else if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && c == '}') {
        break;
      }
    }
    // The label set never closed, or an escape ran past the end; without this test substr could
    // start beyond the text and throw.
    if (i >= rest.size()) return std::nullopt;
    rest = rest.substr(i + 1);
  }
  rest = trim(rest);
  std::size_t token_end = 0;
  while (token_end < rest.size() && !is_space(rest[token_end])) ++token_end;
  const std::string_view token = rest.substr(0, token_end);
  if (token.empty()) return std::nullopt;
  double value = 0;
  const auto [stop, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  // The number must fill the token, so "3x" is refused. from_chars also understands "nan" and
  // "inf", which isfinite turns away, and reports values too large for a double as an error.
  if (ec != std::errc() || stop != token.data() + token.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return std::pair{name, value};
}

// One metric may appear once per label set; the largest wins. Series of 0.2 and 0.7 give 0.7, and
// they are not summed. None means no readable line had exactly this name.
std::optional<double> metric_value(std::string_view body, std::string_view name) {
  std::optional<double> largest;
  while (!body.empty()) {
    // On a last line without a newline, find gives npos: substr then takes all that is left, and
    // the emptied body ends the loop.
    const std::size_t newline = body.find('\n');
    const std::string_view line = body.substr(0, newline);
    body = newline == std::string_view::npos ? std::string_view{} : body.substr(newline + 1);
    const auto parsed = parse_metric_line(line);
    if (parsed && parsed->first == name && (!largest || parsed->second > *largest)) {
      largest = parsed->second;
    }
  }
  return largest;
}

std::optional<EngineSample> sample_from_page(std::string_view page,
                                             const EngineMetricsTarget& target, std::uint64_t ts) {
  const ReleaseMetrics& names = release_metrics(target.release);
  EngineSample sample;
  // The engine reports a fraction, so 0.25 becomes 25 percent. A value outside 0 to 1 is treated
  // as missing and is not clamped.
  if (const std::optional<double> kv = metric_value(page, names.kv_cache);
      kv && *kv >= 0 && *kv <= 1) {
    sample.kv_cache_pct = *kv * 100;
  }
  sample.num_running = whole_count(metric_value(page, names.running));
  sample.num_waiting = whole_count(metric_value(page, names.waiting));
  // Each value may be missing on its own, but a page with none of them yields no sample, so the
  // workload drops out of the pass.
  if (!sample.kv_cache_pct && !sample.num_running && !sample.num_waiting) return std::nullopt;
  sample.workload_id = target.workload_id;
  sample.gpu_ids = target.gpu_ids;
  sample.ts = ts;
  return sample;
}

util::Task<std::expected<std::string, std::string>> fetch_metrics_page(std::string host,
                                                                       std::uint16_t port) {
  using ErrorAndSize = std::tuple<boost::system::error_code, std::size_t>;
  // One absolute deadline covers resolving, connecting, sending and reading. Slow early steps
  // leave less time for later ones, and the total stays bounded.
  const auto deadline = std::chrono::steady_clock::now() + kProbeTimeout;
  const std::string where = fmt::format("GET http://{}:{}/metrics", host, port);
  auto failed = [&](std::string_view step, const boost::system::error_code& ec) {
    // Beast reports an expired stream deadline as its own error code, which is reworded so that
    // every kind of time-out reads alike in the log.
    const std::string why = ec == beast::error::timeout
                                ? fmt::format("no answer within {} s", kProbeTimeout.count())
                                : ec.message();
    return std::unexpected(fmt::format("{}: {}: {}", where, step, why));
  };

  auto resolving = util::resolve_with_deadline(host, port, deadline);
  util::Resolved resolved = co_await std::move(resolving);
  if (resolved.timed_out) {
    co_return std::unexpected(
        fmt::format("{}: resolve {}: no answer within {} s", where, host, kProbeTimeout.count()));
  }
  if (resolved.error) co_return failed("resolve " + host, resolved.error);

  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // Set once as a point in time, it holds for each later operation on this stream without being
  // renewed.
  stream.expires_at(deadline);
  std::tuple<boost::system::error_code, tcp::endpoint> connected =
      co_await stream.async_connect(resolved.endpoints, kUseTuple);
  if (const auto ec = std::get<0>(connected); ec) co_return failed("connect", ec);

  http::request<http::empty_body> request{http::verb::get, "/metrics", 11};
  request.set(http::field::host, fmt::format("{}:{}", host, port));
  // Together with "close" below, each probe uses its connection for a single request.
  request.set(http::field::user_agent, "gpu-velmora-worker");
  request.set(http::field::connection, "close");
  ErrorAndSize written = co_await http::async_write(stream, request, kUseTuple);
  if (const auto ec = std::get<0>(written); ec) co_return failed("send request", ec);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The status decides before the size: a refusal with a large body is still a refusal.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // Reads the header alone, so that a refusal is reported by its status without fetching its body.
  ErrorAndSize header = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
  if (const auto ec = std::get<0>(header); ec) co_return failed("read answer", ec);
  const unsigned status = parser.get().result_int();
  if (status < 200 || status > 299) co_return std::unexpected(status_text(status));
  const auto too_large = [] { return std::unexpected(std::string("response exceeded 1 MiB")); };
  // An announced length above the limit is refused before any more of the body is read. An answer
  // without Content-Length passes here and is bounded by the parser limit set next.
  if (auto announced = parser.content_length(); announced && *announced > kMaxMetricsPageBytes) {
    co_return too_large();
  }
  parser.body_limit(kMaxMetricsPageBytes);
  // An answer with no body is already complete after its header, so there is nothing further to
  // read.
  if (!parser.is_done()) {
    ErrorAndSize read = co_await http::async_read(stream, buffer, parser, kUseTuple);
    if (const auto ec = std::get<0>(read); ec == http::error::body_limit) {
      co_return too_large();
    } else if (ec) {
      co_return failed("read answer", ec);
    }
  }
  std::string body = std::move(parser.get().body());
  if (!util::is_utf8(body)) co_return std::unexpected(std::string("response is not UTF-8"));
  co_return body;
}

void EngineMetrics::insert_target(EngineMetricsTarget target) {
  std::lock_guard lock(targets_mu_);
  // The key needs its own copy, because `target`, workload_id included, is moved into the map by
  // the same call. Inserting a known id replaces its target.
  std::string key = target.workload_id;
  targets_.insert_or_assign(std::move(key), std::move(target));
}

// Removes the workload from both tables. The inner block releases the first mutex before the
// second is taken, so the two can never deadlock.
void EngineMetrics::forget_target(std::string_view workload_id) {
  {
    std::lock_guard lock(targets_mu_);
    if (auto it = targets_.find(workload_id); it != targets_.end()) targets_.erase(it);
  }
  std::lock_guard lock(samples_mu_);
  if (auto it = samples_.find(workload_id); it != samples_.end()) samples_.erase(it);
}

void EngineMetrics::replace_targets(Targets targets) {
  std::set<std::string, std::less<>> kept;
  // The ids are collected before the map is moved away, since afterwards `targets` can no longer
  // be relied on. Samples of workloads that stay are kept until the next pass.
  for (const auto& [id, target] : targets) kept.insert(id);
  {
    std::lock_guard lock(targets_mu_);
    targets_ = std::move(targets);
  }
  std::lock_guard lock(samples_mu_);
  std::erase_if(samples_, [&](const auto& entry) { return !kept.contains(entry.first); });
}

// Returns copies, so the caller can work, or suspend, without holding the mutex.
std::vector<EngineMetricsTarget> EngineMetrics::targets() const {
  std::lock_guard lock(targets_mu_);
  std::vector<EngineMetricsTarget> out;
  out.reserve(targets_.size());
  for (const auto& [id, target] : targets_) out.push_back(target);
  return out;
}

std::vector<EngineSample> EngineMetrics::latest_samples() const {
  std::lock_guard lock(samples_mu_);
  std::vector<EngineSample> out;
  out.reserve(samples_.size());
  for (const auto& [id, sample] : samples_) out.push_back(sample);
  return out;
}

util::Task<std::vector<EngineSample>> EngineMetrics::scrape(std::uint64_t pass_ms) {
  auto locking = scrape_lock_.lock();
  // Held until the coroutine ends, so a second pass waits for this one and an older pass cannot
  // overwrite a newer one's samples.
  util::AsyncMutex::Guard pass = co_await std::move(locking);
  // The pass works on this snapshot; a target inserted meanwhile is first probed by the next pass.
  const std::vector<EngineMetricsTarget> targets = this->targets();

  // Every probe sends exactly one message and at most kMaxProbesInFlight run, so the channel
  // never turns a sender away.
  auto channel = util::channel<std::optional<EngineSample>>(kMaxProbesInFlight);
  const util::Sender<std::optional<EngineSample>> results = std::move(channel.first);
  util::Receiver<std::optional<EngineSample>> finished = std::move(channel.second);
  std::vector<util::TaskHandle<void>> probes;
  // If the pass is destroyed while suspended or leaves by an exception, its probes are aborted
  // instead of running on with no one to receive them. Declared after `probes`, it is destroyed
  // first, while the handles still exist.
  struct AbortOnExit {
    std::vector<util::TaskHandle<void>>& probes;
    ~AbortOnExit() {
      for (const auto& handle : probes) handle.abort();
    }
  } abort_on_exit{probes};

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::size_t next = 0;
  std::size_t in_flight = 0;
  // Takes the next target and counts it as running. The probe gets its own copies of the target
  // and the sender, so it does not depend on references into this frame.
  const auto launch = [&] {
    probes.push_back(
        util::spawn(executor, probe(targets[next++], pass_ms, results), "engine metrics probe"));
    ++in_flight;
  };
  while (next < targets.size() && in_flight < kMaxProbesInFlight) launch();

  std::vector<EngineSample> samples;
  // Each message frees one slot, which is refilled at once. With a limit of 8 and 10 targets, 8
  // start, the first two results start the other two, and the loop ends after the tenth message.
  while (in_flight > 0) {
    auto receiving = finished.recv();
    std::optional<std::optional<EngineSample>> done = co_await std::move(receiving);
    --in_flight;
    // The outer optional comes from the channel, the inner one from the probe. An empty inner
    // value means the probe produced no sample.
    if (done && *done) samples.push_back(std::move(**done));
    if (next < targets.size()) launch();
  }

  // The new table is built without the lock and then replaces the old one whole. A workload whose
  // probe failed this time therefore disappears from latest_samples instead of showing an outdated
  // value.
  std::map<std::string, EngineSample, std::less<>> table;
  for (const EngineSample& sample : samples) table.insert_or_assign(sample.workload_id, sample);
  {
    std::lock_guard lock(samples_mu_);
    samples_ = std::move(table);
  }
  co_return samples;
}

}  // namespace velmora::metrics
