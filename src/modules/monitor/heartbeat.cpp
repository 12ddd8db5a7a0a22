/*
 * Builds one small status message per tick and offers it to the outbound channel. A tick counts
 * the GPUs on the blocking pool, then takes the next sequence number, reads the two digests and
 * sends. The sequence counter is used without a lock; run_heartbeat keeps ticks apart by awaiting
 * each one before the next.
 */
#include "modules/monitor/heartbeat.hpp"

#include <utility>

#include "modules/cache/status.hpp"
#include "modules/monitor/periodic.hpp"

namespace velmora::monitor {

json::OJson heartbeat_payload(const std::string& node_id, std::uint64_t seq,
                              const std::string& containers_digest, const std::string& cache_digest,
                              const std::optional<std::string>& gpu_error) {
  json::OJson payload = json::OJson::object();
  payload["nodeId"] = node_id;
  payload["seq"] = seq;
  json::OJson digests = json::OJson::object();
  digests["containers"] = containers_digest;
  digests["cache"] = cache_digest;
  payload["digests"] = std::move(digests);
  payload["gpuError"] = gpu_error ? json::OJson(*gpu_error) : json::OJson(nullptr);
  return payload;
}

Heartbeat::Heartbeat(std::string node_id, core::OutboundSender outbound, HeartbeatSources sources)
    : node_id_(std::move(node_id)), outbound_(std::move(outbound)), sources_(std::move(sources)) {}

util::Task<void> Heartbeat::tick() {
  std::optional<std::string> gpu_error;
  // Without a backend the count is skipped and gpuError goes out as null, just as after a
  // successful count. Only the error text is kept; the number of GPUs is discarded.
  if (sources_.gpu) {
    // Named before it is awaited: GCC 12 mishandles temporaries that live across a co_await.
    auto job = [backend = sources_.gpu] { return backend->count_gpus(); };
    auto counting = util::spawn_blocking(std::move(job));
    auto count = co_await std::move(counting);
    if (!count) gpu_error = std::move(count.error());
  }
  const std::uint64_t seq = seq_++;
  const std::string containers =
      sources_.managed_containers ? sources_.managed_containers().fingerprint : std::string();
  const std::string cache = sources_.cache_report ? sources_.cache_report->digest() : std::string();
  core::send_worker_event(
      outbound_,
      core::worker_message("worker:heartbeat",
                           heartbeat_payload(node_id_, seq, containers, cache, gpu_error)));
}

util::Task<void> run_heartbeat(std::shared_ptr<Heartbeat> heartbeat,
                               std::chrono::steady_clock::duration period) {
  // The closure shares ownership of the heartbeat, so it stays alive between ticks for as long as
  // the loop runs.
  auto loop = run_periodically(period, [heartbeat] { return heartbeat->tick(); });
  co_await std::move(loop);
}

}  // namespace velmora::monitor
