// The link's ways back to an identity the controller accepts. After a refused session the node
// re-enrolls from the controller-managed local token file. After the controller stopped presenting
// the pinned CA (it replaced its worker CA: this identity's trust anchor is dead) it tries the same
// file, skipping a token that still names the dead pin, and then a directed LAN re-enrollment with
// the controller that answers under a new pin. A controller that refuses tokenless re-enrollment
// leaves the node idle, waiting for an explicit token.
//
// The steps run on the runtime (awaited by the connection loop); file and host reads go to the
// blocking pool. They log, publish the enrollment health states and replace the identity on
// success; when to connect again is the loop's decision.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "config.hpp"
#include "discovery.hpp"
#include "enroll.hpp"
#include "error.hpp"
#include "gpu/backend.hpp"
#include "identity.hpp"
#include "util/task.hpp"

namespace velmora::link {

// What the recovery steps read and where re-enrollment writes.
struct RecoveryParams {
  std::shared_ptr<const core::WorkerConfig> config;  // never null
  // The GPU count sent with a LAN re-enrollment; none counts as no GPUs.
  std::shared_ptr<gpu::GpuBackend> gpu;
  EnrollOptions enroll;
  std::chrono::steady_clock::duration directed_discovery_window = std::chrono::seconds(5);
  DiscoveryOptions discovery;
};

// Re-enrolls from the controller-managed local enrollment file against `controller_url` (the
// session's URL). With a dead pin, a token that still names it is not tried. True when the node
// re-enrolled (the identity in options.identity_dir is replaced).
util::Task<bool> try_local_reenrollment(std::shared_ptr<const core::WorkerConfig> config,
                                        std::string controller_url,
                                        std::optional<std::string> dead_pin, EnrollOptions options);

// After the controller refused the session for `reason`: try_local_reenrollment, else the remedy
// in the log (a fresh token from the operator, or the wait for the controller to publish one).
// True when the node re-enrolled.
util::Task<bool> recover_refused_session(std::string reason, std::string controller_url,
                                         RecoveryParams params);

// Whether a session error says the controller does not present the pinned CA.
bool trust_anchor_dead(const core::WorkerError& error);

// Recovery from a dead trust anchor (`error` as trust_anchor_dead accepted it): local
// re-enrollment with the dead pin check, then a directed LAN discovery of `controller_url` and,
// when the answer names another pin and enrollment is open, LAN re-enrollment. True when the node
// re-enrolled; false when it keeps its identity (the awaiting-enrollment health mode stays set).
// When the controller refuses tokenless re-enrollment it sets the explicit-token health mode and
// never completes: only cancellation ends it.
util::Task<bool> recover_dead_trust_anchor(core::WorkerError error, Identity identity,
                                           std::string controller_url, RecoveryParams params);

}  // namespace velmora::link
