// Renewal of the transfer grant a LAN peer refused: the controller is asked for a new one over the
// control connection, and every later transfer from that peer in the operation uses it.
//
// Concurrent refreshes of one peer collapse: a transfer whose refused grant is no longer the
// current one retries with the current one without asking. Grants are secrets: nothing here logs
// one.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "module.hpp"
#include "modules/staging/stage_errors.hpp"
#include "util/json.hpp"
#include "util/task.hpp"

namespace velmora::staging {

inline constexpr std::chrono::seconds kGrantRefreshTimeout{15};

inline constexpr std::string_view kGrantRefreshTimedOut =
    "controller timed out refreshing the peer grant";
inline constexpr std::string_view kGrantRefreshClosed =
    "controller closed the grant refresh response";

// One peer source of an operation, shared by the transfers that use it. Only the grant cell
// changes, behind its own lock.
struct PeerGrantRefresh {
  std::string source_node_id;
  std::string kind;  // "models" or "registry"
  std::optional<std::string> repo_id;
  std::optional<std::string> revision;
  std::shared_ptr<PeerGrantState> grant;
};

std::shared_ptr<const PeerGrantRefresh> new_peer_grant_refresh(std::string source_node_id,
                                                               std::string kind,
                                                               std::optional<std::string> repo_id,
                                                               std::optional<std::string> revision,
                                                               std::string initial_grant);

// "{node}-grant-{unix ms}-{n}", n counting the process's refresh requests from 1.
std::string grant_refresh_request_id(std::string_view node_id);

// {"requestId", "sourceNodeId", "kind"} and, when known, "hfRepo" and "revision".
json::OJson grant_refresh_request_payload(const PeerGrantRefresh& refresh,
                                          const std::string& request_id);

// The grant to retry with after `stale_grant` was refused: the cell's grant when another transfer
// has already renewed it, else a new one from the controller (stored in the cell). The request is
// offered to the context's outbound channel without waiting; a full channel drops it with a
// warning and the refresh then ends by its time limit. Fails with kGrantRefreshTimedOut,
// kGrantRefreshClosed or the controller's error text; a failure leaves the cell as it was.
util::Task<std::expected<std::string, std::string>> refresh_peer_grant(
    std::shared_ptr<const PeerGrantRefresh> refresh,
    std::shared_ptr<const core::ModuleContext> context, std::string stale_grant,
    std::chrono::steady_clock::duration timeout = kGrantRefreshTimeout);

}  // namespace velmora::staging
