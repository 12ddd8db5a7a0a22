/*
 * Replaces a transfer grant that a peer refused. Transfers from one peer share a PeerGrantRefresh
 * whose cell holds the current grant. refresh_peer_grant reads that cell first and turns to the
 * controller only while the cell still holds the refused grant; a new grant is written back before
 * it is returned. The request id and payload functions are handed to the host's request handling
 * as callbacks.
 */
#include "modules/staging/peer/grant.hpp"

#include <atomic>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "module/host.hpp"
#include "module/outbound.hpp"
#include "module/requests.hpp"

namespace velmora::staging {

std::shared_ptr<const PeerGrantRefresh> new_peer_grant_refresh(std::string source_node_id,
                                                               std::string kind,
                                                               std::optional<std::string> repo_id,
                                                               std::optional<std::string> revision,
                                                               std::string initial_grant) {
  // The const covers the cell's pointer, not the state behind it, so holders of this shared object
  // can still replace the grant.
  return std::make_shared<const PeerGrantRefresh>(PeerGrantRefresh{
      std::move(source_node_id), std::move(kind), std::move(repo_id), std::move(revision),
      std::make_shared<PeerGrantState>(std::move(initial_grant))});
}

std::string grant_refresh_request_id(std::string_view node_id) {
  // The sequence keeps two requests of one millisecond apart.
  static std::atomic<std::uint64_t> sequence{0};
  // fetch_add returns the old value, hence the + 1: the first request gets 1. Relaxed order is
  // enough because only uniqueness matters and no other data is published through the counter.
  const std::uint64_t n = sequence.fetch_add(1, std::memory_order_relaxed) + 1;
  return fmt::format("{}-grant-{}-{}", node_id, core::unix_millis_now(), n);
}

json::OJson grant_refresh_request_payload(const PeerGrantRefresh& refresh,
                                          const std::string& request_id) {
  json::OJson payload = json::OJson::object();
  payload["requestId"] = request_id;
  payload["sourceNodeId"] = refresh.source_node_id;
  payload["kind"] = refresh.kind;
  // An unknown repository or revision leaves its key out instead of sending null.
  if (refresh.repo_id) payload["hfRepo"] = *refresh.repo_id;
  if (refresh.revision) payload["revision"] = *refresh.revision;
  return payload;
}

util::Task<std::expected<std::string, std::string>> refresh_peer_grant(
    std::shared_ptr<const PeerGrantRefresh> refresh,
    std::shared_ptr<const core::ModuleContext> context, std::string stale_grant,
    std::chrono::steady_clock::duration timeout) {
  auto looking = lookup_peer_grant(refresh->grant);
  std::string current = co_await std::move(looking);
  // Example: two transfers are refused with grant A and the first stores B; the second then reads
  // B, sees that it differs from its stale A, and returns B without a request.
  if (current != stale_grant) co_return current;

  // The callbacks hold their shared pointers by value, so what they use lives as long as they do.
  core::ControllerRequests::PayloadBuilder payload = [refresh](const std::string& id) {
    return grant_refresh_request_payload(*refresh, id);
  };
  // Offered without waiting; a dropped request is not retried here but waited out, so a stalled
  // link costs the transfer its time limit and no more.
  std::function<bool(const core::WsMessage&)> send = [context](const core::WsMessage& request) {
    core::send_worker_event(context->outbound, request);
    return true;
  };
  core::ControllerRequests::IdMaker make_id = [node = context->node_id] {
    return grant_refresh_request_id(node);
  };
  auto asking = context->host->requests().ask<core::CmdTransferGrantRefreshResponsePayload>(
      core::kTransferGrantRefresh, std::move(payload), std::move(send), timeout,
      core::is_grant_refresh_answer, std::move(make_id));
  auto answered = co_await std::move(asking);
  if (!answered) {
    switch (answered.error()) {
      case core::AskError::kClosed:
        co_return std::unexpected(std::string(kGrantRefreshClosed));
      // An unsent request and an expired wait give the caller the same text.
      case core::AskError::kNotSent:
      case core::AskError::kTimedOut:
        break;
    }
    co_return std::unexpected(std::string(kGrantRefreshTimedOut));
  }
  // Returning here, before the store, leaves the cell's grant untouched.
  if (answered->error) co_return std::unexpected(std::move(*answered->error));
  std::string fresh = std::move(*answered->grant);
  // Passed without a move because fresh is also the return value.
  auto storing = store_peer_grant(refresh->grant, fresh);
  co_await std::move(storing);
  co_return fresh;
}

}  // namespace velmora::staging
