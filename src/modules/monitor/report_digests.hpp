// The process-wide report digest table: the staging inventory publishes the digest of its cache
// report here and the heartbeat copies it, so the controller can tell whether its copy is current.
// A host service (made empty on first use, outlives sessions). Thread-safe; the lock is held only
// for the copy.
#pragma once

#include <mutex>
#include <string>

namespace velmora::monitor {

class ReportDigests {
 public:
  void publish_cache_digest(std::string digest) {
    std::lock_guard lock(mu_);
    cache_ = std::move(digest);
  }
  // The last published digest; empty until one is published.
  std::string cache_digest() const {
    std::lock_guard lock(mu_);
    return cache_;
  }

 private:
  mutable std::mutex mu_;
  std::string cache_;
};

}  // namespace velmora::monitor
