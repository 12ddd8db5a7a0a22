// The heartbeat: every 10 s a small "worker:heartbeat" with a sequence number, the digests by
// which the controller tells whether its copies of the container list and the cache report are
// current, and the GPU library's error. One per controller connection; the sequence restarts at 0
// with every connection. tick() must not overlap itself; the GPU call runs on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config.hpp"
#include "gpu/backend.hpp"
#include "module/outbound.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::cache {
class CacheReport;
}

namespace velmora::monitor {

inline constexpr std::chrono::seconds kHeartbeatPeriod{10};

struct HeartbeatSources {
  std::shared_ptr<gpu::GpuBackend> gpu;
  // The managed-container cell; only its fingerprint is sent.
  std::function<core::ManagedContainers()> managed_containers = [] {
    return core::snapshot_managed_containers();
  };
  // The cache report whose digest is sent; null reads as nothing published.
  std::shared_ptr<const cache::CacheReport> cache_report;
};

// "nodeId", "seq", "digests" {"containers", "cache"}, "gpuError" (null when none).
json::OJson heartbeat_payload(const std::string& node_id, std::uint64_t seq,
                              const std::string& containers_digest, const std::string& cache_digest,
                              const std::optional<std::string>& gpu_error);

class Heartbeat {
 public:
  Heartbeat(std::string node_id, core::OutboundSender outbound, HeartbeatSources sources);

  // Offers one heartbeat without waiting. The sequence number is spent even when the channel
  // drops it (full: with the usual warning; closed: silently), so the controller sees the gap.
  util::Task<void> tick();

  std::uint64_t next_seq() const { return seq_; }

 private:
  std::string node_id_;
  core::OutboundSender outbound_;
  HeartbeatSources sources_;
  std::uint64_t seq_ = 0;
};

util::Task<void> run_heartbeat(std::shared_ptr<Heartbeat> heartbeat,
                               std::chrono::steady_clock::duration period = kHeartbeatPeriod);

}  // namespace velmora::monitor
