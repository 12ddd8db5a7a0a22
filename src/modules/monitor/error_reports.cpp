/*
 * Moves diagnostics from the ring to the controller channel, one message per entry, on a periodic
 * tick. A drain takes everything out of the ring, so send_error_reports must account for each
 * count and entry it holds: it sends them or requeues them. Counts above the cap are folded or put
 * back before the first send.
 */
#include "modules/monitor/error_reports.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "modules/monitor/periodic.hpp"

namespace velmora::monitor {

namespace {

// Added in 64 bits and then capped, so the result stays at the 32-bit maximum instead of wrapping
// to a small count.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  const std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

json::OJson error_report_payload(const std::string& node_id, const core::DiagnosticEntry& entry,
                                 std::uint32_t dropped) {
  json::OJson payload = json::OJson::object();
  payload["nodeId"] = node_id;
  payload["tag"] = std::string(core::diagnostic_category_text(entry.category));
  payload["name"] = entry.name;
  payload["message"] = entry.message;
  payload["frames"] = entry.frames;
  if (entry.context) payload["context"] = *entry.context;
  payload["occurrences"] = std::min(entry.occurrences, kErrorReportCountCap);
  payload["dropped"] = std::min(dropped, kErrorReportCountCap);
  return payload;
}

void send_error_reports(core::DiagnosticsRing& ring, const core::OutboundSender& outbound,
                        const std::string& node_id) {
  // Tested before draining, so a closed channel leaves the ring untouched.
  if (outbound.is_closed()) return;
  core::DrainedDiagnostics drained = ring.drain();
  if (drained.entries.empty()) return;

  std::uint32_t dropped = drained.dropped;
  for (core::DiagnosticEntry& entry : drained.entries) {
    if (entry.occurrences > kErrorReportCountCap) {
      // The excess moves into the dropped count: 1000250 occurrences become 1000000, and dropped
      // grows by 250.
      dropped = saturating_add(dropped, entry.occurrences - kErrorReportCountCap);
      entry.occurrences = kErrorReportCountCap;
    }
  }
  std::uint32_t reported = std::min(dropped, kErrorReportCountCap);
  // With 1500000 dropped, this drain reports 1000000 and puts 500000 back.
  if (dropped > kErrorReportCountCap) ring.requeue({}, dropped - kErrorReportCountCap);

  for (std::size_t i = 0; i < drained.entries.size(); ++i) {
    core::WsMessage message = core::worker_message(
        "worker:error_report", error_report_payload(node_id, drained.entries[i], reported));
    if (!outbound.try_send(std::move(message))) {
      std::vector<core::DiagnosticEntry> unsent(
          std::make_move_iterator(drained.entries.begin() + static_cast<std::ptrdiff_t>(i)),
          std::make_move_iterator(drained.entries.end()));
      // Entry i was not accepted, so it goes back with those after it. The dropped count returns
      // only if no message has carried it yet; after a first success it is 0, so it is not counted
      // twice.
      ring.requeue(std::move(unsent), reported);
      return;
    }
    reported = 0;
  }
}

util::Task<void> run_error_report(std::string node_id, core::OutboundSender outbound,
                                  std::chrono::steady_clock::duration period,
                                  core::DiagnosticsRing* ring) {
  auto tick = [ring, outbound, node_id]() -> util::Task<void> {
    send_error_reports(*ring, outbound, node_id);
    co_return;
  };
  auto loop = run_periodically(period, std::move(tick));
  co_await std::move(loop);
}

}  // namespace velmora::monitor
