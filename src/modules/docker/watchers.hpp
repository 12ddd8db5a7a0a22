// The docker module's two background tasks for a controller session.
//
// The availability watcher keeps the GPU workload registry and the managed-container cell in step
// with the engine (a tick at once, then every period). When the session began without an engine
// it instead watches for the engine's return and then asks the session to reconnect, so the
// worker registers again with "docker": true; it ends after asking.
//
// The events watcher follows the engine's container events and turns those of worker-managed
// containers ("infer-", "bench-infer-", "engine-test-", "recipe-") into GPU workload ends,
// staging clean-up and "worker:container_event" events; companion app containers ("vlmr-app-")
// only send events. When the stream ends, fails or carries something that is not an event, it
// warns, waits and subscribes again; events of the gap are not replayed, the fresh listing taken
// at every subscription and the reconcile cover them.
//
// Both are tasks of the session: they run until aborted (the module's gate adopts them) and never
// report engine errors to the controller. They share only process-wide state, each lock held for
// one update.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "module.hpp"
#include "modules/docker/engine_client.hpp"
#include "util/task.hpp"

namespace velmora::gpu {
class GpuWorkloadRegistry;
}

namespace velmora::core {
class ModuleHost;
}

namespace velmora::docker {

struct WatcherTimes {
  std::chrono::steady_clock::duration tick = std::chrono::seconds(60);
  // Opening the engine and its ping, together, when looking for its return.
  std::chrono::steady_clock::duration recovery_bound = std::chrono::seconds(2);
  std::chrono::steady_clock::duration resubscribe_delay = std::chrono::seconds(5);
};

// How the watchers open the engine: the session's socket when it names one, else DOCKER_HOST's.
struct EngineAccess {
  std::string api_version;
  std::chrono::steady_clock::duration request_timeout;
  std::expected<EngineClient, std::string> open(const core::ModuleContext& context) const;
};

// The host's EngineAccess service (a test's API version), else the product's version and time-out.
// For the callers outside the docker module that open the engine themselves.
EngineAccess engine_access(const core::ModuleHost& host);

// The managed containers among every container of the engine (running or not); empty when the
// listing fails.
util::Task<std::vector<core::ManagedContainer>> refresh_managed_containers(EngineClient client);

// FNV-1a 64 (lower-case hex) of the entries rendered "id/name", sorted, joined by "\n": the same
// set in any order gives the same text.
std::string managed_containers_fingerprint(const std::vector<core::ManagedContainer>& containers);

// refresh_managed_containers, then its list and fingerprint into the managed-container cell.
util::Task<void> store_managed_containers(EngineClient client);

// Ends every running workload whose name is not a running managed container (except those
// self-tracked), then registers each running managed container that has GPU device
// requests under its id. A failed listing changes nothing; a failed inspection skips that one.
util::Task<void> reconcile_managed_containers(EngineClient client,
                                              gpu::GpuWorkloadRegistry& workloads);

util::Task<void> watch_docker_availability(std::optional<EngineClient> client,
                                           std::shared_ptr<core::ModuleContext> context,
                                           EngineAccess access, WatcherTimes times);

util::Task<void> watch_docker_events(EngineClient client,
                                     std::shared_ptr<core::ModuleContext> context,
                                     WatcherTimes times);

// Cuts the engine's event stream into JSON objects, whatever the pieces it arrives in: one object
// per line as dockerd writes them, or objects back to back. It does not parse them, but it follows
// strings and the nesting of objects and arrays, so that an object ends only at the brace that
// closes it. Anything between objects other than white space, a closing brace or bracket that does
// not match what it would close, or an object longer than kMaxEvent, is an error after which the
// splitter yields nothing more.
class EventSplitter {
 public:
  static constexpr std::size_t kMaxEvent = 1024 * 1024;

  void feed(std::string_view bytes);
  // The next complete object's text, if one is buffered.
  std::optional<std::string> next();
  bool failed() const { return failed_; }
  // Whether bytes of an unfinished object are buffered.
  bool partial() const;

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;  // buffer_[start_, scanned_) is scanned and inside the current object
  std::size_t start_ = 0;
  std::string closers_;  // what closes each object or array the scan is in, innermost last
  bool in_string_ = false;
  bool escaped_ = false;
  bool failed_ = false;
};

}  // namespace velmora::docker
